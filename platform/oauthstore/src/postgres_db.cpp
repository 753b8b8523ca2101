// The store's connection interface on PostgreSQL through libpq: the
// statements of the SQLite side with their placeholders and SQLite's 64-bit
// INTEGER turned into PostgreSQL's forms in one place (TranslateSql), write
// transactions at SERIALIZABLE, connect, lock and statement timeouts, and the
// one translation of PostgreSQL's errors into store errors.
#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "db.h"
#include "schema.h"

namespace KOVAOAUTHSERVER::store {
namespace {

struct ClearResult {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
struct FinishConn {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;
using ConnPtr = std::unique_ptr<PGconn, FinishConn>;

// SQLSTATEs that mean "try again later" rather than "this failed".
bool IsBusyState(std::string_view state) {
  return state == "55P03"      // lock_not_available (lock_timeout)
         || state == "57014"   // query_canceled (statement_timeout)
         || state == "53300"   // too_many_connections
         || state == "57P03";  // cannot_connect_now (starting up)
}

// Trailing line ends and blanks of a libpq message.
std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// An integer read out of text the way SQLite reads one: blanks, an optional
// sign, then the leading digits (0 when there are none).
int64_t LeadingInt(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

}  // namespace

// The store's SQL in PostgreSQL's form: ?N placeholders become $N, SQLite's
// INTEGER (64 bits) in a CAST becomes BIGINT (PostgreSQL's INTEGER has 32),
// and SQLite's planner hint "INDEXED BY name " is dropped (PostgreSQL's
// planner picks the same index by itself). Quoted text is left alone.
// `*params` is the highest N.
std::string TranslateSql(std::string_view sql, int* params) {
  std::string out;
  out.reserve(sql.size() + 8);
  *params = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote != 0) {
      out += ch;
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
      continue;
    }
    if (ch == '?' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      int n = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) {
        n = n * 10 + (sql[j] - '0');
        ++j;
      }
      if (n > *params) *params = n;
      out += '$';
      out.append(sql.substr(i + 1, j - i - 1));
      i = j - 1;
      continue;
    }
    constexpr std::string_view kIndexedBy = "INDEXED BY ";
    if (sql.substr(i, kIndexedBy.size()) == kIndexedBy && (i == 0 || sql[i - 1] == ' ')) {
      size_t j = i + kIndexedBy.size();
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
        ++j;
      }
      while (j < sql.size() && sql[j] == ' ') ++j;
      i = j - 1;
      continue;
    }
    constexpr std::string_view kInteger = " AS INTEGER)";
    if (ch == ' ' && sql.substr(i, kInteger.size()) == kInteger) {
      out += " AS BIGINT)";
      i += kInteger.size() - 1;
      continue;
    }
    out += ch;
  }
  return out;
}

namespace {

class PgConnection;

// A statement prepared on the server under a name of its own. Runs on the
// first Step and reads its rows from the whole result, in text form.
class PgCursor final : public Cursor {
 public:
  PgCursor(PgConnection* owner, std::string name, int params, std::string_view what)
      : owner_(owner), name_(std::move(name)), values_(static_cast<size_t>(params)),
        bound_(static_cast<size_t>(params), false), what_(what) {}

  void Bind(int index, int64_t value) override { Set(index, std::to_string(value)); }
  void Bind(int index, std::string_view value) override {
    if (value.find('\0') != std::string_view::npos) {
      if (bind_error_.empty()) bind_error_ = "a text holds a NUL byte, which PostgreSQL cannot store";
      return;
    }
    Set(index, std::string(value));
  }

  Status Step(bool* row) override;

  int64_t Int(int column) const override {
    return LeadingInt(PQgetvalue(result_.get(), row_, column));
  }
  std::string_view TextView(int column) const override {
    const char* text = PQgetvalue(result_.get(), row_, column);
    if (text == nullptr) return "";
    return std::string_view(text, static_cast<size_t>(PQgetlength(result_.get(), row_, column)));
  }

  bool IsNull(int column) const override {
    return PQgetisnull(result_.get(), row_, column) != 0;
  }

