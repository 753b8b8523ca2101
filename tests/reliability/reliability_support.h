// Checks the reliability tests share: the database's integrity and a digest
// of its content, the settings file's bytes, stray temporary files.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "root_fixture.h"

namespace keywarden::testing {

// The whole file's bytes ("" when it cannot be read).
std::string ReadFileText(const std::string& path);
std::string ReadSettingsBytes();

// `PRAGMA integrity_check` through a connection of the test's own: "ok" or
// the problems it lists.
std::string IntegrityCheck();

// Every row of the five tables as text, in a fixed order: equal strings mean
// equal content.
std::string DatabaseDump();

// Names in etc/ that start with "." (the settings writer's temporary files).
std::vector<std::string> HiddenFilesInEtc();

// Ids of the rows of `table`, ascending.
std::vector<long long> Ids(const std::string& table);

}  // namespace keywarden::testing
