// The sign-in side of the store: grant codes of the authorization code flow
// (RFC 6749 section 4.1), the authorization endpoint's sign-in sessions, and
// the throttle of failed sign-ins. Used by platform/authserver; the plug-in
// never calls it.
//
// Threads, transactions and errors as in oauthstore/server.h. Grant codes
// and session cookies are 256 random bits as 64 lower-case hex characters,
// kept only as SHA-256 digests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "oauthstore/server.h"

namespace KOVAOAUTHSERVER {

// ---- Grant codes

// What a grant code is bound to.
struct GrantCodeBinding {
  std::string client_id;
  std::string username;             // who approved
  std::string scope;                // granted; within the client's registered scope
  std::string redirect_uri;         // where the code was sent
  bool redirect_uri_given = false;  // whether the authorization request named it
  std::string code_challenge;       // PKCE S256
  std::string state;                // the request's state, for bookkeeping ("" when none)
  std::string ip;                   // the user's address ("None" when empty)
};

// Issues a code for an enabled client, living grantcode_expired seconds
// (read at this call), and writes the activity-log entry
//   OAuth Authorization Approved[user USER, client NAME (CLIENT_ID), scope SCOPE, from IP]
// in the same transaction. Expired codes are purged first (a bounded number
// per call) and only live ones count against grantcode_max. Refuses, writing
// nothing: an unknown or disabled client (kErrClientUnusable), a scope
// outside its registered one (kErrScopeNotAllowed), grantcode_max live codes
// (kErrGrantCodeLimit). On success `*code` holds the code, which is kept
// nowhere else.
ServerStatus IssueGrantCode(const GrantCodeBinding& binding, std::string* code);

// Whether a token request fits the code's binding (its redirect_uri and
// PKCE verifier); called inside the redeeming transaction.
using GrantCodeFits = std::function<bool(const GrantCodeBinding& binding)>;

// Exchanges `code` for a token for `client_id` (RFC 6749 section 4.1.3), in
// one transaction:
//  - a live code of this client that `fits`: the code is used up, and a
//    token with a refresh token is issued as IssueToken issues it (flow_type
//    "authorization_code", the binding's username, scope and state, address
//    `ip`); the code's digest is kept, naming that token, for as long as its
//    line can live;
//  - a live code of this client that does not fit: kErrGrantCodeMismatch,
//    and the code is used up (that change commits);
//  - a code exchanged before, by whichever client: kErrGrantCodeReplayed,
//    and the token issued from it (after any rotation, its line keeps the
//    row) is revoked, with the entry "OAuth Token Revoked[code replayed,
//    user USER, client CLIENT_ID, scope SCOPE]" (that change commits);
//  - an unknown code, one past its life, or another client's unused code:
//    kErrGrantCodeUnknown, nothing written;
//  - IssueToken's refusals (kErrClientUnusable, kErrScopeNotAllowed,
//    kErrTokenLimit): nothing written, the code stays.
ServerStatus RedeemGrantCode(std::string_view code, std::string_view client_id,
                             const GrantCodeFits& fits, std::string_view ip, IssuedToken* out);

// ---- Sign-in sessions

// Starts a session for `username` living `lifetime` seconds, forgets the
// failed sign-ins counted for that user name, and writes the activity-log
// entry "OAuth Sign-in[user USER, from ADDRESS]", in one transaction;
// expired sessions are purged on the way. `*session` holds the cookie value.
ServerStatus StartSignInSession(std::string_view username, std::string_view address,
                                int64_t lifetime, std::string* session);
// The user of a live session; kErrSessionUnknown for anything else. Writes
// nothing.
ServerStatus FindSignInSession(std::string_view session, std::string* username);

// ---- Failed sign-ins

// Failed sign-ins are counted per user name and per peer address, each by
// AfterFailure (oauthstore/server.h): slowed, then refused for a while.
// Seconds the sign-in stays refused for this user name or this address,
// whichever is longer (0: not refused). Reads only, so a refused attempt
// costs no write.
ServerStatus SignInThrottle(std::string_view username, std::string_view address,
                            int64_t* seconds_left);
// Records one failed sign-in for both, with the activity-log entry
//   OAuth Sign-in Failed[user USER, from ADDRESS]
// in one transaction (the user name shortened to 64 bytes, control
// characters as '?'; the password never appears anywhere). `*seconds_left`
// is the refusal that follows from it.
ServerStatus RecordSignInFailure(std::string_view username, std::string_view address,
                                 int64_t* seconds_left);

// The text of a user name, client id or address as it appears in log
// entries: at most 64 bytes, control characters replaced, so a guesser can
// neither forge nor flood entries.
std::string LoggedText(std::string_view text);

}  // namespace KOVAOAUTHSERVER
