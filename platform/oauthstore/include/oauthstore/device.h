// The device authorization grant's side of the store (RFC 8628): device
// codes with their user codes, the user's decision, and the device's polls.
// Used by platform/authserver; the plug-in never calls it.
//
// Threads, transactions and errors as in oauthstore/server.h. A device code
// is 256 random bits as 64 lower-case hex characters, a user code 8 letters
// of kUserCodeAlphabet; both are kept only as SHA-256 digests.
//
// A device code's states, and the calls that move it (the stored `status`;
// "expired" is not stored: a code whose expired_time has passed is expired
// in every state but redeemed, and no call moves it any further):
//
//            StartDeviceAuthorization
//                      |
//                      v
//   +-------------- pending --------------+
//   | DecideDeviceCode(allow)             | DecideDeviceCode(deny)
//   v                                     v
//  approved                             denied   (polls: access_denied)
//   | PollDeviceCode by its own client
//   v
//  redeemed   (the tokens are issued in the same transaction; every later
//              poll is invalid_grant)
//
// While pending, a poll sooner than `interval` seconds after the previous
// one is slow_down and adds kSlowDownStep to the interval; any other poll
// of a pending code is authorization_pending. A poll by another client, of
// any state, changes nothing. An expired code is kept one more lifetime
// before it is purged, so that a device that polls late still hears
// expired_token rather than invalid_grant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "oauthstore/server.h"

namespace KOVAOAUTHSERVER {

// Consonants only, so that no code spells a word, without vowel-like Y
// (RFC 8628 section 6.1): 20 letters, so 8 of them carry 34.5 bits.
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
inline constexpr size_t kUserCodeLength = 8;
// Seconds a device waits between polls at first, and what each slow_down
// adds to that.
inline constexpr int64_t kDeviceInterval = 5;
inline constexpr int64_t kSlowDownStep = 5;

// The user code as typed: upper-cased, with every '-' and blank left out,
// when it is then kUserCodeLength letters of kUserCodeAlphabet; empty
// otherwise. Pure.
std::string NormalUserCode(std::string_view typed);
// A normal user code as shown: "BCDF-GHJK". Pure.
std::string ShownUserCode(std::string_view normal);

// ---- The device's request

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;  // normal form (NormalUserCode)
  int64_t expires_in = 0;
  int64_t interval = kDeviceInterval;
};

// Starts a pending code for the enabled client `client_id` with `scope`
// (empty: its registered scope), living device_code_expired seconds.
// Codes purged as described above (a bounded number per call) and only live
// ones count against device_code_max, and against the client's share of it
// (token_client_share percent, as for tokens). Refuses, writing nothing:
// kErrClientUnusable, kErrScopeNotAllowed, kErrDeviceCodeLimit, and
// kErrClientShare with `retry_after` the seconds until the client's oldest
// live code ends.
ServerStatus StartDeviceAuthorization(std::string_view client_id, std::string_view scope,
                                      DeviceAuthorization* out);

// ---- The user's side

// What the user is shown of a pending code before deciding.
struct DeviceCodeRequest {
  std::string client_id;
  std::string display_name;
  std::string scope;
};

// The user entering a code (normal form; empty counts as wrong) from
// `address`, in one transaction that reserves the attempt: while the
// address is refused by the sign-in throttle (its "address ADDRESS"
// subject, oauthstore/signin.h) nothing is looked up and `*seconds_left` says how long; a code that
// is not live and pending counts one failed sign-in for the address, and the
// failure that makes the address refused writes the activity-log entry
//   OAuth Device Code Guessing[from ADDRESS, N failed entries]
// `*found` tells whether `*out` was filled. Fails only on a database error.
ServerStatus EnterUserCode(std::string_view user_code, std::string_view address,
                           DeviceCodeRequest* out, bool* found, int64_t* seconds_left);

// The signed-in `username`'s decision on a live pending code, from
// `address`, with the activity-log entry
//   OAuth Device Approved[user USER, client NAME (CLIENT_ID), scope SCOPE, from ADDRESS]
// or
//   OAuth Device Denied[user USER, client NAME (CLIENT_ID), from ADDRESS]
// in the same transaction. An approved code whose scope holds openid keeps
// `auth_time` (the password check behind the approving session) as its
// token line's OpenID part, so that its tokens come with ID tokens.
// kErrDeviceCodeUnknown, writing nothing, for any other code (another
// decision came first, or it expired meanwhile).
ServerStatus DecideDeviceCode(std::string_view user_code, std::string_view username, bool allow,
                              std::string_view address, int64_t auth_time = 0);

// ---- The device's polls

enum class DevicePoll {
  kIssued,    // `*out` holds the tokens
  kPending,   // authorization_pending
  kSlowDown,  // slow_down: the interval grew by kSlowDownStep
  kDenied,    // access_denied
  kExpired,   // expired_token
  kInvalid,   // invalid_grant: unknown, another client's, or redeemed before
};

// What a poll does, decided from the code's row. Pure, so that the state
// machine above has its case table.
struct DeviceCodeState {
  std::string status;  // "pending", "approved", "denied", "redeemed"
  std::string client_id;
  int64_t expired_time = 0;
  int64_t interval = kDeviceInterval;
  int64_t last_poll = 0;  // 0: never polled
};
enum class PollStep {
  kRefuse,    // kInvalid, nothing written
  kExpired,   // kExpired, nothing written
  kDenied,    // kDenied, nothing written
  kSlowDown,  // last_poll = now, interval += kSlowDownStep
  kPending,   // last_poll = now
  kRedeem,    // issue the tokens, status redeemed
};
PollStep DecidePoll(const DeviceCodeState& state, std::string_view client_id, int64_t now);

// One poll by `client_id` (already authenticated) of `device_code`, in one
// transaction: the step DecidePoll names, and for kRedeem a token with a
// refresh token issued as IssueToken issues it (flow_type "device_code", the
// approver as username, the approved scope, address `ip`). IssueToken's
// refusals (kErrClientUnusable, kErrScopeNotAllowed, kErrTokenLimit, and
// the fair limits' kErrClientShare and kErrClientRate with their
// `retry_after`) fail the call with nothing written: the code stays
// approved. An issued token
// carries its username and, for an OpenID code, its line's OpenID part.
ServerStatus PollDeviceCode(std::string_view device_code, std::string_view client_id,
                            std::string_view ip, DevicePoll* outcome, IssuedToken* out);

}  // namespace KOVAOAUTHSERVER
