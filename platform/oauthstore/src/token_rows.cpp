/*
 * Finds, counts, purges and ends token rows on the connection the caller passes in. The lookups
 * fill a TokenRow, from which EndToken ends that token without reading it again. A row ended early
 * leaves its digest in oauth_revoked, and an expired one without a refresh token can leave it in
 * oauth_expired, which lets verification name the reason. No transaction is opened here, so steps
 * that must hold together need the caller's. In the functions of several steps, the first failing
 * statement stops the rest.
 */
#include "token_rows.h"

#include <cstdint>

#include "oauthstore/signin.h"
#include "openid_rows.h"
#include "support.h"

namespace KOVAOAUTHSERVER::store {

// `first` lets the same eight columns follow others in a wider select, as introspection does; with
// `first` 0 the client's state is column 7. A select that feeds this must keep the order.
void ReadTokenRow(const Statement& find, int first, TokenRow* row) {
  row->id = find.Int(first);
  row->username = find.Text(first + 1);
  row->client_id = find.Text(first + 2);
  row->scope = find.Text(first + 3);
  row->access_digest = find.Text(first + 4);
  row->refresh_digest = find.Text(first + 5);
  row->expired_time = find.Int(first + 6);
  row->client_enabled = find.Int(first + 7) == 1;  // NULL when the client is gone
}

namespace {

// The row `find` stands on, its columns as FindToken selects them.
void ReadRow(const Statement& find, TokenRow* row) { ReadTokenRow(find, 0, row); }

}  // namespace

// The refresh digest's lookups name their partial index: left to choose,
// SQLite's planner proves the index's condition (refresh_token <> '') from
// the bound digest itself, and so prepares the statement again on every run.
Status FindToken(Connection& c, Lookup by, std::string_view digest, TokenRow* row, bool* found) {
  *found = false;
  // Rows without a refresh token store an empty refresh_token, so an empty digest must count as no
  // token.
  if (digest.empty()) return {};
  Statement find;
  Status s = QueryRow(c,
                      by == Lookup::kAccess
                          ? "SELECT t.id, t.username, t.client_id, t.scope, t.access_token, "
                            "t.refresh_token, t.expired_time, c.enable FROM oauth_token t "
                            "LEFT JOIN oauth_clientInfo c ON c.client_id = t.client_id "
                            "WHERE t.access_token = ?1"
                          : "SELECT t.id, t.username, t.client_id, t.scope, t.access_token, "
                            "t.refresh_token, t.expired_time, c.enable FROM oauth_token t "
                            "INDEXED BY oauth_token_refresh "
                            "LEFT JOIN oauth_clientInfo c ON c.client_id = t.client_id "
                            "WHERE t.refresh_token = ?1 AND t.refresh_token <> ''",
                      &find, found, digest);
  if (s.ok() && *found) ReadRow(find, row);
  return s;
}

Status FindTokenById(Connection& c, int64_t id, TokenRow* row, bool* found) {
  *found = false;
  Statement find;
  Status s = QueryRow(c,
                      "SELECT t.id, t.username, t.client_id, t.scope, t.access_token, "
                      "t.refresh_token, t.expired_time, c.enable FROM oauth_token t "
                      "LEFT JOIN oauth_clientInfo c ON c.client_id = t.client_id "
                      "WHERE t.id = ?1",
                      &find, found, id);
  if (s.ok() && *found) ReadRow(find, row);
  return s;
}

// Compares before adding, so the sum cannot overflow while `now` is not negative: with `now` 10
// below INT64_MAX, 20 seconds give INT64_MAX.
int64_t AddSeconds(int64_t now, int64_t seconds) {
  return seconds > INT64_MAX - now ? INT64_MAX : now + seconds;
}

// With kLatestExpiry 100 seconds away, lifetimes of 100 and 500 both give kLatestExpiry, and 99
// gives `now` + 99.
int64_t ExpiryFrom(int64_t now, int64_t lifetime) {
  if (lifetime >= kLatestExpiry - now) return kLatestExpiry;
  return now + lifetime;
}

// With expired_time 1000 and a `refresh_life` of 600, the row ends at 1000 without a refresh token
// and at 1600 with one.
int64_t RowEnd(const TokenRow& row, int64_t refresh_life) {
  return row.refresh_digest.empty() ? row.expired_time : AddSeconds(row.expired_time, refresh_life);
}

Status PurgeExpired(Connection& c, int64_t now, int64_t refresh_life, int64_t limit) {
  // RowEnd's rule turned round for the queries: at `now` 10000 with a `refresh_life` of 3600, a
  // row with a refresh token has ended when its expired_time is at most 6400.
  const int64_t refresh_cut = now - refresh_life;
  // The expired rows without a refresh token leave their digest and expiry
  // behind first (the same rows, in the same order), for verification.
  Status s = Run(c,
                 "INSERT INTO oauth_expired(digest, expired_time) SELECT access_token, "
                 "CAST(expired_time AS INTEGER) FROM oauth_token "
                 "INDEXED BY oauth_token_expiry_bare "
                 "WHERE refresh_token = '' AND CAST(expired_time AS INTEGER) <= ?1 "
                 "ORDER BY CAST(expired_time AS INTEGER), id LIMIT ?2 "
                 "ON CONFLICT(digest) DO NOTHING",
                 now, limit);
  if (s.ok()) {
    // Filter, order and limit must stay those of the insert above. Otherwise a row could be
    // deleted without its digest being kept, and its token would verify as unknown.
    s = Run(c,
            "DELETE FROM oauth_token WHERE id IN (SELECT id FROM oauth_token "
            "INDEXED BY oauth_token_expiry_bare "
            "WHERE refresh_token = '' AND CAST(expired_time AS INTEGER) <= ?1 "
            "ORDER BY CAST(expired_time AS INTEGER), id LIMIT ?2)",
            now, limit);
  }
  if (s.ok()) s = Run(c, "DELETE FROM oauth_expired WHERE expired_time <= ?1", refresh_cut);
  if (s.ok()) {
    // The filter does not ask for a refresh token, so a bare row this old that the limit left
    // behind may go here as well. It needs no entry in oauth_expired, as the delete above drops
    // entries of that age.
    s = Run(c,
            "DELETE FROM oauth_token WHERE id IN (SELECT id FROM oauth_token "
            "INDEXED BY oauth_token_expiry WHERE CAST(expired_time AS INTEGER) <= ?1 LIMIT ?2)",
            refresh_cut, limit);
  }
  if (s.ok()) {
    s = Run(c,
            "DELETE FROM oauth_grantCode WHERE id IN (SELECT id FROM oauth_grantCode "
            "WHERE CAST(expired_time AS INTEGER) <= ?1 LIMIT ?2)",
            now, limit);
  }
  if (s.ok()) s = PruneRevoked(c, now);
  if (s.ok()) s = Run(c, "DELETE FROM oauth_replaced WHERE expired_time <= ?1", now);
  return s;
}

Status CountTokens(Connection& c, std::string_view client_id, int64_t now, int64_t refresh_life,
                   int64_t client_limit, int64_t total_limit, TokenCounts* out) {
  *out = TokenCounts{};
  int64_t all_rows = 0;
  {
    Statement counts;
    // The row with an empty client_id counts the whole table. The rows come in no set order, so
    // the loop tells them apart by that column; a client without a row keeps zeros.
    Status s = c.Prepare(
        "SELECT client_id, tokens, window_start, window_issued FROM oauth_token_count "
        "WHERE client_id IN (?1, '')",
        &counts, client_id);
    bool row = false;
    while (s.ok() && (s = counts.Step(&row)).ok() && row) {
      if (counts.TextView(0).empty()) {
        all_rows = counts.Int(1);
      } else {
        out->client = counts.Int(1);
        out->window_start = counts.Int(2);
        out->window_issued = counts.Int(3);
      }
    }
    if (!s.ok()) return s;
  }
  const int64_t refresh_cut = now - refresh_life;
  // The stored count exceeds the live one by the ended rows not yet purged, so a count below the
  // limit already settles the check.
  if (out->client >= client_limit) {
    Statement ended;
    bool row = false;
    // The two counts split on refresh_token, so no row is taken off twice. A stored count of 100
    // with 7 ended rows becomes 93.
    Status s = QueryRow(
        c,
        "SELECT (SELECT count(*) FROM oauth_token INDEXED BY oauth_token_expiry_bare "
        "WHERE refresh_token = '' AND CAST(expired_time AS INTEGER) <= ?1 AND client_id = ?3)"
        " + (SELECT count(*) FROM oauth_token INDEXED BY oauth_token_expiry "
        "WHERE CAST(expired_time AS INTEGER) <= ?2 AND refresh_token <> '' AND client_id = ?3)",
        &ended, &row, now, refresh_cut, client_id);
    if (!s.ok()) return s;
    if (row) out->client -= ended.Int(0);
  }
  out->total = all_rows;
  if (all_rows >= total_limit) {
    // Only enabled clients' live rows count.
    Statement live;
    bool row = false;
    // Sums the counts of enabled clients and takes off their ended rows: of 1000 rows, 300 of a
    // disabled client and 50 ended among the rest leave 650. The coalesce matters when no client
    // is enabled, as a NULL sum would make the whole result NULL.
    Status s = QueryRow(
        c,
        "SELECT (SELECT coalesce(sum(n.tokens), 0) FROM oauth_token_count n "
        "JOIN oauth_clientInfo k ON k.client_id = n.client_id WHERE k.enable = 1)"
        " - (SELECT count(*) FROM oauth_token t INDEXED BY oauth_token_expiry_bare "
        "JOIN oauth_clientInfo k ON k.client_id = t.client_id WHERE k.enable = 1 AND "
        "t.refresh_token = '' AND CAST(t.expired_time AS INTEGER) <= ?1)"
        " - (SELECT count(*) FROM oauth_token t INDEXED BY oauth_token_expiry "
        "JOIN oauth_clientInfo k ON k.client_id = t.client_id WHERE k.enable = 1 AND "
        "CAST(t.expired_time AS INTEGER) <= ?2 AND t.refresh_token <> '')",
        &live, &row, now, refresh_cut);
    if (!s.ok()) return s;
    out->total = row ? live.Int(0) : 0;
  }
  return {};
}

Status CountIssued(Connection& c, std::string_view client_id, int64_t window_start,
                   int64_t issued) {
  // Stores the values as given instead of adding to them. Without a count row the update changes
  // nothing and still succeeds, so the insert of the token must come first.
  return Run(c,
             "UPDATE oauth_token_count SET window_start = ?2, window_issued = ?3 "
             "WHERE client_id = ?1",
             client_id, window_start, issued);
}

Status RememberRevoked(Connection& c, std::string_view digest, int64_t expired_time) {
  return Run(c,
             "INSERT INTO oauth_revoked(digest, expired_time) VALUES (?1, ?2) "
             "ON CONFLICT(digest) DO UPDATE SET expired_time = excluded.expired_time",
             digest, expired_time);
}

Status PruneRevoked(Connection& c, int64_t now) {
  return Run(c, "DELETE FROM oauth_revoked WHERE expired_time <= ?1", now);
}

namespace {

// The entry's WHY for the reasons that write one; null for those that don't.
const char* LoggedReason(RevokeReason reason) {
  // There is no default, so that a compiler can warn when a new reason is missing here.
  switch (reason) {
    case RevokeReason::kClient: return "by its client";
    case RevokeReason::kReplayedRefresh: return "refresh token replayed";
    case RevokeReason::kReplayedCode: return "code replayed";
    case RevokeReason::kAdministrator:
    case RevokeReason::kClientRemoved: return nullptr;
  }
  return nullptr;
}

}  // namespace

Status EndToken(Connection& c, const TokenRow& row, RevokeReason reason, int64_t log_max) {
  Status s = RememberRevoked(c, row.access_digest, row.expired_time);
  if (s.ok()) s = Run(c, "DELETE FROM oauth_token WHERE id = ?1", row.id);
  // The administrator took this account's access away from the client: the
  // next request asks the user again instead of passing on a remembered
  // consent.
  if (s.ok() && reason == RevokeReason::kAdministrator) {
    bool forgot = false;
    s = ForgetConsent(c, row.username, row.client_id, &forgot);
  }
  // Null skips the log step, and `log_max` with it, which is why OAUTHDBToken::Revoke can pass 0.
  const char* why = LoggedReason(reason);
  if (s.ok() && why != nullptr) {
    s = AppendLog(c,
                  std::string("OAuth Token Revoked[") + why + ", user " + LoggedText(row.username) +
                      ", client " + LoggedText(row.client_id) + ", scope " + LoggedText(row.scope) +
                      "]",
                  log_max);
  }
  return s;
}

Status EndClientTokens(Connection& c, std::string_view client_id) {
  // Must run before the delete, since it reads the digests from the rows that go. The WHERE also
  // keeps SQLite from parsing the ON of the conflict clause as a join condition.
  Status s = Run(c,
                 "INSERT INTO oauth_revoked(digest, expired_time) SELECT access_token, "
                 "CAST(expired_time AS INTEGER) FROM oauth_token WHERE client_id = ?1 "
                 "ON CONFLICT(digest) DO UPDATE SET expired_time = excluded.expired_time",
                 client_id);
  if (s.ok()) s = Run(c, "DELETE FROM oauth_token WHERE client_id = ?1", client_id);
  if (s.ok()) s = ForgetClientConsents(c, client_id);
  return s;
}

}  // namespace KOVAOAUTHSERVER::store
