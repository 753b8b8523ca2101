// Test fixture for the store: a fresh database and the default settings file
// under the compiled-in package root before each test (and the store's
// settings forgotten, as in a new process), and direct SQL on a connection
// of its own to arrange rows and inspect what the store left.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scratch_root.h"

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

using keywarden::scratch::RawDb;

}  // namespace KOVAOAUTHSERVER::testing
