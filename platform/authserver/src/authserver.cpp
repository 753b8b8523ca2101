#include "authserver/authserver.h"

#include <exception>
#include <string>

#include "base/log_line.h"
#include "endpoints.h"
#include "oauth_error.h"

namespace keywarden::authserver {
namespace {

struct Endpoint {
  std::string_view path;
  Response (*handle)(const Options&, const Request&);
  const char* allow;  // the Allow header of a 405
};

constexpr Endpoint kEndpoints[] = {
    {"/oauth/authorize", AuthorizeEndpoint, "GET, POST"},
    {"/oauth/token", TokenEndpoint, "POST"},
    {"/oauth/introspect", IntrospectionEndpoint, "POST"},
    {"/oauth/revoke", RevocationEndpoint, "POST"},
    {kDeviceAuthorizationPath, DeviceAuthorizationEndpoint, "POST"},
    {kDevicePagePath, DevicePage, "GET, POST"},
    {"/oauth/jwks", JwksEndpoint, "GET, HEAD"},
    {"/oauth/userinfo", UserInfoEndpoint, "GET, POST"},
    {"/oauth/logout", LogoutEndpoint, "GET, POST"},
};

// Both prefixes belong to these endpoints whole: any path under them that no
// endpoint serves is a JSON 404, never another server's page.
constexpr std::string_view kOAuthPrefix = "/oauth/";
constexpr std::string_view kWellKnownPrefix = "/.well-known/";

}  // namespace

bool ValidIssuer(std::string_view issuer, std::string* why) {
  const bool https = issuer.starts_with("https://");
  if (!https && !issuer.starts_with("http://")) {
    *why = "the issuer must be an http or https URL";
    return false;
  }
  const std::string_view rest = issuer.substr(https ? 8 : 7);
  if (rest.empty() || rest.front() == '/') {
    *why = "the issuer has no host";
    return false;
  }
  for (unsigned char ch : issuer) {
    if (ch <= 0x20 || ch >= 0x7f || ch == '?' || ch == '#' || ch == '"' || ch == '\\') {
      *why = "the issuer must have no query, fragment, blank or control character";
      return false;
    }
  }
  if (issuer.back() == '/') {
    *why = "the issuer must not end with '/'";
    return false;
  }
  return true;
}

std::string DefaultIssuer(const std::string& bind, int port) {
  return "http://" + (bind == "0.0.0.0" ? std::string("127.0.0.1") : bind) + ":" +
         std::to_string(port);
}

bool Serves(std::string_view path) {
  return path.starts_with(kWellKnownPrefix) || path.starts_with(kOAuthPrefix);
}

Response Handle(const Options& options, const Request& request) {
  try {
    if (request.path.starts_with(kWellKnownPrefix)) {
      if (request.path != MetadataPath(options.issuer) &&
          !IsOpenIdConfigurationPath(options.issuer, request.path)) {
        return ErrorReply(OAuthError{404, "invalid_request", "no metadata at this path"});
      }
      Response reply = MetadataEndpoint(options, request);
      if (reply.status == 405) reply.headers.emplace_back("Allow", "GET, HEAD");
      return reply;
    }
    for (const Endpoint& endpoint : kEndpoints) {
      if (endpoint.path != request.path) continue;
      Response reply = endpoint.handle(options, request);
      if (reply.status == 405) reply.headers.emplace_back("Allow", endpoint.allow);
      return reply;
    }
    return ErrorReply(OAuthError{404, "invalid_request", "no such endpoint"});
  } catch (const std::exception& e) {
    LogServerFailure(request, "", "exception: " + base::LogSafe(e.what(), 400));
    return ErrorReply(ServerError());
  } catch (...) {
    LogServerFailure(request, "", "exception of an unknown type");
    return ErrorReply(ServerError());
  }
}

}  // namespace keywarden::authserver
