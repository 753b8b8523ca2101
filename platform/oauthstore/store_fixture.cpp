#include "platform/oauthstore/store_fixture.h"

#include <filesystem>

#include "keywarden/paths.h"
#include "oauthstore/admin.h"

namespace KOVAOAUTHSERVER::testing {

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
  std::string error;
  ASSERT_TRUE(keywarden::scratch::WriteFileText(keywarden::kSettingsPath,
                                                keywarden::scratch::SettingsText(settings), &error))
      << error;
}

void StoreTest::Sql(const std::string& sql) {
  std::string error;
  EXPECT_TRUE(RawDb().Exec(sql, &error)) << error;
}

std::vector<std::string> StoreTest::Column(const std::string& sql) {
  RawDb db;
  std::string error;
  const keywarden::scratch::StmtPtr stmt = db.Prepare(sql, &error);
  std::vector<std::string> values;
  if (stmt == nullptr) {
    ADD_FAILURE() << error;
    return values;
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db.handle());
  return values;
}

int64_t StoreTest::Count(const std::string& table) {
  std::vector<std::string> rows = Column("SELECT count(*) FROM " + table);
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

}  // namespace KOVAOAUTHSERVER::testing
