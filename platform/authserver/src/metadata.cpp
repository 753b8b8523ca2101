// GET /.well-known/oauth-authorization-server (RFC 8414) and
// /.well-known/openid-configuration, from one builder, and the JWKS.
#include <initializer_list>
#include <vector>

#include "base/json_array.h"
#include "base/strict_json.h"
#include "claims.h"
#include "endpoints.h"
#include "grants.h"
#include "oauth_error.h"
#include "oauthstore/openid.h"
#include "signing_keys.h"

namespace keywarden::authserver {

std::string_view IssuerPath(std::string_view issuer) {
  const size_t scheme = issuer.find("://");
  if (scheme == std::string_view::npos) return "";
  const size_t slash = issuer.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : issuer.substr(slash);
}

std::string MetadataPath(std::string_view issuer) {
  return std::string(kMetadataDocument) + std::string(IssuerPath(issuer));
}

std::string MetadataUrl(std::string_view issuer) {
  const std::string_view own = IssuerPath(issuer);
  return std::string(issuer.substr(0, issuer.size() - own.size())) + MetadataPath(issuer);
}

bool IsOpenIdConfigurationPath(std::string_view issuer, std::string_view path) {
  const std::string_view own = IssuerPath(issuer);
  // Discovery appends the well-known name to the issuer's path; RFC 8414's
  // form inserts it before that path. Both name the one document.
  return path == std::string(own) + std::string(kOpenIdConfigurationDocument) ||
         path == std::string(kOpenIdConfigurationDocument) + std::string(own);
}

Json::Value ServerMetadata(std::string_view issuer_text, bool with_email) {
  const std::string issuer(issuer_text);
  auto list = [](std::initializer_list<const char*> items) {
    Json::Value out(Json::arrayValue);
    for (const char* item : items) out.append(item);
    return out;
  };
  const Json::Value auth_methods = list({"client_secret_basic", "client_secret_post"});
  // Public clients name themselves at the token and revocation endpoints;
  // introspection answers only clients that hold a secret.
  Json::Value public_methods = auth_methods;
  public_methods.append("none");
  Json::Value grants(Json::arrayValue);
  for (const Grant& grant : Grants()) grants.append(std::string(grant.type));

  Json::Value body(Json::objectValue);
  body["issuer"] = issuer;
  for (const EndpointRow& endpoint : Endpoints()) {
    if (endpoint.metadata_member != nullptr) {
      body[endpoint.metadata_member] = issuer + std::string(endpoint.path);
    }
  }
  body["grant_types_supported"] = grants;
  body["response_types_supported"] = list({"code"});
  body["response_modes_supported"] = list({"query"});
  body["code_challenge_methods_supported"] = list({"S256"});
  body["authorization_response_iss_parameter_supported"] = true;
  body["token_endpoint_auth_methods_supported"] = public_methods;
  body["introspection_endpoint_auth_methods_supported"] = auth_methods;
  body["revocation_endpoint_auth_methods_supported"] = public_methods;
  body["scopes_supported"] = base::JsonStringArray(SupportedScopes(with_email));
  body["claims_supported"] = base::JsonStringArray(SupportedClaims(with_email));
  body["subject_types_supported"] = list({"public"});
  // RS256 only: every relying party must accept it, and one algorithm
  // leaves no choice for a confused party to get wrong.
  body["id_token_signing_alg_values_supported"] = list({"RS256"});
  body["prompt_values_supported"] = list({"none", "login", "consent"});
  body["claims_parameter_supported"] = false;
  body["request_parameter_supported"] = false;
  body["request_uri_parameter_supported"] = false;
  return body;
}

Response MetadataEndpoint(const Options& options, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return ErrorReply(MethodNotAllowed("this endpoint takes GET only"));
  }
  KOVAOAUTHSERVER::OpenIdSettings settings;
  const KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::ReadOpenIdSettings(&settings);
  if (!s.ok()) return ErrorReply(ServerFailure(request, "", s));
  return JsonReply(200, ServerMetadata(options.issuer, !settings.mail_domain.empty()), false);
}

Response JwksEndpoint(const Options&, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return ErrorReply(MethodNotAllowed("this endpoint takes GET only"));
  }
  Json::Value keys(Json::arrayValue);
  for (const LoadedKey& key : CurrentKeys()->keys) {
    Json::Value jwk;
    if (base::ParseStrictJson(key.stored.public_jwk, &jwk, nullptr) && jwk.isObject()) {
      keys.append(jwk);
    }
  }
  Json::Value body(Json::objectValue);
  body["keys"] = keys;
  Response reply = JsonReply(200, body, false);
  // Shorter than the time a retired key stays published, so a relying party
  // that cached this set sees a new key before the old one leaves it.
  reply.headers.emplace_back("Cache-Control",
                             "public, max-age=" + std::to_string(kJwksMaxAge));
  return reply;
}

}  // namespace keywarden::authserver
