#include "base/base64.h"

#include <openssl/evp.h>

#include <utility>

namespace keywarden::base {
namespace {

// The index of `c` in the base64url alphabet; -1 for anything else.
int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64UrlEncode(const unsigned char* data, size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                      static_cast<int>(size));
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Base64UrlEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool Base64UrlDecode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 == 1) return false;
  // The standard alphabet with its padding restored, for OpenSSL's decoder;
  // every character is checked first, since the decoder skips blanks.
  std::string standard(text);
  for (char& c : standard) {
    if (UrlValue(c) < 0) return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const size_t tail = text.size() % 4;
  if (tail != 0) {
    // The last character's unused low bits must be zero: 4 of them after two
    // characters, 2 after three.
    const int last = UrlValue(text.back());
    if ((tail == 2 && (last & 0x0f) != 0) || (tail == 3 && (last & 0x03) != 0)) return false;
    standard.append(4 - tail, '=');
  }
  std::string decoded(standard.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(standard.data()),
                      static_cast<int>(standard.size()));
  if (written < 0) return false;
  // EVP_DecodeBlock counts a zero byte of output for each '=' of padding.
  const size_t padding = tail == 0 ? 0 : 4 - tail;
  decoded.resize(static_cast<size_t>(written) - padding);
  *bytes = std::move(decoded);
  return true;
}

}  // namespace keywarden::base
