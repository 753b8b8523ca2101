/*
 * Carries the browser's side of the authorization server: pages, cookies, form tokens and the
 * password sign-in. A BrowserExchange accompanies one request and gathers the cookies to be set;
 * Finish writes them into the reply, so whatever changes them must happen before Page, Error or
 * Redirect is called. LoadKey has to succeed before a form value or a device cookie is made.
 * SignInStep builds on the exchange to run a whole sign-in, and LookupClient reads a client
 * together with its policy.
 */
#include "browser.h"

#include <syslog.h>


#include "authserver/pam_signin.h"
#include "base/random.h"
#include "claims.h"
#include "cookies.h"
#include "keywarden/paths.h"
#include "oauth_error.h"
#include "oauthstore/client_admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/signin.h"

namespace keywarden::authserver {
namespace {

// The name of the server key under which form values and device cookies are
// made (each over a text of its own kind, so one never passes for the other).
constexpr char kBrowserKey[] = "browser";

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
  // The reply is built here and now, so it carries only the cookies pending at this moment.
  result.failure = x.Error(500, "Sign-in failed", message);
  return result;
}

constexpr size_t kMaxUsername = 256;

}  // namespace

// Counts bytes, not characters, and lets UTF-8 through. SignInStep also uses it to decide whether
// a typed name may be shown again.
bool UsableUsername(const std::string& name) {
  if (name.empty() || name.size() > kMaxUsername) return false;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Cookie reads options_ and request_, so the class must declare both before csrf_; members are
// initialised in the order of their declaration.
BrowserExchange::BrowserExchange(const Options& options, const Request& request)
    : options_(options), request_(request), csrf_(Cookie(kCsrfCookie)) {}

std::string BrowserExchange::Cookie(std::string_view base) const {
  return CookieValue(request_.cookie, CookieName(options_.issuer, base));
}

// The key is fetched once per exchange; after a success, later calls return at once with an ok
// status.
KOVAOAUTHSERVER::ServerStatus BrowserExchange::LoadKey() {
  if (!key_.empty()) return {};
  return KOVAOAUTHSERVER::ServerKey(kBrowserKey, &key_);
}

// Call before building a page with a form. On false there is no key or no token, and a form made
// then could not be verified.
bool BrowserExchange::EnsureCsrf() {
  const KOVAOAUTHSERVER::ServerStatus s = LoadKey();
  if (!s.ok()) {
    LogServerFailure(request_, "", s);
    return false;
  }
  // A cookie of the expected length is kept, so forms open in other tabs stay valid; a new token
  // would invalidate them.
  if (csrf_.size() == 64) return true;
  csrf_ = NewCsrfToken();
  new_csrf_ = !csrf_.empty();
  return new_csrf_;
}

// Uses the session cookie that came with the request, not one set for the reply. A form built in
// the very reply that starts a session would therefore not match when it is posted.
std::string BrowserExchange::FormValue(std::string_view purpose) const {
  return FormToken(key_, purpose, csrf_, Cookie(kSessionCookie));
}

// Computes the value anew instead of looking it up, so the purpose must be the one the page was
// made with. If the key cannot be loaded, the form is refused.
bool BrowserExchange::FormFromOurPage(const Form& params, std::string_view purpose) {
  const KOVAOAUTHSERVER::ServerStatus s = LoadKey();
  if (!s.ok()) {
    LogServerFailure(request_, Param(params, "client_id"), s);
    return false;
  }
  return SameSecret(Param(params, "csrf"), FormValue(purpose));
}

Response BrowserExchange::Page(int status, const Html& page, const std::string& form_target) {
  Response reply;
  reply.status = status;
  std::string csp =
      "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'self'";
  // Browsers may apply form-action to the redirect that follows a form post too, so a page whose
  // form ends at another origin must name that origin here.
  if (!form_target.empty()) csp += " " + form_target;
  // An assignment, so it has to precede Finish, which appends; the other way round the cookies and
  // cache headers would be lost.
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
  // 303 makes the browser fetch the location with GET, so a posted form with its password is not
  // sent on.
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
  // A new session wins over clearing the old one; otherwise the reply would set the same cookie
  // twice, and the result would hang on the order.
  if (clear_session_ && session_.empty()) {
    reply->headers.emplace_back("Set-Cookie", SessionCookie(options_.issuer, "", 0));
  }
  if (!session_.empty()) {
    reply->headers.emplace_back("Set-Cookie",
                                SessionCookie(options_.issuer, session_, session_lifetime_));
  }
  if (!device_.empty()) {
    reply->headers.emplace_back("Set-Cookie", DeviceCookie(options_.issuer, device_));
  }
}

KOVAOAUTHSERVER::ServerStatus SignedIn(const BrowserExchange& x,
                                       KOVAOAUTHSERVER::SignInSession* session) {
  return KOVAOAUTHSERVER::FindSignInSession(x.Cookie(kSessionCookie), session);
}

KOVAOAUTHSERVER::ServerStatus SignedIn(const BrowserExchange& x, std::string* username) {
  KOVAOAUTHSERVER::SignInSession session;
  KOVAOAUTHSERVER::ServerStatus s = SignedIn(x, &session);
  // On failure *username keeps its old value, so check the status first.
  if (s.ok()) *username = session.username;
  return s;
}

std::string WaitText(int64_t seconds) {
  return "Too many failed sign-ins. Try again in " + std::to_string(seconds) +
         (seconds == 1 ? " second." : " seconds.");
}

// Works in a fixed order: reserve a slot, check the password, then either record the failure or
// start the session. The same attempt value goes to all three store calls.
SignInResult SignInStep(BrowserExchange& x, const Form& params) {
  const std::string& username = Param(params, "username");
  const std::string& password = Param(params, "password");
  // Incomplete input is answered before a slot is reserved, so it does not touch the store.
  if (!UsableUsername(username) || password.empty()) {
    return ShowForm(200, UsableUsername(username) ? username : "",
                    "Enter your user name and password.");
  }
  // Taken before any store or PAM work, so that all of it counts towards the floor set for a
  // refused sign-in.
  const auto arrived = std::chrono::steady_clock::now();
  KOVAOAUTHSERVER::ServerStatus s = x.LoadKey();
  if (!s.ok()) return Failed(x, params, s, "The server could not check the sign-in.");
  const std::string& peer = x.request().peer;
  const int64_t now = KOVAOAUTHSERVER::Now();
  const KOVAOAUTHSERVER::SignInAttempt attempt{
      username, peer, DeviceNonce(x.key(), x.Cookie(kDeviceCookie), username, now)};
  KOVAOAUTHSERVER::SignInReservation slot;
  s = KOVAOAUTHSERVER::ReserveSignIn(attempt, &slot);
  if (!s.ok()) return Failed(x, params, s, "The server could not check the sign-in.");
  // Without a slot the password is not tried at all, so even the right one gets 429 until the wait
  // is over.
  if (!slot.granted) {
    SignInResult result = ShowForm(429, username, WaitText(slot.seconds));
    result.retry_after = slot.seconds;
    return result;
  }
  const PamResult pam = CheckPassword(keywarden::kPamConfDir, username, password, peer);
  // A PAM outage says nothing about the password, so no failure is recorded. The detail goes to
  // syslog and the user sees only a general message.
  if (pam.outcome == PamOutcome::kUnavailable) {
    syslog(LOG_ERR, "keywarden sign-in: %s", pam.detail.c_str());
    return ShowForm(503, username,
                    "Sign-in is not available right now. Tell the appliance's administrator.");
  }
  if (pam.outcome == PamOutcome::kRejected) {
    s = KOVAOAUTHSERVER::RecordSignInFailure(attempt);
    if (!s.ok()) return Failed(x, params, s, "The server could not record the sign-in.");
    std::string message = "The user name or password is wrong.";
    // A granted slot can still name a wait, which is then told along with the refusal.
    if (slot.seconds > 0) {
      message += ' ';
      message += WaitText(slot.seconds);
    }
    SignInResult result = ShowForm(200, username, message);
    result.not_before = arrived + kRefusedSignInFloor;
    return result;
  }
  std::string nonce;
  // Drawn before the session starts, so a failing random source leaves no session behind in the
  // store.
  if (!base::RandomHex(16, &nonce)) {
    return Failed(x, params, {KOVAOAUTHSERVER::kErrRandom, "random source failed"},
                  "The server could not start the sign-in.");
  }
  KOVAOAUTHSERVER::SessionStart start;
  // The name PAM reports is used, which may differ from the typed one.
  start.username = pam.username;
  start.address = peer;
  start.uid = LookupAccount(pam.username).uid;
  start.replacing = x.Cookie(kSessionCookie);
  // Points to a local variable, so it is good only for the call below.
  start.reserved = &attempt;
  start.trusted = slot.trusted;
  std::string cookie;
  KOVAOAUTHSERVER::SignInSession session;
  s = KOVAOAUTHSERVER::StartSignInSession(start, &cookie, &session);
  if (!s.ok()) return Failed(x, params, s, "The server could not start the sign-in.");
  // From now on this browser is known for this user name: failures from
  // elsewhere no longer hold it back.
  x.SetDevice(DeviceCookieValue(x.key(), username, nonce, now + kDeviceSeconds));
  // The cookie lives as long as the session: a password check at 1000 and an expiry at 4600 give
  // 3600 seconds.
  x.SetSession(cookie, session.expired_time - session.auth_time);
  SignInResult result;
  result.kind = SignInResult::Kind::kSignedIn;
  result.username = pam.username;
  return result;
}

// An absent result means success, with *params filled; a present one is the finished error reply
// to send.
std::optional<Response> DecodePageRequest(BrowserExchange& x, Form* params) {
  const Request& request = x.request();
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    return x.Error(405, "Not available", "This address takes GET and POST only.");
  }
  std::optional<OAuthError> bad =
      post ? DecodePost(request, params) : DecodeForm(request.query, params);
  if (bad) {
    return x.Error(400, "Invalid request", "The request is malformed: " + bad->description + ".");
  }
  return std::nullopt;
}

