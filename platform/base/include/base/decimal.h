// Decimal integers in text: one reader for command-line values, option
// text, cookie fields and the like.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace keywarden::base {

// Reads the whole of `text` as a decimal integer within [min, max]: an
// optional '-' (where the type is signed) and then digits only, so no '+',
// no blank, no prefix and nothing after the digits. Leading zeros are read
// as such ("007" is 7). True with `*out` set on success; false, with `*out`
// untouched, for empty text, any other character, a value outside the type
// or outside [min, max].
template <std::integral Int>
bool ParseDecimal(std::string_view text, std::type_identity_t<Int> min,
                  std::type_identity_t<Int> max, Int* out) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace keywarden::base
