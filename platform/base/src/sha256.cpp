#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/hex.h"

namespace keywarden::base {

bool Sha256(std::string_view text, Sha256Digest* digest) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int size = 0;
  return md != nullptr &&
         EVP_Digest(text.data(), text.size(), digest->data(), &size, md, nullptr) == 1 &&
         size == digest->size();
}

std::string Sha256Hex(std::string_view text) {
  Sha256Digest digest;
  if (!Sha256(text, &digest)) return {};
  return HexEncode(digest.data(), digest.size());
}

}  // namespace keywarden::base
