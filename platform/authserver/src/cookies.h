// The authorization endpoint's cookies: the CSRF token of its forms and the
// sign-in session. Both are HttpOnly and scoped to the endpoint's folder
// (the issuer's path + "/oauth/"), so nothing under /webapi or the console
// ever receives them; both are Secure when the issuer is https.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keywarden::authserver {

inline constexpr char kCsrfCookie[] = "keywarden_csrf";
inline constexpr char kSessionCookie[] = "keywarden_session";

// The value of cookie `name` in a Cookie header ("a=1; b=2"); empty when
// absent. The first of several with that name counts.
std::string CookieValue(std::string_view header, std::string_view name);

// Set-Cookie values. The CSRF cookie is SameSite=Strict and lives as long as
// the browser session; the session cookie is SameSite=Lax, so that it comes
// along when an application sends the user here, and lives `lifetime`
// seconds, as its server-side row does (session_expired, from the sign-in,
// not extended by use). An empty `session` with lifetime 0 removes it.
std::string CsrfCookie(std::string_view issuer, std::string_view token);
std::string SessionCookie(std::string_view issuer, std::string_view session, int64_t lifetime);

// A fresh CSRF token: 256 bits from the system's CSPRNG as hex; empty when
// the source fails.
std::string NewCsrfToken();

// True when `a` equals `b`, compared in constant time for a given length;
// false when either is empty.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace keywarden::authserver
