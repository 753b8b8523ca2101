// The one decoder of OAuth request bodies: application/x-www-form-urlencoded
// parameters (RFC 6749 appendix B), each name at most once (section 3.2).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "oauth_error.h"

namespace keywarden::authserver {

using Form = std::map<std::string, std::string, std::less<>>;

// Decodes percent-escapes; '+' stands for a blank. False when an escape is
// incomplete or not hex, or the result is not valid UTF-8 without NUL.
bool FormUnescape(std::string_view text, std::string* out);

// The parameters of `text`. Empty pieces ("a=1&&b=2") are skipped and a
// piece without '=' has an empty value; a parameter with an empty value
// counts as not sent (RFC 6749 section 3.1). invalid_request for a bad
// escape, an empty name or a name given twice.
std::optional<OAuthError> DecodeForm(std::string_view text, Form* out);

// The checks every POST endpoint makes before reading its parameters:
// method POST (405 otherwise, as invalid_request), media type
// application/x-www-form-urlencoded, no query string, and the body decoded.
std::optional<OAuthError> DecodePost(const Request& request, Form* out);

// The value of `name`, empty when absent.
const std::string& Param(const Form& form, std::string_view name);

}  // namespace keywarden::authserver
