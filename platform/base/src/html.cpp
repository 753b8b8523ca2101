/*
 * Replaces the characters that are special in HTML with character references, copying the text
 * between them in whole runs.
 */
#include "base/html.h"

namespace keywarden::base {

void AppendEscapedHtml(std::string_view text, std::string* out, Apostrophe apostrophe) {
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const char* reference = nullptr;
    switch (text[i]) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      case '\'':
        if (apostrophe == Apostrophe::kKeep) continue;
        reference = "&#39;";
        break;
      default: continue;
    }
    // For "a<b" this appends "a" and the reference, then sets plain to 2; the "b" follows after
    // the loop. Characters that need no reference skip this through continue.
    out->append(text.substr(plain, i - plain)).append(reference);
    plain = i + 1;
  }
  out->append(text.substr(plain));
}

std::string EscapeHtml(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHtml(text, &out, apostrophe);
  return out;
}

}  // namespace keywarden::base
