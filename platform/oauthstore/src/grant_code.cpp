// Grant codes: issue with their binding, one exchange, replay revokes.
#include <algorithm>

#include "base/sha256.h"
#include "db.h"
#include "openid_rows.h"
#include "oauthstore/scope.h"
#include "oauthstore/signin.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;

using store::kPurgePerIssue;
using store::ToServer;

constexpr char kFlowType[] = "authorization_code";

// What one run of a redemption decided: the token issued, or a failure that
// commits what the run changed (the code spent, a replay's revocation).
struct Redemption {
  // A failure set here travels with an OK status, which is what lets the transaction commit; a
  // failing status would not keep the changes.
  int failure = kErrNone;
  IssuedToken issued{};
  int64_t retry_after = 0;  // with the fair limits' refusals
};

// Deletes at most kPurgePerIssue expired rows from each of three tables, so one issue does bounded
// work and a backlog shrinks over several. The grant code's expiry is written as a string, hence
// the cast: compared as text, "999" would sort after "1000". Bindings and OpenID rows are purged
// by their own expiry because a redemption extends it past the code's.
Status PurgeCodes(Connection& c, int64_t now) {
  Status s = store::Run(c,
                        "DELETE FROM oauth_grantCode WHERE id IN (SELECT id FROM oauth_grantCode "
                        "WHERE CAST(expired_time AS INTEGER) <= ?1 LIMIT ?2)",
                        now, kPurgePerIssue);
  if (s.ok()) {
    s = store::Run(c,
                   "DELETE FROM oauth_grantCode_binding WHERE code IN (SELECT code FROM "
                   "oauth_grantCode_binding WHERE expired_time <= ?1 LIMIT ?2)",
                   now, kPurgePerIssue);
  }
  if (s.ok()) {
    s = store::Run(c,
                   "DELETE FROM oauth_openid_grant WHERE code IN (SELECT code FROM "
                   "oauth_openid_grant WHERE expired_time <= ?1 LIMIT ?2)",
                   now, kPurgePerIssue);
  }
  return s;
}

// Revokes the token row `id`, issued from a code presented again, if it
// still exists.
Status RevokeIssued(Connection& c, int64_t id, int64_t log_max) {
  store::TokenRow row;
  bool found = false;
  Status s = store::FindTokenById(c, id, &row, &found);
  // A token row that is already gone gives an OK status, so the caller still reports the replay
  // with nothing left to revoke.
  if (!s.ok() || !found) return s;
  return store::EndToken(c, row, store::RevokeReason::kReplayedCode, log_max);
}

}  // namespace

