// POST /oauth/device_authorization (RFC 8628 §3.1, §3.2): the client
// authenticates as at the token endpoint (a public client by its client_id),
// must be allowed the device grant by its policy, and gets a device code for
// itself and a user code for the user to enter at the verification URI.
#include <algorithm>

#include "client_auth.h"
#include "endpoints.h"
#include "oauthstore/client_policy.h"
#include "oauthstore/device.h"

namespace keywarden::authserver {
namespace {

// Maps a failed StartDeviceAuthorization to its OAuth error. The client's own failures are
// answered directly, while a full device code table and unexpected codes pass through
// ServerFailure, which logs the cause.
OAuthError StartError(const Request& request, const std::string& client_id,
                      const KOVAOAUTHSERVER::ServerStatus& status) {
  switch (status.code) {
    case KOVAOAUTHSERVER::kErrScopeNotAllowed:
      return OAuthError{400, "invalid_scope", "the scope is outside what the client may ask for"};
    case KOVAOAUTHSERVER::kErrClientUnusable:
      return InvalidClient("client authentication failed", false);
    case KOVAOAUTHSERVER::kErrDeviceCodeLimit: {
      OAuthError error{503, "temporarily_unavailable", "the server holds too many device codes"};
      // The wait offered is one polling interval, since the status is not consulted for a time
      // here.
      error.retry_after = KOVAOAUTHSERVER::kDeviceInterval;
      return ServerFailure(request, client_id, status, error);
    }
    case KOVAOAUTHSERVER::kErrClientShare: {
      OAuthError error{503, "temporarily_unavailable",
                       "the client holds its share of the server's device codes"};
      // Raised to at least one second, so a status with 0 becomes 1 and one with 45 stays 45.
      error.retry_after = std::max<int64_t>(1, status.retry_after);
      return error;
    }
    default:
      return ServerFailure(request, client_id, status);
  }
}

}  // namespace

// Joins the two parts as they are, so the issuer must not end in a slash.
std::string DeviceVerificationUri(std::string_view issuer) {
  return std::string(issuer) + std::string(kDevicePagePath);
}

Response DeviceAuthorizationEndpoint(const Options& options, const Request& request) {
  Form form;
  if (std::optional<OAuthError> error = DecodePost(request, &form)) return ErrorReply(*error);
  auto client = AuthenticateRequest(request, form, PublicClients::kAccepted);
  if (const OAuthError* error = std::get_if<OAuthError>(&client)) return ErrorReply(*error);
  // Refers into the variant `client`, which therefore has to live until the reply is built.
  const KOVAOAUTHSERVER::ServerClient& authenticated =
      std::get<KOVAOAUTHSERVER::ServerClient>(client);
  // Checked before the store is called, so a client without the grant never creates a code.
  if (!KOVAOAUTHSERVER::GrantAllowed(authenticated.policy, KOVAOAUTHSERVER::kGrantDeviceCode)) {
    return ErrorReply(
        OAuthError{400, "unauthorized_client", "this client may not use the device grant"});
  }
  KOVAOAUTHSERVER::DeviceAuthorization started;
  // An absent scope arrives here as an empty string, and the store decides what that means.
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::StartDeviceAuthorization(
      authenticated.client_id, Param(form, "scope"), &started);
  if (!s.ok()) return ErrorReply(StartError(request, authenticated.client_id, s));
  // The grouped form, such as BCDF-GHJK; DevicePage puts what comes back through NormalUserCode
  // before using it.
  const std::string shown = KOVAOAUTHSERVER::ShownUserCode(started.user_code);
  const std::string verification_uri = DeviceVerificationUri(options.issuer);
  Json::Value body(Json::objectValue);
  body["device_code"] = started.device_code;
  body["user_code"] = shown;
  body["verification_uri"] = verification_uri;
  // The code is appended without escaping, as letters and a hyphen need none in a query.
  body["verification_uri_complete"] = verification_uri + "?user_code=" + shown;
  body["expires_in"] = Json::Value(static_cast<Json::Int64>(started.expires_in));
  body["interval"] = Json::Value(static_cast<Json::Int64>(started.interval));
  return JsonReply(200, body);
}

}  // namespace keywarden::authserver
