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
  // kNone: a client_id in the body and no secret anywhere, the way a public
  // client (token_endpoint_auth_method "none") names itself.
  enum class Method { kBasic, kPost, kNone } method;
  std::string client_id;
  std::string secret;  // empty for kNone
};
// invalid_request for two methods at once (Basic and client_secret), for a
// client_id in the body that differs from Basic's, or for client_secret
// without client_id; invalid_client (401) for a malformed Basic header or no
// credentials at all.
std::variant<Presented, OAuthError> PresentedCredentials(const Form& form,
                                                         std::string_view authorization);

// Whether an endpoint takes public clients, which authenticate by naming
// themselves: the token and revocation endpoints do (RFC 8252, RFC 7009
// §2.1); introspection does not, since naming a client proves nothing and
// introspection answers only to an authenticated caller (RFC 7662 §2.1).
enum class PublicClients { kAccepted, kRefused };

// Authenticates the request's client against the store: a confidential
// client by its secret, a public one (where accepted) by its client_id
// alone. On failure the error to send: 429 while the peer is throttled
// (checked first, without a write), 401 invalid_client for an unknown
// client, a wrong secret, a disabled client, or a client presenting the
// method its policy does not allow (logged and counted), 400 for a request
// that presents credentials wrongly.
//
// `introspect`, when given, names a token that the introspection endpoint
// looks up for the authenticated client: a client presenting a secret is
// then checked in the same read of the store as the throttle and the token
// (KOVAOAUTHSERVER::AuthenticateAndIntrospect). On success `looked_up` says
// whether that happened, and then `*info` describes the token.
struct IntrospectAlong {
  std::string_view token;
  std::string_view hint;
  KOVAOAUTHSERVER::TokenInfo* info;
  bool looked_up = false;
};
std::variant<KOVAOAUTHSERVER::ServerClient, OAuthError> AuthenticateRequest(
    const Request& request, const Form& form, PublicClients public_clients,
    IntrospectAlong* introspect = nullptr);

}  // namespace keywarden::authserver
