// The authorization request (RFC 6749 §4.1.1 with RFC 7636): one pure check
// that decides whether a request is served, answered on an error page, or
// sent back to the client with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "form.h"
#include "oauthstore/client_policy.h"

namespace keywarden::authserver {

// What the endpoint knows of the client that a request names.
struct ClientEntry {
  std::string client_id;
  bool enabled = false;
  std::string redirect_uri;  // the registered one
  std::string scope;         // the registered scope
  std::string display_name;
  // Its extra redirect URIs and allowed grants.
  KOVAOAUTHSERVER::ClientPolicy policy = KOVAOAUTHSERVER::DefaultClientPolicy();
};

// A request that passed the check.
struct AuthorizeRequest {
  std::string client_id;
  std::string redirect_uri;         // where the reply goes (the registered one)
  bool redirect_uri_given = false;  // whether the request named it
  std::string scope;                // the scope granted if the user allows
  std::optional<std::string> state;
  std::string code_challenge;  // S256
  // OpenID Connect's parameters (any request may carry them).
  std::string nonce;           // "" when none; copied into the ID token
  bool prompt_none = false;    // no page at all: a code, or an error
  bool prompt_login = false;   // a new password check, whatever the session
  bool prompt_consent = false; // ask again, whatever was remembered
  std::optional<int64_t> max_age;  // seconds a password check may be old
  std::string login_hint;      // prefills the user name
};

enum class AuthorizeVerdict {
  kValid,
  kErrorPage,      // the client or the redirect URI is in doubt: never redirect (§4.1.2.1)
  kErrorRedirect,  // tell the client through its redirect URI
};

struct AuthorizeCheck {
  AuthorizeVerdict verdict = AuthorizeVerdict::kErrorPage;
  std::string error;        // the RFC 6749 error code; empty when valid
  std::string description;  // error_description, or the error page's text
  // Complete when valid; for a redirect error, client_id, redirect_uri and
  // state are set.
  AuthorizeRequest request;
  ClientEntry client;  // the client named, unless the error page says it is unknown
};

// Finds the client by client_id; absent when there is none.
using ClientLookup = std::function<std::optional<ClientEntry>(const std::string& client_id)>;
// The parameters of an authorization request, which its forms carry along.
inline constexpr const char* kAuthorizeParameters[] = {
    "response_type", "client_id", "redirect_uri", "scope",   "state",      "code_challenge",
    "code_challenge_method",      "nonce",        "prompt",  "max_age",    "login_hint",
};

// The longest nonce: room for any random value a relying party makes, and
// short enough that it is no way to store data in an ID token.
inline constexpr size_t kMaxNonceBytes = 512;

// The longest value of an authorization request parameter. The answer
// carries state back in its Location header, which must stay within what
// the web server passes on.
inline constexpr size_t kMaxParameterBytes = 4096;

// Checks the decoded parameters (DecodeForm: each name at most once, empty
// values dropped) in this order, the first failure deciding:
//  0. every parameter of the request within kMaxParameterBytes, else an
//     error page (invalid_request);
//  1. client_id naming an enabled client, else an error page
//     (invalid_request when missing, unauthorized_client otherwise);
//  2. redirect_uri resolving by exact match against the registered one and
//     the policy's extra ones (ChooseRedirectUri: required when there are
//     several), else an error page (invalid_request);
//  3. the client allowed authorization_code by its policy
//     (unauthorized_client), response_type "code" (unsupported_response_type; invalid_request when
//     missing), a code_challenge of the PKCE form with code_challenge_method
//     "S256" (invalid_request: no challenge, "plain", or no method, which
//     means plain), the scope within the registered one by the server's one
//     scope rule, ScopeWithin, an omitted scope meaning the registered one
//     (invalid_scope); each of these redirected;
//  4. nothing this server would otherwise ignore: request
//     (request_not_supported), request_uri (request_uri_not_supported),
//     claims, and a response_mode other than query (invalid_request); a
//     nonce within kMaxNonceBytes without control characters; prompt made
//     of none, login and consent with none alone; max_age a non-negative
//     decimal integer (invalid_request); each redirected.
AuthorizeCheck CheckAuthorizeRequest(const Form& params, const ClientLookup& lookup);

// What the endpoint does next with a valid request.
enum class AuthorizeStep {
  kSignIn,           // show the sign-in page
  kConsent,          // show the consent page
  kIssue,            // issue a code on the consent remembered before
  kLoginRequired,    // prompt=none, and a password check would be needed
  kConsentRequired,  // prompt=none, and the user would have to be asked
};

struct StepFacts {
  bool signed_in = false;           // the browser has a live session
  int64_t auth_time = 0;            // its password check
  int64_t now = 0;
  bool consent_remembered = false;  // the account allowed this client this scope before
};

// The next step for `request` (which passed the check), given the browser's
// session. A session older than max_age counts as none (max_age=0: any
// session, as prompt=login); prompt=login always signs in; prompt=consent always asks; prompt=none never shows a page.
// Pure.
AuthorizeStep NextStep(const AuthorizeRequest& request, const StepFacts& facts);

}  // namespace keywarden::authserver
