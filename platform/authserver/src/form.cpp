#include "form.h"

#include <cctype>
#include <cstdint>

namespace keywarden::authserver {
namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF)
// without NUL.
bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead == 0) return false;
    size_t extra = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1;
      value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
      value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (value < kMin[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool FormUnescape(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      out->push_back(' ');
    } else if (ch == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out->push_back(ch);
    }
  }
  return ValidUtf8(*out);
}

std::optional<OAuthError> DecodeForm(std::string_view text, Form* out) {
  out->clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(at, amp - at);
    at = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name;
    std::string value;
    if (!FormUnescape(piece.substr(0, eq), &name) ||
        (eq != std::string_view::npos && !FormUnescape(piece.substr(eq + 1), &value))) {
      return InvalidRequest("the form body has a bad percent-escape or is not UTF-8");
    }
    if (name.empty()) return InvalidRequest("the form body has a parameter without a name");
    if (value.empty()) continue;
    if (!out->emplace(name, std::move(value)).second) {
      return InvalidRequest("parameter " + name + " is given more than once");
    }
  }
  return std::nullopt;
}

std::optional<OAuthError> DecodePost(const Request& request, Form* out) {
  if (request.method != "POST") {
    OAuthError error = InvalidRequest("this endpoint takes POST only");
    error.status = 405;
    return error;
  }
  std::string media = request.content_type.substr(0, request.content_type.find(';'));
  std::string lower;
  for (char ch : media) {
    if (ch != ' ' && ch != '\t') lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (lower != "application/x-www-form-urlencoded") {
    return InvalidRequest("the body must be application/x-www-form-urlencoded");
  }
  if (!request.query.empty()) {
    return InvalidRequest("parameters belong in the body, not in the query string");
  }
  return DecodeForm(request.body, out);
}

const std::string& Param(const Form& form, std::string_view name) {
  static const std::string kEmpty;
  auto it = form.find(name);
  return it == form.end() ? kEmpty : it->second;
}

}  // namespace keywarden::authserver
