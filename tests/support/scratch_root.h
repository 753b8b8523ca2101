// The package root as tests, fuzz targets and benchmarks see it from outside
// the product: a connection of their own to the database, its integrity and
// content, the root put into a known state, and the process's one plug-in
// host. No test framework here, so that every kind of program can use it; a
// failure is a return value for the caller to turn into its own kind of stop.
#pragma once

#include <json/value.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pg_conn;

namespace webapi {
class PluginHost;
}

namespace keywarden::scratch {

struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The engine the tests run the store on. A test binary registered with
// POSTGRES (cmake/KeywardenTest.cmake) runs a second time with
// KEYWARDEN_TEST_DATABASE holding the libpq connection text of the tests'
// own PostgreSQL server (tests/postgres/pg_cluster.sh); ResetRoot then
// points the package root at that database. "" means the root's SQLite file.
const std::string& TestDatabase();
inline bool OnPostgres() { return !TestDatabase().empty(); }

// A connection of its own to a database file (by default the package's),
// with a 10 s busy timeout. The store keeps its own connection; the two meet
// only through the database. Movable, not copyable.
//
// On PostgreSQL (OnPostgres(), default constructor) it is a libpq connection
// to the tests' database instead: Exec and Query run there, SQLite's
// `CREATE TRIGGER name BEFORE op ON table [WHEN cond] BEGIN SELECT
// RAISE(ABORT, 'text'); END` and `DROP TRIGGER [IF EXISTS] name` are turned
// into a PL/pgSQL trigger of the same effect, and after each Exec the id
// sequences move past the largest id, so that rows a test inserted with
// explicit ids are followed as SQLite follows them; Prepare and handle() are
// SQLite's only (null).
class RawDb {
 public:
  enum Mode { kReadWrite, kReadOnly };
  explicit RawDb(Mode mode = kReadWrite);
  RawDb(const std::string& path, Mode mode);

  // True when open; otherwise error() says why.
  bool ok() const { return db_ != nullptr || pg_ != nullptr; }
  const std::string& error() const { return error_; }
  sqlite3* handle() const { return db_.get(); }

  // Runs `sql` (one or more statements, no bound values). False, with
  // `*error` set, on failure.
  bool Exec(const std::string& sql, std::string* error);
  // The rows of one select as JSON objects keyed by column name: integers as
  // JSON 64-bit integers, reals as doubles, NULL as null, text and blobs as
  // strings of their bytes. False, with `*error` set and `*rows` holding the
  // rows read before, on failure.
  bool Query(const std::string& sql, Json::Value* rows, std::string* error);
  // A prepared statement to step by hand (benchmark floors); null, with
  // `*error` set, when `sql` does not prepare.
  StmtPtr Prepare(const std::string& sql, std::string* error);

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };
  struct ClosePg {
    void operator()(pg_conn* conn) const noexcept;
  };
  bool PgExec(const std::string& sql, std::string* error);
  bool PgQuery(const std::string& sql, Json::Value* rows, std::string* error);
  std::unique_ptr<sqlite3, CloseDb> db_;  // non-null iff open on SQLite
  std::unique_ptr<pg_conn, ClosePg> pg_;  // non-null iff open on PostgreSQL
  std::string error_;
};

// "ok", or what `PRAGMA integrity_check` lists ("; " between problems), or
// why the package database could not be checked.
std::string IntegrityCheck();

// Every row of every table of the package database, as text in a fixed
// order (tables by name, rows by rowid; on PostgreSQL by their text): equal
// dumps mean equal content.
std::string DatabaseDump();

// Puts the package root into a known state: etc/ (mode 0700), the settings
// file with the store's defaults (mode 0600), the root pointed at the test
// engine's database (etc/oauth.database written on PostgreSQL, removed on
// SQLite, no password file), and the database as CreateChosenDatabase makes it: every table emptied (the store's private ones
// included; oauth_meta keeps its one row per table, which is schema), every
// trigger dropped, and whatever table, index or meta row a test dropped made
// again. A connection the store already holds stays valid. False, with
// `*error` set, on failure.
bool ResetRoot(std::string* error);

// The settings file's text for `settings`, as the package writes it.
std::string SettingsText(const Json::Value& settings);

// The whole file's bytes; "" when it cannot be read.
std::string FileText(const std::string& path);
// The file's size in bytes; 0 when it does not exist or cannot be stat'ed.
int64_t FileSize(const std::string& path);
// Truncates the file (made with mode 0600, and given that mode) and writes
// `text` into it, without a sync: for a test's files, which need no
// durability. False, with `*error` set, on failure.
bool WriteFileText(const std::string& path, std::string_view text, std::string* error);

// The process's one plug-in host, loaded from the build tree's lib folder on
// first use and kept until exit, as a server keeps it, with the store's
// request boundaries around every handler call as the server has them. Null,
// with `*error` set, when the plug-in cannot be loaded (every later call
// answers the same).
const webapi::PluginHost* Host(std::string* error);

}  // namespace keywarden::scratch
