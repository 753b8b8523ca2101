// Signing keys, subject identifiers, remembered consent and the OpenID part
// of token lines.
#include "oauthstore/openid.h"

#include <json/value.h>

#include "oauthstore/scope.h"
#include "oauthstore/signin.h"
#include "openid_rows.h"
#include "redirect_uri.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;
using store::ToServer;

// The origin of a URI that passed the registration rule: everything before
// the path's first '/'. That rule admits only the serialized form of a URL,
// so two such URIs have the same origin exactly when these texts are equal.
std::string_view OriginOf(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  // The search starts after "://", so the slashes of the separator are not taken for the path.
  // Without a path slash, `substr` gets npos and returns the whole text.
  const size_t slash = uri.find('/', scheme + 3);
  return uri.substr(0, slash);
}

// The key of an account's consent row for a client.
std::string ConsentKey(std::string_view username, std::string_view client_id) {
  // Reading, writing and deleting a single consent all build the key here; changing the order or
  // the separator would orphan the rows already stored.
  return std::string(client_id) + " " + std::string(username);
}

// Reads by position, so the select in PublishedSigningKeys must keep the order kid, alg,
// private_pem, public_jwk, created, retired.
SigningKey KeyFrom(const Statement& row) {
  return SigningKey{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4), row.Int(5)};
}

}  // namespace

ServerStatus ReadOpenIdSettings(OpenIdSettings* out) {
  store::StoreSettings settings;
  Status s = store::ReadSettings(&settings);
  if (!s.ok()) return ToServer(s);
  *out = OpenIdSettings{settings.session_expired, settings.mail_domain};
  return {};
}

bool SigningKeyPublished(const SigningKey& key, int64_t now) {
  // A `retired` of 0 marks a key still in use for signing. The end of the overlap is exclusive:
  // were it 100 seconds, a key retired at 1000 would count as published at 1099 but not at 1100.
  // The delete in AddSigningKey and the select in PublishedSigningKeys draw the same boundary.
  return key.retired == 0 || now < store::AddSeconds(key.retired, kSigningKeyOverlap);
}

