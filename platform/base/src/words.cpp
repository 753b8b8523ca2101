/*
 * Splits text at spaces, skipping empty words; the views point into the caller's text, which must
 * outlive them.
 */
#include "base/words.h"

namespace keywarden::base {

std::vector<std::string_view> BlankSeparated(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t blank = text.find(' ', at);
    if (blank == std::string_view::npos) blank = text.size();
    if (blank > at) words.push_back(text.substr(at, blank - at));
    at = blank + 1;
  }
  return words;
}

}  // namespace keywarden::base
