// Sign-in sessions and the throttle of failed sign-ins.
#include "oauthstore/signin.h"

#include <algorithm>

#include "base/sha256.h"
#include "db.h"
#include "oauthstore/openid.h"
#include "openid_rows.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;

constexpr int64_t kPurgePerSession = 64;

using store::ToServer;

std::string UserSubject(std::string_view username) { return "user " + std::string(username); }
std::string AddressSubject(std::string_view address) { return "address " + std::string(address); }

Status ReadFailure(Connection& c, const std::string& subject, FailureState* state) {
  Statement find;
  bool row = false;
  Status s = store::QueryRow(c,
                             "SELECT failures, first_time, blocked_until FROM oauth_signin_failure "
                             "WHERE subject = ?1",
                             &find, &row, subject);
  *state = row && s.ok() ? FailureState{find.Int(0), find.Int(1), find.Int(2)} : FailureState{};
  return s;
}

Status CountFailure(Connection& c, const std::string& subject, int64_t now,
                    int64_t* blocked_until) {
  FailureState state;
  Status s = ReadFailure(c, subject, &state);
  if (!s.ok()) return s;
  state = AfterFailure(state, now);
  *blocked_until = std::max(*blocked_until, state.blocked_until);
  return store::Run(c,
                    "INSERT INTO oauth_signin_failure"
                    "(subject, failures, first_time, blocked_until) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(subject) DO UPDATE SET failures = excluded.failures, "
                    "first_time = excluded.first_time, blocked_until = excluded.blocked_until",
                    subject, state.failures, state.first_time, state.blocked_until);
}

}  // namespace

