/*
 * Draws random bytes from OpenSSL, raw or as hex text.
 */
#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "base/hex.h"

namespace keywarden::base {

bool RandomBytes(unsigned char* out, size_t size) {
  // RAND_bytes takes an int, so a larger size would be cut by the cast.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

bool RandomHex(size_t bytes, std::string* out) {
  std::vector<unsigned char> buffer(bytes);
  const bool ok = RandomBytes(buffer.data(), buffer.size());
  if (ok) *out = HexEncode(buffer.data(), buffer.size());
  // Wiped on failure too, before the vector frees its memory.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return ok;
}

}  // namespace keywarden::base
