// OAuth scope values (RFC 6749 section 3.3): pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KOVAOAUTHSERVER {

// The scope tokens of `scope` (blank-separated) joined by single blanks, in
// their first order, each token once; nullopt when a token holds a character
// outside %x21 / %x23-5B / %x5D-7E (a quote, a backslash, a control or
// non-ASCII character) or a separator other than a blank. Leading, trailing
// and repeated blanks are dropped, so "" and "  " give "".
std::optional<std::string> NormalizeScope(std::string_view scope);

// `requested` normalised when every one of its tokens is a token of
// `allowed` (which is split at blanks; its own tokens are not checked);
// nullopt when one is not, or `requested` is malformed. An empty request is
// within any scope.
std::optional<std::string> ScopeWithin(std::string_view requested, std::string_view allowed);

}  // namespace KOVAOAUTHSERVER
