// POST /oauth/device_authorization (RFC 8628 §3.1, §3.2): the client
// authenticates as at the token endpoint and gets a device code for itself
// and a user code for the user to enter at the verification URI.
#include "client_auth.h"
#include "endpoints.h"
#include "grants.h"
#include "oauthstore/device.h"

namespace keywarden::authserver {

std::string DeviceVerificationUri(std::string_view issuer) {
  return std::string(issuer) + std::string(kDevicePagePath);
}

Response DeviceAuthorizationEndpoint(const Options& options, const Request& request) {
  Form form;
  if (std::optional<OAuthError> error = DecodePost(request, &form)) return ErrorReply(*error);
  auto client = AuthenticateRequest(request, form);
  if (const OAuthError* error = std::get_if<OAuthError>(&client)) return ErrorReply(*error);
  const KOVAOAUTHSERVER::ServerClient& authenticated =
      std::get<KOVAOAUTHSERVER::ServerClient>(client);
  KOVAOAUTHSERVER::DeviceAuthorization started;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::StartDeviceAuthorization(
      authenticated.client_id, Param(form, "scope"), &started);
  if (s.code == KOVAOAUTHSERVER::kErrDeviceCodeLimit) {
    OAuthError error{503, "temporarily_unavailable", "the server holds too many device codes"};
    error.retry_after = KOVAOAUTHSERVER::kDeviceInterval;
    return ErrorReply(error);
  }
  if (!s.ok()) return ErrorReply(GrantError(s));
  const std::string shown = KOVAOAUTHSERVER::ShownUserCode(started.user_code);
  const std::string verification_uri = DeviceVerificationUri(options.issuer);
  Json::Value body(Json::objectValue);
  body["device_code"] = started.device_code;
  body["user_code"] = shown;
  body["verification_uri"] = verification_uri;
  body["verification_uri_complete"] = verification_uri + "?user_code=" + shown;
  body["expires_in"] = Json::Value(static_cast<Json::Int64>(started.expires_in));
  body["interval"] = Json::Value(static_cast<Json::Int64>(started.interval));
  return JsonReply(200, body);
}

}  // namespace keywarden::authserver
