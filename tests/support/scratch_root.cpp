/*
 * Puts the package root and its database into a known state and lets tests look at the database
 * from outside, on SQLite or PostgreSQL. TestDatabase reads the engine choice once; a RawDb then
 * holds a connection of one kind, and Exec and Query branch on which it is. ResetRoot prepares the
 * folder, the settings and the engine choice before it empties the tables, and lets the store's
 * own creation code run last to restore dropped schema. Host loads the plug-in once and gives
 * every caller the same outcome.
 */
#include "scratch_root.h"

#include <fcntl.h>
#include <json/writer.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/file.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "webapi/host.h"

namespace keywarden::scratch {
namespace {

// The text of column `i` of the row `stmt` stands on, as its bytes.
std::string ColumnBytes(sqlite3_stmt* stmt, int i) {
  // The value is fetched before its length, so that the length belongs to the form just fetched.
  // SQLite gives a null pointer for NULL and for an empty blob, and std::string must not be built
  // from one. An integer comes out as its decimal text, 42 as the two bytes 4 and 2.
  const void* bytes = sqlite3_column_blob(stmt, i);
  return std::string(static_cast<const char*>(bytes != nullptr ? bytes : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

// Removes the root's pointer at the tests' PostgreSQL database when the
// process ends, so that a later test of the same root that knows nothing of
// PostgreSQL finds the root on its SQLite file again.
struct ForgetPostgresAtExit {
  ~ForgetPostgresAtExit() {
    // The error_code overloads keep the destructor from throwing, and a file that is already gone
    // is no error.
    std::error_code ec;
    std::filesystem::remove(kDatabaseConfigPath, ec);
    std::filesystem::remove(kDatabasePassfilePath, ec);
  }
};

// SQLite's trigger forms the tests use, as PL/pgSQL: a function
// kw_trigger_NAME raising `text` (when `cond` holds, with old./new. as OLD./
// NEW.), and a row trigger NAME calling it before `op` on `table`.
std::string PostgresTriggers(const std::string& sql) {
  // The groups are 1 name, 2 operation, 3 table, 4 the optional condition and 5 the message. The
  // message may hold no single quote, not even a doubled one. A statement that does not fit this
  // form passes through unchanged and reaches PostgreSQL as SQLite wrote it.
  static const std::regex create(
      R"(CREATE TRIGGER (\w+) BEFORE (\w+) ON (\w+)(?: WHEN (.*?))? BEGIN SELECT RAISE\(ABORT, '([^']*)'\); END;?)",
      std::regex::icase);
  static const std::regex drop(R"(DROP TRIGGER (IF EXISTS )?(\w+);?)", std::regex::icase);
  std::string out;
  auto begin = sql.cbegin();
  std::smatch m;
  while (std::regex_search(begin, sql.cend(), m, create)) {
    // Keeps whatever SQL stands between the previous match and this one, so one text can mix
    // triggers with other statements.
    out.append(begin, m[0].first);
    std::string cond = m[4].matched ? m[4].str() : "true";
    cond = std::regex_replace(cond, std::regex(R"(\bold\.)"), "OLD.");
    cond = std::regex_replace(cond, std::regex(R"(\bnew\.)"), "NEW.");
    const std::string op = m[2].str();
    // A PostgreSQL BEFORE row trigger that returns null silently skips the row. NEW is null in a
    // delete, so that case has to return OLD for the delete to go ahead.
    const std::string ret = op == "DELETE" || op == "delete" ? "OLD" : "NEW";
    // For a trigger t BEFORE DELETE ON c with the message no and no WHEN, this makes the function
    // kw_trigger_t, whose body tests IF true, raises no and ends with RETURN OLD, and then the
    // trigger t that calls it. The kw_trigger_ prefix must stay the same in the drop rewrite below
    // and in ResetPostgres, which finds the functions by it.
    out += "CREATE FUNCTION kw_trigger_" + m[1].str() +
           "() RETURNS trigger LANGUAGE plpgsql AS $kw$ BEGIN IF " + cond +
           " THEN RAISE EXCEPTION '" + m[5].str() + "'; END IF; RETURN " + ret +
           "; END $kw$; CREATE TRIGGER " + m[1].str() + " BEFORE " + op + " ON " + m[3].str() +
           " FOR EACH ROW EXECUTE FUNCTION kw_trigger_" + m[1].str() + "();";
    begin = m[0].second;
  }
  out.append(begin, sql.cend());
  // PostgreSQL's DROP TRIGGER needs the table's name, which the SQLite form does not give.
  // Dropping the function with CASCADE takes the trigger along without it.
  return std::regex_replace(out, drop, "DROP FUNCTION IF EXISTS kw_trigger_$2() CASCADE;");
}

// Moves each identity sequence past its table's largest id.
constexpr char kSyncIdentities[] =
    "DO $kw$ DECLARE t record; BEGIN "
    "FOR t IN SELECT c.relname, a.attname FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attidentity <> '' "
    "WHERE n.nspname = current_schema() AND c.relkind = 'r' LOOP "
    "EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), "
    "coalesce(max(%I), 0) + 1, false) FROM %I', t.relname, t.attname, t.attname, t.relname); "
    "END LOOP; END $kw$";

}  // namespace

const std::string& TestDatabase() {
  // The environment is read on the first call only; a later change to the variable has no effect
  // in this process.
  static const std::string database = [] {
    const char* text = std::getenv("KEYWARDEN_TEST_DATABASE");
    return std::string(text != nullptr ? text : "");
  }();
  // The static object is constructed only when a PostgreSQL database is named, so a run on SQLite
  // removes nothing at exit.
  if (!database.empty()) static ForgetPostgresAtExit forget;
  return database;
}

// Defined here because the header only forward-declares pg_conn and does not include libpq.
void RawDb::ClosePg::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }

// The delegated constructor tries the SQLite file first. On PostgreSQL its outcome is dropped,
// handle and error alike, since a missing file means nothing there; the mode matters on SQLite
// only.
RawDb::RawDb(Mode mode) : RawDb(kDatabasePath, mode) {
  if (!OnPostgres()) return;
  db_.reset();
  error_.clear();
  pg_.reset(PQconnectdb(TestDatabase().c_str()));
  // libpq normally returns a connection object even when connecting failed. The message is
  // therefore read from it before the reset, which makes ok() false.
  if (PQstatus(pg_.get()) != CONNECTION_OK) {
    error_ = std::string("cannot connect to the tests' PostgreSQL: ") + PQerrorMessage(pg_.get());
    pg_.reset();
    return;
  }
  // Without this processor libpq prints the server's notices on stderr.
  PQsetNoticeProcessor(pg_.get(), [](void*, const char*) {}, nullptr);
  // Bounds the wait for a lock, as the busy timeout does on SQLite.
  PQclear(PQexec(pg_.get(), "SET lock_timeout = '10s'"));
}

bool RawDb::PgExec(const std::string& sql, std::string* error) {
  // The second text moves the identity sequences: with a largest id of 7 the next generated id is
  // 8, and with an empty table it is 1. PostgreSQL runs several statements sent in one PQexec as a
  // single transaction unless they contain transaction commands, so a failing text leaves nothing
  // half done. If the first text fails, the second is not run.
  for (const std::string& text : {PostgresTriggers(sql), std::string(kSyncIdentities)}) {
    PGresult* result = PQexec(pg_.get(), text.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // The result can be freed before the message is read, because PQerrorMessage belongs to the
    // connection.
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      *error = text + ": " + PQerrorMessage(pg_.get());
      return false;
    }
  }
  return true;
}

bool RawDb::PgQuery(const std::string& sql, Json::Value* rows, std::string* error) {
  PGresult* result = PQexec(pg_.get(), sql.c_str());
  // Only a statement that yields a row set passes; a plain command counts as a failure here.
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    *error = sql + ": " + PQerrorMessage(pg_.get());
    PQclear(result);
    return false;
  }
  for (int r = 0; r < PQntuples(result); ++r) {
    Json::Value row(Json::objectValue);
    for (int i = 0; i < PQnfields(result); ++i) {
      // Indexing the row creates the member as null, so a NULL column still appears under its
      // name.
      Json::Value& cell = row[PQfname(result, i)];
      if (PQgetisnull(result, r, i)) continue;
      const char* text = PQgetvalue(result, r, i);
      // Values arrive as text. The three integer types are parsed into JSON integers to match what
      // SQLite rows give; every other type stays a string.
      switch (PQftype(result, i)) {
        case 20: case 21: case 23:  // int8, int2, int4
          cell = Json::Int64(std::strtoll(text, nullptr, 10));
          break;
        default: cell = std::string(text, static_cast<size_t>(PQgetlength(result, r, i)));
      }
    }
    rows->append(std::move(row));
  }
  PQclear(result);
  return true;
}

RawDb::RawDb(const std::string& path, Mode mode) {
  sqlite3* raw = nullptr;
  // Neither flag set includes SQLITE_OPEN_CREATE, so a missing file is an error and not a new
  // empty database.
  const int flags = mode == kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must be closed all the
  // same, so db_ owns it before rc is looked at.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    error_ = "cannot open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    db_.reset();
    return;
  }
  sqlite3_busy_timeout(raw, 10000);
}

bool RawDb::Exec(const std::string& sql, std::string* error) {
  if (!ok()) {
    *error = error_;
    return false;
  }
  if (pg_) return PgExec(sql, error);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) *error = sql + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
  // The message is allocated by SQLite and must go back through its own free, which accepts null.
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

StmtPtr RawDb::Prepare(const std::string& sql, std::string* error) {
  if (!ok() || pg_) {
    *error = pg_ ? "a prepared statement by hand is SQLite's only" : error_;
    return nullptr;
  }
  sqlite3_stmt* raw = nullptr;
  StmtPtr stmt;
  // SQLite compiles only the first statement of the text.
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    *error = sql + ": " + sqlite3_errmsg(db_.get());
    sqlite3_finalize(raw);
    return nullptr;
  }
  stmt.reset(raw);
  return stmt;
}