  void Reset() noexcept override {
    result_.reset();
    executed_ = false;
    row_ = -1;
    rows_ = 0;
    bound_.assign(bound_.size(), false);
    bind_error_.clear();
  }

 private:
  void Set(int index, std::string value) {
    if (index < 1 || static_cast<size_t>(index) > values_.size()) {
      if (bind_error_.empty()) bind_error_ = "parameter index out of range";
      return;
    }
    values_[static_cast<size_t>(index - 1)] = std::move(value);
    bound_[static_cast<size_t>(index - 1)] = true;
  }

  PgConnection* owner_;
  std::string name_;                 // the server-side statement's name
  std::vector<std::string> values_;  // the parameters' text, $1 first
  std::vector<bool> bound_;          // an unbound parameter is NULL
  std::string_view what_;            // the store's SQL text, for error messages
  std::string bind_error_;           // first failing bind, reported by Step
  ResultPtr result_;                 // non-null once run
  bool executed_ = false;
  int row_ = -1;
  int rows_ = 0;
};

class PgConnection final : public Connection {
 public:
  PgConnection() : Connection(Engine::kPostgres) {}
  ~PgConnection() override { DropStatements(); }

  Status Open(const DatabaseChoice& choice);

  PGconn* conn() const { return conn_.get(); }

  // The store error for a failed libpq call at `what`, `result` its result
  // (may be null): kErrBusy (retryable for a serialisation failure or
  // deadlock) for a collision or a timeout, kErrOpen while `opening`,
  // kErrDatabase otherwise. A lost connection is remembered (lost()).
  Status FromPg(const PGresult* result, std::string_view what, bool opening = false) {
    std::string detail;
    int code = opening ? kErrOpen : kErrDatabase;
    bool retry = false;
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
      lost_ = true;
      detail = "connection to the database lost: " + Trimmed(PQerrorMessage(conn_.get()));
    } else {
      const char* state =
          result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
      const std::string_view sqlstate = state != nullptr ? state : "";
      if (sqlstate.substr(0, 2) == "40") {  // serialization_failure, deadlock_detected
        code = kErrBusy;
        retry = true;
      } else if (IsBusyState(sqlstate)) {
        code = kErrBusy;
      } else if (sqlstate.substr(0, 2) == "08" || sqlstate.substr(0, 3) == "57P") {
        lost_ = true;
      } else if (sqlstate == "0A000") {
        // A prepared statement whose table changed its columns' types: the
        // next operation prepares everything afresh on a new connection.
        lost_ = true;
      }
      const char* primary =
          result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      detail = primary != nullptr ? std::string(primary) : Trimmed(PQerrorMessage(conn_.get()));
    }
    std::string message = ErrorText(code);
    message += " (";
    message += SqlForMessage(what);
    message += "): ";
    message += detail;
    Status s = Fail(code, std::move(message));
    s.retry = retry;
    return s;
  }

