// What the server's browser pages share (the authorization endpoint and the
// device page): their headers, the CSRF token of their forms, the sign-in
// session's cookie, and the one sign-in step (throttle, PAM, session). A page
// that needs any of these uses these functions, so that every page signs in
// and protects its forms the same way.
#pragma once

#include <cstdint>
#include <string>

#include "authserver/authserver.h"
#include "form.h"
#include "oauthstore/server.h"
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
  // The browser's CSRF token; empty until it has one (EnsureCsrf).
  const std::string& csrf() const { return csrf_; }

  // Makes sure the browser holds a CSRF token (a new one is set by the reply);
  // false when none can be made.
  bool EnsureCsrf();
  // True when the form's csrf field equals the browser's CSRF cookie.
  bool FormFromOurPage(const Form& params) const;

  // An HTML page. Its Content-Security-Policy allows scripts from nowhere and
  // form posts to this server only, and to `form_target` too when given
  // (browsers hold a form's redirect to the form-action sources).
  Response Page(int status, const Html& page, const std::string& form_target = "");
  Response Error(int status, const std::string& title, const std::string& message);
  // Sends the browser to `location`: 303 after a POST, 302 after a GET.
  Response Redirect(const std::string& location);

  // Makes the reply set the session cookie of a sign-in that just started.
  void SetSession(const std::string& session) { session_ = session; }

 private:
  void Finish(Response* reply);

  const Options& options_;
  const Request& request_;
  std::string csrf_;
  bool new_csrf_ = false;
  std::string session_;  // set when a sign-in started one
};

// The account signed in on this browser: ok with `*username` set when the
// request's session cookie names a live session, kErrSessionUnknown when it
// names none (not signed in), and any other code when the store failed,
// which is the server's failure and never "not signed in".
KOVAOAUTHSERVER::ServerStatus SignedIn(const Request& request, std::string* username);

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
  Response failure;         // kFailed
};

// The sign-in step: a refused address or user name is answered before PAM
// is asked (and without a write); a wrong password is recorded against both
// and logged; a right one starts a session and logs it. A page shows its own
// form again for kShowForm and, after kSignedIn, goes on through a fresh GET
// so that reloading never posts the password again.
SignInResult SignInStep(BrowserExchange& x, const Form& params);

// The text of a refusal that lasts `seconds`.
std::string WaitText(int64_t seconds);

}  // namespace keywarden::authserver
