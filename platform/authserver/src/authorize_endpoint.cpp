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
#include "authserver/pam_signin.h"
#include "cookies.h"
#include "endpoints.h"
#include "form.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/client_admin.h"
#include "oauthstore/signin.h"
#include "pages.h"
#include "redirect_uri.h"

namespace keywarden::authserver {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxUsername = 256;

std::optional<ClientEntry> LookupClient(const std::string& client_id) {
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows;
  if (!clients.Get(client_id, &rows) || rows.size() != 1) return std::nullopt;
  const Json::Value& row = rows[0];
  ClientEntry client{row["client_id"].asString(), row["enable"].asInt64() == 1,
                     row["redirect_uri"].asString(), row["scope"].asString(),
                     row["display_name"].asString()};
  // Without its policy the client's extra redirect URIs and grants are
  // unknown: treat it as not found rather than guess.
  if (!KOVAOAUTHSERVER::GetClientPolicy(client.client_id, &client.policy).ok()) return std::nullopt;
  return client;
}

// One exchange with the browser: what the request brought and the cookie
// the answer has to set.
class Exchange {
 public:
  Exchange(const Options& options, const Request& request) : options_(options), request_(request) {
    csrf_ = CookieValue(request.cookie, kCsrfCookie);
  }

  const Request& request() const { return request_; }
  const std::string& csrf() const { return csrf_; }

  // Makes sure the browser holds a CSRF token; false when none can be made.
  bool EnsureCsrf() {
    if (csrf_.size() == 64) return true;
    csrf_ = NewCsrfToken();
    new_csrf_ = !csrf_.empty();
    return new_csrf_;
  }

  Response Page(int status, const Html& page, const std::string& form_target = "") {
    Response reply;
    reply.status = status;
    std::string csp =
        "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'self'";
    // Browsers hold a form's redirect to the form-action sources too.
    if (!form_target.empty()) csp += " " + form_target;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Security-Policy", csp}};
    Finish(&reply);
    reply.body = page.text();
    return reply;
  }

  Response Error(int status, const std::string& title, const std::string& message) {
    return Page(status, ErrorPage(title, message));
  }

  // Sends the browser to `location`.
  Response Redirect(const std::string& location) {
    Response reply;
    reply.status = request_.method == "POST" ? 303 : 302;
    reply.headers = {{"Location", location}};
    Finish(&reply);
    return reply;
  }

  // The answer to the client at its redirect URI, with `iss` (RFC 9207).
  Response Answer(const AuthorizeRequest& auth, Params params) {
    params.emplace_back("state", auth.state.value_or(""));
    params.emplace_back("iss", options_.issuer);
    return Redirect(WithQuery(auth.redirect_uri, params));
  }

  Response ErrorAnswer(const AuthorizeRequest& auth, const std::string& error,
                       const std::string& description) {
    return Answer(auth, {{"error", error}, {"error_description", description}});
  }

  void SetSession(const std::string& session) { session_ = session; }

 private:
  void Finish(Response* reply) {
    reply->headers.emplace_back("Cache-Control", "no-store");
    reply->headers.emplace_back("Pragma", "no-cache");
    reply->headers.emplace_back("X-Frame-Options", "DENY");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    if (new_csrf_) reply->headers.emplace_back("Set-Cookie", CsrfCookie(options_.issuer, csrf_));
    if (!session_.empty()) {
      reply->headers.emplace_back("Set-Cookie", SessionCookie(options_.issuer, session_));
    }
  }

  const Options& options_;
  const Request& request_;
  std::string csrf_;
  bool new_csrf_ = false;
  std::string session_;  // set when a sign-in started one
};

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
  return x.Page(status,
                SignInPage({.client_name = client.display_name,
                            .username = username,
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
  std::string session;
  s = KOVAOAUTHSERVER::StartSignInSession(pam.username, peer, kSessionSeconds, &session);
  if (!s.ok()) return x.Error(500, "Sign-in failed", "The server could not start the sign-in.");
  x.SetSession(session);
  Params again;
  for (const HiddenField& field : Carried(params)) again.emplace_back(field.name, field.value);
  return x.Redirect(WithQuery("authorize", again));
}

Response Allow(Exchange& x, const AuthorizeRequest& auth, const std::string& username) {
  KOVAOAUTHSERVER::GrantCodeBinding binding{auth.client_id,
                                            username,
                                            auth.scope,
                                            auth.redirect_uri,
                                            auth.redirect_uri_given,
                                            auth.code_challenge,
                                            auth.state.value_or(""),
                                            x.request().peer};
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

  std::string username;
  const std::string session = CookieValue(request.cookie, kSessionCookie);
  const bool signed_in = KOVAOAUTHSERVER::FindSignInSession(session, &username).ok();
  if (!signed_in) return SignInPageReply(x, 200, params, client, auth, "", "");
  if (action == "allow") return Allow(x, auth, username);
  return ConsentPageReply(x, params, client, auth, username);
}

}  // namespace keywarden::authserver