  Status Exec(const char* sql, bool opening) override {
    ResultPtr result;
    Status s = Run(PQsendQuery(conn_.get(), sql), sql, &result);
    if (!s.ok()) return s;
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return FromPg(result.get(), sql, opening);
    }
    return {};
  }

  // Waits for the results of the query just sent (`sent`: what the PQsend...
  // call returned) until the busy timeout's deadline: `*result` the first
  // failed one, or else the last. A server that has not answered by then is
  // abandoned (Abandon): kErrBusy. A connection lost on the way is
  // kErrDatabase, and lost().
  Status Run(int sent, std::string_view what, ResultPtr* result);
  Status Abandon(std::string_view what);
  // kSyncedLater: SET LOCAL lasts until the transaction ends, so only this
  // commit skips waiting for its log flush; it goes out with BEGIN in one
  // round trip.
  Status BeginWrite(Durability durability) override {
    return Exec(durability == Durability::kSyncedLater
                    ? "BEGIN ISOLATION LEVEL SERIALIZABLE; SET LOCAL synchronous_commit TO off"
                    : "BEGIN ISOLATION LEVEL SERIALIZABLE",
                false);
  }
  Status Commit() override { return Exec("COMMIT", false); }
  void Rollback() noexcept override {
    if (!lost_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      ResultPtr ignored;
      Run(PQsendQuery(conn_.get(), "ROLLBACK"), "ROLLBACK", &ignored);
    }
  }
  Status QueueWriter(const char* queue) override {
    Statement lock;
    Status s = Prepare("SELECT pg_advisory_lock(hashtext(?1))", &lock, queue);
    if (s.ok()) s = lock.Run();
    return s;
  }
  void LeaveQueue(const char* queue) noexcept override {
    if (lost()) return;  // the server let go of the lock with the session
    Statement unlock;
    if (Prepare("SELECT pg_advisory_unlock(hashtext(?1))", &unlock, queue).ok()) unlock.Run();
  }
  // Also true for an idle connection with input waiting: the server spoke
  // unasked, which it does when it ends the session (a restart, an
  // administrator's terminate) and closes it; noticed here, the next call
  // connects again instead of failing first. One poll, no wait.
  bool lost() const override {
    if (lost_ || PQstatus(conn_.get()) == CONNECTION_BAD) return true;
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return false;
    pollfd waiting{PQsocket(conn_.get()), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 protected:
  std::string_view ReadBegin() const override {
    return "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
  }
  // Every stamp new: see DataStamp.
  Status DataVersion(int64_t* out) override {
    *out = static_cast<int64_t>(++versions_);
    return {};
  }

  Status NewCursor(std::string_view sql, std::unique_ptr<Cursor>* out) override {
    int params = 0;
    const std::string text = TranslateSql(sql, &params);
    // Built by appending: GCC 12's Release build misreads "k" + string.
    std::string name = "k";
    name += std::to_string(++statements_);
    ResultPtr result;
    Status s = Run(PQsendPrepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr), sql, &result);
    if (!s.ok()) return s;
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return FromPg(result.get(), sql);
    }
    *out = std::make_unique<PgCursor>(this, std::move(name), params, sql);
    return {};
  }

 private:
  ConnPtr conn_;  // non-null once Open ran
  bool lost_ = false;
  uint64_t statements_ = 0;  // names handed out: k1, k2, ...
  uint64_t versions_ = 0;    // stamps handed out
};

// The deadline of every call: the busy timeout from the moment the query is
// sent. The server's own statement and lock timeouts (the same length) end a
// slow statement with an error of its own first; this one is for a server
// that does not answer at all (stopped, its machine paused, a network that
// drops everything), where a blocking call would wait for as long as that
// lasts.
Status PgConnection::Run(int sent, std::string_view what, ResultPtr* result) {
  result->reset();
  PGconn* conn = conn_.get();
  if (sent == 0) return FromPg(nullptr, what);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs());
  // Waits until the socket is ready for `events` or the deadline passes.
  auto wait = [&](short events) -> bool {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{PQsocket(conn), events, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  int flushed = 0;
  while ((flushed = PQflush(conn)) == 1) {
    if (!wait(POLLIN | POLLOUT)) return Abandon(what);
    if (!PQconsumeInput(conn)) return FromPg(nullptr, what);
  }
  if (flushed < 0) return FromPg(nullptr, what);
  for (;;) {
    while (PQisBusy(conn)) {
      if (!wait(POLLIN)) return Abandon(what);
      if (!PQconsumeInput(conn)) return FromPg(nullptr, what);
    }
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) return {};
    const ExecStatusType status = PQresultStatus(next);
    const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    const bool have_failure = *result && PQresultStatus(result->get()) != PGRES_COMMAND_OK &&
                              PQresultStatus(result->get()) != PGRES_TUPLES_OK;
    if (have_failure && !failed) {
      PQclear(next);  // the first failure is the one to report
    } else {
      result->reset(next);
    }
  }
}