std::string LoggedText(std::string_view text) {
  std::string out(text.substr(0, 64));
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

ServerStatus StartSignInSession(const SessionStart& start, std::string* cookie,
                                SignInSession* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  std::string fresh;
  std::string id;
  Status s = store::RandomHex(32, &fresh);
  if (s.ok()) s = store::RandomHex(8, &id);
  if (!s.ok()) return ToServer(s);
  // Queued with the log's other writers: it appends to the log.
  store::Outcome<SignInSession> done = store::InTransactionQueued(
      "oauth_log", [&](Connection& c) -> store::Outcome<SignInSession> {
    const int64_t now = Now();
    SignInSession session{id, start.username, now,
                          store::AddSeconds(now, settings.session_expired), start.address};
    Status t = store::Run(c,
                          "DELETE FROM oauth_session WHERE digest IN (SELECT digest FROM "
                          "oauth_session WHERE expired_time <= ?1 LIMIT ?2)",
                          now, kPurgePerSession);
    if (t.ok() && !start.replacing.empty()) {
      t = store::Run(c, "DELETE FROM oauth_session WHERE digest = ?1",
                     keywarden::base::Sha256Hex(start.replacing));
    }
    if (t.ok()) {
      t = store::Run(c,
                     "INSERT INTO oauth_session(digest, id, username, auth_time, expired_time, "
                     "address) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     keywarden::base::Sha256Hex(fresh), id, start.username, now,
                     session.expired_time, start.address);
    }
    std::string sub;
    if (t.ok()) t = store::EnsureAccount(c, start.username, start.uid, now, &sub);
    if (t.ok()) {
      t = store::Run(c, "DELETE FROM oauth_signin_failure WHERE subject = ?1",
                     UserSubject(start.username));
    }
    if (t.ok()) {
      t = store::AppendLog(c,
                           "OAuth Sign-in[user " + LoggedText(start.username) + ", from " +
                               LoggedText(start.address) + "]",
                           settings.log_max);
    }
    return {t, std::move(session)};
  });
  if (!done.status.ok()) return ToServer(done.status);
  *cookie = std::move(fresh);
  *out = std::move(done.value);
  return {};
}

ServerStatus FindSignInSession(std::string_view cookie, SignInSession* out) {
  if (cookie.empty()) return ToServer(Error(kErrSessionUnknown));
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  Statement find;
  bool row = false;
  s = store::QueryRow(*c,
                      "SELECT id, username, auth_time, expired_time, address FROM oauth_session "
                      "WHERE digest = ?1 AND expired_time > ?2",
                      &find, &row, keywarden::base::Sha256Hex(cookie), Now());
  if (!s.ok()) return ToServer(s);
  if (!row) return ToServer(Error(kErrSessionUnknown));
  *out = SignInSession{find.Text(0), find.Text(1), find.Int(2), find.Int(3), find.Text(4)};
  return {};
}

namespace {

// Ends the live session whose `column` equals `value`, writing `entry(row)`.
template <typename Entry>
ServerStatus EndSession(std::string_view where, std::string_view value, bool* ended,
                        Entry entry) {
  *ended = false;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  store::Outcome<bool> done =
      store::InTransactionQueued("oauth_log", [&](Connection& c) -> store::Outcome<bool> {
        SignInSession session;
        {
          Statement find;
          bool row = false;
          Status t = store::QueryRow(c, where, &find, &row, value, Now());
          if (!t.ok() || !row) return {t, false};
          session =
              SignInSession{find.Text(0), find.Text(1), find.Int(2), find.Int(3), find.Text(4)};
        }
        Status t = store::Run(c, "DELETE FROM oauth_session WHERE id = ?1", session.id);
        if (t.ok()) t = store::AppendLog(c, entry(session), settings.log_max);
        return {t, t.ok()};
      });
  if (!done.status.ok()) return ToServer(done.status);
  *ended = done.value;
  return {};
}

}  // namespace

ServerStatus EndSignInSession(std::string_view cookie, std::string_view client_id,
                              std::string_view address, bool* ended) {
  *ended = false;
  if (cookie.empty()) return {};
  return EndSession(
      "SELECT id, username, auth_time, expired_time, address FROM oauth_session "
      "WHERE digest = ?1 AND expired_time > ?2",
      keywarden::base::Sha256Hex(cookie), ended, [&](const SignInSession& session) {
        return "OAuth Sign-out[user " + LoggedText(session.username) + ", client " +
               (client_id.empty() ? std::string("None") : LoggedText(client_id)) + ", from " +
               LoggedText(address) + "]";
      });
}

ServerStatus EndSignInSessionById(std::string_view id, bool* ended) {
  return EndSession(
      "SELECT id, username, auth_time, expired_time, address FROM oauth_session "
      "WHERE id = ?1 AND expired_time > ?2",
      id, ended, [](const SignInSession& session) {
        return "OAuth Session Ended[user " + LoggedText(session.username) + ", session " +
               session.id + "]";
      });
}

ServerStatus ListSignInSessions(std::vector<SignInSession>* out) {
  out->clear();
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  Statement rows;
  if (s.ok()) {
    s = c->Prepare(
        "SELECT id, username, auth_time, expired_time, address FROM oauth_session "
        "WHERE expired_time > ?1 ORDER BY auth_time DESC, id",
        &rows, Now());
  }
  bool row = false;
  std::vector<SignInSession> sessions;
  while (s.ok() && (s = rows.Step(&row)).ok() && row) {
    sessions.push_back(
        SignInSession{rows.Text(0), rows.Text(1), rows.Int(2), rows.Int(3), rows.Text(4)});
  }
  if (!s.ok()) return ToServer(s);
  *out = std::move(sessions);
  return {};
}

ServerStatus SignInThrottle(std::string_view username, std::string_view address,
                            int64_t* seconds_left) {
  *seconds_left = 0;
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  const int64_t now = Now();
  for (const std::string& subject : {UserSubject(username), AddressSubject(address)}) {
    FailureState state;
    s = ReadFailure(*c, subject, &state);
    if (!s.ok()) return ToServer(s);
    *seconds_left = std::max(*seconds_left, state.blocked_until - now);
  }
  return {};
}

ServerStatus RecordSignInFailure(std::string_view username, std::string_view address,
                                 int64_t* seconds_left) {
  *seconds_left = 0;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  // Queued with the log's other writers: it appends to the log. The value is
  // the refusal that follows from the run that committed.
  const store::Outcome<int64_t> refused = store::InTransactionQueued(
      "oauth_log", [&](Connection& c) -> store::Outcome<int64_t> {
    const int64_t now = Now();
    int64_t blocked_until = 0;
    // Subjects whose window and refusal have both passed are forgotten.
    Status t = store::Run(c,
                          "DELETE FROM oauth_signin_failure WHERE subject IN (SELECT subject FROM "
                          "oauth_signin_failure WHERE first_time <= ?1 AND blocked_until <= ?2 "
                          "LIMIT ?3)",
                          now - kFailureWindow, now, kPurgePerSession);
    if (t.ok()) t = CountFailure(c, UserSubject(username), now, &blocked_until);
    if (t.ok()) t = CountFailure(c, AddressSubject(address), now, &blocked_until);
    if (t.ok()) {
      t = store::AppendLog(c,
                           "OAuth Sign-in Failed[user " + LoggedText(username) + ", from " +
                               LoggedText(address) + "]",
                           settings.log_max);
    }
    return {t, std::max<int64_t>(0, blocked_until - now)};
  });
  if (!refused.status.ok()) return ToServer(refused.status);
  *seconds_left = refused.value;
  return {};
}

}  // namespace KOVAOAUTHSERVER
