/*
 * Routes the authorization server's requests to their endpoints. Handle sends well-known paths to
 * the metadata endpoint and looks up other paths in kEndpoints, adding the Allow header to a 405
 * from either. An exception on the way is logged and becomes a server error reply. ValidIssuer and
 * DefaultIssuer deal with the issuer URL, on which the accepted metadata paths depend.
 */
#include "authserver/authserver.h"

#include <exception>
#include <string>

#include "base/log_line.h"
#include "endpoints.h"
#include "oauth_error.h"

namespace keywarden::authserver {
namespace {

// The methods column only feeds the Allow header and enforces nothing, so it must be kept in step
// with what each handler accepts. The last column is null for the device page, which users of
// Endpoints() have to expect.
constexpr EndpointRow kEndpoints[] = {
    {kAuthorizePath, AuthorizeEndpoint, "GET, POST", "authorization_endpoint"},
    {kTokenPath, TokenEndpoint, "POST", "token_endpoint"},
    {kIntrospectPath, IntrospectionEndpoint, "POST", "introspection_endpoint"},
    {kRevokePath, RevocationEndpoint, "POST", "revocation_endpoint"},
    {kDeviceAuthorizationPath, DeviceAuthorizationEndpoint, "POST",
     "device_authorization_endpoint"},
    {kDevicePagePath, DevicePage, "GET, POST", nullptr},
    {kJwksPath, JwksEndpoint, "GET, HEAD", "jwks_uri"},
    {kUserInfoPath, UserInfoEndpoint, "GET, POST", "userinfo_endpoint"},
    {kLogoutPath, LogoutEndpoint, "GET, POST", "end_session_endpoint"},
};

}  // namespace

std::span<const EndpointRow> Endpoints() { return kEndpoints; }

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

// Wider than what Handle can answer: an unknown path under either prefix is still claimed here and
// then gets a 404.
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
    for (const EndpointRow& endpoint : kEndpoints) {
      if (endpoint.path != request.path) continue;
      Response reply = endpoint.handle(options, request);
      if (reply.status == 405) reply.headers.emplace_back("Allow", endpoint.allow);
      return reply;
    }
    return ErrorReply(OAuthError{404, "invalid_request", "no such endpoint"});
  } catch (const std::exception& e) {
    LogServerFailure(request, "", "exception: " + base::LogSafe(e.what(), 400));
    // The exception's text goes to the log only; the reply carries none of it.
    return ErrorReply(ServerError());
  } catch (...) {
    LogServerFailure(request, "", "exception of an unknown type");
    return ErrorReply(ServerError());
  }
}

}  // namespace keywarden::authserver