// Stores the code only as its SHA-256 digest, the key that ties together the code row, its binding
// and, for OpenID, the nonce row. The client check, the limit, the inserts, the consent and the
// log entry share one transaction. The plain code reaches the caller only once that has succeeded.
ServerStatus IssueGrantCode(const GrantCodeBinding& binding, std::string* code) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  std::string fresh;
  Status s = store::RandomHex(32, &fresh);
  if (!s.ok()) return ToServer(s);
  // Queued with the log's other writers: every issue appends to the log
  // (which also queues the grant codes' own count).
  s = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Status {
    std::string display_name;
    {
      Statement client;
      bool row = false;
      Status t = store::QueryRow(
          c, "SELECT enable, scope, display_name FROM oauth_clientInfo WHERE client_id = ?1",
          &client, &row, binding.client_id);
      if (!t.ok()) return t;
      // An unknown client and a disabled one get the same error. The check sits inside the
      // transaction, next to the inserts that rely on it.
      if (!row || client.Int(0) != 1) return Error(kErrClientUnusable);
      if (!ScopeWithin(binding.scope, client.Text(1))) return Error(kErrScopeNotAllowed);
      display_name = client.Text(2);
    }
    const int64_t now = Now();
    Status t = PurgeCodes(c, now);
    int64_t live = 0;
    if (t.ok()) {
      Statement count;
      bool row = false;
      // The purge is bounded and may leave expired rows behind, so the count filters by expiry
      // again. It covers all clients together: with a grantcode_max of 100, the 99th live code
      // still leaves room for one more, and the next issue is refused.
      t = store::QueryRow(
          c, "SELECT count(*) FROM oauth_grantCode WHERE CAST(expired_time AS INTEGER) > ?1",
          &count, &row, now);
      if (t.ok() && row) live = count.Int(0);
    }
    if (!t.ok()) return t;
    if (live >= settings.grantcode_max) return Error(kErrGrantCodeLimit);
    const int64_t expired_time = store::ExpiryFrom(now, settings.grantcode_expired);
    const std::string digest = keywarden::base::Sha256Hex(fresh);
    t = store::Run(c,
                   "INSERT INTO oauth_grantCode(username, client_id, scope, code, expired_time, "
                   "state, ip) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   binding.username, binding.client_id, binding.scope, digest,
                   std::to_string(expired_time), binding.state,
                   binding.ip.empty() ? std::string_view("None") : std::string_view(binding.ip));
    if (t.ok()) {
      // The binding is a row of its own because redemption deletes the code row, while the binding
      // must outlast it to recognise a replay.
      t = store::Run(c,
                     "INSERT INTO oauth_grantCode_binding(code, redirect_uri, redirect_given, "
                     "code_challenge, expired_time) VALUES (?1, ?2, ?3, ?4, ?5)",
                     digest, binding.redirect_uri, int64_t{binding.redirect_uri_given ? 1 : 0},
                     binding.code_challenge, expired_time);
    }
    if (t.ok() && binding.openid.openid) {
      // The presence of this row is what later tells RedeemGrantCode that the code was an OpenID
      // one.
      t = store::Run(c,
                     "INSERT INTO oauth_openid_grant(code, nonce, auth_time, expired_time) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     digest, binding.openid.nonce, binding.openid.auth_time, expired_time);
    }
    if (t.ok() && !binding.consent_remembered) {
      t = store::RememberConsent(c, binding.username, binding.client_id, binding.scope, now);
    }
    if (t.ok()) {
      // The log entry's status becomes the transaction's result, so an issue that cannot be logged
      // fails and hands out no code.
      t = store::AppendLog(c,
                           std::string(binding.consent_remembered
                                           ? "OAuth Authorization Approved by Remembered "
                                             "Consent[user "
                                           : "OAuth Authorization Approved[user ") +
                               LoggedText(binding.username) + ", client " +
                               LoggedText(display_name) + " (" + LoggedText(binding.client_id) +
                               "), scope " + LoggedText(binding.scope) + ", from " +
                               LoggedText(binding.ip) + "]",
                           settings.log_max);
    }
    return t;
  });
  if (!s.ok()) return ToServer(s);
  *code = std::move(fresh);
  return {};
}

