// Client authentication and the throttle of failed attempts.
#include <openssl/crypto.h>

#include <algorithm>

#include "base/sha256.h"
#include "client_check.h"
#include "client_policy_rows.h"
#include "db.h"
#include "failure_rows.h"
#include "oauthstore/client_admin.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Statement;
using store::Status;

using store::ToServer;

// Always exactly one row (of the one-row table k), its columns as
// ReadClientCheck reads them. client_id is unique in all three tables.
constexpr std::string_view kClientCheckSql =
    "SELECT c.client_id, c.client_secret, c.enable, c.scope, c.redirect_uri, "
    "g.digest, g.expired_time, "
    "p.client_id, p.public, p.grant_types, p.resource_server, p.redirect_uris, "
    "p.post_logout_uris "
    "FROM (SELECT CAST(?1 AS TEXT) AS id) k "
    "LEFT JOIN oauth_clientInfo c ON c.client_id = k.id "
    "LEFT JOIN oauth_client_secret_grace g ON g.client_id = k.id "
    "LEFT JOIN oauth_client_policy p ON p.client_id = k.id";

}  // namespace

namespace store {

// Column 0 is NULL when the join found no client and column 5 when there is no previous secret.
// The members then keep the defaults of ClientCheck, so an unknown client reaches DecideSecret
// with known and enabled both false. The positions are those of kClientCheckSql: a column inserted
// there shifts these indexes and the 7 at which the policy starts.
ClientCheck ReadClientCheck(const Statement& row) {
  ClientCheck check;
  check.known = !row.IsNull(0);
  if (check.known) {
    check.secret = row.Text(1);
    check.enabled = row.Int(2) == 1;
    check.scope = row.Text(3);
    check.redirect_uri = row.Text(4);
  }
  if (!row.IsNull(5)) check.previous = PreviousSecret{row.Text(5), row.Int(6)};
  check.policy = PolicyFromColumns(row, 7);
  return check;
}

// Both comparisons run before known, enabled or the policy is looked at. A wrong secret, an
// unknown client, a disabled one and a public one are then refused with the same code, so the
// caller cannot tell them apart.
ServerStatus DecideSecret(std::string_view client_id, std::string_view secret,
                          ClientCheck check, ServerClient* out) {
  // The comparison always runs over the presented secret's length, against
  // the stored secret or against itself when there is none, so the time
  // taken says nothing about whether the client exists.
  const std::string stored = check.known ? std::move(check.secret) : std::string(secret);
  const bool same_length = stored.size() == secret.size();
  // CRYPTO_memcmp reads secret.size() bytes from both sides, so a stored value of another length
  // must not be handed to it. The presented secret is then compared with itself, and same_length
  // keeps that match from counting. For an unknown client current comes out true; check.known is
  // what refuses it below.
  const std::string_view against = same_length ? std::string_view(stored) : secret;
  const bool current =
      same_length && CRYPTO_memcmp(against.data(), secret.data(), secret.size()) == 0;
  // A previous secret is accepted until its grace ends; it is compared by
  // digest, also when there is none, for the same reason as above.
  const PreviousSecret& previous = check.previous;
  const std::string presented = keywarden::base::Sha256Hex(secret);
  if (presented.empty()) return ToServer(Fail(kErrDatabase, "SHA-256 failed"));
  const std::string& kept = previous.digest.size() == presented.size() ? previous.digest : presented;
  const int64_t now = Now();
  // The grace ends at the second named by until: with until 1000 the previous secret can match at
  // 999 but no longer at 1000. The test below uses the exact complement, so a stored digest is
  // either in its grace or due to be ended.
  const bool in_grace = !previous.digest.empty() && previous.until > now &&
                        CRYPTO_memcmp(kept.data(), presented.data(), presented.size()) == 0;
  if (!previous.digest.empty() && previous.until <= now) {
    ServerStatus ended = EndPassedSecretGraces();
    if (!ended.ok()) return ended;
  }
  if (!check.known || !check.enabled || !(current || in_grace) ||
      !AuthMethodAllowed(check.policy, AuthMethod::kSecret)) {
    return ToServer(Error(kErrClientAuthFailed));
  }
  // Built aside and moved out whole after the last refusal, so the caller's object is untouched on
  // each failing path.
  ServerClient client;
  client.client_id = std::string(client_id);
  client.scope = std::move(check.scope);
  client.redirect_uri = std::move(check.redirect_uri);
  client.policy = std::move(check.policy);
  *out = std::move(client);
  return {};
}

}  // namespace store

// Client, grace and policy come from one statement, so the decision rests on a single state of the
// store. The inner block destroys that statement before DecideSecret, which may end passed graces
// in the store.
ServerStatus AuthenticateClient(std::string_view client_id, std::string_view secret,
                                ServerClient* out) {
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  store::ClientCheck check;
  {
    Statement find;
    bool row = false;
    s = store::QueryRow(*c, kClientCheckSql, &find, &row, client_id);
    if (!s.ok()) return ToServer(s);
    if (row) check = store::ReadClientCheck(find);
  }
  return store::DecideSecret(client_id, secret, std::move(check), out);
}