// Gives up on a server that did not answer in time: asks it to cancel what it
// runs and drops the connection, so that the thread's next store call
// connects afresh. The cancel request waits for the server's reply without a
// time limit (libpq's PQcancel), so it goes out from a thread of its own that
// nobody waits for; a stopped server keeps that thread until it runs again.
Status PgConnection::Abandon(std::string_view what) {
  lost_ = true;
  if (PGcancel* cancel = PQgetCancel(conn_.get())) {
    try {
      std::thread([cancel] {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);  // no thread to be had: the dropped session still ends the work
    }
  }
  std::string message = ErrorText(kErrBusy);
  message += " (";
  message += SqlForMessage(what);
  message += "): the database server did not answer within ";
  message += std::to_string(BusyTimeoutMs());
  message += " ms; the connection is dropped";
  return Fail(kErrBusy, std::move(message));
}

Status PgCursor::Step(bool* row) {
  *row = false;
  if (!executed_) {
    if (!bind_error_.empty()) {
      return Fail(kErrDatabase, ErrorText(kErrDatabase) + " (" + SqlForMessage(what_) +
                                    "): " + bind_error_);
    }
    std::vector<const char*> values(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      values[i] = bound_[i] ? values_[i].c_str() : nullptr;
    }
    Status sent = owner_->Run(PQsendQueryPrepared(owner_->conn(), name_.c_str(),
                                                  static_cast<int>(values.size()), values.data(),
                                                  nullptr, nullptr, 0),
                              what_, &result_);
    executed_ = true;
    if (!sent.ok()) {
      result_.reset();
      return sent;
    }
    const ExecStatusType status = result_ ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Status s = owner_->FromPg(result_.get(), what_);
      result_.reset();
      return s;
    }
    rows_ = status == PGRES_TUPLES_OK ? PQntuples(result_.get()) : 0;
  }
  if (!result_) return {};
  if (row_ + 1 < rows_) {
    ++row_;
    *row = true;
  } else {
    row_ = rows_;
  }
  return {};
}

void IgnoreNotice(void*, const char*) {}

Status PgConnection::Open(const DatabaseChoice& choice) {
  const int timeout_ms = BusyTimeoutMs();
  const std::string connect_timeout = std::to_string(timeout_ms / 1000 < 2 ? 2 : timeout_ms / 1000);
  // Later entries win, so the administrator's connection text (dbname,
  // expanded) may override any default before it.
  std::vector<const char*> keys = {"connect_timeout", "application_name", "keepalives",
                                   "keepalives_idle", "keepalives_interval", "keepalives_count"};
  std::vector<const char*> values = {connect_timeout.c_str(), "keywarden", "1", "10", "5", "3"};
  if (!choice.passfile.empty()) {
    keys.push_back("passfile");
    values.push_back(choice.passfile.c_str());
  }
  keys.push_back("dbname");
  values.push_back(choice.conninfo.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_.reset(PQconnectdbParams(keys.data(), values.data(), 1));
  if (!conn_) return Fail(kErrOpen, ErrorText(kErrOpen) + ": out of memory");
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // libpq's message names the server and the user, never the password.
    return Fail(kErrOpen, ErrorText(kErrOpen) + ": " + Trimmed(PQerrorMessage(conn_.get())));
  }
  PQsetNoticeProcessor(conn_.get(), IgnoreNotice, nullptr);
  // Every call after connecting waits in poll with a deadline (Run), never
  // in a blocking read or write.
  if (PQsetnonblocking(conn_.get(), 1) != 0) {
    return Fail(kErrOpen, ErrorText(kErrOpen) + ": " + Trimmed(PQerrorMessage(conn_.get())));
  }
  const std::string ms = std::to_string(timeout_ms);
  const std::string settings = "SET statement_timeout = " + ms + "; SET lock_timeout = " + ms +
                               "; SET idle_in_transaction_session_timeout = 60000";
  Status s = Exec(settings.c_str(), true);
  if (s.ok()) s = EnsureSchema(*this);
  if (!s.ok() && s.code != kErrOpen) s = Fail(kErrOpen, ErrorText(kErrOpen) + ": " + s.message);
  return s;
}

}  // namespace

Status OpenPostgres(const DatabaseChoice& choice, std::unique_ptr<Connection>* out) {
  auto c = std::make_unique<PgConnection>();
  Status s = c->Open(choice);
  if (!s.ok()) return s;
  *out = std::move(c);
  return {};
}

}  // namespace KOVAOAUTHSERVER::store
