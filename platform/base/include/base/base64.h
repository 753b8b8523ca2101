// base64 and base64url (RFC 4648 sections 4 and 5), written and read once for
// every piece: HTTP Basic credentials, PKCE challenges, and anything that
// carries bytes in a URL or a JSON text. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keywarden::base {

// The standard alphabet (+ /) with '=' padding to a multiple of four.
std::string Base64Encode(std::string_view bytes);

// The URL- and filename-safe alphabet (- _) without padding, as JWS, JWK and
// PKCE write it.
std::string Base64UrlEncode(std::string_view bytes);
std::string Base64UrlEncode(const unsigned char* data, size_t size);

// Strict readers: the alphabet only, no blanks or line breaks anywhere.
// Base64Decode requires the padding ('=' only at the end, the length a
// multiple of four); Base64UrlDecode refuses any padding and a length that
// leaves a single character over. False for anything else, with `*out`
// untouched.
bool Base64Decode(std::string_view text, std::string* out);
bool Base64UrlDecode(std::string_view text, std::string* out);

}  // namespace keywarden::base
