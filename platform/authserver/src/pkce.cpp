/*
 * Decides whether a PKCE verifier belongs to a challenge: it checks the verifier's form, hashes it
 * anew and compares the encoded texts.
 */
#include "pkce.h"

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/sha256.h"

namespace keywarden::authserver {
namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool PkceTextWellFormed(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    if (!Unreserved(c)) return false;
  }
  return true;
}

std::string S256Challenge(std::string_view verifier) {
  base::Sha256Digest digest{};
  // An empty result matches no challenge: every well-formed one has 43
  // characters.
  if (!base::Sha256(verifier, &digest)) return {};
  // The 32 digest bytes give 43 characters: 256 bits at 6 bits each, rounded up.
  return base::Base64UrlEncode(digest.data(), digest.size());
}

bool PkceS256Matches(std::string_view verifier, std::string_view challenge) {
  if (!PkceTextWellFormed(verifier)) return false;
  const std::string expected = S256Challenge(verifier);
  // The sizes must be equal before the comparison, which reads expected.size() bytes from both
  // sides and would run past a shorter challenge.
  return !expected.empty() && expected.size() == challenge.size() &&
         CRYPTO_memcmp(expected.data(), challenge.data(), expected.size()) == 0;
}

}  // namespace keywarden::authserver
