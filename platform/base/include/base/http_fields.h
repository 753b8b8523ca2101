// The HTTP header fields that both fronts of the package read (the web API
// and the OAuth endpoints), parsed once here so that both take exactly the
// same bytes. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace keywarden::base {

// The media type of a Content-Type value: lower case, parameters and blanks
// removed ("Application/JSON; charset=utf-8" gives "application/json").
std::string MediaType(std::string_view content_type);

// An Authorization value split into its scheme and its credentials (RFC 9110
// section 11.6.2): the scheme runs to the first blank (space or tab), the
// credentials are what follows the blanks after it, trailing blanks removed.
// Both are views into the value.
struct Authorization {
  std::string_view scheme;       // empty when the value is empty or starts with a blank
  std::string_view credentials;  // empty when none follow the scheme
  // The scheme compared without regard to case (schemes are case-insensitive).
  bool Is(std::string_view name) const;
};
Authorization SplitAuthorization(std::string_view value);

}  // namespace keywarden::base
