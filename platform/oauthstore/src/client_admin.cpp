// Client policies and secret rotation: the rows of oauth_client_policy and
// oauth_client_secret_grace.
#include "oauthstore/client_admin.h"

#include "base/sha256.h"
#include "base/words.h"
#include "oauthstore/clock.h"
#include "oauthstore/signin.h"
#include "client_policy_rows.h"
#include "db.h"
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

// Copies the words, because the views point into text, which may be a column of a statement that
// is about to go away.
std::vector<std::string> SplitBlanks(std::string_view text) {
  const std::vector<std::string_view> words = keywarden::base::BlankSeparated(text);
  return std::vector<std::string>(words.begin(), words.end());
}

// Writes the form SplitBlanks reads: {"read", "write"} becomes "read write", and an empty list
// becomes an empty string. An item must hold no blank, or it would come back as two.
std::string JoinBlanks(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// The switch has no default, so a compiler can warn about a new problem without a code; a value
// outside the enum ends as kErrDatabase.
int ProblemCode(PolicyProblem problem) {
  switch (problem) {
    case PolicyProblem::kNone: return kErrNone;
    case PolicyProblem::kUnknownGrant: return kErrPolicyGrant;
    case PolicyProblem::kPublicClientCredentials: return kErrPolicyPublicGrant;
    case PolicyProblem::kPublicResourceServer: return kErrPolicyPublicRole;
    case PolicyProblem::kBadUri: return kErrBadRedirectUri;
    case PolicyProblem::kTooManyUris: return kErrPolicyTooManyUris;
  }
  return kErrDatabase;
}

// The client's row as the log entries name it, and its registered redirect
// URI; kErrNoSuchClient when there is none.
struct ClientRow {
  std::string display_name;
  std::string redirect_uri;
  // The secret as it stood when the row was read; RotateClientSecret takes the digest of the
  // previous secret from here after its UPDATE.
  std::string secret;
};
// Run on a transaction's connection, this reads the client in the same transaction as the writes
// that depend on it. *out is untouched on failure.
Status FindClient(Connection& c, std::string_view client_id, ClientRow* out) {
  Statement find;
  bool row = false;
  Status s = store::QueryRow(
      c, "SELECT display_name, redirect_uri, client_secret FROM oauth_clientInfo WHERE client_id = ?1",
      &find, &row, client_id);
  if (!s.ok()) return s;
  if (!row) return Error(kErrNoSuchClient);
  *out = ClientRow{find.Text(0), find.Text(1), find.Text(2)};
  return {};
}

// The log entries here name their client through this one form, name first and client_id in
// parentheses.
std::string Named(const ClientRow& client, std::string_view client_id) {
  return "client " + LoggedText(client.display_name) + " (" + LoggedText(client_id) + ")";
}

// Ends the grace of `client_id`'s previous secret, with its log entry; does
// nothing when there is none.
Status EndGrace(Connection& c, std::string_view client_id, const ClientRow& client,
                int64_t log_max) {
  Statement gone;
  bool row = false;
  // RETURNING makes the deletion itself tell whether there was a grace, so no separate SELECT is
  // needed and the log entry is written only for a row that was really removed.
  Status s = store::QueryRow(
      c, "DELETE FROM oauth_client_secret_grace WHERE client_id = ?1 RETURNING client_id", &gone,
      &row, client_id);
  if (!s.ok() || !row) return s;
  // Lets go of the DELETE before the connection is used again for the log.
  gone = Statement();
  return store::AppendLog(c, "OAuth Client Previous Secret Ended[" + Named(client, client_id) + "]",
                          log_max);
}

}  // namespace

namespace store {

// Reads six columns in a fixed order from `first`: client_id, public, grant_types,
// resource_server, redirect_uris, post_logout_uris. With first = 3, public is column 4 and
// post_logout_uris column 8. A null client_id means there is no policy row, as an outer join would
// give, and yields the default policy. A query using this must keep the order.
ClientPolicy PolicyFromColumns(const Statement& row, int first) {
  if (row.IsNull(first)) return DefaultClientPolicy();
  ClientPolicy policy;
  policy.is_public = row.Int(first + 1) == 1;
  policy.grant_types = SplitBlanks(row.TextView(first + 2));
  policy.resource_server = row.Int(first + 3) == 1;
  policy.redirect_uris = SplitBlanks(row.TextView(first + 4));
  policy.post_logout_redirect_uris = SplitBlanks(row.TextView(first + 5));
  return policy;
}

// A missing row is no error but the default policy, so this can't tell an unknown client from one
// without a policy. Callers that care run FindClient first.
Status ReadClientPolicy(Connection& c, std::string_view client_id, ClientPolicy* out) {
  Statement find;
  bool row = false;
  Status s = QueryRow(c,
                      "SELECT client_id, public, grant_types, resource_server, redirect_uris, "
                      "post_logout_uris FROM oauth_client_policy WHERE client_id = ?1",
                      &find, &row, client_id);
  if (!s.ok()) return s;
  *out = row ? PolicyFromColumns(find, 0) : DefaultClientPolicy();
  return {};
}

// Gives the row as stored, even when its time has passed, so the caller must compare `until` with
// the clock. No row gives an empty PreviousSecret.
Status ReadPreviousSecret(Connection& c, std::string_view client_id, PreviousSecret* out) {
  Statement find;
  bool row = false;
  Status s = QueryRow(
      c, "SELECT digest, expired_time FROM oauth_client_secret_grace WHERE client_id = ?1", &find,
      &row, client_id);
  if (!s.ok()) return s;
  *out = row ? PreviousSecret{find.Text(0), find.Int(1)} : PreviousSecret{};
  return {};
}

// Removes what hangs on a client besides its own row, without a log entry. The two deletions hold
// together only if the caller has opened a transaction.
Status DeleteClientObjects(Connection& c, std::string_view client_id) {
  Status s = Run(c, "DELETE FROM oauth_client_policy WHERE client_id = ?1", client_id);
  if (s.ok()) s = Run(c, "DELETE FROM oauth_client_secret_grace WHERE client_id = ?1", client_id);
  return s;
}

}  // namespace store

