// Copying a SQLite store into a PostgreSQL database, as one transaction.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Statement;
using store::Status;

// Every table whose rows make up the store, with the statements that read
// them from SQLite (in id or key order) and write them to PostgreSQL, column
// for column. oauth_meta is not copied: the target's schema has its own rows.
struct CopiedTable {
  const char* name;
  int columns;
  std::string_view select;
  std::string_view insert;
  std::string_view count;
};
constexpr CopiedTable kCopied[] = {
    {"oauth_clientInfo", 7,
     "SELECT enable, client_id, client_secret, redirect_uri, scope, display_name, id "
     "FROM oauth_clientInfo ORDER BY id",
     "INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope, "
     "display_name, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
     "SELECT count(*) FROM oauth_clientInfo"},
    {"oauth_token", 10,
     "SELECT username, client_id, scope, refresh_token, access_token, expired_time, flow_type, "
     "state, ip, id FROM oauth_token ORDER BY id",
     "INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
     "expired_time, flow_type, state, ip, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
     "SELECT count(*) FROM oauth_token"},
    {"oauth_grantCode", 8,
     "SELECT username, client_id, scope, code, expired_time, state, ip, id FROM oauth_grantCode "
     "ORDER BY id",
     "INSERT INTO oauth_grantCode(username, client_id, scope, code, expired_time, state, ip, id) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
     "SELECT count(*) FROM oauth_grantCode"},
    {"oauth_log", 3, "SELECT timestamp, msg, id FROM oauth_log ORDER BY id",
     "INSERT INTO oauth_log(timestamp, msg, id) VALUES (?1, ?2, ?3)",
     "SELECT count(*) FROM oauth_log"},
    {"oauth_revoked", 2, "SELECT digest, expired_time FROM oauth_revoked ORDER BY digest",
     "INSERT INTO oauth_revoked(digest, expired_time) VALUES (?1, ?2)",
     "SELECT count(*) FROM oauth_revoked"},
    {"oauth_refresh_used", 3,
     "SELECT digest, current, expired_time FROM oauth_refresh_used ORDER BY digest",
     "INSERT INTO oauth_refresh_used(digest, current, expired_time) VALUES (?1, ?2, ?3)",
     "SELECT count(*) FROM oauth_refresh_used"},
    {"oauth_client_failure", 4,
     "SELECT address, failures, first_time, blocked_until FROM oauth_client_failure "
     "ORDER BY address",
     "INSERT INTO oauth_client_failure(address, failures, first_time, blocked_until) "
     "VALUES (?1, ?2, ?3, ?4)",
     "SELECT count(*) FROM oauth_client_failure"},
    {"oauth_grantCode_binding", 6,
     "SELECT code, redirect_uri, redirect_given, code_challenge, expired_time, token_id "
     "FROM oauth_grantCode_binding ORDER BY code",
     "INSERT INTO oauth_grantCode_binding(code, redirect_uri, redirect_given, code_challenge, "
     "expired_time, token_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT count(*) FROM oauth_grantCode_binding"},
    {"oauth_session", 6,
     "SELECT digest, id, username, auth_time, expired_time, address FROM oauth_session "
     "ORDER BY digest",
     "INSERT INTO oauth_session(digest, id, username, auth_time, expired_time, address) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT count(*) FROM oauth_session"},
    {"oauth_signin_failure", 4,
     "SELECT subject, failures, first_time, blocked_until FROM oauth_signin_failure "
     "ORDER BY subject",
     "INSERT INTO oauth_signin_failure(subject, failures, first_time, blocked_until) "
     "VALUES (?1, ?2, ?3, ?4)",
     "SELECT count(*) FROM oauth_signin_failure"},
    {"oauth_signing_key", 6,
     "SELECT kid, alg, private_pem, public_jwk, created, retired FROM oauth_signing_key "
     "ORDER BY kid",
     "INSERT INTO oauth_signing_key(kid, alg, private_pem, public_jwk, created, retired) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT count(*) FROM oauth_signing_key"},
    {"oauth_account", 5,
     "SELECT sub, username, uid, created, retired FROM oauth_account ORDER BY sub",
     "INSERT INTO oauth_account(sub, username, uid, created, retired) "
     "VALUES (?1, ?2, ?3, ?4, ?5)",
     "SELECT count(*) FROM oauth_account"},
    {"oauth_consent", 4,
     "SELECT username, client_id, scope, created FROM oauth_consent "
     "ORDER BY username, client_id",
     "INSERT INTO oauth_consent(username, client_id, scope, created) VALUES (?1, ?2, ?3, ?4)",
     "SELECT count(*) FROM oauth_consent"},
    {"oauth_openid_grant", 5,
     "SELECT code, nonce, auth_time, expired_time, token_id FROM oauth_openid_grant "
     "ORDER BY code",
     "INSERT INTO oauth_openid_grant(code, nonce, auth_time, expired_time, token_id) "
     "VALUES (?1, ?2, ?3, ?4, ?5)",
     "SELECT count(*) FROM oauth_openid_grant"},
    {"oauth_device_code", 10,
     "SELECT digest, user_code, client_id, scope, status, username, expired_time, poll_interval, "
     "last_poll, token_id FROM oauth_device_code ORDER BY digest",
     "INSERT INTO oauth_device_code(digest, user_code, client_id, scope, status, username, "
     "expired_time, poll_interval, last_poll, token_id) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
     "SELECT count(*) FROM oauth_device_code"},
    {"oauth_client_policy", 6,
     "SELECT client_id, public, grant_types, resource_server, redirect_uris, post_logout_uris "
     "FROM oauth_client_policy ORDER BY client_id",
     "INSERT INTO oauth_client_policy(client_id, public, grant_types, resource_server, "
     "redirect_uris, post_logout_uris) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT count(*) FROM oauth_client_policy"},
    {"oauth_client_secret_grace", 3,
     "SELECT client_id, digest, expired_time FROM oauth_client_secret_grace ORDER BY client_id",
     "INSERT INTO oauth_client_secret_grace(client_id, digest, expired_time) VALUES (?1, ?2, ?3)",
     "SELECT count(*) FROM oauth_client_secret_grace"},
};

