// Test fixture for the store: a fresh database and no settings file under the
// compiled-in package root before each test, and direct SQL on a connection
// of its own to arrange rows and inspect what the store left.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KOVAOAUTHSERVER::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::string DatabasePath();
  // Removes the database and its WAL files.
  static void RemoveDatabase();
  static void WriteSettings(const Json::Value& settings);

  // Runs `sql` on a separate connection; fails the test on error.
  static void Sql(const std::string& sql);
  // The first column of every row of `sql`, as text ("NULL" for null).
  static std::vector<std::string> Column(const std::string& sql);
  static int64_t Count(const std::string& table);
};

struct CloseSqlite {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, CloseSqlite>;
SqlitePtr OpenRaw(const std::string& path);

}  // namespace KOVAOAUTHSERVER::testing
