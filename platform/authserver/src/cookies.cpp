#include "cookies.h"

#include <openssl/crypto.h>

#include "base/random.h"
#include "endpoints.h"

namespace keywarden::authserver {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Attributes(std::string_view issuer) {
  return "; Path=" + std::string(IssuerPath(issuer)) + "/oauth/; HttpOnly" +
         (issuer.starts_with("https://") ? "; Secure" : "");
}

}  // namespace

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    const std::string_view pair = Trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name) {
      return std::string(Trim(pair.substr(eq + 1)));
    }
  }
  return {};
}

std::string CsrfCookie(std::string_view issuer, std::string_view token) {
  return std::string(kCsrfCookie) + "=" + std::string(token) + Attributes(issuer) +
         "; SameSite=Strict";
}

std::string SessionCookie(std::string_view issuer, std::string_view session, int64_t lifetime) {
  return std::string(kSessionCookie) + "=" + std::string(session) + Attributes(issuer) +
         "; SameSite=Lax; Max-Age=" + std::to_string(lifetime);
}

std::string NewCsrfToken() {
  std::string token;
  if (!base::RandomHex(32, &token)) return {};
  return token;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace keywarden::authserver