Response FormExpired(BrowserExchange& x, std::string_view page) {
  return x.Error(403, "Form expired",
                 "This form did not come from this " + std::string(page) +
                     ", or it has expired. Nothing was done.");
}

// Absence has two meanings: with *failure untouched there is no such client, with it set the store
// failed. Callers must pass in an ok status and look at it before they call the client unknown.
std::optional<ClientEntry> LookupClient(const std::string& client_id,
                                        KOVAOAUTHSERVER::ServerStatus* failure) {
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows;
  if (!clients.Get(client_id, &rows)) {
    *failure = {clients.GetErrCode(), clients.GetErrMsg()};
    return std::nullopt;
  }
  if (rows.size() != 1) return std::nullopt;
  const Json::Value& row = rows[0];
  // The values follow the order of ClientEntry's fields, most of them strings, so reordering the
  // struct would swap them without a compile error. The policy keeps its default until it is read
  // below.
  ClientEntry client{row["client_id"].asString(), row["enable"].asInt64() == 1,
                     row["redirect_uri"].asString(), row["scope"].asString(),
                     row["display_name"].asString()};
  // Without its policy the client's extra redirect URIs and grants are
  // unknown: a failure to read it is the store's failure, never a guess.
  const KOVAOAUTHSERVER::ServerStatus policy =
      KOVAOAUTHSERVER::GetClientPolicy(client.client_id, &client.policy);
  if (policy.code == KOVAOAUTHSERVER::kErrNoSuchClient) return std::nullopt;  // removed meanwhile
  if (!policy.ok()) {
    *failure = policy;
    return std::nullopt;
  }
  return client;
}

}  // namespace keywarden::authserver