// The identity columns go on after the largest id copied, so that the next
// row PostgreSQL numbers follows them as SQLite would number it.
constexpr std::string_view kFollowIds[] = {
    "SELECT setval(pg_get_serial_sequence('oauth_clientinfo', 'id'), "
    "coalesce(max(id), 0) + 1, false) FROM oauth_clientInfo",
    "SELECT setval(pg_get_serial_sequence('oauth_token', 'id'), "
    "coalesce(max(id), 0) + 1, false) FROM oauth_token",
    "SELECT setval(pg_get_serial_sequence('oauth_grantcode', 'id'), "
    "coalesce(max(id), 0) + 1, false) FROM oauth_grantCode",
    "SELECT setval(pg_get_serial_sequence('oauth_log', 'id'), "
    "coalesce(max(id), 0) + 1, false) FROM oauth_log",
};

Status CopyTable(Connection& from, Connection& to, const CopiedTable& table, int64_t* copied) {
  *copied = 0;
  int64_t counted = 0;
  Status s = store::Count(from, table.count, &counted);
  if (!s.ok()) return s;
  Statement rows;
  s = from.Prepare(table.select, &rows);
  bool row = false;
  while (s.ok() && (s = rows.Step(&row)).ok() && row) {
    Statement insert;
    s = to.Prepare(table.insert, &insert);
    // A parameter left unbound is NULL.
    for (int i = 0; s.ok() && i < table.columns; ++i) {
      if (!rows.IsNull(i)) insert.Bind(i + 1, rows.TextView(i));
    }
    if (s.ok()) s = insert.Run();
    if (s.ok()) ++*copied;
  }
  if (!s.ok()) return s;
  int64_t landed = 0;
  s = store::Count(to, table.count, &landed);
  if (!s.ok()) return s;
  if (landed != counted || *copied != counted) {
    return store::Fail(kErrDatabase, store::ErrorText(kErrDatabase) + ": " + table.name +
                                         " holds " + std::to_string(counted) +
                                         " rows in SQLite but " + std::to_string(landed) +
                                         " arrived");
  }
  return {};
}

}  // namespace

bool MigrateToPostgres(const std::string& target, const std::string* password,
                       std::vector<MigratedTable>* counts, std::string* error) {
  counts->clear();
  store::DatabaseChoice current;
  store::Status s = store::ReadDatabaseChoice(&current);
  if (s.ok() && current.engine == store::Engine::kPostgres) {
    *error = std::string("the store is already in PostgreSQL (") + keywarden::kDatabaseConfigPath +
             ")";
    return false;
  }
  std::unique_ptr<Connection> from;
  if (s.ok()) s = store::OpenSqliteReadOnly(keywarden::kDatabasePath, &from);
  // The password file is written before connecting, since libpq reads it
  // then; it takes effect for the store only with etc/oauth.database, which
  // is written last, after the commit.
  store::DatabaseChoice choice;
  std::string conninfo;
  if (s.ok() && !ParsePostgresTarget(target, &conninfo, error)) return false;
  if (s.ok() && password != nullptr &&
      !WritePostgresPassword(*password, error)) {
    return false;
  }
  choice.engine = store::Engine::kPostgres;
  choice.conninfo = conninfo;
  if (password != nullptr) choice.passfile = keywarden::kDatabasePassfilePath;
  std::unique_ptr<Connection> to;
  if (s.ok()) s = store::OpenPostgres(choice, &to);
  if (s.ok()) {
    // SQLite's read transaction holds one snapshot of the source for the
    // whole copy; PostgreSQL's write transaction makes the copy all or
    // nothing.
    s = from->Exec("BEGIN", false);
    store::Transaction tx(*to);
    if (s.ok()) s = tx.Begin();
    for (const CopiedTable& table : kCopied) {
      if (!s.ok()) break;
      int64_t existing = 0;
      s = store::Count(*to, table.count, &existing);
      if (s.ok() && existing != 0) {
        s = store::Fail(kErrDatabase, std::string("the target database already holds rows in ") +
                                          table.name + "; migrate copies into an empty store only");
      }
    }
    for (const CopiedTable& table : kCopied) {
      if (!s.ok()) break;
      int64_t copied = 0;
      s = CopyTable(*from, *to, table, &copied);
      if (s.ok()) counts->push_back(MigratedTable{table.name, copied});
    }
    for (std::string_view sql : kFollowIds) {
      if (!s.ok()) break;
      s = store::Run(*to, sql);
    }
    if (s.ok()) s = tx.Commit();
    from->Rollback();
  }
  if (!s.ok()) {
    counts->clear();
    *error = s.message;
    return false;
  }
  return ChoosePostgres(target, nullptr, error);
}

}  // namespace KOVAOAUTHSERVER
