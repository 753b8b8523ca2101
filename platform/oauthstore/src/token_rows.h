// Steps on oauth_token rows shared by the store's token operations: lookup
// by digest, purging expired rows, the live count, ending a row. Each runs
// inside the caller's transaction (or read) on the caller's connection.
// Internal to libkovaoauthserver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db.h"
#include "oauthstore/server.h"
#include "support.h"

namespace KOVAOAUTHSERVER::store {

// Rows purged per issuing transaction (tokens, grant codes): enough to keep
// up with any issuing rate, few enough that one issue never stalls on a
// backlog.
inline constexpr int64_t kPurgePerIssue = 64;

// A store status in the form the server-side operations return.
inline ServerStatus ToServer(Status s) { return ServerStatus{s.code, std::move(s.message)}; }

// One token row with its client's state.
struct TokenRow {
  int64_t id = 0;
  std::string username;
  std::string client_id;
  std::string scope;
  std::string access_digest;
  std::string refresh_digest;  // empty: the row has no refresh token
  int64_t expired_time = 0;
  bool client_enabled = false;  // false also when the client is gone
};

enum class Lookup { kAccess, kRefresh };

// The row whose access or refresh digest equals `digest`; `*found` false
// when there is none (an empty digest finds nothing).
Status FindToken(Connection& c, Lookup by, std::string_view digest, TokenRow* row, bool* found);

// A TokenRow from the columns `first` .. `first` + 7 of `find`, selected as
//   t.id, t.username, t.client_id, t.scope, t.access_token, t.refresh_token,
//   t.expired_time, c.enable
// from the row t and its client c (a LEFT JOIN: NULL when the client is gone).
void ReadTokenRow(const Statement& find, int first, TokenRow* row);

// The row numbered `id`; `*found` false when there is none.
Status FindTokenById(Connection& c, int64_t id, TokenRow* row, bool* found);

// The end of a row's usefulness: its expiry, or with a refresh token the
// expiry plus refresh_token_expired (`refresh_life`), saturating.
int64_t RowEnd(const TokenRow& row, int64_t refresh_life);

// Deletes at most `limit` token rows that have ended by `now` (of each kind:
// without and with a refresh token), at most `limit` expired grant codes,
// and the remembered revocations and rotated refresh digests past their
// expiry.
Status PurgeExpired(Connection& c, int64_t now, int64_t refresh_life, int64_t limit);

// The live tokens as the limits count them, read from oauth_token_count (the
// row counts that the table's triggers keep) and the issuance window of the
// client. The ended rows not yet purged are read, through the expiry
// indexes, only when a count is at its limit without them, so that below
// the limits a check reads two rows whatever the table holds.
struct TokenCounts {
  int64_t client = 0;         // live rows of the client (exact once >= client_limit)
  int64_t total = 0;          // live rows of enabled clients (exact once >= total_limit)
  int64_t window_start = 0;   // the client's issuance window, as stored
  int64_t window_issued = 0;  // tokens issued to the client in that window
};
Status CountTokens(Connection& c, std::string_view client_id, int64_t now, int64_t refresh_life,
                   int64_t client_limit, int64_t total_limit, TokenCounts* out);

// Records that the client's window starting at `window_start` has issued
// `issued` tokens (its count row exists once a row of it was inserted).
Status CountIssued(Connection& c, std::string_view client_id, int64_t window_start,
                   int64_t issued);

// Remembers `digest` as revoked until `expired_time`, so verification tells
// it from an unknown token until then.
Status RememberRevoked(Connection& c, std::string_view digest, int64_t expired_time);

// Drops remembered revocations of tokens that have expired by `now`: such a
// token fails verification as unknown from then on.
Status PruneRevoked(Connection& c, int64_t now);

// Why a token ends before its time.
enum class RevokeReason {
  kAdministrator,    // OAUTHDBToken::Revoke (the plug-in's token_revoke); also ends the
                     // account's remembered consent for the client
  kClient,           // RFC 7009 revocation by the token's own client
  kReplayedRefresh,  // a rotated-away refresh token came back: its line ends
  kReplayedCode,     // a spent grant code came back: the token issued from it ends
  kClientRemoved,    // OAUTHDBClientInfo::Del: every token of the client ends
};

// The one way a token ends before its time, whatever the reason: its access
// digest is remembered as revoked until the token's expiry (so verification
// tells it from a token never issued), the row is deleted, and the
// activity-log entry of the reason is appended, all in the caller's write
// transaction. A failure of any step (the log entry's too) fails the call, so
// the caller's transaction keeps none of it: a revocation never happens
// without its entry, nor the entry without the revocation.
//
// The entry: the administrator's revocations and a client's removal write
// none here, because the plug-in's handlers own the activity log of those
// acts (token_revoke writes "Token Revoke[for user USER, Authorization
// SCOPE]" itself; a client's removal writes nothing). The server's own
// revocations write, distinct from the plug-in's entry,
//   OAuth Token Revoked[WHY, user USER, client CLIENT_ID, scope SCOPE]
// with WHY "by its client", "refresh token replayed" or "code replayed".
Status EndToken(Connection& c, const TokenRow& row, RevokeReason reason, int64_t log_max);

// kClientRemoved for every token of `client_id` at once, by the same policy
// (digests remembered, rows deleted, no entry), and the client's remembered
// consents with them.
Status EndClientTokens(Connection& c, std::string_view client_id);

// The issuing step of IssueToken inside the caller's transaction: checks the
// client and the scope, purges, checks the limits (oauthstore/server.h,
// IssueToken; `*retry_after` set with kErrClientShare and kErrClientRate),
// inserts the row for the given token strings (`refresh_token` empty: none)
// and counts it in the client's issuance window. Fills `*issued` but its
// token strings, which stay the caller's.
Status InsertToken(Connection& c, const StoreSettings& settings, const IssueRequest& request,
                   const std::string& access_token, const std::string& refresh_token,
                   IssuedToken* issued, int64_t* retry_after);

// `now` + `seconds`, saturating at INT64_MAX.
int64_t AddSeconds(int64_t now, int64_t seconds);

// The expiry of a token issued at `now` that lives `lifetime` seconds,
// clamped to kLatestExpiry: a record's expired_time is read as an unsigned
// 32-bit time where it is shown, so a later one could not be listed.
int64_t ExpiryFrom(int64_t now, int64_t lifetime);

}  // namespace KOVAOAUTHSERVER::store
