// The OpenID provider's signing keys as the command line manages them:
// `keywarden init` makes the first, `keywarden keys rotate` a new one. The
// keys live in the store (the private key never leaves it but to sign), so
// every server on one database signs with the same key and publishes the
// same set; a running server sees a new key within a second.
#pragma once

#include <string>

namespace keywarden::authserver {

// Makes an RS256 key (RSA, kRsaBits) and stores it as the signing key.
// With `rotate` false it adds nothing when a signing key exists (`*added`
// false); with `rotate` true the key that signed until now only stays
// published, for as long as an ID token it signed can be valid. `*kid` is
// the new key's kid when one was added. False, with `*error`, when OpenSSL
// or the store fails; nothing is then changed.
bool CreateSigningKey(bool rotate, std::string* kid, bool* added, std::string* error);

}  // namespace keywarden::authserver
