// Text checks and decoding shared by every reader of
// application/x-www-form-urlencoded input (the web API front and the OAuth
// endpoints), so both take exactly the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace keywarden::base {

// True when `text` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF. NUL is allowed.
bool IsUtf8(std::string_view text);

// Decodes percent-escapes of application/x-www-form-urlencoded text; '+'
// stands for a blank. False when an escape is incomplete or not hex, or the
// result is not valid UTF-8; `*out` is then unspecified.
bool FormDecode(std::string_view text, std::string* out);

}  // namespace keywarden::base
