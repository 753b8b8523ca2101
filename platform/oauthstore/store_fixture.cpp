#include "platform/oauthstore/store_fixture.h"

#include <json/writer.h>

#include <filesystem>
#include <fstream>

#include "keywarden/paths.h"
#include "oauthstore/admin.h"

namespace KOVAOAUTHSERVER::testing {

SqlitePtr OpenRaw(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqlitePtr db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << path;
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

std::string StoreTest::DatabasePath() { return keywarden::kDatabasePath; }

void StoreTest::RemoveDatabase() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(DatabasePath() + suffix);
  }
}

void StoreTest::SetUp() {
  CloseThreadConnection();
  std::filesystem::create_directories(keywarden::kEtcDir);
  RemoveDatabase();
  std::filesystem::remove(keywarden::kSettingsPath);
  std::string error;
  ASSERT_TRUE(CreateDatabase(DatabasePath(), &error)) << error;
}

void StoreTest::TearDown() { CloseThreadConnection(); }

void StoreTest::WriteSettings(const Json::Value& settings) {
  std::ofstream out(keywarden::kSettingsPath, std::ios::trunc);
  out << Json::writeString(Json::StreamWriterBuilder(), settings);
  ASSERT_TRUE(out.good());
}

void StoreTest::Sql(const std::string& sql) {
  SqlitePtr db = OpenRaw(DatabasePath());
  char* message = nullptr;
  int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

std::vector<std::string> StoreTest::Column(const std::string& sql) {
  SqlitePtr db = OpenRaw(DatabasePath());
  sqlite3_stmt* raw = nullptr;
  std::vector<std::string> values;
  int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.get());
  if (rc != SQLITE_OK) return values;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(raw, 0);
    values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sql;
  return values;
}

int64_t StoreTest::Count(const std::string& table) {
  std::vector<std::string> rows = Column("SELECT count(*) FROM " + table);
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

}  // namespace KOVAOAUTHSERVER::testing