// Exchanges a code once. A live code row is deleted, checked through the caller's fits, and turned
// into a token whose id is noted on the binding. A code with no row left but a binding that names
// a token is a replay, and that token is revoked.
ServerStatus RedeemGrantCode(std::string_view code, std::string_view client_id,
                             const GrantCodeFits& fits, std::string_view ip, IssuedToken* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  std::string access_token;
  std::string refresh_token;
  // Both tokens are drawn before the transaction starts; a random source that fails therefore
  // leaves the code unspent.
  Status s = store::RandomHex(32, &access_token);
  if (s.ok()) s = store::RandomHex(32, &refresh_token);
  if (!s.ok()) return ToServer(s);

  const std::string digest = keywarden::base::Sha256Hex(code);
  // Two kinds of refusal leave this lambda: a failing status, and an OK status with failure set,
  // used where the deletion or revocation must be committed along with the refusal.
  const auto redeem = [&](Connection& c) -> store::Outcome<Redemption> {
    const int64_t now = Now();
    GrantCodeBinding binding;
    int64_t code_id = 0;
    int64_t expired_time = 0;
    bool found = false;
    {
      Statement find;
      // The join finds a row only while the code is unspent, since redemption deletes the
      // oauth_grantCode side and keeps the binding.
      Status t = store::QueryRow(
          c,
          "SELECT g.id, g.username, g.client_id, g.scope, g.expired_time, g.state, b.redirect_uri, "
          "b.redirect_given, b.code_challenge FROM oauth_grantCode g JOIN oauth_grantCode_binding "
          "b "
          "ON b.code = g.code WHERE g.code = ?1",
          &find, &found, digest);
      if (!t.ok()) return {t};
      if (found) {
        code_id = find.Int(0);
        binding.username = find.Text(1);
        binding.client_id = find.Text(2);
        binding.scope = find.Text(3);
        expired_time = find.Int(4);
        binding.state = find.Text(5);
        binding.redirect_uri = find.Text(6);
        binding.redirect_uri_given = find.Int(7) != 0;
        binding.code_challenge = find.Text(8);
      }
    }
    if (!found) {
      Statement used;
      bool row = false;
      // A binding that names a token proves the code was redeemed. A code that failed fits has
      // lost its binding as well, so presenting it again reports it as unknown, not as replayed.
      Status t = store::QueryRow(c,
                                 "SELECT token_id FROM oauth_grantCode_binding WHERE code = ?1 AND "
                                 "token_id IS NOT NULL AND expired_time > ?2",
                                 &used, &row, digest, now);
      if (!t.ok()) return {t};
      if (!row) return {Error(kErrGrantCodeUnknown)};
      const int64_t token_id = used.Int(0);
      // Ends the finished query before the revocation runs more statements on this connection;
      // token_id has been copied out by then.
      used = Statement();
      return {RevokeIssued(c, token_id, settings.log_max), {.failure = kErrGrantCodeReplayed}};
    }
    // An expired code and another client's code get the same answer as an unknown one, and nothing
    // is changed, so a different client cannot spend the code. A code with expiry 1000 is already
    // refused at 1000.
    if (expired_time <= now || binding.client_id != client_id) {
      return {Error(kErrGrantCodeUnknown)};
    }
    // The code is spent before fits is asked, so a wrong binding costs the only attempt.
    Status t = store::Run(c, "DELETE FROM oauth_grantCode WHERE id = ?1", code_id);
    if (!t.ok()) return {t};
    if (!fits(binding)) {
      // The OpenID row, if there is one, is not deleted here; it goes when PurgeCodes finds it
      // expired.
      return {store::Run(c, "DELETE FROM oauth_grantCode_binding WHERE code = ?1", digest),
              {.failure = kErrGrantCodeMismatch}};
    }
    IssueRequest request{binding.client_id, binding.username, binding.scope, kFlowType,
                         binding.state,     std::string(ip),  true};
    IssuedToken issued;
    int64_t retry_after = 0;
    t = store::InsertToken(c, settings, request, access_token, refresh_token, &issued,
                           &retry_after);
    // A refusal by the limits is a failing status, not a failure, so the deletion above is not
    // kept and the client can present the code again after retry_after.
    if (!t.ok()) return {t, {.retry_after = retry_after}};
    issued.username = binding.username;
    // The digest is kept, naming the token, while the token's line can live.
    const int64_t keep_until = std::max(
        expired_time, store::AddSeconds(issued.expired_time, settings.refresh_token_expired));
    // Setting token_id turns the binding into the replay record. For a code expiring at 1300, a
    // token at 4600 and a refresh lifetime of 86400, the row is kept until 91000.
    t = store::Run(c,
                   "UPDATE oauth_grantCode_binding SET token_id = ?1, expired_time = ?2 "
                   "WHERE code = ?3",
                   issued.id, keep_until, digest);
    if (!t.ok()) return {t};
    // An OpenID code's nonce and auth_time go on with the line.
    {
      Statement openid;
      bool row = false;
      t = store::QueryRow(c, "SELECT nonce, auth_time FROM oauth_openid_grant WHERE code = ?1",
                          &openid, &row, digest);
      if (!t.ok()) return {t};
      if (row) issued.openid = OpenIdLine{true, openid.Text(0), openid.Int(1)};
    }
    if (issued.openid.openid) {
      // Without the later expiry, PurgeCodes would delete the nonce and auth_time once the code's
      // own short life ended.
      t = store::Run(c,
                     "UPDATE oauth_openid_grant SET token_id = ?1, expired_time = ?2 WHERE code = ?3",
                     issued.id, keep_until, digest);
    }
    return {t, {.issued = std::move(issued)}};
  };
  // Redemptions run one after another in this queue. Of two requests with the same code, the
  // second finds the code row gone and takes the replay branch, which revokes the first one's
  // token.
  store::Outcome<Redemption> done = store::InTransactionQueued("oauth_token", redeem);
  if (!done.status.ok()) {
    ServerStatus status = ToServer(done.status);
    status.retry_after = done.value.retry_after;
    return status;
  }
  // The transaction has committed by now, so the spent code or the revocation stands although the
  // caller gets an error.
  if (done.value.failure != kErrNone) return ToServer(Error(done.value.failure));
  IssuedToken& issued = done.value.issued;
  // The plain tokens are attached only after the commit, so a failed redemption never hands them
  // out.
  issued.access_token = std::move(access_token);
  issued.refresh_token = std::move(refresh_token);
  *out = std::move(issued);
  return {};
}

}  // namespace KOVAOAUTHSERVER
