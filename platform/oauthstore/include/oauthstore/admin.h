// Set-up side of the OAuth store, used by `keywarden init` and the tests; the
// plug-in never calls it.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KOVAOAUTHSERVER {

// The settings a new package root starts with: every store setting of
// kStoreSettingKeys (oauth_db.h) marked for a new file, at its default
// (token_expired 3600, refresh_token_expired 1209600, grantcode_expired 600,
// client_info_max 1000, grantcode_max 10000, token_max 100000, log_max
// 100000), and log_level "info".
Json::Value DefaultSettings();

// Creates the database at `path` when it is missing (mode 0600 whatever the
// umask; an existing file keeps its mode), switches it to WAL, and creates
// every missing object of the store's one schema description
// (src/schema.h: the five tables of oauth_schema.h with their exact
// statements, then the store's own tables and indexes), adding the
// oauth_meta rows (version kSchemaVersion) that are missing, all in one
// transaction. Never drops or changes existing data; running it again changes
// nothing. False, with `*error` set (when non-null), on failure.
bool CreateDatabase(const std::string& path, std::string* error);

// The same for the database the package root names: its SQLite file
// (CreateDatabase on it), or the PostgreSQL database of etc/oauth.database,
// whose schema (the same description in PostgreSQL's types, `id` an
// identity column) is then created where missing in one transaction. False, with `*error` set (when
// non-null), on failure; the message never holds a password.
bool CreateChosenDatabase(std::string* error);

// True when the package root names a PostgreSQL database.
bool UsesPostgres();

// Points the package root at the PostgreSQL database `target` (a
// postgresql:// or postgres:// URI, a libpq connection string, or a libpq
// service name, taken as service=NAME): writes etc/oauth.database (mode
// 0600) and, when `password` is non-null, etc/oauth.pgpass (mode 0600, in
// libpq's password file form, matching any server) holding it. Refuses a
// target that libpq cannot parse or that holds a password itself, and a
// root that already names another database. Does not connect. False, with
// `*error` set, on failure; no message holds the password.
bool ChoosePostgres(const std::string& target, const std::string* password, std::string* error);

// ChoosePostgres's two steps: the libpq connection text of `target` (a
// service name becomes service=NAME), refused when unparsable or holding a
// password; and etc/oauth.pgpass holding `password`.
bool ParsePostgresTarget(const std::string& target, std::string* conninfo, std::string* error);
bool WritePostgresPassword(const std::string& password, std::string* error);

// One table's rows as a migration copied them.
struct MigratedTable {
  std::string table;
  int64_t rows = 0;
};

// Copies the package root's SQLite store (etc/oauth.db, opened read-only and
// left as it was) into the PostgreSQL database `target` (as ChoosePostgres
// takes it; `password`, when non-null, is written to etc/oauth.pgpass first)
// and then points the root at it. The target's store tables must be empty
// (they are created when missing). Every row of the clients, tokens, grant
// codes, log and the store's own tables is copied with its id in one
// transaction, which commits only when each table's row count in PostgreSQL
// equals SQLite's; the ids go on after the largest copied. On success
// `*counts` holds each table's rows. False, with `*error` set, when anything
// fails: nothing is then in the target, and the root still uses SQLite.
// Servers should be stopped first: writes after the copy's snapshot stay in
// SQLite only.
bool MigrateToPostgres(const std::string& target, const std::string* password,
                       std::vector<MigratedTable>* counts, std::string* error);

// Reads the settings file as the store does (see oauth_db.h). False, with
// `*error` naming the file's fault, when no settings can be had: the store's
// operations that need them would fail with kErrSettings. A server checks it
// before it starts.
bool CheckSettings(std::string* error);

// Closes the calling thread's cached connection, if any (the next store call
// opens it again). For tests and tools that remove or replace the database
// file: the connection otherwise stays on the file it opened.
void CloseThreadConnection();

}  // namespace KOVAOAUTHSERVER
