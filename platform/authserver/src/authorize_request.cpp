/*
 * Settles the fate of an authorization request in two stages. CheckAuthorizeRequest turns the
 * decoded parameters into a verdict: until the client and its redirect URI are settled a failure
 * goes through Page, and after that through Redirect, which carries the request gathered so far.
 * OpenIdRefusal fills in the last fields of that same request. NextStep then takes a request that
 * passed and picks sign-in, consent, a code or an error from the facts of the browser's session.
 */
#include "authorize_request.h"

#include "base/words.h"
#include "oauthstore/scope.h"
#include "pkce.h"
#include "redirect_uri.h"

namespace keywarden::authserver {
namespace {

// An absent parameter gives nullopt instead of "", so callers can tell "not sent" from a value.
std::optional<std::string> Get(const Form& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Sets only the verdict and its texts. The request stays empty, so the result holds no redirect
// URI that a caller could follow by mistake.
AuthorizeCheck Page(std::string error, std::string description) {
  AuthorizeCheck check;
  check.verdict = AuthorizeVerdict::kErrorPage;
  check.error = std::move(error);
  check.description = std::move(description);
  return check;
}

// For use only once request holds client_id, redirect_uri and state, since the reply to the client
// is built from them.
AuthorizeCheck Redirect(const ClientEntry& client, AuthorizeRequest request, std::string error,
                        std::string description) {
  AuthorizeCheck check;
  check.client = client;
  check.verdict = AuthorizeVerdict::kErrorRedirect;
  check.error = std::move(error);
  check.description = std::move(description);
  check.request = std::move(request);
  return check;
}

bool HasControl(std::string_view text) {
  // The bytes are read as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be
  // negative and count as below 0x20.
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

// Reads prompt's words into `request`; false for an unknown word, a word
// given twice or none beside another.
bool ReadPrompt(std::string_view prompt, AuthorizeRequest* request) {
  int words = 0;
  for (const std::string_view word : base::BlankSeparated(prompt)) {
    bool* flag = word == "none"      ? &request->prompt_none
                 : word == "login"   ? &request->prompt_login
                 : word == "consent" ? &request->prompt_consent
                                     : nullptr;
    // The flags double as the record of words already seen, so they must all be false on entry.
    // "login login" fails here at its second word.
    if (flag == nullptr || *flag) return false;
    *flag = true;
    ++words;
  }
  // "login consent" counts two words and passes; "none login" also counts two, but with
  // prompt_none set, and fails.
  return !(request->prompt_none && words > 1);
}

// A non-negative decimal integer without sign or blank, at most 10 digits.
std::optional<int64_t> ReadMaxAge(std::string_view text) {
  // Ten digits give at most 9999999999, far within int64_t, so the sum below cannot overflow.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  return value;
}

// Step 4 of the check; the error and its description, or none.
std::optional<std::pair<std::string, std::string>> OpenIdRefusal(const Form& params,
                                                                  AuthorizeRequest* request) {
  using Refusal = std::pair<std::string, std::string>;
  // For this parameter and the next two, presence alone decides and the value is never read:
  // serving the request without them would give the client something other than it asked for.
  if (Get(params, "request")) {
    return Refusal{"request_not_supported", "request objects are not supported"};
  }
  if (Get(params, "request_uri")) {
    return Refusal{"request_uri_not_supported", "request_uri is not supported"};
  }
  if (Get(params, "claims")) {
    return Refusal{"invalid_request", "the claims parameter is not supported"};
  }
  const std::optional<std::string> mode = Get(params, "response_mode");
  // An absent response_mode passes, because query is the default for the code flow.
  if (mode && *mode != "query") {
    return Refusal{"invalid_request", "only response_mode query is supported"};
  }
  const std::string nonce = Get(params, "nonce").value_or("");
  if (nonce.size() > kMaxNonceBytes) return Refusal{"invalid_request", "nonce is too long"};
  if (HasControl(nonce)) {
    return Refusal{"invalid_request", "nonce holds a control character"};
  }
  request->nonce = nonce;
  if (!ReadPrompt(Get(params, "prompt").value_or(""), request)) {
    return Refusal{"invalid_request",
                   "prompt must be none alone, or login and consent (select_account is not "
                   "supported)"};
  }
  // The parsed value goes straight into the request, so a bad text must be refused here: NextStep
  // reads an unset max_age as "no limit", and "abc" would otherwise be served as if no age had
  // been asked for.
  if (const std::optional<std::string> max_age = Get(params, "max_age")) {
    request->max_age = ReadMaxAge(*max_age);
    if (!request->max_age) {
      return Refusal{"invalid_request", "max_age must be a non-negative integer"};
    }
  }
  request->login_hint = Get(params, "login_hint").value_or("");
  return std::nullopt;
}

}  // namespace

AuthorizeStep NextStep(const AuthorizeRequest& request, const StepFacts& facts) {
  // max_age=0 asks for a password check now, as prompt=login does, even
  // when the session's began within the same second.
  const bool fresh_enough = facts.signed_in &&
                            (!request.max_age || (*request.max_age > 0 &&
                                                  facts.now - facts.auth_time <= *request.max_age));
  // Comes first because none of its outcomes may show a page. ReadPrompt refuses none beside
  // another word, so the login and consent flags need no look here.
  if (request.prompt_none) {
    if (!fresh_enough) return AuthorizeStep::kLoginRequired;
    if (!facts.consent_remembered) return AuthorizeStep::kConsentRequired;
    return AuthorizeStep::kIssue;
  }
  // Sign-in goes before consent, so "login consent" starts with the password. While prompt_login
  // is set the answer is kSignIn, even right after a password check.
  if (request.prompt_login || !fresh_enough) return AuthorizeStep::kSignIn;
  if (request.prompt_consent || !facts.consent_remembered) return AuthorizeStep::kConsent;
  return AuthorizeStep::kIssue;
}

AuthorizeCheck CheckAuthorizeRequest(const Form& params, const ClientLookup& lookup) {
  // Covers only the names in kAuthorizeParameters, with an absent one counting as length 0. It
  // runs before the redirect URI is known, hence the error page.
  for (const char* name : kAuthorizeParameters) {
    if (Get(params, name).value_or("").size() > kMaxParameterBytes) {
      return Page("invalid_request", std::string("The request's ") + name + " is too long.");
    }
  }
  const std::optional<std::string> client_id = Get(params, "client_id");
  if (!client_id) return Page("invalid_request", "The request names no application.");
  const std::optional<ClientEntry> client = lookup(*client_id);
  // An unknown client and a disabled one get the same answer.
  if (!client || !client->enabled) {
    return Page("unauthorized_client",
                "The application is not registered here, or it is disabled.");
  }
  const std::optional<std::string> given_redirect = Get(params, "redirect_uri");
  const std::optional<std::string> redirect_uri = KOVAOAUTHSERVER::ChooseRedirectUri(
      given_redirect, client->redirect_uri, client->policy.redirect_uris);
  if (!redirect_uri) {
    return Page("invalid_request",
                "The return address of the request is not the one registered for the application.");
  }

  // The first point at which an error may be redirected: the fields that Redirect relies on are
  // set before the first check that uses it.
  AuthorizeRequest request;
  request.client_id = *client_id;
  request.redirect_uri = *redirect_uri;
  request.redirect_uri_given = given_redirect.has_value();
  request.state = Get(params, "state");

  if (!KOVAOAUTHSERVER::GrantAllowed(client->policy, KOVAOAUTHSERVER::kGrantAuthorizationCode)) {
    return Redirect(*client, std::move(request), "unauthorized_client",
                    "this application may not use the authorization code flow");
  }
  const std::optional<std::string> response_type = Get(params, "response_type");
  if (!response_type)
    return Redirect(*client, std::move(request), "invalid_request", "response_type is missing");
  if (*response_type != "code") {
    return Redirect(*client, std::move(request), "unsupported_response_type",
                    "only response_type code is supported");
  }
  const std::optional<std::string> challenge = Get(params, "code_challenge");
  if (!challenge) {
    return Redirect(*client, std::move(request), "invalid_request",
                    "code_challenge is required (PKCE, S256)");
  }
  // An absent optional compares unequal to the text, so a missing method is refused just as
  // "plain" is.
  if (Get(params, "code_challenge_method") != "S256") {
    return Redirect(*client, std::move(request), "invalid_request",
                    "code_challenge_method must be S256");
  }
  if (!PkceTextWellFormed(*challenge)) {
    return Redirect(*client, std::move(request), "invalid_request", "code_challenge is malformed");
  }
  // An omitted scope is replaced by the registered one and still goes through ScopeWithin, so both
  // cases end in the same form.
  std::optional<std::string> scope =
      KOVAOAUTHSERVER::ScopeWithin(Get(params, "scope").value_or(client->scope), client->scope);
  if (!scope) {
    return Redirect(*client, std::move(request), "invalid_scope",
                    "the scope is not within the application's scope");
  }
  request.scope = std::move(*scope);
  request.code_challenge = *challenge;
  // A refusal may leave the request partly filled, for instance with a nonce but no max_age; the
  // fields needed for the redirect are already in place by then.
  if (auto refusal = OpenIdRefusal(params, &request)) {
    return Redirect(*client, std::move(request), refusal->first, refusal->second);
  }
  AuthorizeCheck check;
  check.verdict = AuthorizeVerdict::kValid;
  check.request = std::move(request);
  check.client = *client;
  return check;
}

}  // namespace keywarden::authserver
