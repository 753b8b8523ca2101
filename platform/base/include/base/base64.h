// base64url without padding (RFC 4648 section 5), the encoding of JOSE
// objects and of PKCE challenges, on OpenSSL's base64 coder. Safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keywarden::base {

// `size` bytes as base64url text without '=' padding.
std::string Base64UrlEncode(const unsigned char* data, size_t size);
std::string Base64UrlEncode(std::string_view bytes);

// Reads unpadded base64url text into `*bytes`. False, with `*bytes`
// untouched, for padding, blanks, any character outside the base64url
// alphabet, a length of 1 modulo 4, or unused bits that are not zero (so
// every byte string has exactly one accepted text).
bool Base64UrlDecode(std::string_view text, std::string* bytes);

}  // namespace keywarden::base
