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
// remembered consent for the client; values as LoggedText writes them) in
// the same transaction. Expired codes are purged first (a bounded number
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

// ---- Failed sign-ins

// One sign-in attempt as the throttle counts it.
struct SignInAttempt {
  std::string username;  // as typed
  std::string address;   // the peer's address
  // The nonce of a valid device cookie of this browser for `username` (the
  // authorization endpoint checks its signature); empty when none.
  std::string device;
};

// Failures are counted per subject (oauthstore/server.h, AfterFailure):
// - every attempt: "pair ADDRESS USERNAME" under kPairPolicy, so that one
//   address cannot guess one account's password, and "address ADDRESS"
//   under kAddressPolicy, so that one address cannot try many accounts;
// - an attempt without a device cookie also "user USERNAME" under
//   kAccountPolicy: a ceiling for the account that strangers from many
//   addresses together can reach;
// - an attempt with a device cookie instead only "device NONCE" under
//   kPairPolicy: a browser that signed in to the account before is not held
//   back by failures from elsewhere. Once its own subject is refused, it is
//   counted as an attempt without a device cookie.
inline constexpr FailurePolicy kPairPolicy{kFreeFailures, kLockoutFailures};
inline constexpr FailurePolicy kAddressPolicy{20, 100};
inline constexpr FailurePolicy kAccountPolicy{100, 100};

// What ReserveSignIn decided.
struct SignInReservation {
  bool granted = false;
  // Not granted: seconds until the attempt's refused subject is free again.
  // Granted: the refusal that the attempt leaves behind if its password
  // turns out wrong (0: none).
  int64_t seconds = 0;
  bool trusted = false;  // granted on the device cookie's own subject
};

// Takes an attempt's slot before its password is checked, in one
// transaction: when a subject of the attempt is refused at that moment,
// nothing is written and the attempt is not granted; otherwise the attempt
// is counted in advance as a failure of each of its subjects, so that
// however many attempts run in parallel, at most each subject's allowance
// of them reach the password check. Subjects whose window and refusal have
// both passed are forgotten on the way (a bounded number per call).
ServerStatus ReserveSignIn(const SignInAttempt& attempt, SignInReservation* out);

// Writes the activity-log entry of a granted attempt whose password was
// wrong:
//   OAuth Sign-in Failed[user USER, from ADDRESS]
// (values as LoggedText writes them; the password never appears anywhere).
// Its failure was counted when its slot was taken.
ServerStatus RecordSignInFailure(const SignInAttempt& attempt);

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
  // The granted attempt whose password check passed (null: none), and
  // whether ReserveSignIn granted it on its device cookie's subject.
  const SignInAttempt* reserved = nullptr;
  bool trusted = false;
};

// Starts a session for `start.username` living session_expired seconds
// (read at this call), ends the session of `start.replacing`, gives the
// account its `sub` on first sign-in (AccountSubject), gives back the advance
// failure of `start.reserved` (its pair and device subjects are forgotten,
// its address and account subjects count one failure fewer), and writes the
// activity-log entry "OAuth Sign-in[user USER, from ADDRESS]" (values as
// LoggedText writes them), in one transaction; expired sessions are purged
// on the way. `*cookie` holds the cookie value, `*out`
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

// ---- The server's secret key

// The 256-bit secret key named `name` of this database, as 64 lower-case hex
// digits: made from the system's CSPRNG on first use (kErrRandom when it
// fails) and kept in the store's own table oauth_server_key, so that every
// server on one database signs and checks alike. Two servers asking at once
// for a key that does not exist yet get the same one.
ServerStatus ServerKey(std::string_view name, std::string* key);

// The one form in which a value appears in the log entries the server
// writes of its own (user names, client ids and names, scopes, addresses;
// not the entries whose text is fixed, "Token Revoke[...]" and "Clear
// Logs"): in double quotes; at most its first 64 bytes, cut before a UTF-8
// sequence that would not fit whole; '"' and '\' escaped with a backslash
// and every other byte below 0x20 and 0x7f written as \xNN. A value can
// therefore neither end its field nor imitate another one, and a guesser
// can neither forge nor flood entries.
std::string LoggedText(std::string_view text);

}  // namespace KOVAOAUTHSERVER
