// The one writer of endpoint replies: JSON bodies with their headers, and
// RFC 6749 section 5.2 errors.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "authserver/authserver.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {

// An RFC 6749 error: HTTP status, `error` code and a description that names
// no secret and no token.
struct OAuthError {
  int status = 400;
  std::string error;
  std::string description;
  bool basic_challenge = false;  // adds WWW-Authenticate: Basic realm="keywarden"
  int64_t retry_after = 0;       // seconds; > 0 adds Retry-After
};

inline OAuthError InvalidRequest(std::string description) {
  return OAuthError{400, "invalid_request", std::move(description)};
}
// A method the endpoint does not take: invalid_request with HTTP 405 (the
// dispatch adds the endpoint's Allow header).
inline OAuthError MethodNotAllowed(std::string description) {
  return OAuthError{405, "invalid_request", std::move(description)};
}
inline OAuthError InvalidClient(std::string description, bool basic_tried) {
  return OAuthError{401, "invalid_client", std::move(description), basic_tried};
}
inline OAuthError ServerError() {
  return OAuthError{500, "server_error", "the server could not complete the request"};
}

// Keeping the cause: every failure of the server's side at an endpoint goes
// through one of these, so the client gets its RFC error while the error log
// gets where and why. `client_id` is the one the request named (empty when
// none); it is written log-safe.
//
// Writes "oauth PATH client CLIENT_ID: store error CODE: MESSAGE".
void LogServerFailure(const Request& request, std::string_view client_id,
                      const KOVAOAUTHSERVER::ServerStatus& status);
// Writes "oauth PATH client CLIENT_ID: WHAT".
void LogServerFailure(const Request& request, std::string_view client_id, std::string_view what);
// LogServerFailure, then `reply` (server_error unless given).
OAuthError ServerFailure(const Request& request, std::string_view client_id,
                         const KOVAOAUTHSERVER::ServerStatus& status,
                         OAuthError reply = ServerError());

// `value` as compact JSON, UTF-8 as is.
std::string JsonText(const Json::Value& value);

// A JSON reply. Token, introspection and revocation replies carry
// `Cache-Control: no-store` and `Pragma: no-cache` (RFC 6749 section 5.1);
// `no_store` false leaves them out (metadata).
Response JsonReply(int status, const Json::Value& body, bool no_store = true);

// The error as {"error":..,"error_description":..} with its status and
// headers, always no-store.
Response ErrorReply(const OAuthError& error);

}  // namespace keywarden::authserver
