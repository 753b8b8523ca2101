// Sign-in sessions and the throttle of failed sign-ins.
#include "oauthstore/signin.h"

#include <algorithm>
#include <vector>

#include "base/sha256.h"
#include "db.h"
#include "failure_rows.h"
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

// Bounds the cleanup done inside one transaction: each new session or reservation deletes at most
// this many expired rows, and any left over wait for later calls.
constexpr int64_t kPurgePerSession = 64;

using store::ToServer;

// The prefixes keep the kinds of subject apart in one table. GiveBack recognises "pair " and
// "device " by their text, so a change here must be made there too.
std::string PairSubject(const SignInAttempt& a) { return "pair " + a.address + " " + a.username; }
std::string AccountSubject(const SignInAttempt& a) { return "user " + a.username; }
std::string DeviceSubject(const SignInAttempt& a) { return "device " + a.device; }

struct Subject {
  std::string name;
  FailurePolicy policy;
};

// The subjects an attempt is counted under (see signin.h).
std::vector<Subject> Subjects(const SignInAttempt& a, bool trusted) {
  // A trusted attempt counts under its device alone, so failures that others run up against the
  // same account or address do not refuse it.
  if (trusted) return {{DeviceSubject(a), kPairPolicy}};
  return {{PairSubject(a), kPairPolicy},
          {store::AddressSubject(a.address), kAddressPolicy},
          {AccountSubject(a), kAccountPolicy}};
}

constexpr store::FailureTable kSignInTable = store::FailureTable::kSignIn;

// Reads the subjects' states; `*refused` is the longest refusal among them
// at `now` (0: none).
Status ReadSubjects(Connection& c, const std::vector<Subject>& subjects, int64_t now,
                    std::vector<FailureState>* states, int64_t* refused) {
  // ReserveSignIn may call this twice with the same vector, first for the device and then for the
  // other subjects, so what the first call left must go.
  states->clear();
  *refused = 0;
  // States are appended in the order of `subjects`, and ReserveSignIn pairs the two by index. With
  // `now` at 1000 and refusals until 1030 and 1010, `*refused` becomes 30; a refusal already past
  // leaves it at 0.
  for (const Subject& subject : subjects) {
    FailureState state;
    Status s = store::ReadFailure(c, kSignInTable, subject.name, &state);
    if (!s.ok()) return s;
    *refused = std::max(*refused, state.blocked_until - now);
    states->push_back(state);
  }
  return {};
}

// Gives back the advance failure of a granted attempt that succeeded.
Status GiveBack(Connection& c, const SignInAttempt& attempt, bool trusted) {
  for (const Subject& subject : Subjects(attempt, trusted)) {
    // Pair and device rows are deleted whole, which also clears earlier failures. Address and
    // account rows are shared with other attempts, so they get back just the one failure taken in
    // advance; otherwise one good sign-in would wipe the failures of everybody else at that
    // address.
    const bool forget = subject.name.starts_with("pair ") || subject.name.starts_with("device ");
    Status s;
    if (forget) {
      s = store::Run(c, "DELETE FROM oauth_signin_failure WHERE subject = ?1", subject.name);
    } else {
      FailureState state;
      s = store::ReadFailure(c, kSignInTable, subject.name, &state);
      // With no failure counted there is nothing to refund, and no row is written.
      if (s.ok() && state.failures > 0) {
        s = store::WriteFailure(c, kSignInTable, subject.name,
                                RefundFailure(state, subject.policy));
      }
    }
    if (!s.ok()) return s;
  }
  return {};
}

}  // namespace

