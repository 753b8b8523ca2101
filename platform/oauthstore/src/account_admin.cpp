// The administrator's view of accounts: sessions with their clients, an
// account's tokens, and ending everything of an account in one transaction.
#include "oauthstore/account_admin.h"

#include <algorithm>

#include "db.h"
#include "oauthstore/clock.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Statement;
using store::Status;
using store::ToServer;

}  // namespace

ServerStatus NoteSessionUse(std::string_view session_id, std::string_view client_id) {
  // One row per session and client; a client_id holds no blank, so the key
  // is unambiguous.
  const std::string key = std::string(session_id) + " " + std::string(client_id);
  Status s = store::InTransaction([&](Connection& c) -> Status {
    // The rows of sessions that have ended since (by expiry, logout or the
    // administrator) go first: they are few, as sessions are.
    Status t = store::Run(c,
                          "DELETE FROM oauth_session_client WHERE session_id NOT IN "
                          "(SELECT id FROM oauth_session)");
    if (!t.ok()) return t;
    return store::Run(c,
                      "INSERT INTO oauth_session_client(use_key, session_id, client_id, last_used) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(use_key) DO UPDATE SET "
                      "last_used = excluded.last_used",
                      key, session_id, client_id, Now());
  });
  return ToServer(s);
}

ServerStatus ListSessions(std::string_view username, std::vector<SessionView>* out) {
  out->clear();
  std::vector<SignInSession> sessions;
  ServerStatus listed = ListSignInSessions(&sessions);
  if (!listed.ok()) return listed;
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  std::vector<SessionView> views;
  for (SignInSession& session : sessions) {
    if (!s.ok()) break;
    if (!username.empty() && session.username != username) continue;
    SessionView view;
    view.last_used = session.auth_time;
    Statement uses;
    s = c->Prepare(
        "SELECT client_id, last_used FROM oauth_session_client WHERE session_id = ?1 "
        "ORDER BY last_used DESC, client_id",
        &uses, session.id);
    if (s.ok()) {
      s = store::EachRow(uses, [&](const Statement& row) {
        view.clients.push_back(row.Text(0));
        view.last_used = std::max(view.last_used, row.Int(1));
      });
    }
    view.session = std::move(session);
    views.push_back(std::move(view));
  }
  if (!s.ok()) return ToServer(s);
  *out = std::move(views);
  return {};
}

namespace {

// Ends every session of `username` inside the caller's transaction, with
// the rows of the clients they served; `*ended` counts the live ones.
Status EndSessionsOf(Connection& c, std::string_view username, int64_t now, int64_t* ended) {
  Statement count;
  bool row = false;
  Status s = store::QueryRow(c,
                      "SELECT count(*) FROM oauth_session WHERE username = ?1 AND expired_time > ?2",
                      &count, &row, username, now);
  if (!s.ok()) return s;
  *ended = row ? count.Int(0) : 0;
  count = Statement();
  s = store::Run(c,
                 "DELETE FROM oauth_session_client WHERE session_id IN "
                 "(SELECT id FROM oauth_session WHERE username = ?1)",
                 username);
  if (s.ok()) s = store::Run(c, "DELETE FROM oauth_session WHERE username = ?1", username);
  return s;
}

}  // namespace

ServerStatus EndAccountSessions(std::string_view username, int64_t* ended) {
  *ended = 0;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  using Ended = store::Outcome<int64_t>;
  const Ended done = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Ended {
    int64_t count = 0;
    Status t = EndSessionsOf(c, username, Now(), &count);
    if (t.ok() && count > 0) {
      t = store::AppendLog(c,
                           "OAuth Sessions Ended[user " + LoggedText(username) + ", " +
                               std::to_string(count) + " sessions]",
                           settings.log_max);
    }
    return {t, count};
  });
  if (done.status.ok()) *ended = done.value;
  return ToServer(done.status);
}

ServerStatus AccountTokens(std::string_view username, std::vector<AccountToken>* out) {
  return ToServer(store::ReadList(
      "SELECT id, client_id, scope, expired_time, ip, flow_type FROM oauth_token "
      "WHERE username = ?1 ORDER BY id",
      [](const Statement& row) {
        return AccountToken{row.Int(0), row.Text(1), row.Text(2),
                            row.Int(3), row.Text(4), row.Text(5)};
      },
      out, username));
}

