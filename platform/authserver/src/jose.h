// JSON Web Signatures of the OpenID provider: RS256 keys (RFC 7518
// section 3.3) made, written and read as PEM, their public JWK and its RFC
// 7638 thumbprint (the kid), and compact JWS signing and checking. Every
// cryptographic step is OpenSSL's EVP interface. Safe from any thread.
#pragma once

#include <json/value.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "oauthstore/openid.h"

namespace keywarden::authserver {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The RSA modulus size of new keys, in bits.
inline constexpr int kRsaBits = 2048;

// A new RS256 key as the store keeps it (created and retired left 0).
// False, with `*why` set, when OpenSSL cannot make or write one.
bool NewSigningKey(KOVAOAUTHSERVER::SigningKey* out, std::string* why);

// The private key of a stored PEM text; null when it is not one.
Pkey ReadPrivateKey(std::string_view pem);

// The public JWK of an RSA key: {"kty","n","e"} plus "alg", "use" and
// "kid"; null Value when the key is not RSA.
Json::Value PublicJwk(EVP_PKEY* key, std::string_view kid);

// The RFC 7638 thumbprint of an RSA public key: base64url of the SHA-256 of
// {"e":E,"kty":"RSA","n":N} with no blank; empty when the key is not RSA.
std::string Thumbprint(EVP_PKEY* key);

// `payload` signed as a compact JWS with header {"alg":"RS256","kid":KID,
// "typ":"JWT"}; empty when signing fails.
std::string SignJws(EVP_PKEY* key, std::string_view kid, const Json::Value& payload);

// The header and payload of a compact RS256 JWS whose signature `key`
// verifies; false for anything else (another algorithm, a malformed part,
// a payload that is not one strict JSON object, a wrong signature).
bool VerifyJws(EVP_PKEY* key, std::string_view jws, Json::Value* header, Json::Value* payload);

// The kid named by a compact JWS's header, read without checking anything
// else; empty when there is none.
std::string JwsKid(std::string_view jws);

}  // namespace keywarden::authserver
