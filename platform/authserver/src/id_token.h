// ID tokens: what they say (a pure function of the facts) and the signed
// token the token endpoint returns beside an access token.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authserver/authserver.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {

struct IdTokenFacts {
  std::string issuer;
  std::string sub;
  std::string client_id;
  std::string nonce;  // "" when the authorization request had none
  int64_t auth_time = 0;
  int64_t now = 0;
  std::string access_token;  // the token issued beside it, for at_hash
  Json::Value claims;        // ScopeClaims of the account for the granted scope
};

// iss, sub, aud (the client_id), exp (now + kIdTokenSeconds), iat, auth_time,
// nonce (only when there was one), at_hash, amr ["pwd"], then the scope's
// claims. Pure.
Json::Value IdTokenPayload(const IdTokenFacts& facts);

// base64url of the left half of the SHA-256 of the access token (the hash
// RS256 goes with).
std::string AtHash(std::string_view access_token);

// The `sub` of `username`, given on its first sign-in; one is given now for
// an account that never signed in (a token issued otherwise). Empty on a
// store failure.
std::string SubjectOf(const std::string& username);

// The signed ID token for `token` (an OpenID line's access token just
// issued to `client_id` for `username`); absent when no key can sign or the
// store fails, which the caller answers as a server error (the cause is
// logged here).
std::optional<std::string> IssueIdToken(const Options& options, const std::string& client_id,
                                        const std::string& username,
                                        const KOVAOAUTHSERVER::IssuedToken& token);

}  // namespace keywarden::authserver
