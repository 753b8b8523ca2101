// Sign-in sessions and the throttle of failed sign-ins.
#include "oauthstore/signin.h"

#include <algorithm>
#include <vector>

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

std::string PairSubject(const SignInAttempt& a) { return "pair " + a.address + " " + a.username; }
std::string AddressSubject(const SignInAttempt& a) { return "address " + a.address; }
std::string AccountSubject(const SignInAttempt& a) { return "user " + a.username; }
std::string DeviceSubject(const SignInAttempt& a) { return "device " + a.device; }

struct Subject {
  std::string name;
  FailurePolicy policy;
};

// The subjects an attempt is counted under (see signin.h).
std::vector<Subject> Subjects(const SignInAttempt& a, bool trusted) {
  if (trusted) return {{DeviceSubject(a), kPairPolicy}};
  return {{PairSubject(a), kPairPolicy},
          {AddressSubject(a), kAddressPolicy},
          {AccountSubject(a), kAccountPolicy}};
}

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

Status WriteFailure(Connection& c, const std::string& subject, const FailureState& state) {
  return store::Run(c,
                    "INSERT INTO oauth_signin_failure"
                    "(subject, failures, first_time, blocked_until) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(subject) DO UPDATE SET failures = excluded.failures, "
                    "first_time = excluded.first_time, blocked_until = excluded.blocked_until",
                    subject, state.failures, state.first_time, state.blocked_until);
}

// Reads the subjects' states; `*refused` is the longest refusal among them
// at `now` (0: none).
Status ReadSubjects(Connection& c, const std::vector<Subject>& subjects, int64_t now,
                    std::vector<FailureState>* states, int64_t* refused) {
  states->clear();
  *refused = 0;
  for (const Subject& subject : subjects) {
    FailureState state;
    Status s = ReadFailure(c, subject.name, &state);
    if (!s.ok()) return s;
    *refused = std::max(*refused, state.blocked_until - now);
    states->push_back(state);
  }
  return {};
}

// Gives back the advance failure of a granted attempt that succeeded.
Status GiveBack(Connection& c, const SignInAttempt& attempt, bool trusted) {
  for (const Subject& subject : Subjects(attempt, trusted)) {
    const bool forget = subject.name.starts_with("pair ") || subject.name.starts_with("device ");
    Status s;
    if (forget) {
      s = store::Run(c, "DELETE FROM oauth_signin_failure WHERE subject = ?1", subject.name);
    } else {
      FailureState state;
      s = ReadFailure(c, subject.name, &state);
      if (s.ok() && state.failures > 0) {
        s = WriteFailure(c, subject.name, RefundFailure(state, subject.policy));
      }
    }
    if (!s.ok()) return s;
  }
  return {};
}

}  // namespace

std::string LoggedText(std::string_view text) {
  constexpr size_t kMaxBytes = 64;
  size_t cut = std::min(text.size(), kMaxBytes);
  // Back to the start of a UTF-8 sequence when the cut falls inside one.
  if (cut < text.size()) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text.substr(0, cut)) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte == 0x7f) {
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

ServerStatus StartSignInSession(std::string_view username, std::string_view address,
                                int64_t lifetime, std::string* session,
                                const SignInAttempt* reserved, bool trusted) {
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
    if (t.ok() && reserved != nullptr) t = GiveBack(c, *reserved, trusted);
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

ServerStatus ServerKey(std::string_view name, std::string* key) {
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  if (!s.ok()) return ToServer(s);
  {
    Statement find;
    bool row = false;
    s = store::QueryRow(*c, "SELECT value FROM oauth_server_key WHERE name = ?1", &find, &row,
                        name);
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
  if (kept.value.empty()) return ToServer(Error(kErrDatabase));
  *key = kept.value;
  return {};
}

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
        if (t.ok() && !attempt.device.empty()) {
          subjects = Subjects(attempt, true);
          t = ReadSubjects(c, subjects, now, &states, &refused);
          slot.trusted = t.ok() && refused <= 0;
        }
        if (t.ok() && !slot.trusted) {
          subjects = Subjects(attempt, false);
          t = ReadSubjects(c, subjects, now, &states, &refused);
        }
        if (!t.ok()) return {t};
        if (refused > 0) {
          slot.seconds = refused;  // nothing written: the slot is not there
          return {t, slot};
        }
        slot.granted = true;
        for (size_t i = 0; i < subjects.size() && t.ok(); ++i) {
          const FailureState next = AfterFailure(states[i], now, subjects[i].policy);
          slot.seconds = std::max(slot.seconds, next.blocked_until - now);
          t = WriteFailure(c, subjects[i].name, next);
        }
        return {t, slot};
      });
  if (!decided.status.ok()) return ToServer(decided.status);
  *out = decided.value;
  return {};
}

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
