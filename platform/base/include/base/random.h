// Secrets from the system's CSPRNG (OpenSSL's RAND_bytes, seeded by the
// kernel). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace keywarden::base {

// Fills the `size` bytes at `out`. False when the source fails; the bytes
// are then not to be used.
bool RandomBytes(unsigned char* out, size_t size);

// `bytes` random bytes as 2 * `bytes` lower-case hex digits into `*out`; the
// raw bytes are wiped from memory afterwards. False, with `*out` untouched,
// when the source fails.
bool RandomHex(size_t bytes, std::string* out);

}  // namespace keywarden::base