bool RawDb::Query(const std::string& sql, Json::Value* rows, std::string* error) {
  *rows = Json::Value(Json::arrayValue);
  // A connection that failed to open has neither pointer set, so it goes on to Prepare, which
  // reports the stored error.
  if (pg_) return PgQuery(sql, rows, error);
  StmtPtr stmt = Prepare(sql, error);
  if (stmt == nullptr) return false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Json::Value row(Json::objectValue);
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      Json::Value& cell = row[sqlite3_column_name(stmt.get(), i)];
      switch (sqlite3_column_type(stmt.get(), i)) {
        case SQLITE_INTEGER: cell = Json::Int64(sqlite3_column_int64(stmt.get(), i)); break;
        case SQLITE_FLOAT: cell = sqlite3_column_double(stmt.get(), i); break;
        case SQLITE_NULL: break;
        default: cell = ColumnBytes(stmt.get(), i);
      }
    }
    rows->append(std::move(row));
  }
  // The loop ends on anything but a row. Only SQLITE_DONE means that the set is complete; a busy
  // or failed step must not pass as a short result.
  if (rc != SQLITE_DONE) {
    *error = sql + ": " + sqlite3_errmsg(db_.get());
    return false;
  }
  return true;
}

std::string IntegrityCheck() {
  RawDb db(RawDb::kReadOnly);
  Json::Value rows;
  std::string error;
  if (!db.Query("PRAGMA integrity_check", &rows, &error)) return error;
  std::string report;
  // A sound database gives the single row ok. Two problem rows a and b give a; b.
  for (const Json::Value& row : rows) {
    if (!report.empty()) report += "; ";
    report += row["integrity_check"].asString();
  }
  return report;
}

