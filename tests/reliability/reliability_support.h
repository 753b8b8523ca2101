// Checks the reliability tests share: the database's integrity and a digest
// of its content, the settings file's bytes, stray temporary files.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "root_fixture.h"
#include "scratch_root.h"

namespace keywarden::testing {

using scratch::DatabaseDump;
using scratch::IntegrityCheck;

// The whole file's bytes ("" when it cannot be read).
inline std::string ReadFileText(const std::string& path) { return scratch::FileText(path); }
std::string ReadSettingsBytes();

// Names in etc/ that start with "." (the temporary files of file replacing).
std::vector<std::string> HiddenFilesInEtc();

// Ids of the rows of `table`, ascending.
std::vector<long long> Ids(const std::string& table);

}  // namespace keywarden::testing
