/*
 * Computes SHA-256 digests and HMACs through OpenSSL, raw or as lowercase hex.
 */
#include "base/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hex.h"

namespace keywarden::base {

bool Sha256(std::string_view text, Sha256Digest* digest) {
  // Fetched once, on the first call, and kept for the life of the process. If that fetch fails, md
  // stays null and every later call returns false.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int size = 0;
  return md != nullptr &&
         EVP_Digest(text.data(), text.size(), digest->data(), &size, md, nullptr) == 1 &&
         size == digest->size();
}

std::string Sha256Hex(std::string_view text) {
  Sha256Digest digest;
  // Empty means failure: a real digest has 64 hex digits, even for empty text.
  if (!Sha256(text, &digest)) return {};
  return HexEncode(digest.data(), digest.size());
}

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  Sha256Digest mac;
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(),
           &size) == nullptr ||
      size != mac.size()) {
    return {};
  }
  return HexEncode(mac.data(), mac.size());
}

}  // namespace keywarden::base
