// What the server's browser pages share (the authorization endpoint and the
// device page): their headers, the values that bind their forms to the
// browser, the sign-in session's cookie, and the one sign-in step (throttle,
// PAM, timing floor, session, device cookie). A page that needs any of these
// uses these functions, so that every page signs in and protects its forms
// the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authorize_request.h"
#include "authserver/authserver.h"
#include "form.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "pages.h"

namespace keywarden::authserver {

// One exchange with the browser: what the request brought and the cookies the
// answer has to set. Every reply it makes is no-store, cannot be framed,
// sends no referrer, and carries the cookies set during the exchange.
class BrowserExchange {
 public:
  BrowserExchange(const Options& options, const Request& request);

  const Options& options() const { return options_; }
  const Request& request() const { return request_; }
  // The value of one of the server's cookies (cookies.h) that the request
  // brought, by its name under this issuer; empty when absent.
  std::string Cookie(std::string_view base) const;

  // Makes sure the browser holds a CSRF cookie (a new one is set by the
  // reply) and the server's key is at hand; false when either cannot be had.
  bool EnsureCsrf();
  // The value a form of `purpose` carries for this browser: FormToken of the
  // server's key, the purpose, the browser's CSRF cookie and its sign-in
  // session cookie (cookies.h). Empty before EnsureCsrf succeeded.
  std::string FormValue(std::string_view purpose) const;
  // True when the form's csrf field is the value this server gave the
  // browser for a form of `purpose`. Reads the server's key when EnsureCsrf
  // has not; false when it cannot.
  bool FormFromOurPage(const Form& params, std::string_view purpose);

  // An HTML page. Its Content-Security-Policy allows scripts from nowhere and
  // form posts to this server only, and to `form_target` too when given
  // (browsers hold a form's redirect to the form-action sources).
  Response Page(int status, const Html& page, const std::string& form_target = "");
  Response Error(int status, const std::string& title, const std::string& message);
  // Sends the browser to `location`: 303 after a POST, 302 after a GET.
  Response Redirect(const std::string& location);

  // Makes the reply set the session cookie of a sign-in that just started,
  // living `lifetime` seconds as its row does.
  void SetSession(const std::string& session, int64_t lifetime) {
    session_ = session;
    session_lifetime_ = lifetime;
  }
  // Makes the reply remove the browser's session cookie (a logout).
  void ClearSession() { clear_session_ = true; }
  // Makes the reply set the device cookie a sign-in earned.
  void SetDevice(const std::string& device) { device_ = device; }

  // The server's key for the MACs of forms and device cookies; empty until
  // LoadKey succeeded (it reads the key once per exchange).
  const std::string& key() const { return key_; }
  KOVAOAUTHSERVER::ServerStatus LoadKey();

 private:
  void Finish(Response* reply);

  const Options& options_;
  const Request& request_;
  std::string csrf_;     // the CSRF cookie's value
  bool new_csrf_ = false;
  std::string session_;  // set when a sign-in started one
  std::string device_;   // set when a sign-in earned the browser a device cookie
  std::string key_;      // the server's key, once LoadKey read it
  int64_t session_lifetime_ = 0;
  bool clear_session_ = false;
};

// The client named `client_id` with its policy; absent when there is none,
// and also when the store failed, which `*failure` then says (a database
// error is never taken for an unknown client, and a policy that cannot be
// read is never guessed).
std::optional<ClientEntry> LookupClient(const std::string& client_id,
                                        KOVAOAUTHSERVER::ServerStatus* failure);

// The first step of every page: GET or POST only (a 405 page otherwise), and
// the parameters, from the query of a GET or the form body of a POST (a 400
// page when they cannot be decoded). The reply when the request ends here;
// nullopt, with `*params` filled, to go on.
std::optional<Response> DecodePageRequest(BrowserExchange& x, Form* params);

// The 403 page for a posted form that this server did not give the browser,
// or that expired; nothing of such a form is acted on. `page` names the page
// in its text ("sign-in page").
Response FormExpired(BrowserExchange& x, std::string_view page);

// The account signed in on this browser: ok with `*session` (or only its
// `*username`) set when the request's session cookie (by its name under the
// issuer) names a live session, kErrSessionUnknown when it names none (not
// signed in), and any other code when the store failed, which is the
// server's failure and never "not signed in".
KOVAOAUTHSERVER::ServerStatus SignedIn(const BrowserExchange& x,
                                       KOVAOAUTHSERVER::SignInSession* session);
KOVAOAUTHSERVER::ServerStatus SignedIn(const BrowserExchange& x, std::string* username);

// The outcome of the sign-in form (fields username and password).
struct SignInResult {
  enum class Kind {
    kSignedIn,  // the session started; its cookie is set on the exchange
    kShowForm,  // show the sign-in form again with `message`
    kFailed,    // `failure` is the whole reply (the store failed; its cause is logged)
  };
  Kind kind = Kind::kShowForm;
  int status = 200;         // kShowForm: the reply's status (429 while refused)
  std::string message;      // kShowForm: why, as the form shows it
  std::string username;     // kShowForm: the user name to prefill ("" when unusable)
  int64_t retry_after = 0;  // kShowForm: > 0 adds Retry-After
  // kShowForm: the reply's earliest departure (Response::not_before).
  std::chrono::steady_clock::time_point not_before{};
  Response failure;         // kFailed
};

// The sign-in step. The attempt takes its slot in the throttle
// (oauthstore/signin.h) before PAM is asked, so parallel attempts reach PAM
// only as often as allowed; a refused attempt is answered at once, without
// PAM and without a write. A wrong password is logged, and its reply is
// due no sooner than kRefusedSignInFloor after the request arrived. A right one
// starts a session lasting session_expired (ending the browser's previous
// one), gives the reserved failure back, gives the account its `sub` on
// first sign-in, logs it and earns the browser a device cookie for the user
// name. A page shows its own form again for kShowForm and, after kSignedIn,
// goes on through a fresh GET so that reloading never posts the password
// again.
SignInResult SignInStep(BrowserExchange& x, const Form& params);

// Every sign-in that PAM refuses is answered no sooner than this after it
// arrived, whether or not the account exists or has a password: the floor
// lies above what a real PAM check of a real account takes, so the time of
// the answer tells nothing. The reply is held back, not the worker: the
// front sends it at the floor and serves other requests meanwhile, and the
// throttle bounds how many refusals one address can cause.
inline constexpr std::chrono::milliseconds kRefusedSignInFloor{300};

// True for a user name the sign-in form takes: 1 to 256 bytes without
// control characters.
bool UsableUsername(const std::string& name);

// The text of a refusal that lasts `seconds`.
std::string WaitText(int64_t seconds);

}  // namespace keywarden::authserver
