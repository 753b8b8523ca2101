// GET and POST /oauth/authorize (RFC 6749 §4.1.1, RFC 7636, RFC 9207, and
// OpenID Connect's authentication request): the request check, then the
// sign-in page, the consent page (or the consent remembered from before),
// and the answer sent back to the client. Every form post carries the value
// the server made for its purpose (sign-in or consent), bound to the
// browser's CSRF cookie and sign-in session; every page and answer is
// no-store and cannot be framed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authorize_request.h"
#include "browser.h"
#include "claims.h"
#include "endpoints.h"
#include "form.h"
#include "oauth_error.h"
#include "oauth_db.h"
#include "oauthstore/account_admin.h"
#include "oauthstore/client_admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/openid.h"
#include "oauthstore/signin.h"
#include "pages.h"
#include "redirect_uri.h"

namespace keywarden::authserver {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The purposes of the endpoint's two forms.
constexpr char kSignInForm[] = "authorize signin";
constexpr char kConsentForm[] = "authorize consent";

// Whether a posted form is one this server gave the browser, for the form
// its action belongs to: the sign-in form signs in, the consent form allows,
// either can cancel.
bool FormFits(BrowserExchange& x, const Form& params) {
  const std::string& action = Param(params, "action");
  return (action != "allow" && x.FormFromOurPage(params, kSignInForm)) ||
         (action != "signin" && x.FormFromOurPage(params, kConsentForm));
}

// The answer to the client at its redirect URI, with `iss` (RFC 9207).
Response Answer(BrowserExchange& x, const AuthorizeRequest& auth, Params params) {
  params.emplace_back("state", auth.state.value_or(""));
  params.emplace_back("iss", x.options().issuer);
  return x.Redirect(WithQuery(auth.redirect_uri, params));
}

Response ErrorAnswer(BrowserExchange& x, const AuthorizeRequest& auth, const std::string& error,
                     const std::string& description) {
  return Answer(x, auth, {{"error", error}, {"error_description", description}});
}

std::vector<HiddenField> Carried(const Form& params) {
  std::vector<HiddenField> fields;
  for (const char* name : kAuthorizeParameters) {
    const std::string& value = Param(params, name);
    if (!value.empty()) fields.push_back(HiddenField{name, value});
  }
  return fields;
}

Response SignInPageReply(BrowserExchange& x, int status, const Form& params,
                         const ClientEntry& client, const AuthorizeRequest& auth,
                         const std::string& username, const std::string& message) {
  const std::string& prefill =
      username.empty() && UsableUsername(auth.login_hint) ? auth.login_hint : username;
  return x.Page(status,
                SignInPage({.client_name = client.display_name,
                            .username = prefill,
                            .message = message,
                            .csrf = x.FormValue(kSignInForm),
                            .request = Carried(params)}),
                CspSource(auth.redirect_uri));
}

Response ConsentPageReply(BrowserExchange& x, const Form& params, const ClientEntry& client,
                          const AuthorizeRequest& auth, const std::string& username) {
  return x.Page(200,
                ConsentPage({.client_name = client.display_name,
                             .redirect_host = RedirectHost(auth.redirect_uri),
                             .scopes = ScopeWords(auth.scope),
                             .username = username,
                             .csrf = x.FormValue(kConsentForm),
                             .request = Carried(params)}),
                CspSource(auth.redirect_uri));
}

// The sign-in form; a success goes on to consent through a fresh GET.
Response SignIn(BrowserExchange& x, const Form& params, const ClientEntry& client,
                const AuthorizeRequest& auth) {
  SignInResult result = SignInStep(x, params);
  if (result.kind == SignInResult::Kind::kFailed) return result.failure;
  if (result.kind == SignInResult::Kind::kShowForm) {
    Response reply =
        SignInPageReply(x, result.status, params, client, auth, result.username, result.message);
    reply.not_before = result.not_before;
    if (result.retry_after > 0)
      reply.headers.emplace_back("Retry-After", std::to_string(result.retry_after));
    return reply;
  }
  // The password check just made satisfies prompt=login and max_age: the
  // request goes on without them, so the next step does not ask again.
  Params again;
  for (const HiddenField& field : Carried(params)) {
    if (field.name == "max_age") continue;
    if (field.name == "prompt") {
      if (auth.prompt_consent) again.emplace_back("prompt", "consent");
      continue;
    }
    again.emplace_back(field.name, field.value);
  }
  return x.Redirect(WithQuery(PageName(kAuthorizePath), again));
}

// Issues the code: after the user allowed it on the consent page, or on a
// consent remembered from before (`remembered`).
Response Allow(BrowserExchange& x, const AuthorizeRequest& auth,
               const KOVAOAUTHSERVER::SignInSession& session, bool remembered) {
  KOVAOAUTHSERVER::GrantCodeBinding binding{
      auth.client_id,
      session.username,
      auth.scope,
      auth.redirect_uri,
      auth.redirect_uri_given,
      auth.code_challenge,
      auth.state.value_or(""),
      x.request().peer,
      KOVAOAUTHSERVER::OpenIdLine{HasScopeWord(auth.scope, "openid"), auth.nonce,
                                  session.auth_time},
      remembered};
  std::string code;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::IssueGrantCode(binding, &code);
  if (s.code == KOVAOAUTHSERVER::kErrGrantCodeLimit) {
    LogServerFailure(x.request(), auth.client_id, s);
    return ErrorAnswer(x, auth, "temporarily_unavailable", "the server holds too many grant codes");
  }
  if (!s.ok()) {
    LogServerFailure(x.request(), auth.client_id, s);
    return ErrorAnswer(x, auth, "server_error", "the server could not issue a grant code");
  }
  // What the administrator's view of sessions shows: which clients this
  // session signed in, and when. The code is issued either way; a failure
  // here is logged, not the user's problem.
  const KOVAOAUTHSERVER::ServerStatus noted =
      KOVAOAUTHSERVER::NoteSessionUse(session.id, auth.client_id);
  if (!noted.ok()) LogServerFailure(x.request(), auth.client_id, noted);
  return Answer(x, auth, {{"code", code}});
}

}  // namespace

