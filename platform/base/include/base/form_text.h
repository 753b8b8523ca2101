// Text checks and decoding shared by every reader of
// application/x-www-form-urlencoded input (the web API front and the OAuth
// endpoints), so both take exactly the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keywarden::base {

// True when `text` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF. NUL is allowed.
bool IsUtf8(std::string_view text);

// Decodes percent-escapes of application/x-www-form-urlencoded text; '+'
// stands for a blank. False when an escape is incomplete or not hex, or the
// result is not valid UTF-8; `*out` is then unspecified.
bool FormDecode(std::string_view text, std::string* out);

// How a reader takes application/x-www-form-urlencoded text. The defaults
// keep every pair as sent (the web API, which applies its own rules to the
// pairs); the OAuth endpoints drop a parameter without a value (RFC 6749
// section 3.1: it counts as not sent), refuse a name given twice (section
// 3.2) and refuse NUL, which no parameter of theirs may hold.
struct FormRules {
  bool drop_empty_values = false;
  bool refuse_duplicates = false;
  bool refuse_nul = false;
};
inline constexpr FormRules kOAuthFormRules{.drop_empty_values = true,
                                           .refuse_duplicates = true,
                                           .refuse_nul = true};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits `text` at '&' into decoded (name, value) pairs, in their order.
// Empty pieces ("a=1&&b=2") are skipped; a piece without '=' has an empty
// value. False, with `*error` set to a message that names at most a
// parameter's name, on a bad escape or text that is not UTF-8, an empty
// name, and whatever `rules` refuse (duplicates are judged after empty
// values are dropped); `*out` is then unspecified.
bool ParseForm(std::string_view text, const FormRules& rules, FormPairs* out, std::string* error);

}  // namespace keywarden::base
