// Scratch data for the benchmarks: a fresh package root in the bench build's
// compiled-in root, filled through a plain SQLite connection, and the host
// with the plug-in loaded. Aborts on any set-up failure: a benchmark on a
// half-built root measures nothing.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "webapi/host.h"

namespace bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::abort();
}

// An empty database with the schema and default settings.
inline void ResetScratchRoot() {
  KOVAOAUTHSERVER::CloseThreadConnection();
  mkdir(keywarden::kTargetDir, 0700);
  mkdir(keywarden::kEtcDir, 0700);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((std::string(keywarden::kDatabasePath) + suffix).c_str());
  }
  std::ofstream(keywarden::kSettingsPath, std::ios::trunc)
      << KOVAOAUTHSERVER::DefaultSettings().toStyledString();
  std::string error;
  if (!KOVAOAUTHSERVER::CreateDatabase(keywarden::kDatabasePath, &error)) Die(error);
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

inline Db OpenScratchDb() {
  sqlite3* db = nullptr;
  if (sqlite3_open(keywarden::kDatabasePath, &db) != SQLITE_OK) Die(sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, 5000);
  return Db(db);
}

inline void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "?";
    sqlite3_free(message);
    Die(text);
  }
}

inline Stmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(db));
  }
  return Stmt(stmt);
}

// Appends `text` to `out` as a JSON string: the escaping the reply needs
// (quote, backslash, control characters), nothing more. For the floors,
// which write the reply text straight from SQLite's rows.
inline void AppendJsonString(std::string* out, const unsigned char* text, int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (int i = 0; i < length; ++i) {
    const unsigned char ch = text[i];
    if (ch == '"' || ch == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(ch));
    } else if (ch < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[ch >> 4]);
      out->push_back(kHex[ch & 0xf]);
    } else {
      out->push_back(static_cast<char>(ch));
    }
  }
  out->push_back('"');
}

// The host with the build tree's plug-ins loaded, once per process.
inline const webapi::PluginHost& Host() {
  static webapi::PluginHost host;
  static const bool loaded = [] {
    std::string error;
    if (!host.Load(webapi::DefaultPluginDirs(), &error)) Die(error);
    host.SetRequestHooks({KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest});
    return true;
  }();
  (void)loaded;
  return host;
}

}  // namespace bench
