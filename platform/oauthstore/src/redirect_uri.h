// The redirect URI rule of client registration. Internal to libkovaoauthserver.
//
// A registered redirect URI is where the authorization server sends a
// browser with a grant code or a token, so the store must read it exactly as
// the browser will. The rule accepts only text that a WHATWG URL parser
// leaves unchanged: every form that such a parser rewrites (case, default
// port, dot segments, backslashes, number forms of IPv4 addresses, ...) is
// refused, so the host that the store sees is the host the browser goes to.
#pragma once

#include <cstddef>
#include <string_view>

namespace KOVAOAUTHSERVER::store {

inline constexpr size_t kMaxRedirectUriBytes = 2000;

// True when `uri` is, byte for byte, the WHATWG serialization of itself and
// within the rule:
// - scheme "https", or "http" for a loopback host only ("localhost",
//   127.0.0.0/8, [::1]) as the OAuth 2.0 Security Best Current Practice
//   (RFC 9700) allows;
// - "//", then a host that is a lower-case DNS name (letters, digits, '-',
//   labels separated by single dots), a dotted-decimal IPv4 address or a
//   bracketed IPv6 address in its canonical form; no userinfo;
// - an optional port 1..65535 in decimal without leading zeros, other than
//   the scheme's default;
// - a path that starts with '/', with no dot segment (also percent-encoded)
//   and no character a URL parser would percent-encode; an optional query
//   likewise; no fragment;
// - printable ASCII only (so no raw non-ASCII and no invalid UTF-8), no
//   backslash, no '*', at most kMaxRedirectUriBytes bytes.
bool ValidRedirectUri(std::string_view uri);

}  // namespace KOVAOAUTHSERVER::store
