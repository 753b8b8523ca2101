// The store's connection interface on SQLite: the package root's file with
// WAL, the busy timeout and synchronous=FULL (NORMAL for the transactions
// that ask for Durability::kSyncedLater), write transactions as BEGIN
// IMMEDIATE, the bound on the write-ahead log, and the one translation of
// SQLite result codes into store errors.
//
// The write-ahead log's bound. SQLite appends every commit to the log and
// copies the log into the database file at checkpoints, but it starts the
// log again from its beginning only when a writer finds the whole log copied
// and no reader still using it. Under steady load some worker always holds a
// read snapshot, so without help the log never restarts and grows with every
// commit, even though it is fully checkpointed. So:
// - after a commit that leaves kPassiveFrames more frames in the log than
//   this process's last checkpoint saw, a PASSIVE checkpoint copies what no
//   reader needs. (SQLite's own automatic checkpoint, which the commit hook
//   below replaces, runs one after every commit once the log is that long;
//   while a reader keeps the log from restarting that is every commit, and
//   each checkpoint syncs the log and the database file, two fdatasyncs per
//   commit for a few pages copied.)
// - after a commit that leaves the log longer than kWalRestartBytes (16 MiB),
//   a TRUNCATE checkpoint takes the write lock, waits up to
//   kCheckpointWaitMs for the readers of older snapshots to finish (new
//   readers then read the database file alone), and empties the log. Writers
//   wait behind it for that long at most. Should readers still hold the log
//   then, the log stays as it is and the next attempt waits for a later
//   commit after a pause (kRestartPauseMs, doubling to kRestartPauseMaxMs),
//   so a reader that never lets go (an administrator's shell) does not stall
//   every writer;
// - journal_size_limit cuts a log that SQLite restarted on its own back to
//   kWalRestartBytes;
// - the store's own read transactions are short (Connection::BeginRead
//   renews a request's snapshot after kReadSnapshotMs, with a pause in which
//   a waiting checkpoint takes the freed read slot; long listings read in
//   chunks), so they let the restart through within kCheckpointWaitMs.
// The log therefore stays below kWalBoundBytes (64 MiB: the restart size,
// plus what the writers commit while a restart waits) for as long as no
// reader outside the store holds a snapshot for seconds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/errno_text.h"
#include "base/steady_ms.h"
#include "db.h"
#include "schema.h"

