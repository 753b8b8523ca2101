// Bytes as lower-case hexadecimal text, and back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keywarden::base {

// Two lower-case hex digits per byte, most significant first.
std::string HexEncode(const unsigned char* data, size_t size);
std::string HexEncode(std::string_view bytes);

// Reads text made only of pairs of lower-case hex digits into `*bytes`.
// False, with `*bytes` untouched, for an odd length or any other character
// (upper case included).
bool HexDecode(std::string_view text, std::string* bytes);

}  // namespace keywarden::base
