/*
 * Turns bytes into Base64 text and back, in the standard alphabet with padding and in the URL
 * alphabet without it. Both encoders run through Encode; both decoders end in DecodeUnpadded,
 * Base64Decode having first checked the length and taken off the padding. The lookup tables are
 * constants built at compile time, so calls share no mutable state. Decoded bytes gather in a
 * local string, which leaves `*out` untouched on failure.
 */
#include "base/base64.h"

#include <cstdint>

namespace keywarden::base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in `alphabet`, -1 for a byte outside it.
struct DecodeTable {
  int value[256];
  constexpr explicit DecodeTable(const char* alphabet) : value() {
    for (int& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
  }
};
constexpr DecodeTable kStandardValues(kStandard);
constexpr DecodeTable kUrlValues(kUrl);

std::string Encode(const unsigned char* data, size_t size, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  const size_t rest = size - i;
  if (rest == 0) return out;
  // The one or two bytes left sit at the top of the 24 bits, as in a full group, with zeros below.
  // The single byte 0x4d gives "TQ", then "==" when padded.
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Decodes unpadded text of `table`'s alphabet; a length of 1 mod 4 is refused.
bool DecodeUnpadded(std::string_view text, const DecodeTable& table, std::string* out) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    // The cast keeps the index within 0 to 255 where char is signed.
    const int v = table.value[static_cast<unsigned char>(ch)];
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
      bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
      bytes.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits and three hold 18, so the shifts pass over 4 or 2 spare low bits:
  // "TQ" gives 0x4d0, and 0x4d0 >> 4 is 0x4d.
  if (count == 2) {
    bytes.push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (count == 3) {
    bytes.push_back(static_cast<char>((bits >> 10) & 0xff));
    bytes.push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kStandard, true);
}

std::string Base64UrlEncode(const unsigned char* data, size_t size) {
  return Encode(data, size, kUrl, false);
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Base64UrlEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool Base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string_view body = text;
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // A third '=' would stay in the body and be refused there, as it is outside the alphabet.
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // One or two '=' stand for exactly the characters a group lacks.
  if (body.size() % 4 == 1) return false;
  return DecodeUnpadded(body, kStandardValues, out);
}

bool Base64UrlDecode(std::string_view text, std::string* out) {
  return DecodeUnpadded(text, kUrlValues, out);
}

}  // namespace keywarden::base
