#include "scratch_root.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <filesystem>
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
  const void* bytes = sqlite3_column_blob(stmt, i);
  return std::string(static_cast<const char*>(bytes != nullptr ? bytes : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

}  // namespace

RawDb::RawDb(Mode mode) : RawDb(kDatabasePath, mode) {}

RawDb::RawDb(const std::string& path, Mode mode) {
  sqlite3* raw = nullptr;
  const int flags = mode == kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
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
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) *error = sql + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

StmtPtr RawDb::Prepare(const std::string& sql, std::string* error) {
  if (!ok()) {
    *error = error_;
    return nullptr;
  }
  sqlite3_stmt* raw = nullptr;
  StmtPtr stmt;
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
  return Json::writeString(builder, settings) + "\n";
}

bool ResetRoot(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(kEtcDir, ec);
  if (ec) {
    *error = std::string("cannot create ") + kEtcDir + ": " + ec.message();
    return false;
  }
  if (chmod(kEtcDir, 0700) != 0) {
    *error = base::ErrnoText(std::string("cannot set the mode of ") + kEtcDir);
    return false;
  }
  if (!WriteFileText(kSettingsPath, SettingsText(KOVAOAUTHSERVER::DefaultSettings()), error)) {
    return false;
  }
  struct stat st {};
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

const webapi::PluginHost* Host(std::string* error) {
  static std::string load_error;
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
