/*
 * Splits a form-encoded string at '&' into name and value pairs, decodes both halves and refuses
 * text that breaks the rules it is given. ParseForm cuts the pieces and applies the FormRules, and
 * FormDecode undoes the escapes of each half. The UTF-8 check runs on the decoded bytes, since one
 * character may arrive as several escapes, as in %C3%A9.
 */
#include "base/form_text.h"

#include <unordered_set>

namespace keywarden::base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII
      // characters.
      extra = 1, min = 0x80, code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, min = 0x800, code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // The minimum catches overlong forms: E0 80 80 yields code 0, below 0x800. Surrogates and
    // codes past 0x10ffff are refused too.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

bool FormDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: in "a%4" i is 1, and 1 + 2 reaches the size of 3.
      if (i + 2 >= text.size()) return false;
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return IsUtf8(*out);
}

bool ParseForm(std::string_view text, const FormRules& rules, FormPairs* out, std::string* error) {
  out->clear();
  std::unordered_set<std::string> seen;  // names so far, when duplicates are refused
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name;
    std::string value;
    // Without '=' eq is npos, so the whole piece is the name and the value stays empty.
    if (!FormDecode(piece.substr(0, eq), &name) ||
        (rules.refuse_nul && name.find('\0') != std::string::npos)) {
      *error = "a parameter name is not valid percent-encoded UTF-8";
      return false;
    }
    if (name.empty()) {
      *error = "a parameter has no name";
      return false;
    }
    if ((eq != std::string_view::npos && !FormDecode(piece.substr(eq + 1), &value)) ||
        (rules.refuse_nul && value.find('\0') != std::string::npos)) {
      *error = "the value of " + name + " is not valid percent-encoded UTF-8";
      return false;
    }
    // Dropped before the duplicate check, so "a=&a=1" passes when both rules are on.
    if (value.empty() && rules.drop_empty_values) continue;
    if (rules.refuse_duplicates && !seen.insert(name).second) {
      *error = "parameter " + name + " is given more than once";
      return false;
    }
    out->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace keywarden::base
