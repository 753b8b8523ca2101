// application/x-www-form-urlencoded text, as a query string or a form body
// carries it: the parameters of the authorization endpoint's requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keywarden::authserver {

class FormParams {
 public:
  // Decodes `text` ("+" is a blank, "%XX" a byte). False, leaving `*out`
  // empty, when a percent escape is malformed or a decoded name or value
  // holds a NUL byte.
  static bool Parse(std::string_view text, FormParams* out);

  // The value of `name`. A parameter sent without a value counts as omitted
  // (RFC 6749 §3.1), so an empty value is absent too. When a name is given
  // more than once this is the first value; Repeated() tells.
  std::optional<std::string> Get(std::string_view name) const;
  // True when `name` is given more than once (RFC 6749 §3.1 forbids it).
  bool Repeated(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace keywarden::authserver
