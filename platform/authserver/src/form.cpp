/*
 * Turns a POST body into a Form, giving up at the first check that fails, and looks up its
 * parameters.
 */
#include "form.h"

#include "base/form_text.h"
#include "base/http_fields.h"

namespace keywarden::authserver {

bool FormUnescape(std::string_view text, std::string* out) {
  return keywarden::base::FormDecode(text, out) && out->find('\0') == std::string::npos;
}

std::optional<OAuthError> DecodeForm(std::string_view text, Form* out) {
  // Cleared first, so a failed parse leaves the form empty.
  out->clear();
  base::FormPairs pairs;
  std::string error;
  if (!base::ParseForm(text, base::kOAuthFormRules, &pairs, &error)) return InvalidRequest(error);
  // emplace would keep the first of two equal names, so refusing repeats rests with ParseForm.
  for (auto& [name, value] : pairs) out->emplace(std::move(name), std::move(value));
  return std::nullopt;
}

std::optional<OAuthError> DecodePost(const Request& request, Form* out) {
  if (request.method != "POST") {
    return MethodNotAllowed("this endpoint takes POST only");
  }
  if (base::MediaType(request.content_type) != "application/x-www-form-urlencoded") {
    return InvalidRequest("the body must be application/x-www-form-urlencoded");
  }
  if (!request.query.empty()) {
    return InvalidRequest("parameters belong in the body, not in the query string");
  }
  return DecodeForm(request.body, out);
}

const std::string& Param(const Form& form, std::string_view name) {
  // Static, so the reference returned for an absent name stays valid; a found one lives only as
  // long as the form.
  static const std::string kEmpty;
  auto it = form.find(name);
  return it == form.end() ? kEmpty : it->second;
}

}  // namespace keywarden::authserver
