/*
 * Builds and reads the browser cookies and makes the MACs that bind forms and devices to a
 * browser. CookieName and Attributes both derive from the issuer and have to agree, since browsers
 * refuse a prefixed cookie whose attributes do not fit. DeviceNonce checks what DeviceCookieValue
 * made by computing the same MAC again, and SameSecret does the comparison.
 */
#include "cookies.h"

#include <openssl/crypto.h>

#include <limits>

#include "base/decimal.h"
#include "base/random.h"
#include "base/sha256.h"
#include "endpoints.h"
#include "paths.h"

namespace keywarden::authserver {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool Https(std::string_view issuer) { return issuer.starts_with("https://"); }

std::string Attributes(std::string_view issuer) {
  const std::string folder = std::string(IssuerPath(issuer)) + std::string(kOAuthPrefix);
  if (!Https(issuer)) return "; Path=" + folder + "; HttpOnly";
  // The "__Host-" name that CookieName picks for this case requires exactly Path=/ and Secure;
  // with the folder as path the browser would drop the cookie.
  if (IssuerPath(issuer).empty()) return "; Path=/; HttpOnly; Secure";
  return "; Path=" + folder + "; HttpOnly; Secure";
}

// The first line, "device", differs from the "form" of FormToken, so a MAC made for one use does
// not pass for the other under the same key. The newlines keep neighbouring fields from running
// together.
std::string DeviceMac(std::string_view key, std::string_view username, std::string_view nonce,
                      std::string_view expiry) {
  std::string text = "device\n";
  text += username;
  text += '\n';
  text += nonce;
  text += '\n';
  text += expiry;
  return base::HmacSha256Hex(key, text);
}

}  // namespace

std::string CookieName(std::string_view issuer, std::string_view base) {
  if (!Https(issuer)) return std::string(base);
  return (IssuerPath(issuer).empty() ? "__Host-" : "__Secure-") + std::string(base);
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = Trim(header.substr(0, end));
    // The rest is cut off before the pair is examined, so the loop moves on even past a pair
    // without '='.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    // Only the first '=' splits, so a value may hold more of them: "a=b=c" gives "b=c".
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name) {
      return std::string(Trim(pair.substr(eq + 1)));
    }
  }
  return {};
}

std::string CsrfCookie(std::string_view issuer, std::string_view token) {
  return CookieName(issuer, kCsrfCookie) + "=" + std::string(token) + Attributes(issuer) +
         "; SameSite=Strict";
}

std::string SessionCookie(std::string_view issuer, std::string_view session, int64_t lifetime) {
  return CookieName(issuer, kSessionCookie) + "=" + std::string(session) + Attributes(issuer) +
         "; SameSite=Lax; Max-Age=" + std::to_string(lifetime);
}

std::string DeviceCookie(std::string_view issuer, std::string_view value) {
  return CookieName(issuer, kDeviceCookie) + "=" + std::string(value) + Attributes(issuer) +
         "; SameSite=Strict; Max-Age=" + std::to_string(kDeviceSeconds);
}

std::string NewCsrfToken() {
  std::string token;
  if (!base::RandomHex(32, &token)) return {};
  return token;
}

std::string FormToken(std::string_view key, std::string_view purpose,
                      std::string_view csrf_cookie, std::string_view session) {
  // SameSecret refuses empty input, so the empty result here never matches a form's field. An
  // empty session is allowed; once a sign-in sets one, values made before it no longer match.
  if (csrf_cookie.empty() || key.empty()) return {};
  std::string text = "form\n";
  text += purpose;
  text += '\n';
  text += csrf_cookie;
  text += '\n';
  text += session;
  return base::HmacSha256Hex(key, text);
}

std::string DeviceCookieValue(std::string_view key, std::string_view username,
                              std::string_view nonce, int64_t expiry) {
  const std::string when = std::to_string(expiry);
  return std::string(nonce) + "." + when + "." + DeviceMac(key, username, nonce, when);
}

std::string DeviceNonce(std::string_view key, std::string_view value, std::string_view username,
                        int64_t now) {
  const size_t first = value.find('.');
  // In "n.100.mac" the dots are at 1 and 5, giving nonce "n", expiry "100" and the MAC from 6 on.
  const size_t second = first == std::string_view::npos ? first : value.find('.', first + 1);
  if (second == std::string_view::npos || key.empty()) return {};
  const std::string_view nonce = value.substr(0, first);
  const std::string_view expiry = value.substr(first + 1, second - first - 1);
  const std::string_view mac = value.substr(second + 1);
  // The expiry second itself is already too late: with 100, a `now` of 99 passes and 100 does not.
  int64_t until = 0;
  // Only the text the cookie was made with: no sign, no leading zero.
  if (nonce.empty() ||
      !base::ParseDecimal(expiry, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), &until) ||
      std::to_string(until) != expiry || until <= now) {
    return {};
  }
  // The MAC covers the user name passed in, so a cookie earned by another user yields no nonce.
  if (!SameSecret(mac, DeviceMac(key, username, nonce, expiry))) return {};
  return std::string(nonce);
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace keywarden::authserver