ServerStatus IdentifyPublicClient(std::string_view client_id, ServerClient* out) {
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  ServerClient client;
  bool known = false;
  bool enabled = false;
  {
    Statement find;
    s = store::QueryRow(*c,
                        "SELECT enable, scope, redirect_uri FROM oauth_clientInfo "
                        "WHERE client_id = ?1",
                        &find, &known, client_id);
    if (!s.ok()) return ToServer(s);
    if (known) {
      enabled = find.Int(0) == 1;
      client.scope = find.Text(1);
      client.redirect_uri = find.Text(2);
    }
  }
  s = store::ReadClientPolicy(*c, client_id, &client.policy);
  if (!s.ok()) return ToServer(s);
  // AuthMethodAllowed grants kNone to public clients alone, so a confidential client cannot be
  // identified by its client_id without the secret. The code is the one DecideSecret uses for its
  // refusals.
  if (!known || !enabled || !AuthMethodAllowed(client.policy, AuthMethod::kNone)) {
    return ToServer(store::Error(kErrClientAuthFailed));
  }
  client.client_id = std::string(client_id);
  *out = std::move(client);
  return {};
}

FailureState AfterFailure(const FailureState& before, int64_t now, const FailurePolicy& policy) {
  FailureState next = before;
  // The window runs from the first failure of a series, not from the latest. A series whose window
  // is over still continues while its refusal lasts, so a long lockout is not cut short by a
  // restart at one.
  const bool fresh = before.failures == 0 ||
                     (now - before.first_time >= kFailureWindow && now >= before.blocked_until);
  if (fresh) {
    next.failures = 1;
    next.first_time = now;
    next.blocked_until = 0;
    return next;
  }
  next.failures = before.failures + 1;
  // The lockout is tested first, so it takes precedence over the slowdown once both thresholds are
  // passed.
  if (next.failures >= policy.lockout) {
    next.blocked_until = now + kLockoutSeconds;
  } else if (next.failures > policy.free) {
    // The wait doubles with each failure past the free ones: with free 3, the fourth failure gives
    // 2 seconds, the fifth 4 and the sixth 8, unless kMaxSlowdown is lower. The bound of 30 keeps
    // the shift defined however high the count climbs.
    const int64_t shift = std::min<int64_t>(next.failures - policy.free, 30);
    next.blocked_until = now + std::min<int64_t>(int64_t{1} << shift, kMaxSlowdown);
  }
  return next;
}

// Takes back one counted failure and leaves first_time alone, so the window does not move. A
// refusal is lifted only when the count is back among the free ones: with free 3, going from 4 to
// 3 clears it, while going from 6 to 5 leaves it standing.
FailureState RefundFailure(const FailureState& before, const FailurePolicy& policy) {
  FailureState next = before;
  next.failures = std::max<int64_t>(0, before.failures - 1);
  if (next.failures <= policy.free) next.blocked_until = 0;
  return next;
}

ServerStatus ClientThrottle(std::string_view address, int64_t* seconds_left) {
  *seconds_left = 0;
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  Statement find;
  bool row = false;
  s = store::QueryRow(*c, "SELECT blocked_until FROM oauth_client_failure WHERE address = ?1",
                      &find, &row, address);
  if (!s.ok()) return ToServer(s);
  const int64_t now = Now();
  // An address without a row, or whose blocked_until has been reached, leaves the 0 set above.
  // With blocked_until 1010 and now 1000 the result is 10.
  if (row && find.Int(0) > now) *seconds_left = find.Int(0) - now;
  return {};
}

// A non-zero seconds_left means this failure was neither counted nor logged, because the address
// was already refused. A failure that itself starts a refusal still yields 0; the next
// ClientThrottle call reports the wait.
ServerStatus RecordClientFailure(std::string_view address, std::string_view client_id,
                                 int64_t* seconds_left) {
  *seconds_left = 0;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  // Queued with the log's other writers: it appends to the log. The value is
  // the refusal of a failure whose slot was gone (0: it took one).
  const store::Outcome<int64_t> refused = store::InTransactionQueued(
      "oauth_log", [&](Connection& c) -> store::Outcome<int64_t> {
        // The clock and the state are read inside the transaction: time spent in the queue does
        // not shorten the wait, and attempts that passed ClientThrottle together see what the
        // earlier ones recorded.
        const int64_t now = Now();
        FailureState state;
        Status st = store::ReadFailure(c, store::FailureTable::kClient, address, &state);
        if (!st.ok()) return {st};
        if (state.blocked_until > now) {
          // The slot is gone: parallel failures used it up. Nothing to write.
          return {Status{}, state.blocked_until - now};
        }
        // The deletion below takes the rows that AfterFailure would restart at one anyway, so no
        // count still in force is lost. The current address is spared because its row is written
        // right after.
        state = AfterFailure(state, now);
        // Addresses whose window and refusal have both passed are forgotten.
        st = store::Run(c,
                        "DELETE FROM oauth_client_failure WHERE first_time <= ?1 AND "
                        "blocked_until <= ?2 AND address <> ?3",
                        now - kFailureWindow, now, address);
        if (st.ok()) st = store::WriteFailure(c, store::FailureTable::kClient, address, state);
        if (st.ok()) {
          st = store::AppendLog(c,
                                "OAuth Client Authentication Failed[client " +
                                    LoggedText(client_id) + ", from " + LoggedText(address) + "]",
                                settings.log_max);
        }
        return {st, 0};
      });
  if (!refused.status.ok()) return ToServer(refused.status);
  *seconds_left = refused.value;
  return {};
}

}  // namespace KOVAOAUTHSERVER
