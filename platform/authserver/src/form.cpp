#include "form.h"

#include <cctype>
#include <cstdint>

#include "base/form_text.h"

namespace keywarden::authserver {

bool FormUnescape(std::string_view text, std::string* out) {
  return keywarden::base::FormDecode(text, out) && out->find('\0') == std::string::npos;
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
