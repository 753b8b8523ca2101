// The store's SQLite layer: owned handles, a per-connection statement cache,
// IMMEDIATE transactions, the store's error texts and the one translation of
// SQLite result codes into store errors. Internal to libkovaoauthserver.
//
// Threads: a Connection and the Statements borrowed from it belong to one
// thread. ThreadConnection() hands each thread its own connection.
#pragma once

#include <json/value.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "oauth_db.h"
#include "oauth_schema.h"

namespace KOVAOAUTHSERVER::store {

// The store's own objects beside the five tables of the schema:
// - oauth_revoked: digests of revoked access tokens, kept until the token
//   would have expired so that verification can tell a revoked token from
//   one never issued (it has an oauth_meta row like every table);
// - oauth_log_timestamp: the log in time order (the rowid, which is `id`,
//   breaks ties), so that a newest-first page and the retention of log_max
//   entries read only the rows they need instead of sorting the whole log;
// - oauth_refresh_used: digests of refresh tokens rotated away, each naming
//   the digest of the refresh token that now holds its line (`current`),
//   kept while that line could still be refreshed, so that a replay is
//   recognised and ends the line;
// - oauth_client_failure: failed client authentications per peer address
//   (count since `first_time`, refused until `blocked_until`);
// - oauth_token_refresh, oauth_token_expiry, oauth_token_expiry_bare: token
//   lookup by refresh digest, and the rows in expiry order (all of them, and
//   those without a refresh token) so that purging and the live count read
//   only expired rows. The first and last are partial indexes: the many rows
//   without a refresh token share one key, and a lookup or count through it
//   would read them all;
// - oauth_grantCode_binding: what a grant code is bound to beyond the columns
//   of oauth_grantCode (the redirect URI, whether the request named it, the
//   PKCE challenge), keyed by the code's digest; after the code's exchange
//   the row stays, naming the token issued from it, while that token's line
//   can live, so that a second presentation revokes it;
// - oauth_grantCode_expiry: the codes in expiry order, for purging and the
//   live count;
// - oauth_signin_session: sign-in sessions of the authorization endpoint by
//   the digest of their cookie;
// - oauth_signin_failure: failed sign-ins per subject ("user NAME" or
//   "address ADDR"), counted as oauth_client_failure counts.
inline constexpr std::string_view kRevokedTable = "oauth_revoked";
inline constexpr TableSchema kStoreObjects[] = {
    {"oauth_revoked",
     "CREATE TABLE IF NOT EXISTS oauth_revoked"
     "(digest text PRIMARY KEY, expired_time integer NOT NULL);"},
    {"oauth_log_timestamp",
     "CREATE INDEX IF NOT EXISTS oauth_log_timestamp ON oauth_log(timestamp);"},
    {"oauth_refresh_used",
     "CREATE TABLE IF NOT EXISTS oauth_refresh_used"
     "(digest text PRIMARY KEY, current text NOT NULL, expired_time integer NOT NULL);"},
    {"oauth_refresh_used_current",
     "CREATE INDEX IF NOT EXISTS oauth_refresh_used_current ON oauth_refresh_used(current);"},
    {"oauth_client_failure",
     "CREATE TABLE IF NOT EXISTS oauth_client_failure"
     "(address text PRIMARY KEY, failures integer NOT NULL, first_time integer NOT NULL, "
     "blocked_until integer NOT NULL);"},
    {"oauth_token_refresh",
     "CREATE INDEX IF NOT EXISTS oauth_token_refresh ON oauth_token(refresh_token) "
     "WHERE refresh_token <> '';"},
    {"oauth_token_expiry",
     "CREATE INDEX IF NOT EXISTS oauth_token_expiry ON oauth_token(CAST(expired_time AS INTEGER));"},
    {"oauth_token_expiry_bare",
     "CREATE INDEX IF NOT EXISTS oauth_token_expiry_bare ON oauth_token(CAST(expired_time AS INTEGER)) "
     "WHERE refresh_token = '';"},
    {"oauth_grantCode_binding",
     "CREATE TABLE IF NOT EXISTS oauth_grantCode_binding"
     "(code text PRIMARY KEY, redirect_uri text NOT NULL, redirect_given integer NOT NULL, "
     "code_challenge text NOT NULL, expired_time integer NOT NULL, token_id integer);"},
    {"oauth_grantCode_expiry",
     "CREATE INDEX IF NOT EXISTS oauth_grantCode_expiry ON "
     "oauth_grantCode(CAST(expired_time AS INTEGER));"},
    {"oauth_signin_session",
     "CREATE TABLE IF NOT EXISTS oauth_signin_session"
     "(digest text PRIMARY KEY, username text NOT NULL, expired_time integer NOT NULL);"},
    {"oauth_signin_failure",
     "CREATE TABLE IF NOT EXISTS oauth_signin_failure"
     "(subject text PRIMARY KEY, failures integer NOT NULL, first_time integer NOT NULL, "
     "blocked_until integer NOT NULL);"},
};

// Outcome of an internal step: code kErrNone and an empty message on success.
struct Status {
  int code = kErrNone;
  std::string message;
  bool ok() const { return code == kErrNone; }
};

inline Status Fail(int code, std::string message) { return Status{code, std::move(message)}; }

// The message that goes with a store error code.
std::string ErrorText(int code);
inline Status Error(int code) { return Fail(code, ErrorText(code)); }

// The store error for SQLite result code `rc` at step `what`: kErrBusy when
// another connection held a lock past the busy timeout, kErrOpen while
// opening or creating the schema (`opening`), kErrDatabase otherwise. `db`
// may be null; when given, its error text is added to the message.
Status FromSqlite(int rc, sqlite3* db, std::string_view what, bool opening = false);

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// One use of a cached prepared statement. Binding errors are kept and
// reported by the next Step. On destruction the statement is reset and its
// bindings cleared, so it holds no read snapshot and no value after its use.
// Movable, not copyable.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view value);