// With `rotate` the new key replaces the signing one; without it, the key goes in only if no key
// is signing, and finding one is a success with `*added` false. The `created` and `retired` values
// in `key` are ignored: the row gets the current time and 0.
ServerStatus AddSigningKey(const SigningKey& key, bool rotate, bool* added) {
  *added = false;
  store::Outcome<bool> done = store::InTransaction([&](Connection& c) -> store::Outcome<bool> {
    const int64_t now = Now();
    // Runs in both modes, so keys past their overlap are removed even when no key is added.
    Status t = store::Run(c, "DELETE FROM oauth_signing_key WHERE retired <> 0 AND retired <= ?1",
                          now - kSigningKeyOverlap);
    if (!t.ok()) return {t};
    if (!rotate) {
      int64_t signing = 0;
      t = store::Count(c, "SELECT count(*) FROM oauth_signing_key WHERE retired = 0", &signing);
      if (!t.ok() || signing > 0) return {t, false};
    }
    // Must come before the INSERT: afterwards it would retire the new key as well. The old key's
    // retirement and the new key's creation share one `now`, which leaves no gap between them.
    t = store::Run(c, "UPDATE oauth_signing_key SET retired = ?1 WHERE retired = 0", now);
    if (t.ok()) {
      t = store::Run(c,
                     "INSERT INTO oauth_signing_key(kid, alg, private_pem, public_jwk, created, "
                     "retired) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                     key.kid, key.alg, key.private_pem, key.public_jwk, now);
    }
    return {t, t.ok()};
  });
  if (!done.status.ok()) return ToServer(done.status);
  *added = done.value;
  return {};
}

// The signing key comes first, since `retired = 0` sorts as true under DESC, then the most
// recently retired ones, with `kid` settling ties. Entries carry `private_pem` too, so the list as
// it stands is not fit to hand to clients.
ServerStatus PublishedSigningKeys(std::vector<SigningKey>* out) {
  return ToServer(store::ReadList(
      "SELECT kid, alg, private_pem, public_jwk, created, retired FROM oauth_signing_key "
      "WHERE retired = 0 OR retired > ?1 ORDER BY retired = 0 DESC, retired DESC, kid",
      KeyFrom, out, Now() - kSigningKeyOverlap));
}

namespace store {

// Finds the unretired row for the name and keeps its `sub` if the uids agree or either is
// negative. With 1000 stored, a sign-in with 1000 or -1 keeps the `sub`, while 1001 retires the
// row and gets a new random one.
Status EnsureAccount(Connection& c, std::string_view username, int64_t uid, int64_t now,
                     std::string* sub) {
  {
    Statement find;
    bool row = false;
    Status s = QueryRow(c, "SELECT sub, uid FROM oauth_account WHERE username = ?1 AND retired = 0",
                        &find, &row, username);
    if (!s.ok()) return s;
    // The same name with the same uid (or a uid the system could not tell
    // at either sign-in) is the same account.
    if (row && (find.Int(1) == uid || uid < 0 || find.Int(1) < 0)) {
      *sub = find.Text(0);
      // Fills in a uid that was unknown until now, so that a later sign-in under the same name
      // with another uid is seen as a different account.
      if (find.Int(1) < 0 && uid >= 0) {
        find = Statement();
        return Run(c, "UPDATE oauth_account SET uid = ?1 WHERE sub = ?2", uid, *sub);
      }
      return {};
    }
  }
  // A new account, or another account that took the name: the old `sub`
  // stays in the table, retired, so it cannot come back.
  Status s = Run(c, "UPDATE oauth_account SET retired = ?1 WHERE username = ?2 AND retired = 0",
                 now, username);
  std::string fresh;
  if (s.ok()) s = RandomHex(16, &fresh);
  if (s.ok()) {
    s = Run(c,
            "INSERT INTO oauth_account(sub, username, uid, created, retired) "
            "VALUES (?1, ?2, ?3, ?4, 0)",
            fresh, username, uid, now);
  }
  // Set last, so the caller does not receive a `sub` whose row failed to be written.
  if (s.ok()) *sub = std::move(fresh);
  return s;
}

// Reads the remembered scope, joins the new words to it and writes the result back. Both steps
// need the caller's one transaction, or a concurrent consent could be overwritten with a scope
// that lacks its words.
Status RememberConsent(Connection& c, std::string_view username, std::string_view client_id,
                       std::string_view scope, int64_t now) {
  std::string known;
  {
    Statement find;
    bool row = false;
    Status s = QueryRow(c, "SELECT scope FROM oauth_consent WHERE consent_key = ?1", &find, &row,
                        ConsentKey(username, client_id));
    if (!s.ok()) return s;
    if (row) known = find.Text(0);
  }
  // For a first consent `known` is empty and the joined text begins with a blank, so
  // NormalizeScope has to accept that.
  const std::optional<std::string> joined =
      NormalizeScope(known + " " + std::string(scope));
  if (!joined) return Fail(kErrDatabase, "a remembered scope is malformed");
  // On conflict just the scope is replaced, so `created` keeps the time of the first consent.
  return Run(c,
             "INSERT INTO oauth_consent(consent_key, username, client_id, scope, created) "
             "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(consent_key) DO UPDATE SET scope = excluded.scope",
             ConsentKey(username, client_id), username, client_id, *joined, now);
}

// Having nothing to forget is a success with `*forgot` false. The flag is set before the DELETE
// runs, so callers must look at the status first.
Status ForgetConsent(Connection& c, std::string_view username, std::string_view client_id,
                     bool* forgot) {
  const std::string key = ConsentKey(username, client_id);
  Statement count;
  bool row = false;
  Status s = QueryRow(c, "SELECT count(*) FROM oauth_consent WHERE consent_key = ?1", &count, &row, key);
  if (!s.ok()) return s;
  *forgot = row && count.Int(0) > 0;
  count = Statement();
  if (!*forgot) return {};
  return Run(c, "DELETE FROM oauth_consent WHERE consent_key = ?1", key);
}

Status ForgetClientConsents(Connection& c, std::string_view client_id) {
  // Matches the `client_id` column rather than the key, and so reaches the consents of every
  // account.
  return Run(c, "DELETE FROM oauth_consent WHERE client_id = ?1", client_id);
}

}  // namespace store

// May write: a first sign-in, or a name now held by another uid, creates a new `sub`. Use
// FindAccountSubject for a lookup that must not create one.
ServerStatus AccountSubject(std::string_view username, int64_t uid, std::string* sub) {
  store::Outcome<std::string> done =
      store::InTransaction([&](Connection& c) -> store::Outcome<std::string> {
        std::string found;
        Status t = store::EnsureAccount(c, username, uid, Now(), &found);
        return {t, std::move(found)};
      });
  if (!done.status.ok()) return ToServer(done.status);
  *sub = std::move(done.value);
  return {};
}

ServerStatus FindAccountSubject(std::string_view username, std::string* sub) {
  Statement find;
  bool row = false;
  Status s = store::ReadRow("SELECT sub FROM oauth_account WHERE username = ?1 AND retired = 0",
                            &find, &row, username);
  if (!s.ok()) return ToServer(s);
  // A name with only retired rows counts as unknown too.
  if (!row) return ToServer(Error(kErrSessionUnknown));
  *sub = find.Text(0);
  return {};
}

// Applies the same ScopeWithin test that token issuance applies to a client's registered scope,
// here against the remembered one. Without a consent row the call succeeds and `*covered` stays
// false.
ServerStatus ConsentCovers(std::string_view username, std::string_view client_id,
                           std::string_view scope, bool* covered) {
  *covered = false;
  Statement find;
  bool row = false;
  Status s = store::ReadRow("SELECT scope FROM oauth_consent WHERE consent_key = ?1", &find, &row,
                            ConsentKey(username, client_id));
  if (!s.ok()) return ToServer(s);
  *covered = row && ScopeWithin(scope, find.TextView(0)).has_value();
  return {};
}

// An empty `username` lists the consents of all accounts.
ServerStatus ListConsents(std::string_view username, std::vector<Consent>* out) {
  return ToServer(store::ReadList(
      "SELECT username, client_id, scope, created FROM oauth_consent "
      "WHERE ?1 = '' OR username = ?1 ORDER BY username, client_id",
      [](const Statement& row) {
        return Consent{row.Text(0), row.Text(1), row.Text(2), row.Int(3)};
      },
      out, username));
}

// Removes the consent row and leaves tokens already issued alone. The deletion and its log entry
// share one transaction, so neither stands without the other.
ServerStatus RevokeConsent(std::string_view username, std::string_view client_id,
                           bool* revoked) {
  *revoked = false;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  store::Outcome<bool> done =
      store::InTransactionQueued("oauth_log", [&](Connection& c) -> store::Outcome<bool> {
        bool forgot = false;
        Status t = store::ForgetConsent(c, username, client_id, &forgot);
        // Nothing was forgotten, so no log entry is written and the caller sees success with
        // `*revoked` false.
        if (!t.ok() || !forgot) return {t, false};
        t = store::AppendLog(c,
                             "OAuth Consent Revoked[user " + LoggedText(username) + ", client " +
                                 LoggedText(client_id) + "]",
                             settings.log_max);
        return {t, true};
      });
  if (!done.status.ok()) return ToServer(done.status);
  *revoked = done.value;
  return {};
}

ServerStatus FindOpenIdLine(int64_t token_id, OpenIdLine* out) {
  *out = OpenIdLine{};
  Statement find;
  bool row = false;
  Status s = store::ReadRow("SELECT nonce, auth_time FROM oauth_openid_grant WHERE token_id = ?1",
                            &find, &row, token_id);
  if (!s.ok()) return ToServer(s);
  // A token without an OpenID row is not an error: `*out` keeps its default values, and the
  // leading true is set only when a row was found.
  if (row) *out = OpenIdLine{true, find.Text(0), find.Int(1)};
  return {};
}

bool PostLogoutRedirectAllowed(std::string_view uri, std::string_view registered) {
  // Both texts must pass before their origins are compared: OriginOf returns an empty text when
  // "://" is missing, so two malformed values would otherwise compare equal. The paths may differ.
  if (!store::ValidRedirectUri(uri) || !store::ValidRedirectUri(registered)) return false;
  return OriginOf(uri) == OriginOf(registered);
}

}  // namespace KOVAOAUTHSERVER
