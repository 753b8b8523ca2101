// Every path the authorization server answers, each spelt here and nowhere
// else: the two prefixes it owns whole, the two well-known documents, and the
// endpoints under /oauth/. The dispatch table (authserver.cpp), the metadata
// document (metadata.cpp), the pages' forms and redirects, the cookies' Path
// and the front's routing (Serves) are all built from these names.
#pragma once

#include <string_view>

namespace keywarden::authserver {

// Both prefixes belong to the server whole: a path under them that no
// endpoint serves is a JSON 404, never another server's page.
inline constexpr std::string_view kOAuthPrefix = "/oauth/";
inline constexpr std::string_view kWellKnownPrefix = "/.well-known/";

// The well-known documents (RFC 8414, OpenID Connect Discovery), named before
// the issuer's own path is added (MetadataPath, IsOpenIdConfigurationPath).
inline constexpr std::string_view kMetadataDocument = "/.well-known/oauth-authorization-server";
inline constexpr std::string_view kOpenIdConfigurationDocument =
    "/.well-known/openid-configuration";

inline constexpr std::string_view kAuthorizePath = "/oauth/authorize";
inline constexpr std::string_view kTokenPath = "/oauth/token";
inline constexpr std::string_view kIntrospectPath = "/oauth/introspect";
inline constexpr std::string_view kRevokePath = "/oauth/revoke";
inline constexpr std::string_view kDeviceAuthorizationPath = "/oauth/device_authorization";
inline constexpr std::string_view kDevicePagePath = "/oauth/device";
inline constexpr std::string_view kJwksPath = "/oauth/jwks";
inline constexpr std::string_view kUserInfoPath = "/oauth/userinfo";
inline constexpr std::string_view kLogoutPath = "/oauth/logout";

// An endpoint's name relative to another endpoint's page ("authorize" for
// /oauth/authorize): what a page's form posts to and a page redirects to, so
// that both stay right under an issuer with a path of its own.
constexpr std::string_view PageName(std::string_view path) {
  return path.substr(kOAuthPrefix.size());
}

static_assert(kMetadataDocument.starts_with(kWellKnownPrefix) &&
              kOpenIdConfigurationDocument.starts_with(kWellKnownPrefix));
static_assert(kAuthorizePath.starts_with(kOAuthPrefix) && kTokenPath.starts_with(kOAuthPrefix) &&
              kIntrospectPath.starts_with(kOAuthPrefix) && kRevokePath.starts_with(kOAuthPrefix) &&
              kDeviceAuthorizationPath.starts_with(kOAuthPrefix) &&
              kDevicePagePath.starts_with(kOAuthPrefix) && kJwksPath.starts_with(kOAuthPrefix) &&
              kUserInfoPath.starts_with(kOAuthPrefix) && kLogoutPath.starts_with(kOAuthPrefix));

}  // namespace keywarden::authserver