Response AuthorizeEndpoint(const Options& options, const Request& request) {
  BrowserExchange x(options, request);
  Form params;
  if (std::optional<Response> ended = DecodePageRequest(x, &params)) return *ended;
  const bool post = request.method == "POST";
  if (post && !FormFits(x, params)) return FormExpired(x, "sign-in page");
  KOVAOAUTHSERVER::ServerStatus lookup_failure;
  const AuthorizeCheck check = CheckAuthorizeRequest(
      params, [&](const std::string& id) { return LookupClient(id, &lookup_failure); });
  if (!lookup_failure.ok()) {
    LogServerFailure(request, Param(params, "client_id"), lookup_failure);
    return x.Error(500, "Not available", "The server could not look the client up.");
  }
  if (check.verdict == AuthorizeVerdict::kErrorPage) {
    return x.Error(400, "Invalid request", check.description);
  }
  const AuthorizeRequest& auth = check.request;
  if (check.verdict == AuthorizeVerdict::kErrorRedirect) {
    return ErrorAnswer(x, auth, check.error, check.description);
  }
  if (!x.EnsureCsrf()) {
    LogServerFailure(request, auth.client_id, "no CSRF token: the random source failed");
    return x.Error(500, "Not available", "The server could not start a sign-in.");
  }
  const ClientEntry& client = check.client;

  const std::string& action = post ? Param(params, "action") : std::string();
  if (action == "deny") return ErrorAnswer(x, auth, "access_denied", "the user denied the request");
  if (action == "signin") return SignIn(x, params, client, auth);

  KOVAOAUTHSERVER::SignInSession session;
  const KOVAOAUTHSERVER::ServerStatus found = SignedIn(x, &session);
  if (!found.ok() && found.code != KOVAOAUTHSERVER::kErrSessionUnknown) {
    LogServerFailure(request, auth.client_id, found);
    return x.Error(500, "Not available", "The server could not check the sign-in.");
  }
  const bool signed_in = found.ok();
  if (action == "allow") {
    if (!signed_in) return SignInPageReply(x, 200, params, client, auth, "", "");
    return Allow(x, auth, session, false);
  }
  bool remembered = false;
  if (signed_in) {
    const KOVAOAUTHSERVER::ServerStatus consent = KOVAOAUTHSERVER::ConsentCovers(
        session.username, auth.client_id, auth.scope, &remembered);
    if (!consent.ok()) {
      LogServerFailure(request, auth.client_id, consent);
      return x.Error(500, "Not available", "The server could not check the consent.");
    }
  }
  const StepFacts facts{signed_in, session.auth_time, KOVAOAUTHSERVER::Now(), remembered};
  switch (NextStep(auth, facts)) {
    case AuthorizeStep::kSignIn:
      return SignInPageReply(x, 200, params, client, auth, "", "");
    case AuthorizeStep::kConsent:
      return ConsentPageReply(x, params, client, auth, session.username);
    case AuthorizeStep::kIssue:
      return Allow(x, auth, session, true);
    case AuthorizeStep::kLoginRequired:
      return ErrorAnswer(x, auth, "login_required", "the user is not signed in");
    case AuthorizeStep::kConsentRequired:
      return ErrorAnswer(x, auth, "consent_required", "the user has not allowed this request");
  }
  return x.Error(500, "Not available", "The server could not decide the request.");
}

}  // namespace keywarden::authserver
