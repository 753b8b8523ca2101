// The body of an OAuth 2.0 error reply (RFC 6749 section 5.2), written once
// for every part of the package that answers one: the OAuth endpoints and
// the HTTP front's own refusals under /oauth/ and /.well-known/.
#pragma once

#include <string>
#include <string_view>

namespace keywarden::base {

// {"error":ERROR,"error_description":DESCRIPTION} as compact JSON. A
// description may hold only %x20-21 / %x23-5B / %x5D-7E, so any other byte
// (a quote, a backslash, a control or non-ASCII byte a client chose) is
// written as '?'; an empty description is left out.
std::string OAuthErrorBody(std::string_view error, std::string_view description);

}  // namespace keywarden::base
