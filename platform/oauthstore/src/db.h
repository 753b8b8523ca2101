// The store's connection interface: statements, transactions, the store's
// error texts, and the thread's connection. Two engines implement it, SQLite
// (sqlite_db.cpp, the package root's file) and PostgreSQL through libpq
// (postgres_db.cpp); the store's operations are written once on top of it.
// Internal to libkovaoauthserver.
//
// SQL is written once for both engines, with ?1, ?2, ... placeholders (the
// PostgreSQL side turns them into $1, $2, ... when it prepares a statement)
// and in the subset both understand: INSERT ... RETURNING, INSERT ... ON
// CONFLICT (...) DO UPDATE, CAST(x AS BIGINT). Where the engines differ
// (the byte-wise substring test of the log), the operation picks its text by
// Connection::engine().
//
// Threads: a Connection and the Statements borrowed from it belong to one
// thread. ThreadConnection() hands each thread its own connection.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "oauth_db.h"
#include "oauth_schema.h"

namespace KOVAOAUTHSERVER::store {

// Outcome of an internal step: code kErrNone and an empty message on success.
// `retry` marks a failure that says nothing about the data, only that two
// transactions collided (a serialisation failure or deadlock); running the
// same transaction again may succeed. Its code is kErrBusy.
struct Status {
  int code = kErrNone;
  std::string message;
  bool retry = false;
  bool ok() const { return code == kErrNone; }
};

inline Status Fail(int code, std::string message) { return Status{code, std::move(message)}; }

// The message that goes with a store error code.
std::string ErrorText(int code);
inline Status Error(int code) { return Fail(code, ErrorText(code)); }

// A statement's SQL (or any other step) as the store's error messages name
// it: whole up to kSqlInMessage characters, else its beginning and "...",
// so that the cause written after it survives a log line's length limit.
inline constexpr size_t kSqlInMessage = 120;
std::string SqlForMessage(std::string_view sql);

enum class Engine { kSqlite, kPostgres };

// One engine's prepared statement, owned by its connection's cache.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Parameters are numbered from 1; a failing bind is reported by Step.
  virtual void Bind(int index, int64_t value) = 0;
  virtual void Bind(int index, std::string_view value) = 0;
  // Runs the statement on the first call after Reset, then advances one
  // row: `*row` is true while a row is ready to read.
  virtual Status Step(bool* row) = 0;
  // The column of the current row as SQLite reads an integer out of text
  // (a leading decimal number, 0 when there is none or the value is NULL).
  virtual int64_t Int(int column) const = 0;
  // The column's text (NULL reads as ""), valid until the next Step or Reset.
  virtual std::string_view TextView(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
  // Ready to run again: no result, no read snapshot, no bound value.
  virtual void Reset() noexcept = 0;
};

// One use of a cached prepared statement. On destruction the statement is
// reset and its bindings cleared, so it holds no read snapshot and no value
// after its use. Movable, not copyable.
class Statement {
 public:
  Statement() = default;
  ~Statement() { Release(); }
  Statement(Statement&& other) noexcept
      : cursor_(std::exchange(other.cursor_, nullptr)),
        in_use_(std::exchange(other.in_use_, nullptr)),
        borrowed_(std::exchange(other.borrowed_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      Release();
      cursor_ = std::exchange(other.cursor_, nullptr);
      in_use_ = std::exchange(other.in_use_, nullptr);
      borrowed_ = std::exchange(other.borrowed_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, int64_t value) { cursor_->Bind(index, value); }
  void Bind(int index, std::string_view value) { cursor_->Bind(index, value); }
  void Bind(int index, const std::string& value) { cursor_->Bind(index, std::string_view(value)); }
  void Bind(int index, const char* value) { cursor_->Bind(index, std::string_view(value)); }

  Status Step(bool* row) { return cursor_->Step(row); }
  // Runs a statement that returns no row (or whose rows are not read).
  Status Run();

  int64_t Int(int column) const { return cursor_->Int(column); }
  std::string Text(int column) const { return std::string(cursor_->TextView(column)); }
  std::string_view TextView(int column) const { return cursor_->TextView(column); }
  bool IsNull(int column) const { return cursor_->IsNull(column); }

 private:
  friend class Connection;
  Statement(Cursor* cursor, bool* in_use, int* borrowed)
      : cursor_(cursor), in_use_(in_use), borrowed_(borrowed) {}
  void Release() noexcept;

  Cursor* cursor_ = nullptr;  // non-null iff this object holds the statement
  bool* in_use_ = nullptr;    // the cache entry's busy flag
  int* borrowed_ = nullptr;   // the connection's count of statements held
};

// What a connection knows of the database's contents at one moment: a
// commit by any other connection changes `data_version`, and every write
// transaction this connection begins changes `writes`. Equal stamps mean that
// nothing a read could see has changed in between. On SQLite data_version is
// its PRAGMA data_version (any connection, in this process or another); on
// PostgreSQL nothing tells a connection of another server's commit, so every
// stamp taken outside a read transaction is new, and what is read is kept
// only for the rest of the request's read transaction.
struct DataStamp {
  int64_t data_version = -1;
  uint64_t writes = 0;
  bool operator==(const DataStamp&) const = default;
};

// Client records by client_id, as read at `stamp`; a null value records that
// no client has that client_id. Valid only while the connection's stamp
// still equals `stamp`.
struct ClientCache {
  DataStamp stamp;
  std::unordered_map<std::string, Json::Value> records;
};

// How a write transaction's commit reaches stable storage.
// - kSynced: Commit returns once the commit is on disk (SQLite: the log is
//   synced at the commit, synchronous=FULL; PostgreSQL: the commit waits for
//   its log flush, synchronous_commit on).
// - kSyncedLater: Commit returns once the commit is in the operating
//   system's hands; it reaches the disk with the next synced commit or
//   checkpoint of any connection (SQLite synchronous=NORMAL in WAL mode;
//   PostgreSQL synchronous_commit off for that transaction). An operating
//   system crash or power cut before then loses it whole, never part of it.
//   Both engines recover their log as a prefix in commit order, and a synced
//   commit makes every earlier commit durable with it, so what a cut can
//   lose is always commits of this kind made after the last synced one.
//   Only for a write whose loss its caller can simply repeat (see
//   docs/store-durability.md).
enum class Durability { kSynced, kSyncedLater };

// An open database connection and its cache of prepared statements, keyed
// by their SQL text.
//
// Request reads: while the thread is inside a request (BeginRequest ..
// EndRequest), the first read opens one read transaction and every later
// read of the request shares its snapshot, so that a page and its count
// agree (and on SQLite the read lock is taken once). A write transaction
// first ends that read transaction (a write must not start from an older
// snapshot than the database's); reads after it open a new one, which sees
// the write. SQLite's is a deferred BEGIN, PostgreSQL's REPEATABLE READ,
// READ ONLY.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  Engine engine() const { return engine_; }

  // Borrows the statement for `sql` (a string constant that outlives the
  // connection), preparing it on first use. A statement is used by one
  // Statement at a time; a second concurrent use fails with kErrDatabase.
  Status Prepare(std::string_view sql, Statement* out);
  // The same, then binds `args` to ?1, ?2, ... in their order.
  template <typename... Args>
  Status Prepare(std::string_view sql, Statement* out, const Args&... args) {
    Status s = Prepare(sql, out);
    if (!s.ok()) return s;
    int index = 0;
    (out->Bind(++index, args), ...);
    return s;
  }

  // Runs one statement without bound values or rows (BEGIN, COMMIT, PRAGMA).
  // A failure while `opening` is kErrOpen.
  virtual Status Exec(const char* sql, bool opening = false) = 0;

  // Begins a write transaction whose commit is made durable as `durability`
  // says: SQLite takes the write lock (BEGIN IMMEDIATE, waiting up to the
  // busy timeout); PostgreSQL begins at SERIALIZABLE, so that a
  // read-check-write that raced another fails with a retryable kErrBusy
  // instead of committing a stale decision. Needs no transaction open.
  virtual Status BeginWrite(Durability durability) = 0;
  // Commits; on success the next transaction is kSynced again unless it
  // asks otherwise.
  virtual Status Commit() = 0;
  // Ends any open transaction without keeping it, and leaves the connection
  // kSynced. Never throws.
  virtual void Rollback() noexcept = 0;

  // Waits (up to the busy timeout, kErrBusy after it) for the writer lock
  // named `queue`, held by this connection until LeaveQueue: see
  // InTransactionQueued. No-op on SQLite.
  virtual Status QueueWriter(const char* /*queue*/) { return {}; }
  virtual void LeaveQueue(const char* /*queue*/) noexcept {}

  // True once the connection is known to be unusable (the server went away):
  // the thread's next store call opens a new one.
  virtual bool lost() const { return false; }

  // Prepares this connection for a read: inside a request, opens the
  // request's read transaction unless it is open and younger than
  // kReadSnapshotMs (an older one is ended first, unless a Statement of this
  // connection is still held and may be stepping in it). Outside a request,
  // does nothing (each statement is then its own read transaction).
  Status BeginRead();
  // Ends the request's read transaction, if one is open.
  void EndRead();
  // Counts a write transaction that is about to begin, ending the request's
  // read transaction first.
  void BeforeWrite();

  // The connection's stamp now. Inside a request's read transaction the
  // snapshot cannot change, so it is read from the database once per
  // transaction; outside one, every call reads it.
  Status Stamp(DataStamp* out);

  // The client records this connection has read, and the stamp they were
  // read at. Dropped with the connection.
  ClientCache& client_cache() { return client_cache_; }

 protected:
  explicit Connection(Engine engine) : engine_(engine) {}
  // The statement that begins a request's read transaction (see above).
  virtual std::string_view ReadBegin() const = 0;
  // The engine's counter of other connections' commits (see DataStamp).
  virtual Status DataVersion(int64_t* out) = 0;
  // A new prepared statement for `sql`.
  virtual Status NewCursor(std::string_view sql, std::unique_ptr<Cursor>* out) = 0;
  // Finalizes every cached statement; engines call it before closing.
  void DropStatements() noexcept { cache_.clear(); }

 private:
  struct Cached {
    std::unique_ptr<Cursor> cursor;
    bool in_use = false;
  };
  Engine engine_;
  std::unordered_map<std::string_view, Cached> cache_;
  bool read_open_ = false;     // true while the request's read transaction is open
  int64_t read_began_ms_ = 0;  // steady clock at its BEGIN, while read_open_
  int borrowed_ = 0;           // Statements now holding one of cache_'s entries
  bool stamp_known_ = false;   // true when stamp_ holds the open read transaction's stamp
  DataStamp stamp_;
  uint64_t writes_ = 0;        // write transactions begun on this connection
  ClientCache client_cache_;
};

// Where the package's database is: the SQLite file of the package root
// unless the root's database file (keywarden::kDatabaseConfigPath) names a
// PostgreSQL database.
struct DatabaseChoice {
  Engine engine = Engine::kSqlite;
  std::string sqlite_path;  // kSqlite: the file
  std::string conninfo;     // kPostgres: a libpq connection string or URI, no password
  std::string passfile;     // kPostgres: the root's password file, "" when there is none
};
// The package root's choice; kErrOpen when the database file exists but is
// not one of the forms keywarden init writes.
Status ReadDatabaseChoice(DatabaseChoice* out);

// Opens the database `choice` names and makes sure its whole schema exists
// (creating what is missing in one transaction). SQLite: `create` lets a
// missing file be made (mode 0600). kErrOpen on failure.
Status OpenSqlite(const std::string& path, bool create, std::unique_ptr<Connection>* out);
Status OpenPostgres(const DatabaseChoice& choice, std::unique_ptr<Connection>* out);
Status OpenChoice(const DatabaseChoice& choice, bool create, std::unique_ptr<Connection>* out);
// The SQLite file `path` for reading only (a migration's source).
Status OpenSqliteReadOnly(const std::string& path, std::unique_ptr<Connection>* out);

// Adds the oauth_meta row (version kSchemaVersion) of `table` unless it has
// one. Both engines' schema set-up use it.
Status AddMetaRow(Connection& c, std::string_view table);

// A write transaction: rolled back on destruction unless Commit succeeded.
// The destructor never throws.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}
  ~Transaction() {
    if (open_) connection_.Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // SQLite: takes the write lock, waiting up to the busy timeout (kErrBusy
  // after it). PostgreSQL: begins at SERIALIZABLE. See Durability.
  Status Begin(Durability durability = Durability::kSynced) {
    connection_.BeforeWrite();
    Status s = connection_.BeginWrite(durability);
    open_ = s.ok();
    return s;
  }
  Status Commit() {
    Status s = connection_.Commit();
    if (s.ok()) open_ = false;
    return s;
  }

 private:
  Connection& connection_;
  bool open_ = false;  // true between a successful Begin and Commit
};

// Runs `sql` with `args` bound to ?1, ?2, ..., reading no row.
template <typename... Args>
Status Run(Connection& c, std::string_view sql, const Args&... args) {
  Statement stmt;
  Status s = c.Prepare(sql, &stmt, args...);
  if (s.ok()) s = stmt.Run();
  return s;
}

// Runs `sql` with `args` bound to ?1, ?2, ... up to its first row: `*row`
// tells whether there is one, and `*stmt` holds the statement to read it
// from (release it before preparing the same SQL again).
template <typename... Args>
Status QueryRow(Connection& c, std::string_view sql, Statement* stmt, bool* row,
                const Args&... args) {
  *row = false;
  Status s = c.Prepare(sql, stmt, args...);
  if (s.ok()) s = stmt->Step(row);
  return s;
}

// The first column of the first row of `sql` (a count(*) select) as an
// integer, 0 when there is no row.
Status Count(Connection& c, std::string_view sql, int64_t* value);

// The calling thread's connection on the package database (the one
// ReadDatabaseChoice names), opened (and the database or its schema created
// when missing) on first use and kept until CloseThread or the thread's end;
// a connection found lost is dropped here and the next call opens a new one. Stays owned by the thread. A connection never crosses a
// fork in this package: every fork of the server and the tools execs at
// once, so the child opens its own.
Status ThreadConnection(Connection** out);

// The calling thread's connection, ready for a read (Connection::BeginRead).
Status ReadConnection(Connection** out);

// Marks the calling thread as inside a request, or no longer (ending the
// request's read transaction). Requests do not nest: a second BeginRequest
// before EndRequest changes nothing.
void BeginRequest();
void EndRequest();

// How often InTransaction runs a body whose transaction collided with
// another (a retryable kErrBusy) before it reports kErrBusy.
inline constexpr int kWriteAttempts = 12;

// Waits a little before attempt `attempt` (2, 3, ...) of a collided write,
// longer with every attempt and never the same for two writers, so that the
// writers that collided do not meet again at once.
void BackOff(int attempt);

// Collided transactions run again since the process started (a test seam).
uint64_t WriteRetries();
void CountWriteRetry();

// Forced collisions (a test seam): the next `count` write transactions on
// the calling thread whose body succeeded are rolled back as though they had
// collided with another writer (a retryable kErrBusy) and run again;
// `between`, when given, runs after each such rollback and before the body
// runs again, on that thread, so that a test can change what the next run
// reads. Both are cleared once the count is used up or by
// InjectCollisions(0).
void InjectCollisions(int count, std::function<void()> between = {});
// For InTransactionQueued: whether to fail this commit as a collision (and
// count it used), the failure to report, and the hook to run.
bool TakeInjectedCollision();
Status InjectedCollision();
void RunBetweenAttempts();

// What a transaction body decided, as a value: `status` says whether its
// writes commit (ok) or roll back, `value` is what the caller gets from the
// run that committed. A failure that must commit what it wrote (a replayed
// token's revocation) is an ok status with the failure in `value`. A body
// run again after a collision returns a new Outcome, so nothing a discarded
// run decided can reach the caller.
template <typename T>
struct Outcome {
  Status status;
  T value{};
};

inline Status& StatusOf(Status& s) { return s; }
template <typename T>
Status& StatusOf(Outcome<T>& outcome) {
  return outcome.status;
}

// Runs body(connection) in one write transaction on the calling thread's
// connection and commits when it returns success; on any failure nothing of
// it stays. A transaction that collided with another's is run again, body
// and all, up to kWriteAttempts times, so a body must decide everything from
// what it reads inside the transaction, and returns what it decided (a
// Status, or an Outcome<T> holding its result too) instead of writing
// variables of the caller. Returns what the last run returned, its status
// replaced by the commit's failure if the commit failed. The body's own
// Statements are released when it returns, before the commit.
//
// `queue` names a read-check-write that any two concurrent runs would
// collide on (a count over a whole table before an insert): on PostgreSQL,
// writers of the same name queue on a lock of that name taken before their
// transaction begins (so each starts from the last one's commit) instead of
// colliding and retrying. SQLite's write lock already queues every writer.
//
// `durability`: how the commit reaches the disk (see Durability); every
// write is kSynced unless losing it in a power cut only makes its caller ask
// again.
template <typename Body>
auto InTransactionQueued(const char* queue, Body body, Durability durability = Durability::kSynced)
    -> decltype(body(std::declval<Connection&>())) {
  using Result = decltype(body(std::declval<Connection&>()));
  for (int attempt = 1;; ++attempt) {
    Result result{};
    Status& s = StatusOf(result);
    Connection* c = nullptr;
    s = ThreadConnection(&c);
    if (!s.ok()) return result;
    if (queue != nullptr) {
      c->BeforeWrite();  // the queue's lock is taken outside any read transaction
      s = c->QueueWriter(queue);
    }
    if (s.ok()) {
      Transaction tx(*c);
      s = tx.Begin(durability);
      if (s.ok()) {
        result = body(*c);
        if (s.ok() && TakeInjectedCollision()) s = InjectedCollision();
        if (s.ok()) s = tx.Commit();
      }
    }
    if (queue != nullptr) c->LeaveQueue(queue);
    if (!s.retry || attempt >= kWriteAttempts) return result;
    CountWriteRetry();
    RunBetweenAttempts();
    BackOff(attempt + 1);
  }
}

template <typename Body>
auto InTransaction(Body body, Durability durability = Durability::kSynced) {
  return InTransactionQueued(nullptr, std::move(body), durability);
}

// Closes the calling thread's connection, if any.
void CloseThread();

// The SQLite write-ahead log's bound (see sqlite_db.cpp): a commit that
// leaves the log longer than kWalRestartBytes empties it once readers allow,
// so that the log stays below kWalBoundBytes under any load of the store's
// own short reads.
inline constexpr int64_t kWalRestartBytes = int64_t{16} << 20;
inline constexpr int64_t kWalBoundBytes = int64_t{64} << 20;
// Test seam: the restart size for connections opened from now on (also their
// journal_size_limit), so that a test sees restarts after a few commits.
void SetWalRestartBytes(int64_t bytes);

// How long a request's reads share one snapshot: a read that begins later
// than this after the request's read transaction began ends it and opens a
// new one. A read snapshot keeps SQLite's log from restarting (and on
// PostgreSQL keeps old row versions from being vacuumed), so no request may
// hold one for long; a page and its count still agree unless the request
// reads for longer than this.
inline constexpr int64_t kReadSnapshotMs = 20;
// Test seam: the limit above for this process (a test that shows what one
// snapshot holds must not race it).
void SetReadSnapshotMs(int64_t ms);

// Busy timeout in milliseconds applied to connections opened from now on:
// how long SQLite waits for the write lock, and PostgreSQL's lock and
// statement timeouts (a statement still running after it is cancelled and
// reported as kErrBusy). Default 5000. Test seam: lets a test see a busy
// refusal quickly.
void SetBusyTimeoutMs(int ms);
int BusyTimeoutMs();

}  // namespace KOVAOAUTHSERVER::store