ServerStatus GetClientPolicy(std::string_view client_id, ClientPolicy* out) {
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  ClientRow client;
  // Looked up first so that an unknown client gives kErrNoSuchClient instead of the default
  // policy.
  if (s.ok()) s = FindClient(*c, client_id, &client);
  ClientPolicy policy;
  if (s.ok()) s = store::ReadClientPolicy(*c, client_id, &policy);
  if (s.ok()) *out = std::move(policy);
  return ToServer(s);
}

// Replaces the whole policy: lists the caller leaves empty are not filled from the stored row. The
// client lookup, the check, the write and the log entry share one transaction. `stored` may be
// null and otherwise receives the normalized policy, which can differ from the one passed in.
ServerStatus SetClientPolicy(std::string_view client_id, const ClientPolicy& policy,
                             ClientPolicy* stored) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  using Stored = store::Outcome<ClientPolicy>;
  Stored done = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Stored {
    // Read inside the transaction because the policy is checked against the redirect URI
    // registered at that moment.
    ClientRow client;
    Status st = FindClient(c, client_id, &client);
    if (!st.ok()) return {st};
    ClientPolicy next;
    const PolicyProblem problem =
        NormalizePolicy(policy, client.redirect_uri, store::ValidRedirectUri, &next);
    // Refused before the first write, with the code that tells the caller which rule failed.
    if (problem != PolicyProblem::kNone) return {Error(ProblemCode(problem))};
    st = store::Run(c,
                    "INSERT INTO oauth_client_policy(client_id, public, grant_types, "
                    "resource_server, redirect_uris, post_logout_uris) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(client_id) DO UPDATE SET "
                    "public = excluded.public, grant_types = excluded.grant_types, "
                    "resource_server = excluded.resource_server, "
                    "redirect_uris = excluded.redirect_uris, "
                    "post_logout_uris = excluded.post_logout_uris",
                    client_id, int64_t{next.is_public ? 1 : 0}, JoinBlanks(next.grant_types),
                    int64_t{next.resource_server ? 1 : 0}, JoinBlanks(next.redirect_uris),
                    JoinBlanks(next.post_logout_redirect_uris));
    // A public client authenticates without a secret, so no previous one
    // may stay usable either.
    if (st.ok() && next.is_public) st = EndGrace(c, client_id, client, settings.log_max);
    if (!st.ok()) return {st};
    const std::string grants = next.grant_types.empty() ? "none" : JoinBlanks(next.grant_types);
    st = store::AppendLog(
        c,
        "OAuth Client Policy Changed[" + Named(client, client_id) + ", " +
            (next.is_public ? "public" : "confidential") + ", grants " + grants +
            ", resource server " + (next.resource_server ? "yes" : "no") + ", " +
            std::to_string(next.redirect_uris.size()) + " redirect URIs, " +
            std::to_string(next.post_logout_redirect_uris.size()) + " post-logout redirect URIs]",
        settings.log_max);
    return {st, std::move(next)};
  });
  // Filled after the transaction has succeeded, so a caller never sees a policy that was not
  // stored.
  if (done.status.ok() && stored != nullptr) *stored = std::move(done.value);
  return ToServer(done.status);
}

