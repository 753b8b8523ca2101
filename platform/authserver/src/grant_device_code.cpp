// urn:ietf:params:oauth:grant-type:device_code (RFC 8628 §3.4, §3.5): the
// device polls with its device code; the store's state machine
// (oauthstore/device.h) decides each answer, and exactly one poll of an
// approved code gets the tokens, with a refresh token and flow_type
// "device_code" (and an ID token when openid was granted); the username is
// the account that approved.
#include "grants.h"
#include "oauthstore/device.h"

namespace keywarden::authserver {

Response DeviceCodeGrant(const TokenRequest& request) {
  const std::string& device_code = Param(request.form, "device_code");
  if (device_code.empty()) return ErrorReply(InvalidRequest("device_code is missing"));
  KOVAOAUTHSERVER::DevicePoll outcome = KOVAOAUTHSERVER::DevicePoll::kInvalid;
  KOVAOAUTHSERVER::IssuedToken token;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::PollDeviceCode(
      device_code, request.client.client_id, request.http.peer, &outcome, &token);
  if (!s.ok()) return ErrorReply(GrantError(request, s));
  using KOVAOAUTHSERVER::DevicePoll;
  switch (outcome) {
    case DevicePoll::kIssued:
      return OpenIdTokenReply(request, token);
    case DevicePoll::kPending:
      return ErrorReply(OAuthError{400, "authorization_pending", "the user has not decided yet"});
    case DevicePoll::kSlowDown:
      return ErrorReply(OAuthError{400, "slow_down", "polled too soon; wait 5 seconds longer"});
    case DevicePoll::kDenied:
      return ErrorReply(OAuthError{400, "access_denied", "the user denied the device"});
    case DevicePoll::kExpired:
      return ErrorReply(OAuthError{400, "expired_token", "the device code has expired"});
    case DevicePoll::kInvalid:
      break;
  }
  return ErrorReply(
      OAuthError{400, "invalid_grant", "the device code is invalid, used or another client's"});
}

}  // namespace keywarden::authserver
