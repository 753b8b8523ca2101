// SHA-256 digests and HMAC-SHA256 (OpenSSL). Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace keywarden::base {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// The digest of `text` into `*digest`. The algorithm is fetched from
// OpenSSL's default provider once per process and kept. False, with
// `*digest` unspecified, when it cannot be fetched or the digest fails (an
// allocation failure inside OpenSSL).
bool Sha256(std::string_view text, Sha256Digest* digest);

// The digest as 64 lower-case hex digits; empty when Sha256 fails. No digest
// is empty, so a lookup by an empty result finds nothing.
std::string Sha256Hex(std::string_view text);

// HMAC-SHA256 (RFC 2104) of `text` under `key`, as 64 lower-case hex digits;
// empty when OpenSSL fails.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

}  // namespace keywarden::base
