#include "redirect_uri.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace KOVAOAUTHSERVER::store {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLowerLdh(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-'; }

bool AllOf(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The value of a decimal number without leading zeros ("0" itself allowed)
// of at most `max`; -1 for any other text.
long CanonicalDecimal(std::string_view text, long max) {
  if (text.empty() || text.size() > 5 || !AllOf(text, IsDigit)) return -1;
  if (text.size() > 1 && text.front() == '0') return -1;
  long value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= max ? value : -1;
}

// What a WHATWG parser calls a host that "ends in a number": it then reads
// the whole host as an IPv4 address, in decimal, octal or hex parts.
bool EndsInANumber(std::string_view host) {
  std::vector<std::string_view> labels = Split(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  std::string_view last = labels.back();
  if (!last.empty() && AllOf(last, IsDigit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         AllOf(last.substr(2), IsHexDigit);
}

// Four dotted decimal parts, each 0..255 without leading zeros: the only
// IPv4 text a URL parser serializes as itself. `*first` gets the first part.
bool CanonicalIpv4(std::string_view host, long* first) {
  std::vector<std::string_view> parts = Split(host, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    long value = CanonicalDecimal(parts[i], 255);
    if (value < 0) return false;
    if (i == 0) *first = value;
  }
  return true;
}

// The WHATWG serialization of an IPv6 address: lower-case hex pieces without
// leading zeros, the first longest run of two or more zero pieces written
// as "::", never a dotted IPv4 tail.
std::string SerializeIpv6(const std::array<uint16_t, 8>& pieces) {
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (uint16_t v = pieces[i]; v != 0 || piece.empty(); v = static_cast<uint16_t>(v >> 4)) {
      piece.insert(piece.begin(), kHex[v & 0xf]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// "[ADDRESS]" in canonical form; `*loopback` is set for [::1].
bool CanonicalIpv6(std::string_view host, bool* loopback) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string address(host.substr(1, host.size() - 2));
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  std::array<uint16_t, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  if (SerializeIpv6(pieces) != address) return false;
  *loopback = address == "::1";
  return true;
}

// A host a URL parser keeps as written; `*loopback` tells whether it names
// this machine.
bool CanonicalHost(std::string_view host, bool* loopback) {
  *loopback = false;
  if (host.empty()) return false;
  if (host.front() == '[') return CanonicalIpv6(host, loopback);
  if (EndsInANumber(host)) {
    long first = -1;
    if (!CanonicalIpv4(host, &first)) return false;
    *loopback = first == 127;
    return true;
  }
  for (std::string_view label : Split(host, '.')) {
    if (label.empty() || !AllOf(label, IsLowerLdh)) return false;
  }
  *loopback = host == "localhost";
  return true;
}

// "." or "..", also spelled with "%2e" in any case: a URL parser resolves
// such a segment away.
bool IsDotSegment(std::string_view segment) {
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

// Characters that a URL parser percent-encodes in a path or a query of an
// http(s) URL (besides blanks and controls, refused everywhere).
bool PathKeeps(char c) {
  return c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}';
}
bool QueryKeeps(char c) { return c != '"' && c != '<' && c != '>' && c != '\''; }

}  // namespace

bool ValidRedirectUri(std::string_view uri) {
  if (uri.empty() || uri.size() > kMaxRedirectUriBytes) return false;
  for (char c : uri) {
    unsigned char ch = static_cast<unsigned char>(c);
    if (ch <= 0x20 || ch >= 0x7f || c == '\\' || c == '*' || c == '#') return false;
  }
  bool https = uri.starts_with("https://");
  if (!https && !uri.starts_with("http://")) return false;
  std::string_view rest = uri.substr(https ? 8 : 7);

  size_t authority_end = rest.find_first_of("/?");
  // Without a path a URL parser adds "/": the text would not be its own
  // serialization.
  if (authority_end == std::string_view::npos || rest[authority_end] != '/') return false;
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_and_query = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host = authority;
  std::string_view port;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    long number = CanonicalDecimal(port, 65535);
    if (number < 1 || number == (https ? 443 : 80)) return false;
  }
  bool loopback = false;
  if (!CanonicalHost(host, &loopback)) return false;
  if (!https && !loopback) return false;

  size_t question = path_and_query.find('?');
  std::string_view path = path_and_query.substr(0, question);
  for (std::string_view segment : Split(path.substr(1), '/')) {
    if (IsDotSegment(segment)) return false;
    if (!AllOf(segment, PathKeeps)) return false;
  }
  if (question != std::string_view::npos &&
      !AllOf(path_and_query.substr(question + 1), QueryKeeps)) {
    return false;
  }
  return true;
}

}  // namespace KOVAOAUTHSERVER::store
