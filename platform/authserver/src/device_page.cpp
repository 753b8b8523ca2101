// GET and POST /oauth/device, where the user connects a device (RFC 8628
// §3.3): sign in, enter (or confirm the prefilled) user code, then allow or
// deny, and be told to go back to the device.
//
// The sign-in comes first, so that only a signed-in account can try codes
// at all; every code tried that is not live and pending, whether typed into
// the code form or posted with a decision, counts a failed sign-in for the
// address (EnterUserCode), which bounds guessing per address. A code in the
// query (verification_uri_complete) only prefills the form: the user still
// confirms it, and so sees the code beside the warning before anything is
// decided. Pages, headers, form values and the sign-in are those of
// BrowserExchange; each of the three forms has a value of its own purpose.
#include <string>

#include "browser.h"
#include "endpoints.h"
#include "oauth_error.h"
#include "oauthstore/device.h"
#include "pages.h"

namespace keywarden::authserver {
namespace {

// The purposes of the page's three forms: sign-in, code entry and decision.
constexpr char kSignInForm[] = "device signin";
constexpr char kCodeForm[] = "device code";
constexpr char kConsentForm[] = "device consent";

// Whether a posted form is one this server gave the browser, for the form
// its action belongs to.
bool FormFits(BrowserExchange& x, const Form& params) {
  const std::string& action = Param(params, "action");
  if (action == "signin") return x.FormFromOurPage(params, kSignInForm);
  if (action == "code") return x.FormFromOurPage(params, kCodeForm);
  if (action == "allow" || action == "deny") return x.FormFromOurPage(params, kConsentForm);
  return x.FormFromOurPage(params, kSignInForm) || x.FormFromOurPage(params, kCodeForm) ||
         x.FormFromOurPage(params, kConsentForm);
}

constexpr char kWrongCode[] =
    "That code is not valid, or it was used or has expired. Check the code your device shows.";

std::string ShownOrEmpty(const std::string& normal) {
  return normal.empty() ? std::string() : KOVAOAUTHSERVER::ShownUserCode(normal);
}

Response SignInForm(BrowserExchange& x, int status, const std::string& user_code,
                    const std::string& username, const std::string& message) {
  std::vector<HiddenField> carried;
  if (!user_code.empty()) carried.push_back(HiddenField{"user_code", ShownOrEmpty(user_code)});
  return x.Page(status, SignInPage({.client_name = "",
                                    .action = std::string(PageName(kDevicePagePath)),
                                    .username = username,
                                    .message = message,
                                    .csrf = x.FormValue(kSignInForm),
                                    .request = std::move(carried)}));
}

Response CodeForm(BrowserExchange& x, int status, const std::string& user_code,
                  const std::string& username, const std::string& message) {
  return x.Page(status, DeviceCodePage({.code = ShownOrEmpty(user_code),
                                        .message = message,
                                        .username = username,
                                        .csrf = x.FormValue(kCodeForm)}));
}

// The code form after a wrong entry, or while the address is refused.
Response EntryRefused(BrowserExchange& x, const std::string& username, int64_t wait) {
  if (wait <= 0) return CodeForm(x, 200, "", username, kWrongCode);
  Response reply = CodeForm(x, 429, "", username,
                            "Too many failed attempts from this address. Try again in " +
                                std::to_string(wait) + (wait == 1 ? " second." : " seconds."));
  reply.headers.emplace_back("Retry-After", std::to_string(wait));
  return reply;
}

Response SignIn(BrowserExchange& x, const Form& params, const std::string& user_code) {
  SignInResult result = SignInStep(x, params);
  if (result.kind == SignInResult::Kind::kFailed) return result.failure;
  if (result.kind == SignInResult::Kind::kShowForm) {
    Response reply = SignInForm(x, result.status, user_code, result.username, result.message);
    reply.not_before = result.not_before;
    if (result.retry_after > 0) {
      reply.headers.emplace_back("Retry-After", std::to_string(result.retry_after));
    }
    return reply;
  }
  // A fresh GET, so that reloading never posts the password again.
  const std::string page(PageName(kDevicePagePath));
  return x.Redirect(user_code.empty() ? page : page + "?user_code=" + ShownOrEmpty(user_code));
}

// The user's entry of `user_code` (the code form or a decision), counted by
// the throttle unless it names a live pending code.
Response Entered(BrowserExchange& x, const std::string& action, const std::string& user_code,
                 const KOVAOAUTHSERVER::SignInSession& session) {
  const std::string& username = session.username;
  KOVAOAUTHSERVER::DeviceCodeRequest request;
  bool found = false;
  int64_t wait = 0;
  KOVAOAUTHSERVER::ServerStatus s =
      KOVAOAUTHSERVER::EnterUserCode(user_code, x.request().peer, &request, &found, &wait);
  if (!s.ok()) {
    LogServerFailure(x.request(), "", s);
    return x.Error(500, "Not available", "The server could not check the code.");
  }
  if (!found) return EntryRefused(x, username, wait);
  if (action == "code") {
    return x.Page(200, DeviceConsentPage({.client_name = request.display_name,
                                          .code = ShownOrEmpty(user_code),
                                          .scopes = ScopeWords(request.scope),
                                          .username = username,
                                          .csrf = x.FormValue(kConsentForm)}));
  }
  const bool allow = action == "allow";
  s = KOVAOAUTHSERVER::DecideDeviceCode(user_code, username, allow, x.request().peer,
                                        session.auth_time);
  if (s.code == KOVAOAUTHSERVER::kErrDeviceCodeUnknown) return EntryRefused(x, username, 0);
  if (!s.ok()) {
    LogServerFailure(x.request(), request.client_id, s);
    return x.Error(500, "Not available", "The server could not record the decision.");
  }
  return x.Redirect(std::string(PageName(kDevicePagePath)) +
                    (allow ? "?done=allowed" : "?done=denied"));
}

}  // namespace

Response DevicePage(const Options& options, const Request& request) {
  BrowserExchange x(options, request);
  Form params;
  if (std::optional<Response> ended = DecodePageRequest(x, &params)) return *ended;
  const bool post = request.method == "POST";
  if (post && !FormFits(x, params)) return FormExpired(x, "page");
  if (!x.EnsureCsrf())
    return x.Error(500, "Not available", "The server could not start a sign-in.");
  // Anything that is not a code of the right form is left out, never echoed.
  const std::string user_code = KOVAOAUTHSERVER::NormalUserCode(Param(params, "user_code"));
  const std::string& action = post ? Param(params, "action") : std::string();

  KOVAOAUTHSERVER::SignInSession session;
  const KOVAOAUTHSERVER::ServerStatus signed_in = SignedIn(x, &session);
  const std::string& username = session.username;
  if (signed_in.code == KOVAOAUTHSERVER::kErrSessionUnknown) {
    if (action == "signin") return SignIn(x, params, user_code);
    return SignInForm(x, 200, user_code, "", "");
  }
  if (!signed_in.ok()) {
    LogServerFailure(request, "", signed_in);
    return x.Error(500, "Not available", "The server could not check the sign-in.");
  }
  if (action == "code" || action == "allow" || action == "deny") {
    if (user_code.empty()) {
      return CodeForm(x, 200, "", username, "A code has 8 letters, such as BCDF-GHJK.");
    }
    return Entered(x, action, user_code, session);
  }
  const std::string& done = post ? std::string() : Param(params, "done");
  if (done == "allowed" || done == "denied") return x.Page(200, DeviceDonePage(done == "allowed"));
  return CodeForm(x, 200, user_code, username, "");
}

}  // namespace keywarden::authserver
