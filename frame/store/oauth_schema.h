// The store's schema: the five tables of the database, each created by one
// statement. The texts are exact: sqlite_master keeps them as written, and
// the appliance's server reads the same database.
#pragma once

#include <array>
#include <string_view>

namespace KOVAOAUTHSERVER {

struct TableSchema {
  std::string_view name;
  std::string_view create;  // "CREATE TABLE IF NOT EXISTS " + name + columns
};

// Schema version stored in oauth_meta for every table.
inline constexpr int kSchemaVersion = 1;

inline constexpr std::array<TableSchema, 5> kSchema = {{
    {"oauth_meta",
     "CREATE TABLE IF NOT EXISTS oauth_meta"
     "(tab_name text NOT NULL, version integer NOT NULL);"},
    {"oauth_clientInfo",
     "CREATE TABLE IF NOT EXISTS oauth_clientInfo"
     "(enable text NOT NULL, client_id text NOT NULL UNIQUE, client_secret text NOT NULL, "
     "redirect_uri text NOT NULL, scope text NOT NULL, display_name text NOT NULL, "
     "id integer PRIMARY KEY);"},
    {"oauth_token",
     "CREATE TABLE IF NOT EXISTS oauth_token"
     "(username text NOT NULL,  client_id text NOT NULL,  scope text NOT NULL,  "
     "refresh_token text NOT NULL, access_token text NOT NULL UNIQUE, "
     "expired_time text NOT NULL, flow_type text NOT NULL, state text NOT NULL, "
     "ip text NOT NULL DEFAULT 'None', id integer PRIMARY KEY);"},
    {"oauth_grantCode",
     "CREATE TABLE IF NOT EXISTS oauth_grantCode"
     "(username text NOT NULL, client_id text NOT NULL, scope text NOT NULL, "
     "code text NOT NULL UNIQUE, expired_time text NOT NULL, state text NOT NULL, "
     "ip text NOT NULL DEFAULT 'None', id integer PRIMARY KEY);"},
    {"oauth_log",
     "CREATE TABLE IF NOT EXISTS oauth_log"
     "(timestamp integer NOT NULL, msg text NOT NULL, id integer PRIMARY KEY);"},
}};

}  // namespace KOVAOAUTHSERVER
