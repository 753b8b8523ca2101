/*
 * Reads the settings file, the etc directory and the database directly, without going through the
 * store, so that tests can compare what is there before and after a fault.
 */
#include "tests/reliability/reliability_support.h"

#include <dirent.h>

#include <memory>

#include "keywarden/paths.h"

namespace keywarden::testing {

std::string ReadSettingsBytes() { return scratch::FileText(kSettingsPath); }

std::vector<std::string> HiddenFilesInEtc() {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kEtcDir), ::closedir);
  // A directory that cannot be opened gives the same empty list as one without hidden files.
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
  }
  return names;
}

std::vector<long long> Ids(const std::string& table) {
  Json::Value rows;
  std::string error;
  EXPECT_TRUE(scratch::RawDb(scratch::RawDb::kReadOnly)
                  .Query("SELECT id FROM " + table + " ORDER BY id", &rows, &error))
      << error;
  std::vector<long long> ids;
  for (const Json::Value& row : rows) ids.push_back(row["id"].asInt64());
  return ids;
}

}  // namespace keywarden::testing