std::string LoggedText(std::string_view text) {
  constexpr size_t kMaxBytes = 64;
  // The limit counts input bytes, before escaping. If a two-byte character occupies bytes 63 and
  // 64, the cut at 64 falls on its second byte and moves back to 63, dropping the character whole.
  size_t cut = std::min(text.size(), kMaxBytes);
  // Back to the start of a UTF-8 sequence when the cut falls inside one.
  if (cut < text.size()) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text.substr(0, cut)) {
    const auto byte = static_cast<unsigned char>(ch);
    // Escaping the quote and the backslash keeps the closing quote unambiguous, so a name cannot
    // pass for the log text that follows it.
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte == 0x7f) {
      // Control bytes become four visible characters: a newline, 0x0a, is written as \x0a and
      // cannot start a new line in the log.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// Hands the caller a random cookie value and stores just its SHA-256 digest, so the table's rows
// do not reveal usable cookies. The separate `id` names the session for listing and for ending it
// by id. `*cookie` and `*out` are set only once the transaction has succeeded.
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
    // One reading of the clock serves the purge, the sign-in time and the expiry, so they agree
    // with each other.
    const int64_t now = Now();
    SignInSession session{id, start.username, now,
                          store::AddSeconds(now, settings.session_expired), start.address};
    Status t = store::Run(c,
                          "DELETE FROM oauth_session WHERE digest IN (SELECT digest FROM "
                          "oauth_session WHERE expired_time <= ?1 LIMIT ?2)",
                          now, kPurgePerSession);
    // The session being replaced is deleted in the same transaction that inserts its successor, so
    // the two changes stand or fall together.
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
    // Refunds what ReserveSignIn counted for this attempt. `start.trusted` has to match the
    // reservation's `trusted`, since it selects which subjects are given back.
    if (t.ok() && start.reserved != nullptr) t = GiveBack(c, *start.reserved, start.trusted);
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
  // No cookie gets the same answer as an unknown or expired one.
  if (cookie.empty()) return ToServer(Error(kErrSessionUnknown));
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return ToServer(s);
  Statement find;
  bool row = false;
  // The cookie is hashed again to find its row. A session whose expired_time is 1000 is found at
  // 999 but not at 1000, matching the purge, which deletes rows at or before the current time.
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
  // Read before anything is deleted, because the log entry needs log_max: if the settings cannot
  // be read, the session stays.
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  store::Outcome<bool> done =
      store::InTransactionQueued("oauth_log", [&](Connection& c) -> store::Outcome<bool> {
        SignInSession session;
        {
          // The inner block ends the SELECT statement before the DELETE runs on the same
          // connection.
          Statement find;
          bool row = false;
          // `where` is a complete SELECT: `value` binds to ?1 and the current time to ?2, and its
          // five columns must come in the order they are read below.
          Status t = store::QueryRow(c, where, &find, &row, value, Now());
          // No live session is not an error: the status is fine, nothing is logged and `*ended`
          // stays false.
          if (!t.ok() || !row) return {t, false};
          session =
              SignInSession{find.Text(0), find.Text(1), find.Int(2), find.Int(3), find.Text(4)};
        }
        // Deletes by id, which works whether the caller's SELECT searched by digest or by id.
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
  // Signing out without a cookie succeeds with `*ended` false, and neither settings nor database
  // are touched.
  if (cookie.empty()) return {};
  return EndSession(
      "SELECT id, username, auth_time, expired_time, address FROM oauth_session "
      "WHERE digest = ?1 AND expired_time > ?2",
      keywarden::base::Sha256Hex(cookie), ended, [&](const SignInSession& session) {
        // An absent client is logged as None without quotes, so it differs from a client whose id
        // is "None", which LoggedText puts in quotes.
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

// Expired rows can linger until a purge reaches them, so the query filters them out. The id
// settles the order of sessions with equal auth_time.
ServerStatus ListSignInSessions(std::vector<SignInSession>* out) {
  return ToServer(store::ReadList(
      "SELECT id, username, auth_time, expired_time, address FROM oauth_session "
      "WHERE expired_time > ?1 ORDER BY auth_time DESC, id",
      [](const Statement& row) {
        return SignInSession{row.Text(0), row.Text(1), row.Int(2), row.Int(3), row.Text(4)};
      },
      out, Now()));
}

// Returns the named key, creating it on first use. The plain read comes first, so the write
// transaction runs just when no row was found.
ServerStatus ServerKey(std::string_view name, std::string* key) {
  Status s;
  {
    Statement find;
    bool row = false;
    s = store::ReadRow("SELECT value FROM oauth_server_key WHERE name = ?1", &find, &row, name);
    if (!s.ok()) return ToServer(s);
    if (row) {
      *key = find.Text(0);
      return {};
    }
  }
  std::string fresh;
  s = store::RandomHex(32, &fresh);
  if (!s.ok()) return ToServer(s);
  // The value is the key the database holds after the run that committed:
  // this one, or one that another server stored first.
  const store::Outcome<std::string> kept =
      store::InTransaction([&](Connection& w) -> store::Outcome<std::string> {
        // If two servers both find no key, the first insert to commit wins; the other's does
        // nothing, and the SELECT that follows gives it the stored key instead of its own `fresh`.
        // Without that read the servers could use different keys.
        Status t = store::Run(w,
                              "INSERT INTO oauth_server_key(name, value) VALUES (?1, ?2) "
                              "ON CONFLICT(name) DO NOTHING",
                              name, fresh);
        Statement find;
        bool row = false;
        if (t.ok()) {
          t = store::QueryRow(w, "SELECT value FROM oauth_server_key WHERE name = ?1", &find,
                              &row, name);
        }
        if (!t.ok() || !row) return {t};
        return {t, find.Text(0)};
      });
  if (!kept.status.ok()) return ToServer(kept.status);
  // Catches a run that succeeded but found no row, which returns a status without a value: an
  // empty key is reported as a database error.
  if (kept.value.empty()) return ToServer(Error(kErrDatabase));
  *key = kept.value;
  return {};
}

// Counts the attempt as a failure before its outcome is known, so parallel attempts cannot all
// pass on the same old count. StartSignInSession gives the failure back on success; after a failed
// sign-in the count simply stands.
ServerStatus ReserveSignIn(const SignInAttempt& attempt, SignInReservation* out) {
  *out = SignInReservation{};
  // Queued: every reservation reads and writes the subjects it counts, so
  // on PostgreSQL concurrent ones wait for each other instead of colliding.
  const store::Outcome<SignInReservation> decided = store::InTransactionQueued(
      "oauth_signin_failure", [&](Connection& c) -> store::Outcome<SignInReservation> {
        const int64_t now = Now();
        SignInReservation slot;
        // Subjects whose window and refusal have both passed are forgotten.
        Status t = store::Run(c,
                              "DELETE FROM oauth_signin_failure WHERE subject IN (SELECT subject "
                              "FROM oauth_signin_failure WHERE first_time <= ?1 AND "
                              "blocked_until <= ?2 LIMIT ?3)",
                              now - kFailureWindow, now, kPurgePerSession);
        std::vector<FailureState> states;
        int64_t refused = 0;
        std::vector<Subject> subjects;
        // The device is tried first. If its own row is not under refusal the attempt is trusted,
        // and the address and account rows are not consulted.
        if (t.ok() && !attempt.device.empty()) {
          subjects = Subjects(attempt, true);
          t = ReadSubjects(c, subjects, now, &states, &refused);
          slot.trusted = t.ok() && refused <= 0;
        }
        // Without a device, or with one that is refused, the ordinary subjects decide, and this
        // read replaces the device's states and refusal.
        if (t.ok() && !slot.trusted) {
          subjects = Subjects(attempt, false);
          t = ReadSubjects(c, subjects, now, &states, &refused);
        }
        if (!t.ok()) return {t};
        // A refusal is reported in the slot with a good status, not as an error: `granted` is not
        // set and `seconds` tells how long the longest refusal still lasts.
        if (refused > 0) {
          slot.seconds = refused;  // nothing written: the slot is not there
          return {t, slot};
        }
        slot.granted = true;
        for (size_t i = 0; i < subjects.size() && t.ok(); ++i) {
          const FailureState next = AfterFailure(states[i], now, subjects[i].policy);
          // For a granted slot, `seconds` is instead the longest refusal that this advance failure
          // has set. With `now` at 1000 and a new blocked_until of 1060 it is 60.
          slot.seconds = std::max(slot.seconds, next.blocked_until - now);
          t = store::WriteFailure(c, kSignInTable, subjects[i].name, next);
        }
        return {t, slot};
      });
  if (!decided.status.ok()) return ToServer(decided.status);
  *out = decided.value;
  return {};
}

// Writes just the log entry. The failure itself was already counted by ReserveSignIn, so counting
// here would charge the attempt twice.
ServerStatus RecordSignInFailure(const SignInAttempt& attempt) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  // Queued with the log's other writers: it appends to the log.
  Status s = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Status {
    return store::AppendLog(c,
                            "OAuth Sign-in Failed[user " + LoggedText(attempt.username) +
                                ", from " + LoggedText(attempt.address) + "]",
                            settings.log_max);
  });
  return ToServer(s);
}

}  // namespace KOVAOAUTHSERVER
