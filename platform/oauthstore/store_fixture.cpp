/*
 * Gives each store test a fresh database and default settings, and lets it run SQL directly beside
 * the code under test. SetUp closes this thread's connection before it replaces the database, and
 * forgets the settings read earlier once the new file is written.
 */
#include "platform/oauthstore/store_fixture.h"

#include <filesystem>

#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "platform/oauthstore/src/support.h"

namespace KOVAOAUTHSERVER::testing {

std::string StoreTest::DatabasePath() { return keywarden::kDatabasePath; }

void StoreTest::RemoveDatabase() {
  // SQLite's -wal and -shm files belong to the database they were written for, so they go with it;
  // a missing file is no error to remove.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(DatabasePath() + suffix);
  }
}

void StoreTest::SetUp() {
  CloseThreadConnection();
  std::filesystem::create_directories(keywarden::kEtcDir);
  std::string error;
  if (keywarden::scratch::OnPostgres()) {
    ASSERT_TRUE(keywarden::scratch::ResetRoot(&error)) << error;
  } else {
    std::filesystem::remove(keywarden::kDatabaseConfigPath);
    RemoveDatabase();
    ASSERT_TRUE(CreateDatabase(DatabasePath(), &error)) << error;
  }
  WriteSettings(DefaultSettings());
  store::ForgetSettings();  // each test starts as a process that has read nothing yet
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

// Expects one column per row. A failed query marks the test as failed and returns an empty list; a
// NULL cell reads as "NULL", just as that text would.
std::vector<std::string> StoreTest::Column(const std::string& sql) {
  Json::Value rows;
  std::string error;
  std::vector<std::string> values;
  if (!RawDb().Query(sql, &rows, &error)) {
    ADD_FAILURE() << error;
    return values;
  }
  for (const Json::Value& row : rows) {
    // One column per row: the object's only member.
    const Json::Value& cell = row[row.getMemberNames().front()];
    values.push_back(cell.isNull() ? "NULL" : cell.asString());
  }
  return values;
}

// Returns -1 when the query failed, so that a failure is not taken for an empty table.
int64_t StoreTest::Count(const std::string& table) {
  std::vector<std::string> rows = Column("SELECT count(*) FROM " + table);
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

}  // namespace KOVAOAUTHSERVER::testing
