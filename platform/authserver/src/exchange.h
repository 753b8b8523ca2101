// One exchange between the browser and the pages under /oauth/ (the
// authorization endpoint and logout): what the request brought, and the
// cookies, headers and page of the answer. Every page and redirect is
// no-store and cannot be framed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "authorize_request.h"
#include "authserver/authserver.h"
#include "cookies.h"
#include "pages.h"
#include "redirect_uri.h"

namespace keywarden::authserver {

using Params = std::vector<std::pair<std::string, std::string>>;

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

  // Removes the browser's session cookie (a logout).
  void ClearSession() { clear_session_ = true; }

  void SetSession(const std::string& session, int64_t lifetime) {
    session_ = session;
    session_lifetime_ = lifetime;
  }

 private:
  void Finish(Response* reply) {
    reply->headers.emplace_back("Cache-Control", "no-store");
    reply->headers.emplace_back("Pragma", "no-cache");
    reply->headers.emplace_back("X-Frame-Options", "DENY");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    if (new_csrf_) reply->headers.emplace_back("Set-Cookie", CsrfCookie(options_.issuer, csrf_));
    if (clear_session_) reply->headers.emplace_back("Set-Cookie", SessionCookie(options_.issuer, "", 0));
    if (!session_.empty()) {
      reply->headers.emplace_back("Set-Cookie",
                                  SessionCookie(options_.issuer, session_, session_lifetime_));
    }
  }

  const Options& options_;
  const Request& request_;
  std::string csrf_;
  bool new_csrf_ = false;
  std::string session_;  // set when a sign-in started one
  int64_t session_lifetime_ = 0;
  bool clear_session_ = false;
};

}  // namespace keywarden::authserver
