#include "tests/reliability/reliability_support.h"

#include <dirent.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "keywarden/paths.h"

namespace keywarden::testing {
namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Db Open() {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(kDatabasePath, &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw, sqlite3_close);
  if (raw != nullptr) sqlite3_busy_timeout(raw, 10000);
  return db;
}

// Every row of `sql`'s result, each column as text, one line per row.
std::string Rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db) + "\n";
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  std::string out;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      const void* blob = sqlite3_column_blob(raw, i);
      out.append(i ? "|" : "");
      out.append(static_cast<const char*>(blob ? blob : ""),
                 static_cast<size_t>(sqlite3_column_bytes(raw, i)));
    }
    out.append("\n");
  }
  if (rc != SQLITE_DONE) out += std::string("error: ") + sqlite3_errmsg(db) + "\n";
  return out;
}

}  // namespace

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReadSettingsBytes() { return ReadFileText(kSettingsPath); }

std::string IntegrityCheck() {
  Db db = Open();
  if (db == nullptr) return "cannot open the database";
  std::string report = Rows(db.get(), "PRAGMA integrity_check");
  while (!report.empty() && report.back() == '\n') report.pop_back();
  return report;
}

std::string DatabaseDump() {
  Db db = Open();
  if (db == nullptr) return "cannot open the database";
  std::string dump;
  std::istringstream tables(
      Rows(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
  for (std::string table; std::getline(tables, table);) {
    dump += "== " + table + "\n" + Rows(db.get(), "SELECT * FROM \"" + table + "\" ORDER BY rowid");
  }
  return dump;
}

std::vector<std::string> HiddenFilesInEtc() {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kEtcDir), ::closedir);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
  }
  return names;
}

std::vector<long long> Ids(const std::string& table) {
  Db db = Open();
  std::vector<long long> ids;
  std::istringstream rows(Rows(db.get(), "SELECT id FROM " + table + " ORDER BY id"));
  for (std::string line; std::getline(rows, line);) ids.push_back(std::stoll(line));
  return ids;
}

}  // namespace keywarden::testing
