#include "redirect_uri.h"

namespace keywarden::authserver {

std::optional<std::string> ResolveRedirectUri(const std::optional<std::string>& requested,
                                              std::string_view registered) {
  if (registered.empty()) return std::nullopt;
  if (!requested || requested->empty()) return std::string(registered);
  if (*requested != registered) return std::nullopt;
  return *requested;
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

}  // namespace keywarden::authserver
