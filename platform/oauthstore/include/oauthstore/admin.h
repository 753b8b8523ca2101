// Set-up side of the OAuth store, used by `keywarden init` and the tests; the
// plug-in never calls it.
#pragma once

#include <json/value.h>

#include <string>

namespace KOVAOAUTHSERVER {

// The settings a new package root starts with: token_expired 3600,
// grantcode_expired 600, client_info_max 1000, grantcode_max 10000,
// token_max 100000, log_max 100000, log_level "info".
Json::Value DefaultSettings();

// Creates the database at `path` when it is missing (mode 0600 whatever the
// umask; an existing file keeps its mode), switches it to WAL, and creates
// any missing table with its exact statement (the five of oauth_schema.h and
// the store's own "oauth_revoked") and the log's time index, adding one
// oauth_meta row (version kSchemaVersion) per table that has none, all in one
// transaction. Never drops or changes existing data; running it again changes
// nothing. False, with `*error` set (when non-null), on failure.
bool CreateDatabase(const std::string& path, std::string* error);

// Closes the calling thread's cached connection, if any (the next store call
// opens it again). For tests and tools that remove or replace the database
// file: the connection otherwise stays on the file it opened.
void CloseThreadConnection();

}  // namespace KOVAOAUTHSERVER
