#include "db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/errno_text.h"
#include "keywarden/paths.h"
#include "oauth_schema.h"

namespace KOVAOAUTHSERVER::store {
namespace {

std::atomic<int> g_busy_timeout_ms{5000};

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
  if (now - first >= std::chrono::milliseconds(g_busy_timeout_ms.load())) return 0;
  ::usleep(100);
  return 1;
}

thread_local std::unique_ptr<Connection> t_connection;
thread_local bool t_in_request = false;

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

// True when every table, index and oauth_meta row exists, read without
// taking the write lock.
Status SchemaComplete(Connection& c, bool* complete) {
  *complete = false;
  int64_t objects = 0;
  Status s = Count(c,
                   "SELECT count(*) FROM sqlite_master WHERE name IN "
                   "('oauth_meta', 'oauth_clientInfo', 'oauth_token', 'oauth_grantCode', "
                   "'oauth_log', 'oauth_revoked', 'oauth_log_timestamp', 'oauth_refresh_used', "
                   "'oauth_refresh_used_current', 'oauth_client_failure', 'oauth_token_refresh', "
                   "'oauth_token_expiry', 'oauth_token_expiry_bare', 'oauth_grantCode_binding', "
                   "'oauth_grantCode_expiry', 'oauth_signin_session', 'oauth_signin_failure')",
                   &objects);
  if (!s.ok()) return s;
  if (objects != static_cast<int64_t>(kSchema.size() + std::size(kStoreObjects))) return {};
  int64_t meta = 0;
  s = Count(c,
            "SELECT count(DISTINCT tab_name) FROM oauth_meta WHERE tab_name IN "
            "('oauth_meta', 'oauth_clientInfo', 'oauth_token', 'oauth_grantCode', 'oauth_log', "
            "'oauth_revoked')",
            &meta);
  if (!s.ok()) return s;
  *complete = meta == static_cast<int64_t>(kSchema.size()) + 1;
  return {};
}

Status AddMetaRow(Connection& c, std::string_view table) {
  Statement find;
  bool row = false;
  Status s = QueryRow(c, "SELECT 1 FROM oauth_meta WHERE tab_name = ?1", &find, &row, table);
  if (!s.ok() || row) return s;
  return Run(c, "INSERT INTO oauth_meta(tab_name, version) VALUES (?1, ?2)", table,
             kSchemaVersion);
}

// Creates every missing table and meta row in one write transaction, so that
// another connection sees either none of them or all.
Status EnsureSchema(Connection& c) {
  bool complete = false;
  Status s = SchemaComplete(c, &complete);
  if (!s.ok() || complete) return s;
  Transaction tx(c);
  s = tx.Begin();
  for (const TableSchema& table : kSchema) {
    if (!s.ok()) break;
    s = c.Exec(std::string(table.create).c_str(), true);
  }
  for (const TableSchema& object : kStoreObjects) {
    if (!s.ok()) break;
    s = c.Exec(std::string(object.create).c_str(), true);
  }
  for (const TableSchema& table : kSchema) {
    if (!s.ok()) break;
    s = AddMetaRow(c, table.name);
  }
  if (s.ok()) s = AddMetaRow(c, kRevokedTable);
  if (s.ok()) s = tx.Commit();
  return s;
}

// Any failure while opening is reported as kErrOpen.
Status OpenFailure(Status s) {
  if (s.code != kErrOpen) s = OpenError(s.message);
  return s;
}

}  // namespace

Status FromSqlite(int rc, sqlite3* db, std::string_view what, bool opening) {
  int primary = rc & 0xff;
  int code = kErrDatabase;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    code = kErrBusy;
  } else if (opening) {
    code = kErrOpen;
  }
  std::string message = ErrorText(code);
  message += " (";
  message += what;
  message += "): ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Fail(code, std::move(message));
}

std::string ErrorText(int code) {
  switch (code) {
    case kErrNone: return "";
    case kErrOpen: return "database cannot be opened";
    case kErrBusy: return "database is busy";
    case kErrDatabase: return "database error";
    case kErrWrongTable: return "wrong table for this object";
    case kErrBadOption: return "unsupported option text";
    case kErrNoSuchClient: return "no such client";
    case kErrNoSuchToken: return "no such token";
    case kErrBadDisplayName: return "display name is empty";
    case kErrBadRedirectUri:
      return "redirect URI must be an https URI (http only to a loopback host) that a browser "
             "reads as written, without userinfo, wildcard or fragment";
    case kErrClientLimit: return "too many clients";
    case kErrTokenLimit: return "too many tokens";
    case kErrClientUnusable: return "client unknown or disabled";
    case kErrRandom: return "random source failed";
    case kErrScopeNotAllowed: return "scope outside the allowed scope";
    case kErrClientAuthFailed: return "client authentication failed";
    case kErrGrantInvalid: return "refresh token invalid";
    case kErrGrantReplayed: return "refresh token reused; its token line is revoked";
    case kErrGrantCodeUnknown: return "grant code invalid";
    case kErrGrantCodeReplayed: return "grant code reused; its tokens are revoked";
    case kErrGrantCodeMismatch: return "grant code does not fit the request";
    case kErrGrantCodeLimit: return "too many grant codes";
    case kErrSessionUnknown: return "sign-in session unknown or expired";
    case kErrTokenUnknown: return "token unknown";
    case kErrTokenExpired: return "token expired";
    case kErrTokenRevoked: return "token revoked";
    case kErrClientDisabled: return "client disabled";
    default: return "store error";
  }
}

