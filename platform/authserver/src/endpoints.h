// The endpoints, one handler each, and the table that routes paths to them.
// To add an endpoint, name its path in paths.h, write its handler and add its
// row to the table in authserver.cpp; the metadata publishes it from there.
#pragma once

#include <json/value.h>

#include <span>

#include "authserver/authserver.h"
#include "paths.h"

namespace keywarden::authserver {

Response MetadataEndpoint(const Options& options, const Request& request);
Response TokenEndpoint(const Options& options, const Request& request);
Response IntrospectionEndpoint(const Options& options, const Request& request);
Response RevocationEndpoint(const Options& options, const Request& request);
Response AuthorizeEndpoint(const Options& options, const Request& request);
Response DeviceAuthorizationEndpoint(const Options& options, const Request& request);
Response DevicePage(const Options& options, const Request& request);

// The full URL of the page where the user connects a device (RFC 8628
// verification_uri).
std::string DeviceVerificationUri(std::string_view issuer);

Response JwksEndpoint(const Options& options, const Request& request);
Response UserInfoEndpoint(const Options& options, const Request& request);
Response LogoutEndpoint(const Options& options, const Request& request);

// One endpoint under kOAuthPrefix: its path, its handler, the methods the
// Allow header of its 405 names, and the metadata member that publishes its
// URL (null for none: the device page is published as the device
// authorization's verification_uri).
struct EndpointRow {
  std::string_view path;
  Response (*handle)(const Options&, const Request&);
  const char* allow;
  const char* metadata_member;
};
// Every endpoint, each path once.
std::span<const EndpointRow> Endpoints();

// The JWKS's cache lifetime in seconds: well inside kSigningKeyOverlap.
inline constexpr int kJwksMaxAge = 300;

// The server's metadata: the RFC 8414 document, which is also the OpenID
// Connect discovery document (one builder, so the two cannot disagree). The
// email scope and its claims are listed only `with_email` (a mail domain is
// set), since only then are they served.
Json::Value ServerMetadata(std::string_view issuer, bool with_email);

// True for the paths of the discovery document of `issuer`.
bool IsOpenIdConfigurationPath(std::string_view issuer, std::string_view path);

// The path part of an issuer URL ("" for "http://host:port").
std::string_view IssuerPath(std::string_view issuer);

// The path of the metadata for `issuer` (RFC 8414 section 3.1): the
// well-known prefix followed by the issuer's own path, if any.
std::string MetadataPath(std::string_view issuer);

}  // namespace keywarden::authserver