namespace {

// The first column of the first row of `sql` with `username` bound, as a
// count.
Status CountOf(Connection& c, std::string_view sql, std::string_view username, int64_t* out) {
  Statement count;
  bool row = false;
  Status s = store::QueryRow(c, sql, &count, &row, username);
  if (s.ok()) *out = row ? count.Int(0) : 0;
  return s;
}

// EndAccount's body, inside its transaction.
Status EndAccountIn(Connection& c, std::string_view username, int64_t log_max,
                    AccountEnded* ended) {
  // Counted first: the tokens' revocation forgets consents on its way.
  Status t = CountOf(c, "SELECT count(*) FROM oauth_consent WHERE username = ?1", username,
                     &ended->consents);
  // Every token row of the account, revoked as the administrator's revoke
  // revokes one.
  std::vector<store::TokenRow> rows;
  if (t.ok()) {
    Statement find;
    t = c.Prepare(
        "SELECT id, username, client_id, scope, access_token, refresh_token, expired_time "
        "FROM oauth_token WHERE username = ?1 ORDER BY id",
        &find, username);
    if (t.ok()) {
      t = store::EachRow(find, [&](const Statement& row) {
        store::TokenRow token;
        token.id = row.Int(0);
        token.username = row.Text(1);
        token.client_id = row.Text(2);
        token.scope = row.Text(3);
        token.access_digest = row.Text(4);
        token.refresh_digest = row.Text(5);
        token.expired_time = row.Int(6);
        rows.push_back(std::move(token));
      });
    }
  }
  for (const store::TokenRow& row : rows) {
    if (!t.ok()) break;
    t = store::EndToken(c, row, store::RevokeReason::kAdministrator, log_max);
  }
  ended->tokens = static_cast<int64_t>(rows.size());
  if (t.ok()) t = EndSessionsOf(c, username, Now(), &ended->sessions);
  if (t.ok()) t = store::Run(c, "DELETE FROM oauth_consent WHERE username = ?1", username);
  // Codes approved but not exchanged would still turn into tokens, and so
  // would device codes the account approved that the device has not
  // collected yet.
  int64_t grant_codes = 0;
  int64_t device_codes = 0;
  if (t.ok()) {
    t = CountOf(c, "SELECT count(*) FROM oauth_grantCode WHERE username = ?1", username,
                &grant_codes);
  }
  if (t.ok()) {
    t = store::Run(c,
                   "DELETE FROM oauth_grantCode_binding WHERE token_id IS NULL AND code IN "
                   "(SELECT code FROM oauth_grantCode WHERE username = ?1)",
                   username);
  }
  if (t.ok()) t = store::Run(c, "DELETE FROM oauth_grantCode WHERE username = ?1", username);
  if (t.ok()) {
    t = CountOf(c,
                "SELECT count(*) FROM oauth_device_code WHERE username = ?1 AND "
                "status = 'approved'",
                username, &device_codes);
  }
  if (t.ok()) {
    t = store::Run(c, "DELETE FROM oauth_device_code WHERE username = ?1 AND status = 'approved'",
                   username);
  }
  ended->codes = grant_codes + device_codes;
  if (!t.ok()) return t;
  return store::AppendLog(c,
                          "OAuth Account Ended[user " + LoggedText(username) + ", " +
                              std::to_string(ended->tokens) + " tokens, " +
                              std::to_string(ended->sessions) + " sessions, " +
                              std::to_string(ended->consents) + " consents, " +
                              std::to_string(ended->codes) + " codes]",
                          log_max);
}

}  // namespace

ServerStatus EndAccount(std::string_view username, AccountEnded* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  using Ended = store::Outcome<AccountEnded>;
  const Ended done = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Ended {
    AccountEnded ended;
    Status t = EndAccountIn(c, username, settings.log_max, &ended);
    return {t, ended};
  });
  if (!done.status.ok()) return ToServer(done.status);
  *out = done.value;
  return {};
}

}  // namespace KOVAOAUTHSERVER