std::string DatabaseDump() {
  RawDb db(RawDb::kReadOnly);
  Json::Value tables;
  std::string error;
  if (OnPostgres()) {
    // A row's place in a PostgreSQL table moves when it is updated: rows in
    // the order of their text instead (the tests' cluster collates as C).
    if (!db.Query("SELECT tablename AS name FROM pg_tables WHERE schemaname = current_schema() "
                  "ORDER BY tablename",
                  &tables, &error)) {
      return error;
    }
    std::string dump;
    for (const Json::Value& table : tables) {
      const std::string name = table["name"].asString();
      Json::Value rows;
      // Casting the whole row to text gives one column to print and to sort by.
      if (!db.Query("SELECT r::text AS r FROM \"" + name + "\" r ORDER BY 1", &rows, &error)) {
        return error;
      }
      dump += "== " + name + "\n";
      for (const Json::Value& row : rows) dump += row["r"].asString() + "\n";
    }
    return dump;
  }
  if (!db.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", &tables,
                &error)) {
    return error;
  }
  std::string dump;
  for (const Json::Value& table : tables) {
    const std::string name = table["name"].asString();
    StmtPtr rows = db.Prepare("SELECT * FROM \"" + name + "\" ORDER BY rowid", &error);
    if (rows == nullptr) return error;
    dump += "== " + name + "\n";
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(rows.get()); ++i) {
        // Values are joined in column order, so a row of 1, NULL and x is dumped as 1||x.
        if (i > 0) dump += '|';
        dump += ColumnBytes(rows.get(), i);
      }
      dump += "\n";
    }
  }
  return dump;
}

std::string SettingsText(const Json::Value& settings) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // The JsonCpp writer does not end its text with a newline.
  return Json::writeString(builder, settings) + "\n";
}

