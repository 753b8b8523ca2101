// The administrator's view of accounts: their sign-in sessions with the
// clients each served and when it was last used, their tokens, and "end
// everything for this account". Used by the KEYWARDEN.Server plug-in and,
// for NoteSessionUse, by the authorization endpoint; KOVA.OAUTH never calls
// it.
//
// Threads, transactions and errors as in oauthstore/server.h. Which clients
// a session served, and when, lives in the store-private table
// oauth_session_client beside the sessions themselves (oauthstore/signin.h);
// its rows go with their session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oauthstore/server.h"
#include "oauthstore/signin.h"

namespace KOVAOAUTHSERVER {

// Records that the live session `session_id` just signed `client_id` in (a
// grant code was issued through it). Writes one row; the session's other
// rows are left as they are.
ServerStatus NoteSessionUse(std::string_view session_id, std::string_view client_id);

// A live session as the administrator sees it.
struct SessionView {
  SignInSession session;
  int64_t last_used = 0;             // the latest NoteSessionUse; its auth_time when none
  std::vector<std::string> clients;  // client_ids it signed in, most recent first
};

// Every live session, newest sign-in first; only `username`'s when it is
// not empty. Writes nothing.
ServerStatus ListSessions(std::string_view username, std::vector<SessionView>* out);

// Ends every live session of `username`, with one activity-log entry
//   OAuth Sessions Ended[user USER, N sessions]
// when there was any; `*ended` counts them. One transaction.
ServerStatus EndAccountSessions(std::string_view username, int64_t* ended);

// One token of an account, as the administrator's view shows it (never the
// token strings).
struct AccountToken {
  int64_t id = 0;
  std::string client_id;
  std::string scope;
  int64_t expired_time = 0;
  std::string ip;
  std::string flow_type;
};
// The token rows of `username`, by id. Writes nothing.
ServerStatus AccountTokens(std::string_view username, std::vector<AccountToken>* out);

// What EndAccount ended.
struct AccountEnded {
  int64_t tokens = 0;
  int64_t sessions = 0;
  int64_t consents = 0;
  int64_t codes = 0;  // grant codes not yet exchanged
};

// Ends everything of `username` in one transaction: revokes every token row
// (as OAUTHDBToken::Revoke does, each with its "Token Revoke[...]" entry),
// ends every session, forgets every remembered consent and drops the grant
// codes not yet exchanged, then writes
//   OAuth Account Ended[user USER, N tokens, M sessions, K consents, L codes]
// Nothing is left half done: a failure anywhere leaves all of it as it was.
ServerStatus EndAccount(std::string_view username, AccountEnded* out);

}  // namespace KOVAOAUTHSERVER