// ---- Statement

Statement::~Statement() { Release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      what_(other.what_),
      bind_rc_(other.bind_rc_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
    what_ = other.what_;
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

void Statement::Release() noexcept {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    stmt_ = nullptr;
  }
  if (in_use_ != nullptr) {
    *in_use_ = false;
    in_use_ = nullptr;
  }
  bind_rc_ = SQLITE_OK;
}

void Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::Bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Status Statement::Step(bool* row) {
  *row = false;
  if (bind_rc_ != SQLITE_OK) return FromSqlite(bind_rc_, db_, what_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    *row = true;
    return {};
  }
  if (rc == SQLITE_DONE) return {};
  return FromSqlite(rc, db_, what_);
}

Status Statement::Run() {
  bool row = true;
  Status s;
  while (s.ok() && row) s = Step(&row);
  return s;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const { return std::string(TextView(column)); }

std::string_view Statement::TextView(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return "";
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- Connection

Status Connection::Open(const std::string& path, bool create, std::unique_ptr<Connection>* out) {
  if (create) {
    Status s = CreateFile(path);
    if (!s.ok()) return s;
  }
  std::unique_ptr<Connection> c(new Connection());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  c->db_.reset(raw);  // owned even when the open failed
  if (rc != SQLITE_OK) return OpenFailure(FromSqlite(rc, raw, "open " + path, true));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, WaitForLock, nullptr);
  Status s = c->Exec("PRAGMA journal_mode=WAL", true);
  if (s.ok()) s = c->Exec("PRAGMA synchronous=FULL", true);
  if (s.ok()) s = EnsureSchema(*c);
  if (!s.ok()) return OpenFailure(std::move(s));
  *out = std::move(c);
  return {};
}

Status Connection::Prepare(std::string_view sql, Statement* out) {
  Cached& entry = cache_[sql];
  if (!entry.stmt) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      cache_.erase(sql);
      return FromSqlite(rc, db_.get(), sql);
    }
    entry.stmt.reset(raw);
  }
  if (entry.in_use) return Fail(kErrDatabase, "statement already in use: " + std::string(sql));
  entry.in_use = true;
  *out = Statement(db_.get(), entry.stmt.get(), &entry.in_use, sql);
  return {};
}

Status Connection::Exec(const char* sql, bool opening) {
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return FromSqlite(rc, db_.get(), sql, opening);
  return {};
}

Status Connection::BeginRead() {
  if (!t_in_request || read_open_) return {};
  Status s = Run(*this, "BEGIN");
  read_open_ = s.ok();
  stamp_known_ = false;
  // A failed BEGIN leaves every statement its own read transaction, as
  // outside a request: still correct, only dearer.
  return {};
}

void Connection::EndRead() {
  if (!read_open_) return;
  read_open_ = false;
  stamp_known_ = false;
  // A read transaction has nothing to keep; should COMMIT fail, ROLLBACK
  // still ends it.
  if (sqlite3_get_autocommit(db_.get()) == 0 && !Run(*this, "COMMIT").ok()) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Connection::BeforeWrite() {
  EndRead();
  ++writes_;
}

Status Connection::Stamp(DataStamp* out) {
  if (!(read_open_ && stamp_known_)) {
    int64_t version = 0;
    Status s = Count(*this, "PRAGMA data_version", &version);
    if (!s.ok()) return s;
    stamp_.data_version = version;
    stamp_known_ = read_open_;
  }
  stamp_.writes = writes_;
  *out = stamp_;
  return {};
}

Status Count(Connection& c, std::string_view sql, int64_t* value) {
  *value = 0;
  Statement stmt;
  bool row = false;
  Status s = QueryRow(c, sql, &stmt, &row);
  if (s.ok() && row) *value = stmt.Int(0);
  return s;
}

// ---- Transaction

Transaction::~Transaction() {
  if (open_ && sqlite3_get_autocommit(connection_.handle()) == 0) {
    sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Transaction::Begin() {
  connection_.BeforeWrite();
  Status s = Run(connection_, "BEGIN IMMEDIATE");
  open_ = s.ok();
  return s;
}

Status Transaction::Commit() {
  Status s = Run(connection_, "COMMIT");
  if (s.ok()) open_ = false;
  return s;
}

// ---- The thread's connection

Status ThreadConnection(Connection** out) {
  if (!t_connection) {
    Status s = Connection::Open(keywarden::kDatabasePath, true, &t_connection);
    if (!s.ok()) {
      t_connection.reset();
      return s;
    }
  }
  *out = t_connection.get();
  return {};
}

Status ReadConnection(Connection** out) {
  Status s = ThreadConnection(out);
  if (s.ok()) s = (*out)->BeginRead();
  return s;
}

void BeginRequest() { t_in_request = true; }

void EndRequest() {
  t_in_request = false;
  if (t_connection) t_connection->EndRead();
}

void CloseThread() { t_connection.reset(); }

void SetBusyTimeoutMs(int ms) { g_busy_timeout_ms.store(ms); }
int BusyTimeoutMs() { return g_busy_timeout_ms.load(); }

}  // namespace KOVAOAUTHSERVER::store
