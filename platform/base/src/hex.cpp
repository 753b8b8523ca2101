/*
 * Converts bytes to lowercase hex text and back, two digits for each byte with the high half
 * first.
 */
#include "base/hex.h"

#include <utility>

namespace keywarden::base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Uppercase digits give -1, so HexDecode accepts only the form that HexEncode writes.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(const unsigned char* data, size_t size) {
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0f]);
  }
  return text;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Writes *bytes only on success; a bad digit or an odd length leaves it as it was. "4f" becomes 4
// * 16 + 15 = 79.
bool HexDecode(std::string_view text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    const int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
  }
  *bytes = std::move(decoded);
  return true;
}

}  // namespace keywarden::base
