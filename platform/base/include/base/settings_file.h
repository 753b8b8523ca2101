// The settings file as every reader reads it (the plug-in's Common handlers
// and the store), so that no two of them disagree on whether it is readable.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace keywarden::base {

// The largest settings file read: far above any real one (a few hundred
// bytes), small enough that reading it can never stall a server.
inline constexpr size_t kMaxSettingsBytes = size_t{1} << 20;

// Reads the file at `path` as exactly one strict JSON value (ParseStrictJson).
// False, with `*out` untouched and `*error` (when given) naming the path and
// the cause, when it is missing or unreadable, not a regular file (a folder
// in its place), larger than kMaxSettingsBytes, empty, or not strict JSON.
// Never blocks on a FIFO in its place.
bool ReadSettingsFile(const std::string& path, Json::Value* out, std::string* error);

}  // namespace keywarden::base
