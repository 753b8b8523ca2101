// fromFile and toFile: the settings file read and replaced whole, with the
// base library's settings-file reader (the store reads the same file with it)
// and its one file-replacing routine.
#include <json/writer.h>

#include <string>

#include "base/file.h"
#include "base/settings_file.h"
#include "settings/settings.h"

bool fromFile(Json::Value& value, const std::string& path) {
  return keywarden::base::ReadSettingsFile(path, &value, nullptr);
}

bool toFile(const Json::Value& value, const std::string& path) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  std::string error;
  return keywarden::base::ReplaceFile(path, Json::writeString(builder, value) + "\n", &error);
}
