// "KOVA.OAUTH.Common": the service's settings file, read whole and with one
// setting, token_expired, changed.
#pragma once

#include <json/value.h>

#include <string>

namespace KOVA {
class APIRequest;
class APIResponse;
}  // namespace KOVA

void common_get(KOVA::APIRequest* request, KOVA::APIResponse* response);
void common_set(KOVA::APIRequest* request, KOVA::APIResponse* response);

// Reads the file at `path` as one strict JSON document into `value` (no
// comments, no trailing content, duplicate keys refused). False, with `value`
// unchanged, when the file is missing, unreadable, not a regular file, larger
// than the settings file's limit (1 MiB) or not exactly one JSON document.
bool fromFile(Json::Value& value, const std::string& path);
// Replaces the file at `path` in one step with `value` as one JSON document:
// a temporary file in the same folder, written, synced, given the old file's
// mode, renamed over the old one, and the folder synced. False on any
// failure, with the old file whole and no temporary file left behind.
bool toFile(const Json::Value& value, const std::string& path);
