// The one client authentication of the token, introspection and revocation
// endpoints: client_secret_basic and client_secret_post (RFC 6749 section
// 2.3.1), the secret compared in constant time by the store, every failure
// logged and counted per peer address, a throttled address refused before
// any check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "form.h"
#include "oauth_error.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {

struct BasicCredentials {
  std::string client_id;
  std::string secret;
};

enum class BasicParse {
  kAbsent,     // no Authorization header, or one of another scheme
  kOk,
  kMalformed,  // scheme Basic, but not base64 of "ID:SECRET" with both parts
               // form-urlencoded
};

// Decodes an Authorization header value of the Basic scheme (scheme matched
// without regard to case): strict base64 (padding required, no blanks
// inside), split at the first ':', each side form-unescaped. Pure.
BasicParse ParseBasic(std::string_view authorization, BasicCredentials* out);

// The credentials a request presents, decided from its form and header
// alone. Pure.
struct Presented {
  enum class Method { kBasic, kPost } method;
  std::string client_id;
  std::string secret;
};
// invalid_request for two methods at once (Basic and client_secret), for a
// client_id in the body that differs from Basic's, or for client_secret
// without client_id; invalid_client (401) for a malformed Basic header or no
// credentials at all.
std::variant<Presented, OAuthError> PresentedCredentials(const Form& form,
                                                         std::string_view authorization);

// Authenticates the request's client against the store. On failure the
// error to send: 429 while the peer is throttled (checked first, without a
// write), 401 invalid_client for an unknown client, a wrong secret or a
// disabled client (logged and counted), 400 for a request that presents
// credentials wrongly.
std::variant<KOVAOAUTHSERVER::ServerClient, OAuthError> AuthenticateRequest(const Request& request,
                                                                            const Form& form);

}  // namespace keywarden::authserver