  // Advances one row: `*row` is true while a row is ready to read.
  Status Step(bool* row);
  // Runs a statement that returns no row (or whose rows are not read).
  Status Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  // The column's text in SQLite's own buffer (NULL reads as ""), valid until
  // the next Step or the end of this use.
  std::string_view TextView(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use, std::string_view what)
      : db_(db), stmt_(stmt), in_use_(in_use), what_(what) {}
  void Release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // non-null iff this object holds the statement
  bool* in_use_ = nullptr;        // the cache entry's busy flag
  std::string_view what_;         // the SQL text, for error messages
  int bind_rc_ = SQLITE_OK;       // first failing bind, reported by Step
};

// What a connection knows of the database's contents at one moment: a
// commit by any other connection (in this process or another) changes
// `data_version` (SQLite's PRAGMA data_version), and every write transaction
// this connection begins changes `writes`. Equal stamps mean that nothing a
// read could see has changed in between.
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

// An open database connection with WAL, the busy timeout and synchronous=FULL
// set, and a cache of prepared statements keyed by their SQL text.
//
// Request reads: while the thread is inside a request (BeginRequest ..
// EndRequest), the first read opens one deferred read transaction and every
// later read of the request shares its snapshot, so a request of many reads
// takes the database's read lock once. A write transaction first ends that
// read transaction (a write must not start from an older snapshot than the
// database's); reads after it open a new one, which sees the write.
class Connection {
 public:
  // Opens `path`, which must exist; when `create` is set a missing file is
  // first created with mode 0600. Then makes sure every table exists.
  // kErrOpen on failure.
  static Status Open(const std::string& path, bool create, std::unique_ptr<Connection>* out);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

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
  Status Exec(const char* sql, bool opening = false);

  sqlite3* handle() const { return db_.get(); }

  // Prepares this connection for a read: inside a request, opens the
  // request's read transaction unless it is open. Outside a request, does
  // nothing (each statement is then its own read transaction).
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

 private:
  Connection() = default;
  struct Cached {
    StmtPtr stmt;
    bool in_use = false;
  };
  DbPtr db_;  // non-null once open
  std::unordered_map<std::string_view, Cached> cache_;  // finalized before db_ closes
  bool read_open_ = false;     // true while the request's read transaction is open
  bool stamp_known_ = false;   // true when stamp_ holds the open read transaction's stamp
  DataStamp stamp_;
  uint64_t writes_ = 0;        // write transactions begun on this connection
  ClientCache client_cache_;
};

// A BEGIN IMMEDIATE transaction: rolled back on destruction unless Commit
// succeeded. The destructor never throws. BEGIN and COMMIT, like the
// request's read transaction, run as cached statements, not parsed anew.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Takes the write lock, waiting up to the busy timeout (kErrBusy after it).
  Status Begin();
  Status Commit();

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

// The calling thread's connection on the package database, opened (and the
// database created when missing) on first use and kept until CloseThread or
// the thread's end. Stays owned by the thread. A connection never crosses a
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

// Runs body(connection) in one write transaction on the calling thread's
// connection and commits when it returns success; on any failure nothing of
// it stays. The body's own Statements are released when it returns, before
// the commit.
template <typename Body>
Status InTransaction(Body body) {
  Connection* c = nullptr;
  Status s = ThreadConnection(&c);
  if (!s.ok()) return s;
  Transaction tx(*c);
  s = tx.Begin();
  if (s.ok()) s = body(*c);
  if (s.ok()) s = tx.Commit();
  return s;
}

// Closes the calling thread's connection, if any.
void CloseThread();

// Busy timeout in milliseconds applied to connections opened from now on.
// Default 5000. Test seam: lets a test see a busy refusal quickly.
void SetBusyTimeoutMs(int ms);
int BusyTimeoutMs();

}  // namespace KOVAOAUTHSERVER::store
