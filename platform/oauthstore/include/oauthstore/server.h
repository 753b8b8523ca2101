// The OAuth server's side of the store: client authentication and its
// throttle, token issuance with and without a refresh token, refresh with
// rotation and replay detection, introspection and revocation. Used by
// platform/authserver and `keywarden issue-token`; the plug-in never calls it.
//
// Threads and transactions follow oauth_db.h: each call uses the calling
// thread's connection, every write is one transaction (BEGIN IMMEDIATE on
// SQLite, SERIALIZABLE on PostgreSQL, run again whole after a collision) that
// commits whole or not at all, and a failure is reported as a ServerStatus
// carrying one of the store error codes of oauth_db.h with its message.
// Token strings are looked up and kept by SHA-256 digest only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "oauth_db.h"
#include "oauthstore/client_policy.h"

namespace KOVAOAUTHSERVER {

struct ServerStatus {
  int code = kErrNone;
  std::string message;
  // kErrClientShare, kErrClientRate: seconds after which asking again may
  // succeed.
  int64_t retry_after = 0;
  bool ok() const { return code == kErrNone; }
};

// ---- Client authentication

// A registered, enabled client.
struct ServerClient {
  std::string client_id;
  std::string scope;         // as registered
  std::string redirect_uri;  // as registered
  ClientPolicy policy = DefaultClientPolicy();  // its stored policy, or the default one
};

// Checks `secret` against the stored secret of `client_id` in constant time
// (an unknown client costs the same comparison), and, while its grace
// lasts, against the client's previous secret (oauthstore/client_admin.h).
// kErrClientAuthFailed, the same for an unknown client, a wrong secret, a
// disabled client and a public one (which has no secret to present); `*out`
// is written only on success. Writes nothing, except when it finds that the
// previous secret's grace has passed: that is ended and logged then
// (EndPassedSecretGraces).
ServerStatus AuthenticateClient(std::string_view client_id, std::string_view secret,
                                ServerClient* out);

// The enabled public client `client_id`, which authenticates by naming
// itself (token_endpoint_auth_method "none"). kErrClientAuthFailed for an
// unknown, disabled or confidential client. Writes nothing.
ServerStatus IdentifyPublicClient(std::string_view client_id, ServerClient* out);

// The throttles of failures (client authentications per peer address; the
// sign-in's subjects, oauthstore/signin.h). Under a FailurePolicy the first
// `free` failures within kFailureWindow seconds pass; each further one
// refuses the subject for 2^(n - free) seconds (at most kMaxSlowdown), and
// the `lockout`-th refuses it for kLockoutSeconds. A window starts afresh
// with the first failure after the previous window has passed and the
// subject is no longer refused.
inline constexpr int64_t kFreeFailures = 5;
inline constexpr int64_t kMaxSlowdown = 60;
inline constexpr int64_t kLockoutFailures = 20;
inline constexpr int64_t kLockoutSeconds = 15 * 60;
inline constexpr int64_t kFailureWindow = 15 * 60;

struct FailurePolicy {
  int64_t free = kFreeFailures;
  int64_t lockout = kLockoutFailures;
};

struct FailureState {
  int64_t failures = 0;       // 0: no failure recorded
  int64_t first_time = 0;     // the window's first failure
  int64_t blocked_until = 0;  // refused while now < blocked_until
};
// The state after one more failure at `now`. Pure.
FailureState AfterFailure(const FailureState& before, int64_t now,
                          const FailurePolicy& policy = FailurePolicy{});
// The state once one failure counted in advance (a reservation) turned out
// to be a success: one failure fewer, and no refusal while the rest are
// within the free ones. Pure.
FailureState RefundFailure(const FailureState& before, const FailurePolicy& policy);

// Seconds the address stays refused (0: not refused). Reads only, so a
// refused address costs no write.
ServerStatus ClientThrottle(std::string_view address, int64_t* seconds_left);

// Takes the slot of one failed authentication from `address`, in one
// transaction: when the address is refused at that moment (failures of
// parallel attempts recorded since ClientThrottle read it), nothing is
// written and `*seconds_left` says for how long, and the caller answers that
// refusal instead of the failure; otherwise the failure is counted with the
// activity-log entry
//   OAuth Client Authentication Failed[client CLIENT_ID, from ADDRESS]
// (values as LoggedText of oauthstore/signin.h writes them; the secret never
// appears) and
// `*seconds_left` is 0. So however many attempts run in parallel, at most
// the policy's number of them are answered as failures; the rest are
// refused.
ServerStatus RecordClientFailure(std::string_view address, std::string_view client_id,
                                 int64_t* seconds_left);

// ---- Tokens

struct IssueRequest {
  std::string client_id;
  std::string username;
  std::string scope;  // must lie within the client's registered scope
  std::string flow_type;
  std::string state;
  std::string ip;  // "None" when empty
  bool with_refresh = true;
  // Issued on the administrator's own request: held to token_max only, not
  // to the client's share or rate.
  bool by_administrator = false;
  // True: IssueToken returns only once the token is on disk. False lets its
  // commit reach the disk with the next durable write instead (no sync of
  // its own): a power cut may then lose the token, and with it only other
  // tokens issued the same way since, never a revocation or any other
  // write. For a client that can ask again when its token stops working
  // (client_credentials), not for a token shown to a person once.
  bool durable_before_reply = true;
};

// What the ID tokens of one token line carry beyond the token
// (oauthstore/openid.h): kept from the grant code to its token and along the
// line's refreshes.
struct OpenIdLine {
  bool openid = false;  // false: the line has no ID token
  std::string nonce;    // the authorization request's, "" when none
  int64_t auth_time = 0;
};

struct IssuedToken {
  int64_t id = 0;
  std::string access_token;
  std::string refresh_token;  // empty when none was issued
  int64_t expired_time = 0;
  int64_t expires_in = 0;  // token_expired at issue
  std::string scope;       // normalised, as stored
  // Set by RedeemGrantCode and RefreshToken: whose token it is, and the
  // line's OpenID part.
  std::string username;
  OpenIdLine openid;
};

// OAUTHDBToken::Issue, with the refresh token optional: without one the row
// keeps an empty refresh_token and ends with its access token. The limits,
// checked in the issuing transaction against counts that the same
// transactions keep (so the check reads a row per client, not the table):
// token_max counts the live tokens of enabled clients (a disabled client's
// tokens stop counting); unless `by_administrator`, the client's own live
// tokens must stay below its share of token_max (kErrClientShare) and its
// issuance within token_client_rate per minute (kErrClientRate), both with
// `retry_after`.
ServerStatus IssueToken(const IssueRequest& request, IssuedToken* out);

// RFC 6749 section 6 with rotation. The refresh token must be live (its row
// exists and expired_time + refresh_token_expired is after now) and held by
// `client_id`; `scope` (empty: the token's own) must lie within the scope the
// token holds. On success the row keeps its id, username, flow_type and state
// and gets a new access and refresh token, expiry and scope in one
// transaction; the old refresh token is remembered as rotated away. Failures:
// kErrGrantInvalid (unknown, past its life, another client's, or rotated away
// by another client's line), kErrScopeNotAllowed (nothing written), and
// kErrGrantReplayed when the token was rotated away from this client's line:
// the line's live token is then revoked, with the log entry
// "OAuth Token Revoked[refresh token replayed, user USER, client CLIENT_ID,
// scope SCOPE]", and that revocation commits although the call fails.
ServerStatus RefreshToken(std::string_view client_id, std::string_view refresh_token,
                          std::string_view scope, IssuedToken* out);

// What introspection says of one token (RFC 7662).
struct TokenInfo {
  bool active = false;
  std::string token_type;  // "Bearer" for an access token, "refresh_token"
  std::string username;
  std::string client_id;
  std::string scope;
  int64_t exp = 0;  // an access token's expired_time; a refresh token's end
};

// `token` looked up as an access token and as a refresh token, in the order
// `hint` suggests ("refresh_token" first tries it as one; anything else
// starts with the access token). Active only for a live token of an enabled
// client; everything else gives `active` false and nothing more. Writes
// nothing. Fails only on a database error.
ServerStatus IntrospectToken(std::string_view token, std::string_view hint, TokenInfo* out);

// One introspection request's client authentication and token lookup, read
// in one statement: first the refusal of `address` as ClientThrottle reads
// it (`*seconds_left` > 0: the address is refused, and nothing else is
// decided or written), then the client as AuthenticateClient checks it (its
// status is the result; `*client` written only on success), then, once the
// client passed, `token` as IntrospectToken describes it into `*info`
// (inactive unless the client passed).
ServerStatus AuthenticateAndIntrospect(std::string_view address, std::string_view client_id,
                                       std::string_view secret, std::string_view token,
                                       std::string_view hint, int64_t* seconds_left,
                                       ServerClient* client, TokenInfo* info);

// RFC 7009: when `token` (access or refresh, looked up as IntrospectToken
// does) belongs to `client_id`, deletes its row (ending both tokens),
// remembers the access digest as revoked and writes the log entry
// "OAuth Token Revoked[by its client, user USER, client CLIENT_ID, scope
// SCOPE]", in one transaction (no revocation without its entry), and sets
// `*revoked`. An unknown token or another client's changes nothing and
// succeeds with `*revoked` false.
ServerStatus RevokeToken(std::string_view client_id, std::string_view token,
                         std::string_view hint, bool* revoked);

}  // namespace KOVAOAUTHSERVER