namespace {

// ResetRoot's database part on PostgreSQL: the root names the tests'
// database, every trigger a test made is dropped, every table but
// oauth_meta is emptied with its ids starting again at 1, and whatever a
// test dropped is made again.
bool ResetPostgres(std::string* error) {
  Json::Value choice(Json::objectValue);
  choice["engine"] = "postgresql";
  choice["conninfo"] = TestDatabase();
  // The choice is on disk before CreateChosenDatabase runs, which is passed no database of its
  // own. This first call also comes before the SQL below, which works on the tables it finds.
  if (!WriteFileText(kDatabaseConfigPath, SettingsText(choice), error) ||
      !KOVAOAUTHSERVER::CreateChosenDatabase(error)) {
    return false;
  }
  RawDb db;
  if (!db.ok()) {
    *error = db.error();
    return false;
  }
  const std::string sql =
      "DO $kw$ DECLARE f record; t record; BEGIN "
      "FOR f IN SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE n.nspname = current_schema() AND p.proname LIKE 'kw\\_trigger\\_%' LOOP "
      "EXECUTE format('DROP FUNCTION %I() CASCADE', f.proname); END LOOP; "
      "FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() "
      "AND tablename <> 'oauth_meta' LOOP "
      "EXECUTE format('TRUNCATE %I RESTART IDENTITY', t.tablename); END LOOP; END $kw$";
  if (!db.Exec(sql, error)) return false;
  return KOVAOAUTHSERVER::CreateChosenDatabase(error);
}

}  // namespace

bool ResetRoot(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(kEtcDir, ec);
  if (ec) {
    *error = std::string("cannot create ") + kEtcDir + ": " + ec.message();
    return false;
  }
  // Set explicitly because create_directories leaves an existing folder's mode alone and a new
  // one's depends on the umask.
  if (chmod(kEtcDir, 0700) != 0) {
    *error = base::ErrnoText(std::string("cannot set the mode of ") + kEtcDir);
    return false;
  }
  // etc/ and what is in it belong to the running user again, whoever a test
  // (`serve --user`) handed them to: a root command acts as etc/'s owner.
  if (lchown(kEtcDir, geteuid(), getegid()) != 0) {
    *error = base::ErrnoText(std::string("cannot take back ") + kEtcDir);
    return false;
  }
  for (const auto& entry : std::filesystem::directory_iterator(kEtcDir, ec)) {
    // lchown changes a link itself, never the file it points to. The result is not checked.
    lchown(entry.path().c_str(), geteuid(), getegid());
  }
  if (!WriteFileText(kSettingsPath, SettingsText(KOVAOAUTHSERVER::DefaultSettings()), error)) {
    return false;
  }
  std::filesystem::remove(kDatabasePassfilePath, ec);
  if (OnPostgres()) return ResetPostgres(error);
  // With no choice file left, the root is on its SQLite file again.
  std::filesystem::remove(kDatabaseConfigPath, ec);
  struct stat st {};
  // An existing file is kept and emptied in place. Deleting it would leave a connection the store
  // already holds on the unlinked file.
  if (stat(kDatabasePath, &st) != 0 && !KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, error)) {
    return false;
  }
  RawDb db;
  Json::Value objects;
  if (!db.Query("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'trigger') "
                "AND name NOT LIKE 'sqlite_%' AND name != 'oauth_meta'",
                &objects, error)) {
    return false;
  }
  // All changes go in one transaction that takes the write lock at its start. A table a and a
  // trigger t add DELETE FROM "a"; and DROP TRIGGER "t"; to it. If a statement fails, COMMIT is
  // not reached, and closing db rolls the rest back.
  std::string sql = "BEGIN IMMEDIATE;";
  for (const Json::Value& object : objects) {
    sql += object["type"] == "trigger" ? "DROP TRIGGER \"" : "DELETE FROM \"";
    sql += object["name"].asString();
    sql += "\";";
  }
  sql += "COMMIT;";
  if (!db.Exec(sql, error)) return false;
  // Makes again any table, index or meta row that a test dropped.
  return KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, error);
}

bool WriteFileText(const std::string& path, std::string_view text, std::string* error) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The mode given to open applies only to a new file and is cut by the umask, so fchmod sets it
  // for an existing file too. Close is checked because a write error may show up only there.
  if (!fd.valid() || fchmod(fd.get(), 0600) != 0 || !base::WriteAll(fd.get(), text) ||
      !fd.Close()) {
    *error = base::ErrnoText("cannot write " + path);
    return false;
  }
  return true;
}

std::string FileText(const std::string& path) {
  std::string text;
  base::ReadFile(path, &text);
  return text;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

const webapi::PluginHost* Host(std::string* error) {
  static std::string load_error;
  // The initializer runs once, even with several threads calling. load_error is static as well, so
  // a failed load is not tried again and each later call gets the same text.
  static const webapi::PluginHost* const host = []() -> const webapi::PluginHost* {
    auto* loaded = new webapi::PluginHost;  // lives until exit, like a server's
    if (loaded->Load({kBuildLibDir}, &load_error)) {
      // Each request in the store's request boundaries, as the server runs it.
      loaded->SetRequestHooks({KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest});
      return loaded;
    }
    load_error = std::string("cannot load the plug-in from ") + kBuildLibDir + ": " + load_error;
    delete loaded;
    return nullptr;
  }();
  if (host == nullptr) *error = load_error;
  return host;
}

}  // namespace keywarden::scratch
