/*
 * Issues the signed ID token that goes with an access token. IssueIdToken collects the facts
 * (signing key, subject, nonce and sign-in time from the issued token, clock, scope claims),
 * IdTokenPayload turns them into JSON without touching the store, and SignJws signs the result. A
 * missing key, subject, settings record or signature ends the issue with an absent result, and the
 * cause is logged at the step that met it.
 */
#include "id_token.h"

#include <syslog.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "claims.h"
#include "oauthstore/clock.h"
#include "jose.h"
#include "oauthstore/openid.h"
#include "signing_keys.h"

namespace keywarden::authserver {

Json::Value IdTokenPayload(const IdTokenFacts& facts) {
  Json::Value payload(Json::objectValue);
  payload["iss"] = facts.issuer;
  payload["sub"] = facts.sub;
  payload["aud"] = facts.client_id;
  payload["exp"] = Json::Int64(facts.now + KOVAOAUTHSERVER::kIdTokenSeconds);
  payload["iat"] = Json::Int64(facts.now);
  payload["auth_time"] = Json::Int64(facts.auth_time);
  if (!facts.nonce.empty()) payload["nonce"] = facts.nonce;
  payload["at_hash"] = AtHash(facts.access_token);
  payload["amr"] = Json::Value(Json::arrayValue);
  payload["amr"].append("pwd");
  // Scope claims go in last and only under names still free, so a claim called "sub" or "aud"
  // cannot replace the value set above.
  for (const std::string& name : facts.claims.getMemberNames()) {
    if (!payload.isMember(name)) payload[name] = facts.claims[name];
  }
  return payload;
}

std::string AtHash(std::string_view access_token) {
  base::Sha256Digest digest;
  if (!base::Sha256(access_token, &digest)) return {};
  // Half of the 32-byte digest: its first 16 bytes.
  return base::Base64UrlEncode(digest.data(), digest.size() / 2);
}

std::string SubjectOf(const std::string& username) {
  std::string sub;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::FindAccountSubject(username, &sub);
  // Only this code leads to a new subject, made from the account's uid. Another failure skips the
  // step, keeps its status and is logged below.
  if (s.code == KOVAOAUTHSERVER::kErrSessionUnknown) {
    s = KOVAOAUTHSERVER::AccountSubject(username, LookupAccount(username).uid, &sub);
  }
  if (!s.ok()) {
    syslog(LOG_ERR, "keywarden openid: no subject for an account: %s", s.message.c_str());
    return {};
  }
  return sub;
}

std::optional<std::string> IssueIdToken(const Options& options, const std::string& client_id,
                                        const std::string& username,
                                        const KOVAOAUTHSERVER::IssuedToken& token) {
  // Held until the return: `signer` points into this key set, which must stay alive through
  // SignJws even if the current set is replaced meanwhile.
  const std::shared_ptr<const KeySet> keys = CurrentKeys();
  const LoadedKey* signer = keys->signer();
  if (signer == nullptr) {
    syslog(LOG_ERR, "keywarden openid: no signing key (keywarden init makes one)");
    return std::nullopt;
  }
  IdTokenFacts facts;
  facts.issuer = options.issuer;
  facts.sub = SubjectOf(username);
  // An empty subject is how SubjectOf reports a failure it has already logged.
  if (facts.sub.empty()) return std::nullopt;
  facts.client_id = client_id;
  facts.nonce = token.openid.nonce;
  facts.auth_time = token.openid.auth_time;
  facts.now = KOVAOAUTHSERVER::Now();
  facts.access_token = token.access_token;
  KOVAOAUTHSERVER::OpenIdSettings settings;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::ReadOpenIdSettings(&settings);
  if (!s.ok()) {
    syslog(LOG_ERR, "keywarden openid: the settings cannot be read: %s", s.message.c_str());
    return std::nullopt;
  }
  facts.claims = ScopeClaims(LookupAccount(username), token.scope, settings.mail_domain);
  std::string jws = SignJws(signer->key.get(), signer->stored.kid, IdTokenPayload(facts));
  if (jws.empty()) {
    syslog(LOG_ERR, "keywarden openid: signing an ID token failed");
    return std::nullopt;
  }
  return jws;
}

}  // namespace keywarden::authserver
