// Sign-in sessions and the throttle of failed sign-ins.
#include "oauthstore/signin.h"

#include <algorithm>

#include "base/sha256.h"
#include "db.h"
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

ServerStatus StartSignInSession(std::string_view username, std::string_view address,
                                int64_t lifetime, std::string* session) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  std::string fresh;
  Status s = store::RandomHex(32, &fresh);
  if (!s.ok()) return ToServer(s);
  // Queued with the log's other writers: it appends to the log.
  s = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Status {
    const int64_t now = Now();
    Status t = store::Run(c,
                          "DELETE FROM oauth_signin_session WHERE digest IN (SELECT digest FROM "
                          "oauth_signin_session WHERE expired_time <= ?1 LIMIT ?2)",
                          now, kPurgePerSession);
    if (t.ok()) {
      t = store::Run(c,
                     "INSERT INTO oauth_signin_session(digest, username, expired_time) "
                     "VALUES (?1, ?2, ?3)",
                     keywarden::base::Sha256Hex(fresh), username, store::AddSeconds(now, lifetime));
    }
    if (t.ok()) {
      t = store::Run(c, "DELETE FROM oauth_signin_failure WHERE subject = ?1",
                     UserSubject(username));
    }
    if (t.ok()) {
      t = store::AppendLog(
          c, "OAuth Sign-in[user " + LoggedText(username) + ", from " + LoggedText(address) + "]",
          settings.log_max);
    }
    return t;
  });
  if (!s.ok()) return ToServer(s);
  *session = std::move(fresh);
  return {};
}

ServerStatus FindSignInSession(std::string_view session, std::string* username) {
  if (session.empty()) return ToServer(Error(kErrSessionUnknown));
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  Statement find;
  bool row = false;
  s = store::QueryRow(*c,
                      "SELECT username FROM oauth_signin_session WHERE digest = ?1 AND "
                      "expired_time > ?2",
                      &find, &row, keywarden::base::Sha256Hex(session), Now());
  if (!s.ok()) return ToServer(s);
  if (!row) return ToServer(Error(kErrSessionUnknown));
  *username = find.Text(0);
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
