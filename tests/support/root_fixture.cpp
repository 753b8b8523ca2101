#include "root_fixture.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// A connection of the test's own. The store keeps its own cached connection;
// the two meet only through the database file.
Db OpenDatabase() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(kDatabasePath, &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << kDatabasePath << ": "
                  << (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// The process's one host, loaded from the build tree on first use.
const webapi::PluginHost& Host() {
  static const webapi::PluginHost* host = [] {
    auto* loaded = new webapi::PluginHost;  // lives until exit, like a server's
    std::string error;
    if (!loaded->Load({kBuildLibDir}, &error)) {
      ADD_FAILURE() << "cannot load the plug-in from " << kBuildLibDir << ": " << error;
    }
    loaded->SetRequestHooks({KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest});
    return loaded;
  }();
  return *host;
}

std::string WriteStyled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

void RootTest::SetUp() {
  std::error_code ec;
  fs::create_directories(kEtcDir, ec);
  ASSERT_FALSE(ec) << "cannot create " << kEtcDir << ": " << ec.message();
  ASSERT_EQ(chmod(kEtcDir, 0700), 0) << std::strerror(errno);

  WriteSettings(DefaultSettings());
  std::string error;
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;

  // Empty every table, keeping the schema and the oauth_meta rows, so that a
  // connection the store already holds stays valid.
  Db db = OpenDatabase();
  ASSERT_NE(db, nullptr);
  Exec(db.get(),
       "BEGIN IMMEDIATE;"
       "DELETE FROM oauth_clientInfo; DELETE FROM oauth_token;"
       "DELETE FROM oauth_grantCode; DELETE FROM oauth_log;"
       "COMMIT;");
}

Result RootTest::Call(const std::string& api, const std::string& method,
                      const Json::Value& params, int version) {
  Result result;
  result.reply = Host().Dispatch(api, version, method, params);
  if (!result.reply.raw) {
    std::string error;
    EXPECT_TRUE(webapi::ParseStrictJson(result.reply.body, &result.envelope, &error))
        << "reply is not JSON: " << result.reply.body << ": " << error;
  }
  return result;
}

void RootTest::Sql(const std::string& sql) {
  Db db = OpenDatabase();
  ASSERT_NE(db, nullptr);
  Exec(db.get(), sql);
}

Json::Value RootTest::Query(const std::string& sql) {
  Json::Value rows(Json::arrayValue);
  Db db = OpenDatabase();
  if (db == nullptr) return rows;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
    return rows;
  }
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Json::Value row(Json::objectValue);
    int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      switch (sqlite3_column_type(stmt.get(), i)) {
        case SQLITE_INTEGER:
          row[name] = Json::Int64(sqlite3_column_int64(stmt.get(), i));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(stmt.get(), i);
          break;
        case SQLITE_NULL:
          row[name] = Json::Value();
          break;
        default: {
          const unsigned char* text = sqlite3_column_text(stmt.get(), i);
          int size = sqlite3_column_bytes(stmt.get(), i);
          row[name] = std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
        }
      }
    }
    rows.append(row);
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
  return rows;
}

void RootTest::WriteSettings(const Json::Value& settings) { WriteSettingsText(WriteStyled(settings)); }

void RootTest::WriteSettingsText(const std::string& text) {
  std::ofstream out(kSettingsPath, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << kSettingsPath;
  chmod(kSettingsPath, 0600);
}

Json::Value RootTest::ReadSettings() {
  std::ifstream in(kSettingsPath, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << kSettingsPath;
    return Json::Value();
  }
  std::ostringstream text;
  text << in.rdbuf();
  Json::Value value;
  std::string error;
  EXPECT_TRUE(webapi::ParseStrictJson(text.str(), &value, &error))
      << kSettingsPath << " is not JSON: " << error;
  return value;
}

Json::Value RootTest::DefaultSettings() { return KOVAOAUTHSERVER::DefaultSettings(); }

Json::Value J(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(webapi::ParseStrictJson(text, &value, &error)) << text << ": " << error;
  return value;
}

}  // namespace keywarden::testing