// Gives the client a new secret and lets the previous one work for `grace` more seconds, from 0
// (ends now) to kMaxSecretGrace. *out is written on success alone.
ServerStatus RotateClientSecret(std::string_view client_id, int64_t grace, SecretRotation* out) {
  if (grace < 0 || grace > kMaxSecretGrace) return ToServer(Error(kErrPolicyBadGrace));
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  std::string secret;
  // Drawn before the transaction, so a failure of the random source ends the call with nothing
  // written.
  Status s = store::RandomHex(32, &secret);
  if (!s.ok()) return ToServer(s);
  // What the committed run decided: when the previous secret stops (0: now).
  using Until = store::Outcome<int64_t>;
  const Until done = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Until {
    ClientRow client;
    Status st = FindClient(c, client_id, &client);
    if (!st.ok()) return {st};
    ClientPolicy policy;
    st = store::ReadClientPolicy(c, client_id, &policy);
    if (!st.ok()) return {st};
    // A public client authenticates without a secret, so there is none to rotate.
    if (policy.is_public) return {Error(kErrPolicyPublicSecret)};
    st = store::Run(c, "UPDATE oauth_clientInfo SET client_secret = ?2 WHERE client_id = ?1",
                    client_id, secret);
    if (st.ok()) {
      st = store::AppendLog(c,
                            "OAuth Client Secret Rotated[" + Named(client, client_id) +
                                ", previous secret accepted for " + std::to_string(grace) + " s]",
                            settings.log_max);
    }
    if (!st.ok()) return {st};
    // EndGrace would log only if a grace row existed. Here the secret just replaced ends too, so
    // the entry is written in either case.
    if (grace == 0) {
      // The previous secret, and any still in an earlier grace, end here.
      st = store::Run(c, "DELETE FROM oauth_client_secret_grace WHERE client_id = ?1", client_id);
      if (st.ok()) {
        st = store::AppendLog(
            c, "OAuth Client Previous Secret Ended[" + Named(client, client_id) + "]",
            settings.log_max);
      }
      return {st, 0};
    }
    // The grace row holds a digest, not the secret itself. An empty digest means hashing failed;
    // the error returned then fails the transaction, so the new secret does not replace the old
    // one without its grace.
    const std::string digest = keywarden::base::Sha256Hex(client.secret);
    if (digest.empty()) return {store::Fail(kErrDatabase, "SHA-256 failed")};
    // With Now() at 1000 and a grace of 600 the previous secret stops at 1600. There is one row
    // per client: rotating from A to B and then to C within the grace overwrites A's digest with
    // B's, so A stops at once.
    const int64_t until = Now() + grace;
    st = store::Run(c,
                    "INSERT INTO oauth_client_secret_grace(client_id, digest, expired_time) "
                    "VALUES (?1, ?2, ?3) ON CONFLICT(client_id) DO UPDATE SET "
                    "digest = excluded.digest, expired_time = excluded.expired_time",
                    client_id, digest, until);
    return {st, until};
  });
  if (!done.status.ok()) return ToServer(done.status);
  out->client_secret = std::move(secret);
  // 0 when no grace was given, otherwise the time at which the previous secret stops.
  out->previous_until = done.value;
  return {};
}

ServerStatus SecretGraceUntil(std::string_view client_id, int64_t* until) {
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  store::PreviousSecret previous;
  if (s.ok()) s = store::ReadPreviousSecret(*c, client_id, &previous);
  // A grace that has passed but still has its row reads as 0, like no grace. At until == Now() it
  // has passed, which matches the expired_time <= ?1 of EndPassedSecretGraces.
  if (s.ok()) *until = previous.until > Now() ? previous.until : 0;
  return ToServer(s);
}

// Removes graces whose time has passed and logs their end. It counts on a read connection and
// opens a write transaction only when the count is above zero.
ServerStatus EndPassedSecretGraces() {
  // Read first, so that the usual case (nothing has passed) costs no write.
  Connection* reader = nullptr;
  Status s = store::ReadConnection(&reader);
  int64_t passed = 0;
  if (s.ok()) {
    Statement count;
    bool row = false;
    s = store::QueryRow(*reader,
                        "SELECT count(*) FROM oauth_client_secret_grace WHERE expired_time <= ?1",
                        &count, &row, Now());
    if (s.ok() && row) passed = count.Int(0);
  }
  if (!s.ok() || passed == 0) return ToServer(s);
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  // The rows are selected again inside the transaction, because the count may be out of date: a
  // rotation in between may have extended a grace, or another caller may have ended it. An empty
  // list then simply does nothing.
  s = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Status {
    std::vector<std::string> ended;
    {
      // The ids are collected and the SELECT closed at the end of this block, before the loop
      // below deletes from the same table.
      Statement passed;
      Status st = c.Prepare(
          "SELECT client_id FROM oauth_client_secret_grace WHERE expired_time <= ?1 "
          "ORDER BY client_id",
          &passed, Now());
      bool row = false;
      while (st.ok() && (st = passed.Step(&row)).ok() && row) ended.push_back(passed.Text(0));
      if (!st.ok()) return st;
    }
    for (const std::string& client_id : ended) {
      ClientRow client;
      Status st = FindClient(c, client_id, &client);
      // A grace whose client row is gone has no display name to log, so its leftover rows are
      // deleted without an entry. Treating this as an error would make every later run fail on the
      // same row.
      if (st.code == kErrNoSuchClient) {
        st = store::DeleteClientObjects(c, client_id);
      } else if (st.ok()) {
        st = EndGrace(c, client_id, client, settings.log_max);
      }
      // The first failure ends the run, and being one transaction it keeps none of the graces
      // ended before it; the next call finds them again.
      if (!st.ok()) return st;
    }
    return Status{};
  });
  return ToServer(s);
}

}  // namespace KOVAOAUTHSERVER
