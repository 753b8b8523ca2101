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
#include <vector>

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
  OpenIdLine openid = {};           // carried to the token line when openid is set
  // How the user's consent was given: false, asked on the consent page (and
  // the scope is remembered for the account and client); true, a consent
  // remembered earlier covered it (logged as such, nothing remembered anew).
  bool consent_remembered = false;
};

// Issues a code for an enabled client, living grantcode_expired seconds
// (read at this call), and writes the activity-log entry
//   OAuth Authorization Approved[user USER, client NAME (CLIENT_ID), scope SCOPE, from IP]
// ("OAuth Authorization Approved by Remembered Consent[...]" when
// binding.consent_remembered; otherwise the scope is added to the account's
// remembered consent for the client) in the same transaction. Expired codes are purged first (a bounded number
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
//    line can live; for an OpenID code `out->openid` is the binding's and
//    stays with the line (FindOpenIdLine, RefreshToken);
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

// One browser's sign-in, shared by every client it visits.
struct SignInSession {
  std::string id;           // 16 hex digits: how the administrator names it
  std::string username;
  int64_t auth_time = 0;    // the password check that began it
  int64_t expired_time = 0;
  std::string address;      // where it began
};

// What a sign-in that passed its password check starts.
struct SessionStart {
  std::string username;
  std::string address;
  int64_t uid = -1;       // the account's Unix uid; -1 when unknown (see AccountSubject)
  std::string replacing;  // the browser's previous session cookie, ended here; may be empty
};

// Starts a session for `start.username` living session_expired seconds
// (read at this call), ends the session of `start.replacing`, gives the
// account its `sub` on first sign-in (AccountSubject), forgets the failed
// sign-ins counted for that user name, and writes the activity-log entry
// "OAuth Sign-in[user USER, from ADDRESS]", in one transaction; expired
// sessions are purged on the way. `*cookie` holds the cookie value, `*out`
// the session.
ServerStatus StartSignInSession(const SessionStart& start, std::string* cookie,
                                SignInSession* out);
// The live session of `cookie`; kErrSessionUnknown for anything else.
// Writes nothing.
ServerStatus FindSignInSession(std::string_view cookie, SignInSession* out);
// Ends the session of `cookie` (a logout), with the activity-log entry
// "OAuth Sign-out[user USER, client CLIENT_ID, from ADDRESS]" (the client
// "None" when the logout named none); `*ended` false, and nothing written,
// when there was no live session. Tokens issued meanwhile stay valid.
ServerStatus EndSignInSession(std::string_view cookie, std::string_view client_id,
                              std::string_view address, bool* ended);
// Every live session, newest sign-in first (for the administrator).
ServerStatus ListSignInSessions(std::vector<SignInSession>* out);
// Ends the session `id` (the administrator's), with the log entry
// "OAuth Session Ended[user USER, session ID]"; `*ended` false when there
// was none.
ServerStatus EndSignInSessionById(std::string_view id, bool* ended);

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
