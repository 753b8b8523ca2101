// Token issuance: the scope rule, purging and the limits of live tokens.
#include <algorithm>
#include <cstdint>

#include "base/sha256.h"
#include "db.h"
#include "oauthstore/scope.h"
#include "oauthstore/server.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;

using store::kPurgePerIssue;

// The length of a client's issuance window, in seconds.
constexpr int64_t kRateWindow = 60;

}  // namespace

namespace store {

// Works in the caller's transaction in a fixed order: client and scope are checked first, expired
// tokens are purged before live ones are counted, and the limits are tested before the row goes
// in. `*retry_after` stays 0 except for the rate and share refusals, where waiting helps.
Status InsertToken(Connection& c, const StoreSettings& settings, const IssueRequest& request,
                   const std::string& access_token, const std::string& refresh_token,
                   IssuedToken* issued, int64_t* retry_after) {
  *retry_after = 0;
  std::string registered;
  {
    Statement client;
    bool row = false;
    Status t = QueryRow(c, "SELECT enable, scope FROM oauth_clientInfo WHERE client_id = ?1",
                        &client, &row, request.client_id);
    if (!t.ok()) return t;
    // An unknown client and one whose `enable` is not 1 get the same error, so the caller cannot
    // tell them apart.
    if (!row || client.Int(0) != 1) return Error(kErrClientUnusable);
    registered = client.Text(1);
  }
  std::optional<std::string> scope = ScopeWithin(request.scope, registered);
  if (!scope) return Error(kErrScopeNotAllowed);
  const int64_t now = Now();
  Status t = PurgeExpired(c, now, settings.refresh_token_expired, kPurgePerIssue);
  if (!t.ok()) return t;
  // The client's percentage of `token_max`, split so that the full product, which could overflow
  // for a huge maximum, is not formed. With 250 and 30 it is 2 * 30 + 50 * 30 / 100 = 75; with 10
  // and 5 it would be 0, so the floor of 1 applies.
  const int64_t share = std::max<int64_t>(
      1, settings.token_max / 100 * settings.token_client_share +
             settings.token_max % 100 * settings.token_client_share / 100);
  TokenCounts counts;
  t = CountTokens(c, request.client_id, now, settings.refresh_token_expired,
                  request.by_administrator ? INT64_MAX : share, settings.token_max, &counts);
  if (!t.ok()) return t;
  // Windows are aligned to multiples of 60 seconds, not to a client's first request. At now = 1000
  // the window starts at 960, so a refused client is told to wait 960 + 60 - 1000 = 20 seconds.
  const int64_t window = now - now % kRateWindow;
  // A count saved for an earlier window does not carry over; the new window starts at 0.
  const int64_t issued_in_window = counts.window_start == window ? counts.window_issued : 0;
  if (!request.by_administrator && issued_in_window >= settings.token_client_rate) {
    *retry_after = window + kRateWindow - now;
    return Error(kErrClientRate);
  }
  // The overall limit also binds administrators, and it is tested before the share, so it wins
  // when both are reached.
  if (counts.total >= settings.token_max) return Error(kErrTokenLimit);
  if (!request.by_administrator && counts.client >= share) {
    // Its tokens end one by one; a minute is a fair time to ask again.
    *retry_after = kRateWindow;
    return Error(kErrClientShare);
  }
  issued->expired_time = ExpiryFrom(now, settings.token_expired);
  // Derived from the stored expiry rather than from the setting, so the reply and the row agree on
  // when the token ends.
  issued->expires_in = issued->expired_time - now;
  issued->scope = *scope;
  Statement insert;
  bool row = false;
  // The row gets SHA-256 digests, not the tokens. A missing refresh token is stored as empty text
  // instead of the digest of an empty string, which would look like a real one.
  t = QueryRow(c,
               "INSERT INTO oauth_token(username, client_id, scope, refresh_token, "
               "access_token, expired_time, flow_type, state, ip) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING id",
               &insert, &row, request.username, request.client_id, issued->scope,
               refresh_token.empty() ? std::string() : keywarden::base::Sha256Hex(refresh_token),
               keywarden::base::Sha256Hex(access_token), std::to_string(issued->expired_time),
               request.flow_type, request.state,
               request.ip.empty() ? std::string_view("None") : std::string_view(request.ip));
  if (!t.ok()) return t;
  if (row) issued->id = insert.Int(0);
  // Lets go of the INSERT, whose RETURNING row has been read, before the next statement runs on
  // this connection.
  insert = Statement();
  // SQLite hands out the id of a deleted last row again: replaced refresh
  // tokens that still name it belonged to an ended line, not to this one.
  t = Run(c, "DELETE FROM oauth_replaced WHERE line = ?1", issued->id);
  if (!t.ok()) return t;
  // Administrators' tokens are counted here too: they skip the rate check but use up the client's
  // window for others.
  return CountIssued(c, request.client_id, window, issued_in_window + 1);
}

}  // namespace store

ServerStatus IssueToken(const IssueRequest& request, IssuedToken* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  std::string access_token;
  std::string refresh_token;
  Status s = store::RandomHex(32, &access_token);
  if (s.ok() && request.with_refresh) s = store::RandomHex(32, &refresh_token);
  if (!s.ok()) return ServerStatus{s.code, s.message};

  struct Issued {
    IssuedToken token;
    int64_t retry_after = 0;
  };
  // Unless the request wants durability before the reply, the commit may return before its log is
  // flushed, so a crash of the database server could lose a token already handed out.
  store::Outcome<Issued> done = store::InTransactionQueued(
      "oauth_token", [&](Connection& c) -> store::Outcome<Issued> {
        Issued out;
        Status t = store::InsertToken(c, settings, request, access_token, refresh_token,
                                      &out.token, &out.retry_after);
        return {t, std::move(out)};
      },
      request.durable_before_reply ? store::Durability::kSynced : store::Durability::kSyncedLater);
  if (!done.status.ok()) {
    return ServerStatus{done.status.code, done.status.message, done.value.retry_after};
  }
  IssuedToken& issued = done.value.token;
  // The plain tokens join the result after the transaction has succeeded; on failure `*out` is
  // left untouched.
  issued.access_token = std::move(access_token);
  issued.refresh_token = std::move(refresh_token);
  *out = std::move(issued);
  return {};
}

}  // namespace KOVAOAUTHSERVER
