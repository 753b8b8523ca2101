/*
 * Turns the text of a listen option into a socket address, and that address back into text. The
 * brackets alone choose between IPv6 and IPv4, and the family stored then steers both text forms.
 * The result reaches the caller only after each step has succeeded.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/decimal.h"

namespace webapi::front {
namespace {

bool ParsePort(std::string_view text, int* port) {
  return keywarden::base::ParseDecimal(text, 1, 65535, port);
}

bool FillAddress(const std::string& host, bool bracketed, int port, ListenAddress* out) {
  out->address = sockaddr_storage{};
  if (bracketed) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out->length = sizeof(sockaddr_in6);
    // inet_pton takes numeric addresses only and returns 1 on success, so a host name fails here
    // without a lookup.
    return inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  out->length = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

}  // namespace

std::string ListenAddress::Text() const {
  return (ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ListenAddress::UrlHost() const {
  if (ipv6()) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // The parsed bytes are compared, not the text, so [0::0] counts as unspecified just as [::]
    // does.
    return IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ? "[::1]" : "[" + host + "]";
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  return v4->sin_addr.s_addr == htonl(INADDR_ANY) ? "127.0.0.1" : host;
}

bool ParseListenAddress(std::string_view text, ListenAddress* out, std::string* error) {
  // The last colon, because an IPv6 address has its own: [::1]:8080 splits into [::1] and 8080.
  // For [::1] without a port the host part is "[:", which the bracket test refuses.
  const size_t colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') {
      *error = "takes [IPV6]:PORT, such as [::1]:8080";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  }
  ListenAddress parsed;
  parsed.host = std::string(host);
  // The missing colon is tested first: npos + 1 is 0, so the whole text would be read as the port.
  if (colon == std::string_view::npos || host.empty() ||
      !ParsePort(text.substr(colon + 1), &parsed.port)) {
    *error = "takes ADDR:PORT, such as 127.0.0.1:8080 or [::1]:8080";
    return false;
  }
  if (!FillAddress(parsed.host, bracketed, parsed.port, &parsed)) {
    *error = "'" + parsed.host + "' is not an " + (bracketed ? "IPv6" : "IPv4") +
             " address (IPv6 goes in brackets: [::1]:8080)";
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace webapi::front
