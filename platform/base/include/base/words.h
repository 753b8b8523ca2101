// Words of blank-separated text (scope values, prompt values, the store's
// lists of URIs and grant types).
#pragma once

#include <string_view>
#include <vector>

namespace keywarden::base {

// The words of `text` between single blanks (' '), in order; leading,
// trailing and repeated blanks make no empty word. The views point into
// `text`. Other characters, tabs included, are parts of words.
std::vector<std::string_view> BlankSeparated(std::string_view text);

}  // namespace keywarden::base
