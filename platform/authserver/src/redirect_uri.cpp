/*
 * Picks the redirect URI for a request, and derives from a URI the host to show, the address with
 * result parameters and the CSP source. Apart from the choice, which is delegated, it works by
 * searching for delimiters and does not check the URI as a whole.
 */
#include "redirect_uri.h"

#include "oauthstore/client_policy.h"

namespace keywarden::authserver {

std::optional<std::string> ResolveRedirectUri(const std::optional<std::string>& requested,
                                              std::string_view registered) {
  return KOVAOAUTHSERVER::ChooseRedirectUri(requested, registered, {});
}

std::string RedirectHost(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');  // user information is not part of the host
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

namespace {

void AppendEscaped(std::string_view text, std::string* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out->push_back(static_cast<char>(ch));
    } else {
      out->push_back('%');
      // High four bits first: '/' is 0x2F and becomes "%2F". The unsigned type keeps the index
      // within 0 to 15 for bytes above 127.
      out->push_back(kDigits[ch >> 4]);
      out->push_back(kDigits[ch & 15]);
    }
  }
}

}  // namespace

std::string WithQuery(std::string_view uri,
                      const std::vector<std::pair<std::string, std::string>>& params) {
  // A fragment is dropped, since anything added after '#' would belong to it and not to the query.
  std::string out(uri.substr(0, uri.find('#')));
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  // '\0' means that the first parameter needs no separator: "/cb?" continues with "a=1", while
  // "/cb?x=2" continues with "&a=1".
  if (separator == '&' && (out.back() == '?' || out.back() == '&')) separator = '\0';
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    if (separator != '\0') out.push_back(separator);
    // Set only after a parameter is written, so that leaving out an empty first value does not use
    // up the '?'.
    separator = '&';
    AppendEscaped(name, &out);
    out.push_back('=');
    AppendEscaped(value, &out);
  }
  return out;
}

std::string CspSource(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  // Without an authority the source is the scheme and its colon: "app:/cb" gives "app:".
  std::string_view source = uri.substr(0, colon + 1);
  if (uri.substr(colon + 1).starts_with("//")) {
    std::string_view authority = uri.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || authority.empty()) return {};
    source = uri.substr(0, colon + 3 + authority.size());
  }
  for (char ch : source) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '+' || ch == ':' ||
                    ch == '/' || ch == '[' || ch == ']';
    if (!ok) return {};
  }
  return std::string(source);
}

}  // namespace keywarden::authserver
