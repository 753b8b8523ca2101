#include "browser.h"

#include <syslog.h>

#include "authserver/pam_signin.h"
#include "cookies.h"
#include "keywarden/paths.h"
#include "oauth_error.h"
#include "oauthstore/signin.h"

namespace keywarden::authserver {
namespace {

constexpr size_t kMaxUsername = 256;

bool UsableUsername(const std::string& name) {
  if (name.empty() || name.size() > kMaxUsername) return false;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

SignInResult ShowForm(int status, std::string username, std::string message) {
  SignInResult result;
  result.kind = SignInResult::Kind::kShowForm;
  result.status = status;
  result.username = std::move(username);
  result.message = std::move(message);
  return result;
}

// A store failure during the sign-in: its cause to the error log (with the
// client the form carries, if any), and a page that says what failed.
SignInResult Failed(BrowserExchange& x, const Form& params,
                    const KOVAOAUTHSERVER::ServerStatus& status, const std::string& message) {
  LogServerFailure(x.request(), Param(params, "client_id"), status);
  SignInResult result;
  result.kind = SignInResult::Kind::kFailed;
  result.failure = x.Error(500, "Sign-in failed", message);
  return result;
}

}  // namespace

BrowserExchange::BrowserExchange(const Options& options, const Request& request)
    : options_(options), request_(request), csrf_(CookieValue(request.cookie, kCsrfCookie)) {}

bool BrowserExchange::EnsureCsrf() {
  if (csrf_.size() == 64) return true;
  csrf_ = NewCsrfToken();
  new_csrf_ = !csrf_.empty();
  return new_csrf_;
}

bool BrowserExchange::FormFromOurPage(const Form& params) const {
  return SameSecret(Param(params, "csrf"), csrf_);
}

Response BrowserExchange::Page(int status, const Html& page, const std::string& form_target) {
  Response reply;
  reply.status = status;
  std::string csp =
      "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'self'";
  if (!form_target.empty()) csp += " " + form_target;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", csp}};
  Finish(&reply);
  reply.body = page.text();
  return reply;
}

Response BrowserExchange::Error(int status, const std::string& title, const std::string& message) {
  return Page(status, ErrorPage(title, message));
}

Response BrowserExchange::Redirect(const std::string& location) {
  Response reply;
  reply.status = request_.method == "POST" ? 303 : 302;
  reply.headers = {{"Location", location}};
  Finish(&reply);
  return reply;
}

void BrowserExchange::Finish(Response* reply) {
  reply->headers.emplace_back("Cache-Control", "no-store");
  reply->headers.emplace_back("Pragma", "no-cache");
  reply->headers.emplace_back("X-Frame-Options", "DENY");
  reply->headers.emplace_back("Referrer-Policy", "no-referrer");
  if (new_csrf_) reply->headers.emplace_back("Set-Cookie", CsrfCookie(options_.issuer, csrf_));
  if (!session_.empty()) {
    reply->headers.emplace_back("Set-Cookie", SessionCookie(options_.issuer, session_));
  }
}

KOVAOAUTHSERVER::ServerStatus SignedIn(const Request& request, std::string* username) {
  const std::string session = CookieValue(request.cookie, kSessionCookie);
  return KOVAOAUTHSERVER::FindSignInSession(session, username);
}

std::string WaitText(int64_t seconds) {
  return "Too many failed sign-ins. Try again in " + std::to_string(seconds) +
         (seconds == 1 ? " second." : " seconds.");
}

SignInResult SignInStep(BrowserExchange& x, const Form& params) {
  const std::string& username = Param(params, "username");
  const std::string& password = Param(params, "password");
  if (!UsableUsername(username) || password.empty()) {
    return ShowForm(200, UsableUsername(username) ? username : "",
                    "Enter your user name and password.");
  }
  const std::string& peer = x.request().peer;
  int64_t wait = 0;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::SignInThrottle(username, peer, &wait);
  if (!s.ok()) return Failed(x, params, s, "The server could not check the sign-in.");
  if (wait > 0) {
    SignInResult result = ShowForm(429, username, WaitText(wait));
    result.retry_after = wait;
    return result;
  }
  const PamResult pam = CheckPassword(keywarden::kPamConfDir, username, password, peer);
  if (pam.outcome == PamOutcome::kUnavailable) {
    syslog(LOG_ERR, "keywarden sign-in: %s", pam.detail.c_str());
    return ShowForm(503, username,
                    "Sign-in is not available right now. Tell the appliance's administrator.");
  }
  if (pam.outcome == PamOutcome::kRejected) {
    s = KOVAOAUTHSERVER::RecordSignInFailure(username, peer, &wait);
    if (!s.ok()) return Failed(x, params, s, "The server could not record the sign-in.");
    std::string message = "The user name or password is wrong.";
    if (wait > 0) {
      message += ' ';
      message += WaitText(wait);
    }
    return ShowForm(200, username, message);
  }
  std::string session;
  s = KOVAOAUTHSERVER::StartSignInSession(pam.username, peer, kSessionSeconds, &session);
  if (!s.ok()) return Failed(x, params, s, "The server could not start the sign-in.");
  x.SetSession(session);
  SignInResult result;
  result.kind = SignInResult::Kind::kSignedIn;
  result.username = pam.username;
  return result;
}

}  // namespace keywarden::authserver
