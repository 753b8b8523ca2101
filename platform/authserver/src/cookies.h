// The authorization endpoint's cookies: the browser's CSRF binding, the
// sign-in session and the device cookie of a browser that signed in before;
// and the values its forms carry. All are HttpOnly. Under an https issuer
// they are Secure and carry a name prefix that the browser enforces:
// "__Host-" (Path=/, no Domain: this host only) when the issuer sits at the
// host's root, "__Secure-" with the endpoint's folder (the issuer's path +
// "/oauth/") when it has a path of its own, which "__Host-" cannot have.
// Under http (a development build) they have their plain names and the
// endpoint's folder, so nothing under /webapi or the console receives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keywarden::authserver {

inline constexpr char kCsrfCookie[] = "keywarden_csrf";
inline constexpr char kSessionCookie[] = "keywarden_session";
inline constexpr char kDeviceCookie[] = "keywarden_device";

// How long a device cookie vouches for the browser that signed in.
inline constexpr int64_t kDeviceSeconds = 180 * 24 * 3600;

// The name cookie `base` has under `issuer` (the prefixes above).
std::string CookieName(std::string_view issuer, std::string_view base);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); empty when
// absent. The first of several with that name counts.
std::string CookieValue(std::string_view header, std::string_view name);

// Set-Cookie values. The CSRF cookie is SameSite=Strict and lives as long as
// the browser session; the session cookie is SameSite=Lax, so that it comes
// along when an application sends the user here, and lives `lifetime`
// seconds, as its server-side row does (session_expired, from the sign-in,
// not extended by use); an empty `session` with lifetime 0 removes it. The
// device cookie is SameSite=Strict (only this server's own sign-in form
// needs it) and lives kDeviceSeconds.
std::string CsrfCookie(std::string_view issuer, std::string_view token);
std::string SessionCookie(std::string_view issuer, std::string_view session, int64_t lifetime);
std::string DeviceCookie(std::string_view issuer, std::string_view value);

// A fresh CSRF cookie value: 256 bits from the system's CSPRNG as hex;
// empty when the source fails.
std::string NewCsrfToken();

// The value a form of `purpose` carries: HMAC-SHA256 under the server's
// `key` of the purpose, the browser's CSRF cookie and the sign-in session
// cookie ("" before sign-in). Only the server can make it, so a cookie and a
// field that someone else sets alike never pass; and a value made for one
// purpose, browser or session passes for no other. Empty when `csrf_cookie`
// is empty or the MAC fails.
std::string FormToken(std::string_view key, std::string_view purpose,
                      std::string_view csrf_cookie, std::string_view session);

// The device cookie's value for `username`: "NONCE.EXPIRY.MAC", MAC the
// HMAC-SHA256 under `key` of the user name, nonce and expiry.
std::string DeviceCookieValue(std::string_view key, std::string_view username,
                              std::string_view nonce, int64_t expiry);
// The nonce of `value` when it is a device cookie made under `key` for
// exactly `username` and not expired at `now`; empty otherwise.
std::string DeviceNonce(std::string_view key, std::string_view value, std::string_view username,
                        int64_t now);

// True when `a` equals `b`, compared in constant time for a given length;
// false when either is empty.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace keywarden::authserver
