/*
 * Makes random passwords and SHA-256 digests with OpenSSL and returns both as hex text through one
 * shared helper.
 */
#include "test_secret.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <cstdio>

namespace keywarden::testing {
namespace {

std::string Hex(const unsigned char* data, size_t size) {
  std::string out;
  // Two digits and the terminating NUL of snprintf; the byte 10 gives 0a.
  char buffer[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    out += buffer;
  }
  return out;
}

}  // namespace

std::string RandomPassword() {
  std::array<unsigned char, 16> bytes{};
  EXPECT_EQ(RAND_bytes(bytes.data(), bytes.size()), 1);
  return Hex(bytes.data(), bytes.size());
}

std::string Sha256Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const int ok = EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  EXPECT_EQ(ok, 1);
  // The buffer fits OpenSSL's largest digest, so only the size bytes written, 32 for SHA-256, are
  // converted.
  return ok == 1 ? Hex(digest.data(), size) : "";
}

}  // namespace keywarden::testing