namespace KOVAOAUTHSERVER::store {
namespace {

using keywarden::base::SteadyMs;

std::atomic<int64_t> g_wal_restart_bytes{kWalRestartBytes};

// The frames committed since the last checkpoint after which a commit runs a
// PASSIVE checkpoint (the length at which SQLite's automatic one starts).
constexpr int kPassiveFrames = 1000;
// How long a restarting checkpoint waits for the write lock and for readers.
constexpr int kCheckpointWaitMs = 500;
// The pause after a restart that readers prevented, doubling after each
// further one up to the maximum; a restart that succeeds resets it.
constexpr int64_t kRestartPauseMs = 250;
constexpr int64_t kRestartPauseMaxMs = 8000;

// Of this process: when the next restart may be attempted, and the pause
// that follows the next failed one (steady clock, milliseconds).
std::atomic<int64_t> g_next_restart_ms{0};
std::atomic<int64_t> g_restart_pause_ms{kRestartPauseMs};
// Of this process: the log's length, in frames, at its last PASSIVE
// checkpoint (a shorter log since has restarted).
std::atomic<int> g_checkpointed_frames{0};

// Set while this thread's connection runs a restarting checkpoint: the busy
// handler then waits kCheckpointWaitMs, not the busy timeout.
thread_local bool t_checkpointing = false;

// The busy handler: retries a locked database every 100 microseconds until
// the busy timeout has passed since the first retry of this wait. SQLite's
// own timeout handler sleeps 1, 2, 5, 10 ... 100 ms between retries, so with
// several processes writing, a waiting writer sleeps through most of the
// moments the lock is free and writes queue up behind those sleeps; a short
// retry hands the lock over within a commit's time.
int WaitForLock(void*, int retries) {
  thread_local std::chrono::steady_clock::time_point first;
  const auto now = std::chrono::steady_clock::now();
  if (retries == 0) first = now;
  const int limit_ms = t_checkpointing ? kCheckpointWaitMs : BusyTimeoutMs();
  if (now - first >= std::chrono::milliseconds(limit_ms)) return 0;
  ::usleep(100);
  return 1;
}

// The store error for SQLite result code `rc` at step `what`: kErrBusy when
// another connection held a lock past the busy timeout, kErrOpen while
// opening or creating the schema (`opening`), kErrDatabase otherwise. `db`
// may be null; when given, its error text is added to the message.
Status FromSqlite(int rc, sqlite3* db, std::string_view what, bool opening = false) {
  int primary = rc & 0xff;
  int code = kErrDatabase;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    code = kErrBusy;
  } else if (opening) {
    code = kErrOpen;
  }
  std::string message = ErrorText(code);
  message += " (";
  message += SqlForMessage(what);
  message += "): ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Fail(code, std::move(message));
}

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The commit hook (sqlite3_wal_hook): `frames` is the log's length after the
// commit, `page_bytes` points at the connection's page size. Always
// SQLITE_OK: the commit has happened, and a checkpoint that could not run is
// no failure of it.
int AfterCommit(void* page_bytes, sqlite3* db, const char* name, int frames) {
  const int64_t log_bytes = static_cast<int64_t>(frames) * *static_cast<int64_t*>(page_bytes);
  if (log_bytes >= g_wal_restart_bytes.load() && SteadyMs() >= g_next_restart_ms.load()) {
    t_checkpointing = true;
    int log_frames = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
    t_checkpointing = false;
    if (rc == SQLITE_OK) {
      g_restart_pause_ms.store(kRestartPauseMs);
      return SQLITE_OK;
    }
    const int64_t pause = g_restart_pause_ms.load();
    g_next_restart_ms.store(SteadyMs() + pause);
    g_restart_pause_ms.store(pause * 2 > kRestartPauseMaxMs ? kRestartPauseMaxMs : pause * 2);
    return SQLITE_OK;
  }
  int since = g_checkpointed_frames.load();
  if (frames < since) since = 0;  // the log restarted
  if (frames - since >= kPassiveFrames) {
    g_checkpointed_frames.store(frames);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, StmtPtr stmt, std::string_view what)
      : db_(db), stmt_(std::move(stmt)), what_(what) {}

  void Bind(int index, int64_t value) override {
    int rc = sqlite3_bind_int64(stmt_.get(), index, value);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }
  void Bind(int index, std::string_view value) override {
    int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  Status Step(bool* row) override {
    *row = false;
    if (bind_rc_ != SQLITE_OK) return FromSqlite(bind_rc_, db_, what_);
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      *row = true;
      return {};
    }
    if (rc == SQLITE_DONE) return {};
    return FromSqlite(rc, db_, what_);
  }

  int64_t Int(int column) const override { return sqlite3_column_int64(stmt_.get(), column); }

  std::string_view TextView(int column) const override {
    const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
    if (text == nullptr) return "";
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  }

  bool IsNull(int column) const override {
    return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
  }

  void Reset() noexcept override {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    bind_rc_ = SQLITE_OK;
  }

 private:
  sqlite3* db_;
  StmtPtr stmt_;
  std::string_view what_;    // the SQL text, for error messages
  int bind_rc_ = SQLITE_OK;  // first failing bind, reported by Step
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection() : Connection(Engine::kSqlite) {}
  ~SqliteConnection() override { DropStatements(); }

  Status Open(const std::string& path);
  // Opens `path` for reading only: no journal change, no schema, nothing
  // written to the file.
  Status OpenReadOnly(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) return FromSqlite(rc, raw, "open " + path, true);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_handler(raw, WaitForLock, nullptr);
    return {};
  }

