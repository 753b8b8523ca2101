// GET /.well-known/oauth-authorization-server (RFC 8414).
#include "endpoints.h"
#include "grants.h"
#include "oauth_error.h"

namespace keywarden::authserver {
namespace {

constexpr char kWellKnown[] = "/.well-known/oauth-authorization-server";

}  // namespace

std::string_view IssuerPath(std::string_view issuer) {
  const size_t scheme = issuer.find("://");
  if (scheme == std::string_view::npos) return "";
  const size_t slash = issuer.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : issuer.substr(slash);
}

std::string MetadataPath(std::string_view issuer) {
  return std::string(kWellKnown) + std::string(IssuerPath(issuer));
}

Response MetadataEndpoint(const Options& options, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    OAuthError error = InvalidRequest("this endpoint takes GET only");
    error.status = 405;
    return ErrorReply(error);
  }
  const std::string& issuer = options.issuer;
  Json::Value auth_methods(Json::arrayValue);
  auth_methods.append("client_secret_basic");
  auth_methods.append("client_secret_post");
  // Public clients name themselves at the token and revocation endpoints;
  // introspection answers only clients that hold a secret.
  Json::Value public_methods = auth_methods;
  public_methods.append("none");
  Json::Value grants(Json::arrayValue);
  for (const Grant& grant : Grants()) grants.append(std::string(grant.type));

  Json::Value body(Json::objectValue);
  body["issuer"] = issuer;
  body["authorization_endpoint"] = issuer + "/oauth/authorize";
  body["token_endpoint"] = issuer + "/oauth/token";
  body["introspection_endpoint"] = issuer + "/oauth/introspect";
  body["revocation_endpoint"] = issuer + "/oauth/revoke";
  body["device_authorization_endpoint"] = issuer + std::string(kDeviceAuthorizationPath);
  body["grant_types_supported"] = grants;
  body["response_types_supported"] = Json::Value(Json::arrayValue);
  body["response_types_supported"].append("code");
  body["response_modes_supported"] = Json::Value(Json::arrayValue);
  body["response_modes_supported"].append("query");
  body["code_challenge_methods_supported"] = Json::Value(Json::arrayValue);
  body["code_challenge_methods_supported"].append("S256");
  body["authorization_response_iss_parameter_supported"] = true;
  body["token_endpoint_auth_methods_supported"] = public_methods;
  body["introspection_endpoint_auth_methods_supported"] = auth_methods;
  body["revocation_endpoint_auth_methods_supported"] = public_methods;
  return JsonReply(200, body, false);
}

}  // namespace keywarden::authserver
