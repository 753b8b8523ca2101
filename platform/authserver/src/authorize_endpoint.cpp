// GET and POST /oauth/authorize (RFC 6749 §4.1.1, RFC 7636, RFC 9207): the
// request check, then the sign-in page, the consent page, and the answer
// sent back to the client. Every form post carries the CSRF token of its
// cookie; every page and answer is no-store and cannot be framed.
#include <syslog.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authorize_request.h"
#include "claims.h"
#include "oauthstore/clock.h"
#include "oauthstore/openid.h"
#include "authserver/pam_signin.h"
#include "cookies.h"
#include "exchange.h"
#include "endpoints.h"
#include "form.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/signin.h"
#include "pages.h"
#include "redirect_uri.h"

namespace keywarden::authserver {
namespace {

constexpr size_t kMaxUsername = 256;


std::optional<ClientEntry> LookupClient(const std::string& client_id) {
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows;
  if (!clients.Get(client_id, &rows) || rows.size() != 1) return std::nullopt;
  const Json::Value& row = rows[0];
  return ClientEntry{row["client_id"].asString(), row["enable"].asInt64() == 1,
                     row["redirect_uri"].asString(), row["scope"].asString(),
                     row["display_name"].asString()};
}

std::vector<HiddenField> Carried(const Form& params) {
  std::vector<HiddenField> fields;
  for (const char* name : kAuthorizeParameters) {
    const std::string& value = Param(params, name);
    if (!value.empty()) fields.push_back(HiddenField{name, value});
  }
  return fields;
}

std::vector<std::string> ScopeWords(const std::string& scope) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < scope.size()) {
    const size_t blank = scope.find(' ', at);
    const size_t end = blank == std::string::npos ? scope.size() : blank;
    if (end > at) words.push_back(scope.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool UsableUsername(const std::string& name) {
  if (name.empty() || name.size() > kMaxUsername) return false;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

Response SignInPageReply(Exchange& x, int status, const Form& params, const ClientEntry& client,
                         const AuthorizeRequest& auth, const std::string& username,
                         const std::string& message) {
  const std::string& prefill =
      username.empty() && UsableUsername(auth.login_hint) ? auth.login_hint : username;
  return x.Page(status,
                SignInPage({.client_name = client.display_name,
                            .username = prefill,
                            .message = message,
                            .csrf = x.csrf(),
                            .request = Carried(params)}),
                CspSource(auth.redirect_uri));
}

Response ConsentPageReply(Exchange& x, const Form& params, const ClientEntry& client,
                          const AuthorizeRequest& auth, const std::string& username) {
  return x.Page(200,
                ConsentPage({.client_name = client.display_name,
                             .redirect_host = RedirectHost(auth.redirect_uri),
                             .scopes = ScopeWords(auth.scope),
                             .username = username,
                             .csrf = x.csrf(),
                             .request = Carried(params)}),
                CspSource(auth.redirect_uri));
}

std::string WaitText(int64_t seconds) {
  return "Too many failed sign-ins. Try again in " + std::to_string(seconds) +
         (seconds == 1 ? " second." : " seconds.");
}

// The sign-in form: throttle, PAM, session. A success goes on to consent
// through a fresh GET, so that reloading never posts the password again.
Response SignIn(Exchange& x, const Form& params, const ClientEntry& client,
                const AuthorizeRequest& auth) {
  const std::string& username = Param(params, "username");
  const std::string& password = Param(params, "password");
  if (!UsableUsername(username) || password.empty()) {
    return SignInPageReply(x, 200, params, client, auth, UsableUsername(username) ? username : "",
                           "Enter your user name and password.");
  }
  const std::string& peer = x.request().peer;
  int64_t wait = 0;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::SignInThrottle(username, peer, &wait);
  if (!s.ok()) return x.Error(500, "Sign-in failed", "The server could not check the sign-in.");
  if (wait > 0) {
    Response reply = SignInPageReply(x, 429, params, client, auth, username, WaitText(wait));
    reply.headers.emplace_back("Retry-After", std::to_string(wait));
    return reply;
  }
  const PamResult pam = CheckPassword(keywarden::kPamConfDir, username, password, peer);
  if (pam.outcome == PamOutcome::kUnavailable) {
    syslog(LOG_ERR, "keywarden sign-in: %s", pam.detail.c_str());
    return SignInPageReply(
        x, 503, params, client, auth, username,
        "Sign-in is not available right now. Tell the appliance's administrator.");
  }
  if (pam.outcome == PamOutcome::kRejected) {
    s = KOVAOAUTHSERVER::RecordSignInFailure(username, peer, &wait);
    if (!s.ok()) return x.Error(500, "Sign-in failed", "The server could not record the sign-in.");
    std::string message = "The user name or password is wrong.";
    if (wait > 0) {
      message += ' ';
      message += WaitText(wait);
    }
    return SignInPageReply(x, 200, params, client, auth, username, message);
  }
  KOVAOAUTHSERVER::SessionStart start;
  start.username = pam.username;
  start.address = peer;
  start.uid = LookupAccount(pam.username).uid;
  start.replacing = CookieValue(x.request().cookie, kSessionCookie);
  std::string cookie;
  KOVAOAUTHSERVER::SignInSession session;
  s = KOVAOAUTHSERVER::StartSignInSession(start, &cookie, &session);
  if (!s.ok()) return x.Error(500, "Sign-in failed", "The server could not start the sign-in.");
  x.SetSession(cookie, session.expired_time - session.auth_time);
  // The password check just made satisfies prompt=login and max_age: the
  // request goes on without them, so the next step does not ask again.
  Params again;
  for (const HiddenField& field : Carried(params)) {
    if (field.name == "max_age") continue;
    if (field.name == "prompt") {
      std::string rest = auth.prompt_consent ? "consent" : "";
      if (!rest.empty()) again.emplace_back("prompt", rest);
      continue;
    }
    again.emplace_back(field.name, field.value);
  }
  return x.Redirect(WithQuery("authorize", again));
}

// Issues the code: after the user allowed it on the consent page, or on a
// consent remembered from before (`remembered`).
Response Allow(Exchange& x, const AuthorizeRequest& auth,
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
    return x.ErrorAnswer(auth, "temporarily_unavailable", "the server holds too many grant codes");
  }
  if (!s.ok())
    return x.ErrorAnswer(auth, "server_error", "the server could not issue a grant code");
  return x.Answer(auth, {{"code", code}});
}

}  // namespace

Response AuthorizeEndpoint(const Options& options, const Request& request) {
  Exchange x(options, request);
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    return x.Error(405, "Not available", "This address takes GET and POST only.");
  }
  Form params;
  std::optional<OAuthError> bad =
      post ? DecodePost(request, &params) : DecodeForm(request.query, &params);
  if (bad) {
    return x.Error(400, "Invalid request", "The request is malformed: " + bad->description + ".");
  }
  if (post && !SameSecret(Param(params, "csrf"), x.csrf())) {
    // Nothing of the form is acted on: it did not come from this server's page.
    return x.Error(
        403, "Form expired",
        "This form did not come from this sign-in page, or it has expired. Nothing was done.");
  }
  const AuthorizeCheck check = CheckAuthorizeRequest(params, LookupClient);
  if (check.verdict == AuthorizeVerdict::kErrorPage) {
    return x.Error(400, "Invalid request", check.description);
  }
  const AuthorizeRequest& auth = check.request;
  if (check.verdict == AuthorizeVerdict::kErrorRedirect) {
    return x.ErrorAnswer(auth, check.error, check.description);
  }
  if (!x.EnsureCsrf())
    return x.Error(500, "Not available", "The server could not start a sign-in.");
  const ClientEntry& client = check.client;

  const std::string& action = post ? Param(params, "action") : std::string();
  if (action == "deny") return x.ErrorAnswer(auth, "access_denied", "the user denied the request");
  if (action == "signin") return SignIn(x, params, client, auth);

  KOVAOAUTHSERVER::SignInSession session;
  KOVAOAUTHSERVER::ServerStatus found =
      KOVAOAUTHSERVER::FindSignInSession(CookieValue(request.cookie, kSessionCookie), &session);
  if (!found.ok() && found.code != KOVAOAUTHSERVER::kErrSessionUnknown) {
    return x.Error(500, "Not available", "The server could not check the sign-in.");
  }
  const bool signed_in = found.ok();
  if (action == "allow") {
    if (!signed_in) return SignInPageReply(x, 200, params, client, auth, "", "");
    return Allow(x, auth, session, false);
  }
  bool remembered = false;
  if (signed_in &&
      !KOVAOAUTHSERVER::ConsentCovers(session.username, auth.client_id, auth.scope, &remembered)
           .ok()) {
    return x.Error(500, "Not available", "The server could not check the consent.");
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
      return x.ErrorAnswer(auth, "login_required", "the user is not signed in");
    case AuthorizeStep::kConsentRequired:
      return x.ErrorAnswer(auth, "consent_required", "the user has not allowed this request");
  }
  return x.Error(500, "Not available", "The server could not decide the request.");
}

}  // namespace keywarden::authserver