  Status Exec(const char* sql, bool opening) override {
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc, db_.get(), sql, opening);
    return {};
  }
  // BEGIN and COMMIT, like the request's read transaction, run as cached
  // statements, not parsed anew.
  //
  // Durability: the connection stays at synchronous=FULL (the log synced at
  // every commit) except from the BeginWrite of a kSyncedLater transaction
  // to its Commit or Rollback, when it is NORMAL (the log synced only at
  // checkpoints, or by a later FULL commit of any connection, which syncs
  // the whole log). SQLite refuses to change the level inside a transaction,
  // so it is changed before BEGIN and back after the end; sqlite3_exec
  // prepares the pragma afresh each time, so the change happens whether
  // SQLite applies it when the statement is prepared or when it runs.
  Status BeginWrite(Durability durability) override {
    if (durability == Durability::kSyncedLater) {
      Status s = Exec("PRAGMA synchronous=NORMAL", false);
      if (!s.ok()) return s;
      sync_relaxed_ = true;
    }
    Status s = Run(*this, "BEGIN IMMEDIATE");
    if (!s.ok()) RestoreSync();
    return s;
  }
  Status Commit() override {
    Status s = Run(*this, "COMMIT");
    if (s.ok()) RestoreSync();
    return s;
  }
  void Rollback() noexcept override {
    if (sqlite3_get_autocommit(db_.get()) == 0) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    RestoreSync();
  }
  // Also true once the level could not be set back to FULL: such a
  // connection must commit nothing more, and the thread opens a new one.
  bool lost() const override { return sync_stuck_; }

 protected:
  std::string_view ReadBegin() const override { return "BEGIN"; }
  Status DataVersion(int64_t* out) override { return Count(*this, "PRAGMA data_version", out); }

  Status NewCursor(std::string_view sql, std::unique_ptr<Cursor>* out) override {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return FromSqlite(rc, db_.get(), sql);
    *out = std::make_unique<SqliteCursor>(db_.get(), std::move(stmt), sql);
    return {};
  }

 private:
  // Back to synchronous=FULL after a kSyncedLater transaction ended.
  void RestoreSync() noexcept {
    if (!sync_relaxed_) return;
    if (sqlite3_exec(db_.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      sync_relaxed_ = false;
    } else {
      sync_stuck_ = true;
    }
  }

  DbPtr db_;  // non-null once open
  int64_t page_bytes_ = 4096;  // the database's page size, read at Open
  bool sync_relaxed_ = false;  // true while synchronous is NORMAL (see BeginWrite)
  bool sync_stuck_ = false;    // true once NORMAL could not be undone
};

// kErrOpen with its message, then `detail`.
Status OpenError(const std::string& detail) {
  return Fail(kErrOpen, ErrorText(kErrOpen) + ": " + detail);
}

// Creates `path` with mode 0600 whatever the umask; an existing file is left
// as it is.
Status CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return OpenError(keywarden::base::ErrnoText("cannot create " + path));
  }
  Status status;
  if (::fchmod(fd, 0600) != 0) {
    status = OpenError(keywarden::base::ErrnoText("cannot set the mode of " + path));
  }
  ::close(fd);
  return status;
}

// Any failure while opening is reported as kErrOpen.
Status OpenFailure(Status s) {
  if (s.code != kErrOpen) s = OpenError(s.message);
  return s;
}

Status SqliteConnection::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  db_.reset(raw);  // owned even when the open failed
  if (rc != SQLITE_OK) return OpenFailure(FromSqlite(rc, raw, "open " + path, true));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, WaitForLock, nullptr);
  Status s = Exec("PRAGMA journal_mode=WAL", true);
  if (s.ok()) s = Exec("PRAGMA synchronous=FULL", true);
  if (s.ok()) {
    const std::string limit =
        "PRAGMA journal_size_limit=" + std::to_string(g_wal_restart_bytes.load());
    s = Exec(limit.c_str(), true);
  }
  if (s.ok()) s = store::Count(*this, "PRAGMA page_size", &page_bytes_);
  if (s.ok()) {
    if (page_bytes_ <= 0) page_bytes_ = 4096;
    sqlite3_wal_hook(raw, AfterCommit, &page_bytes_);
    s = EnsureSchema(*this);
  }
  if (!s.ok()) return OpenFailure(std::move(s));
  return {};
}

}  // namespace

void SetWalRestartBytes(int64_t bytes) { g_wal_restart_bytes.store(bytes); }

Status AddMetaRow(Connection& c, std::string_view table) {
  Statement find;
  bool row = false;
  Status s = QueryRow(c, "SELECT 1 FROM oauth_meta WHERE tab_name = ?1", &find, &row, table);
  if (!s.ok() || row) return s;
  return Run(c, "INSERT INTO oauth_meta(tab_name, version) VALUES (?1, ?2)", table,
             kSchemaVersion);
}

Status OpenSqliteReadOnly(const std::string& path, std::unique_ptr<Connection>* out) {
  auto c = std::make_unique<SqliteConnection>();
  Status s = c->OpenReadOnly(path);
  if (!s.ok()) return s;
  *out = std::move(c);
  return {};
}

Status OpenSqlite(const std::string& path, bool create, std::unique_ptr<Connection>* out) {
  if (create) {
    Status s = CreateFile(path);
    if (!s.ok()) return s;
  }
  auto c = std::make_unique<SqliteConnection>();
  Status s = c->Open(path);
  if (!s.ok()) return s;
  *out = std::move(c);
  return {};
}

}  // namespace KOVAOAUTHSERVER::store
