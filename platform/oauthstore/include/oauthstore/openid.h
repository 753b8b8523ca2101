// The OpenID Connect side of the store: signing keys, the subject
// identifiers of accounts, remembered consent, what an ID token of a grant
// code's line needs (nonce, auth_time), and the settings the provider reads.
// Used by platform/authserver and the `keywarden keys` command; the plug-in
// never calls it.
//
// Threads, transactions and errors as in oauthstore/server.h. Every table
// here is the store's own (on SQLite and PostgreSQL alike, copied by
// `keywarden migrate`), never one of the five tables of the schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oauthstore/server.h"

namespace KOVAOAUTHSERVER {

// ---- Settings

// How long an ID token is valid. Fixed rather than a setting, so that the
// overlap below is known to every server: a retired key must stay published
// for as long as a token it signed can be checked.
inline constexpr int64_t kIdTokenSeconds = 600;
// How long a retired signing key stays in the JWKS after it stopped signing:
// an ID token's life, plus a minute for servers that still signed with it
// in the second before they saw the rotation and for relying parties'
// clocks.
inline constexpr int64_t kSigningKeyOverlap = kIdTokenSeconds + 60;

// session_expired (default kDefaultSessionExpired, oauth_db.h): a value
// below kMinSessionExpired (which could not even carry a user from the
// sign-in to the consent page) refuses the settings file as any malformed
// value does.
inline constexpr int64_t kMinSessionExpired = 60;

struct OpenIdSettings {
  int64_t session_expired = kDefaultSessionExpired;
  // mail_domain: the domain of the appliance's mail accounts (letters,
  // digits, '-' and '.'). Empty, the default, means no email claim is given
  // at all; anything else that is not a domain name refuses the file.
  std::string mail_domain;
};
// The settings in force, as the store reads its own (read again only when
// the file changed; kErrSettings while it was never readable).
ServerStatus ReadOpenIdSettings(OpenIdSettings* out);

// ---- Signing keys

struct SigningKey {
  std::string kid;          // the key's RFC 7638 thumbprint
  std::string alg;          // "RS256"
  std::string private_pem;  // PKCS #8 PEM; never leaves the server
  std::string public_jwk;   // the public JWK as compact JSON text
  int64_t created = 0;
  int64_t retired = 0;      // 0 while it signs; else when it stopped
};

// Whether `key` is in the JWKS at `now`: while it signs, and for
// kSigningKeyOverlap seconds after it was retired. Pure.
bool SigningKeyPublished(const SigningKey& key, int64_t now);

// Adds `key` (retired 0, created now) as the signing key. When `rotate`, the
// key that signed until now is retired at this moment; otherwise the call
// adds nothing when a signing key exists and sets `*added` false (what
// `keywarden init` wants: safe to run again). Keys retired longer than the
// overlap ago are deleted on the way. One transaction.
ServerStatus AddSigningKey(const SigningKey& key, bool rotate, bool* added);

// Every published key, the signing one first, then by retirement, newest
// first. Writes nothing.
ServerStatus PublishedSigningKeys(std::vector<SigningKey>* out);

// ---- Subject identifiers

// The `sub` of an account: 128 random bits as 32 hex digits, given to the
// account name on its first sign-in and kept. `uid` is the account's Unix
// user id at this sign-in (-1 when the system does not know the name): when
// it differs from the one recorded, the name now belongs to another account,
// which gets a new `sub`; the old one is kept, retired, so that it is never
// handed out again. Called by StartSignInSession inside its transaction;
// public for `keywarden issue-token` and tests.
ServerStatus AccountSubject(std::string_view username, int64_t uid, std::string* sub);

// The current `sub` of `username`; kErrSessionUnknown when the name never
// signed in. Writes nothing.
ServerStatus FindAccountSubject(std::string_view username, std::string* sub);

// ---- Remembered consent

struct Consent {
  std::string username;
  std::string client_id;
  std::string scope;  // every scope word the user allowed, in order of the words
  int64_t created = 0;
};

// Whether `username` allowed `client_id` every word of `scope` before.
// Writes nothing.
ServerStatus ConsentCovers(std::string_view username, std::string_view client_id,
                           std::string_view scope, bool* covered);
// All remembered consents, or one account's when `username` is not empty.
ServerStatus ListConsents(std::string_view username, std::vector<Consent>* out);
// Forgets what `username` allowed `client_id`, with the log entry
// "OAuth Consent Revoked[user USER, client CLIENT_ID]"; `*revoked` tells
// whether there was anything. The store also forgets it, in the same
// transaction, when the administrator revokes that account's tokens for the
// client, and forgets every consent of a client that is removed or disabled.
ServerStatus RevokeConsent(std::string_view username, std::string_view client_id,
                           bool* revoked);

// ---- The OpenID part of a token line

// The OpenID part of the line of token row `token_id`; `out->openid` false
// when it has none. Writes nothing.
ServerStatus FindOpenIdLine(int64_t token_id, OpenIdLine* out);

// ---- Post-logout redirects

// Whether `uri` may receive the browser after a logout for a client whose
// registered redirect URI is `registered`: it passes the rule by which
// redirect URIs are registered, and its origin (scheme, host and port) is
// the registered URI's. Pure.
bool PostLogoutRedirectAllowed(std::string_view uri, std::string_view registered);

}  // namespace KOVAOAUTHSERVER
