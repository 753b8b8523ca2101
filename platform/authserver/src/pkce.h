// Proof Key for Code Exchange (RFC 7636), S256 only: the pure checks that the
// authorization endpoint and the authorization_code grant apply.
#pragma once

#include <string>
#include <string_view>

namespace keywarden::authserver {

// True when `text` is 43 to 128 characters of the unreserved set
// [A-Z] [a-z] [0-9] "-" "." "_" "~" (RFC 7636 §4.1). Both the verifier and
// the challenge must have this form.
bool PkceTextWellFormed(std::string_view text);

// BASE64URL(SHA-256(ASCII(verifier))) without padding (RFC 7636 §4.2).
std::string S256Challenge(std::string_view verifier);

// The check of RFC 7636 §4.6 for the method S256: true when `verifier` is
// well formed and its S256 challenge equals `challenge`, compared in constant
// time. A malformed verifier never matches, whatever the challenge.
bool PkceS256Matches(std::string_view verifier, std::string_view challenge);

}  // namespace keywarden::authserver
