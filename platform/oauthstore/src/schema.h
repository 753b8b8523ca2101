// The store's whole schema, described once: the five tables of
// oauth_schema.h and the store's own tables and indexes. Both engines create
// and check the schema from this description through one function
// (EnsureSchema), and `keywarden migrate` copies every table it lists.
// Internal to libkovaoauthserver.
//
// Adding a store-private table (or an index, or a table's triggers) is one
// change, here:
//   1. write its columns as a `constexpr ColumnDef kNameColumns[]` below,
//      each with the ColumnType that says what it holds on both engines;
//   2. append one SchemaObject to kObjects (after the objects it refers to:
//      an index after its table).
// Nothing else lists objects: the SQLite and PostgreSQL statements, the
// completeness check that decides whether opening a connection needs the
// write lock, and migrate's copy statements are all derived from kObjects.
// A new table is created in an existing database the next time a
// connection opens it. Set `meta` only for a table that needs an oauth_meta
// row, and `copied = false` only for rows that a migration must not carry
// over. Table names are "oauth_" and a word; PostgreSQL folds them to lower
// case, and since every statement of the store names them unquoted each
// engine finds its own spelling.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "oauth_schema.h"

namespace KOVAOAUTHSERVER::store {

// What a column holds, and so how each engine declares it.
enum class ColumnType {
  kText,            // SQLite text,    PostgreSQL text
  kInteger,         // SQLite integer, PostgreSQL bigint: a time, count or id
  kIntegerAsText,   // SQLite text,    PostgreSQL bigint: a number in a column the
                    //   five tables declare text (expired_time)
  kFlagAsText,      // SQLite text,    PostgreSQL integer: the five tables' `enable`
  kSmallInteger,    // SQLite integer, PostgreSQL integer: oauth_meta's version
  kId,              // SQLite integer PRIMARY KEY (the rowid), PostgreSQL bigint
                    //   identity BY DEFAULT (a migration keeps the ids it copies)
};

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  std::string_view rules = "";  // the same on both engines: "NOT NULL", "PRIMARY KEY", ...
};

// An index on one column of a table. A kIntegerAsText column is indexed by
// its number on SQLite (CAST(column AS INTEGER)), as the store's queries
// compare it; PostgreSQL's column already holds a number.
struct IndexDef {
  std::string_view table;
  std::string_view column;
  std::string_view where = "";  // a partial index's condition, the same on both engines
  bool unique = false;          // no two rows share the key
};

// Triggers that keep a derived table in step with another, written out for
// each engine (their bodies differ too much to derive): each statement
// creates them if missing (SQLite: CREATE TRIGGER IF NOT EXISTS;
// PostgreSQL: CREATE OR REPLACE FUNCTION and the trigger made again) and
// then fills the derived table from the rows already there without
// touching rows it holds, so running it again on a complete schema changes
// nothing. The object's name is that of the trigger the completeness check
// looks for (on SQLite the first of its triggers).
struct TriggerDef {
  std::string_view sqlite;
  std::string_view postgres;
};

struct SchemaObject {
  std::string_view name;                 // as SQLite spells it
  std::span<const ColumnDef> columns{};  // a table's columns in order; empty for an index
  IndexDef index{};                      // an index's key; unused for a table
  TriggerDef trigger{};                  // a trigger's statements; unused otherwise
  // The exact SQLite statement of one of the five tables (oauth_schema.h),
  // which sqlite_master must show byte for byte; empty for the store's own
  // objects, whose statement is built from `columns`. A test checks that
  // this text and `columns` describe the same table.
  std::string_view sqlite_create = "";
  bool meta = false;    // has an oauth_meta row
  bool copied = true;   // migrate copies its rows (tables only)

  bool is_table() const { return !columns.empty(); }
  bool is_trigger() const { return !trigger.sqlite.empty(); }
};

// ---- The five tables

inline constexpr ColumnDef kMetaColumns[] = {
    {"tab_name", ColumnType::kText, "NOT NULL"},
    {"version", ColumnType::kSmallInteger, "NOT NULL"},
};
inline constexpr ColumnDef kClientInfoColumns[] = {
    {"enable", ColumnType::kFlagAsText, "NOT NULL"},
    {"client_id", ColumnType::kText, "NOT NULL UNIQUE"},
    {"client_secret", ColumnType::kText, "NOT NULL"},
    {"redirect_uri", ColumnType::kText, "NOT NULL"},
    {"scope", ColumnType::kText, "NOT NULL"},
    {"display_name", ColumnType::kText, "NOT NULL"},
    {"id", ColumnType::kId},
};
inline constexpr ColumnDef kTokenColumns[] = {
    {"username", ColumnType::kText, "NOT NULL"},
    {"client_id", ColumnType::kText, "NOT NULL"},
    {"scope", ColumnType::kText, "NOT NULL"},
    {"refresh_token", ColumnType::kText, "NOT NULL"},
    {"access_token", ColumnType::kText, "NOT NULL UNIQUE"},
    {"expired_time", ColumnType::kIntegerAsText, "NOT NULL"},
    {"flow_type", ColumnType::kText, "NOT NULL"},
    {"state", ColumnType::kText, "NOT NULL"},
    {"ip", ColumnType::kText, "NOT NULL DEFAULT 'None'"},
    {"id", ColumnType::kId},
};
inline constexpr ColumnDef kGrantCodeColumns[] = {
    {"username", ColumnType::kText, "NOT NULL"},
    {"client_id", ColumnType::kText, "NOT NULL"},
    {"scope", ColumnType::kText, "NOT NULL"},
    {"code", ColumnType::kText, "NOT NULL UNIQUE"},
    {"expired_time", ColumnType::kIntegerAsText, "NOT NULL"},
    {"state", ColumnType::kText, "NOT NULL"},
    {"ip", ColumnType::kText, "NOT NULL DEFAULT 'None'"},
    {"id", ColumnType::kId},
};
inline constexpr ColumnDef kLogColumns[] = {
    {"timestamp", ColumnType::kInteger, "NOT NULL"},
    {"msg", ColumnType::kText, "NOT NULL"},
    {"id", ColumnType::kId},
};

// ---- The store's own tables

// Digests of revoked access tokens, kept until the token would have expired,
// so that verification can tell a revoked token from one never issued.
inline constexpr ColumnDef kRevokedColumns[] = {
    {"digest", ColumnType::kText, "PRIMARY KEY"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
};
// Digests of refresh tokens rotated away, each naming its line: the id of
// the oauth_token row that the line's rotations keep updating. Written once
// at the rotation and never touched again, so a rotation costs one row
// whatever the line's history; kept until the line's refresh lifetime as of
// that rotation ends, so that a replay meanwhile is recognised and ends the
// line. A row that issuance reuses the id of drops the id's rows first.
inline constexpr ColumnDef kReplacedColumns[] = {
    {"digest", ColumnType::kText, "PRIMARY KEY"},
    {"line", ColumnType::kInteger, "NOT NULL"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
};
// Digests of access tokens that the purge removed after their expiry, with
// that expiry, kept for the refresh lifetime after it, so that verification
// still answers "expired" rather than "unknown" for a token that expired
// lately.
inline constexpr ColumnDef kExpiredColumns[] = {
    {"digest", ColumnType::kText, "PRIMARY KEY"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
};
// Failed client authentications per peer address (count since
// `first_time`, refused until `blocked_until`).
inline constexpr ColumnDef kClientFailureColumns[] = {
    {"address", ColumnType::kText, "PRIMARY KEY"},
    {"failures", ColumnType::kInteger, "NOT NULL"},
    {"first_time", ColumnType::kInteger, "NOT NULL"},
    {"blocked_until", ColumnType::kInteger, "NOT NULL"},
};
// What a grant code is bound to beyond the columns of oauth_grantCode (the
// redirect URI, whether the request named it, the PKCE challenge), keyed by
// the code's digest; after the exchange the row stays, naming the token
// issued from it, while that token's line can live, so that a second
// presentation revokes it.
inline constexpr ColumnDef kGrantCodeBindingColumns[] = {
    {"code", ColumnType::kText, "PRIMARY KEY"},
    {"redirect_uri", ColumnType::kText, "NOT NULL"},
    {"redirect_given", ColumnType::kInteger, "NOT NULL"},
    {"code_challenge", ColumnType::kText, "NOT NULL"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
    {"token_id", ColumnType::kInteger},
};
// Sign-in sessions of the browser pages, keyed by the digest of their
// cookie, each with a public `id` for the administrator (unique through
// oauth_session_id), the time of its password check and the address it
// began from.
inline constexpr ColumnDef kSessionColumns[] = {
    {"digest", ColumnType::kText, "PRIMARY KEY"},
    {"id", ColumnType::kText, "NOT NULL"},
    {"username", ColumnType::kText, "NOT NULL"},
    {"auth_time", ColumnType::kInteger, "NOT NULL"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
    {"address", ColumnType::kText, "NOT NULL"},
};
// Failed sign-ins per subject ("user NAME" or "address ADDR"), counted as
// oauth_client_failure counts.
inline constexpr ColumnDef kSigninFailureColumns[] = {
    {"subject", ColumnType::kText, "PRIMARY KEY"},
    {"failures", ColumnType::kInteger, "NOT NULL"},
    {"first_time", ColumnType::kInteger, "NOT NULL"},
    {"blocked_until", ColumnType::kInteger, "NOT NULL"},
};

// The device authorization grant's codes (oauthstore/device.h) by the digest
// of the device code, with the digest of the user code, the client, the
// scope, the state (`status`), the approver, the expiry, the polling
// interval and the last poll; after redemption `token_id` names the token
// issued. No two rows share a user code (oauth_device_code_user); the rows in
// expiry order (oauth_device_code_expiry) serve purging and the live count,
// and a client's rows (oauth_device_code_client) its share of them.
inline constexpr ColumnDef kDeviceCodeColumns[] = {
    {"digest", ColumnType::kText, "PRIMARY KEY"},
    {"user_code", ColumnType::kText, "NOT NULL"},
    {"client_id", ColumnType::kText, "NOT NULL"},
    {"scope", ColumnType::kText, "NOT NULL"},
    {"status", ColumnType::kText, "NOT NULL"},
    {"username", ColumnType::kText, "NOT NULL"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
    {"poll_interval", ColumnType::kInteger, "NOT NULL"},
    {"last_poll", ColumnType::kInteger, "NOT NULL"},
    {"token_id", ColumnType::kInteger},
};

// A client's policy (oauthstore/client_policy.h) by client_id, its lists as
// blank-separated text (no URI within the registration rule holds a blank);
// a client without a row has the default policy.
inline constexpr ColumnDef kClientPolicyColumns[] = {
    {"client_id", ColumnType::kText, "PRIMARY KEY"},
    {"public", ColumnType::kInteger, "NOT NULL"},
    {"grant_types", ColumnType::kText, "NOT NULL"},
    {"resource_server", ColumnType::kInteger, "NOT NULL"},
    {"redirect_uris", ColumnType::kText, "NOT NULL"},
    {"post_logout_uris", ColumnType::kText, "NOT NULL"},
};
// The SHA-256 digest of a client's previous secret and the end of its grace
// period, at most one per client.
inline constexpr ColumnDef kClientSecretGraceColumns[] = {
    {"client_id", ColumnType::kText, "PRIMARY KEY"},
    {"digest", ColumnType::kText, "NOT NULL"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
};

// Per client_id, the rows of oauth_token (`tokens`; the row of client_id '',
// which no client has, counts the whole table), kept by the triggers of
// oauth_token_counted in the transaction that inserts, deletes or moves a
// token row, so that the token limits read a row per client instead of
// counting the table; and the client's issuance in its current window
// (`window_start`, `window_issued`) for the issuance rate. Derived from
// oauth_token, so a migration does not copy it: the target's triggers count
// the copied tokens.
inline constexpr ColumnDef kTokenCountColumns[] = {
    {"client_id", ColumnType::kText, "PRIMARY KEY"},
    {"tokens", ColumnType::kInteger, "NOT NULL DEFAULT 0"},
    {"window_start", ColumnType::kInteger, "NOT NULL DEFAULT 0"},
    {"window_issued", ColumnType::kInteger, "NOT NULL DEFAULT 0"},
};
inline constexpr TriggerDef kTokenCounted{
    .sqlite =
        "CREATE TRIGGER IF NOT EXISTS oauth_token_counted AFTER INSERT ON oauth_token BEGIN "
        "INSERT INTO oauth_token_count(client_id, tokens) VALUES (NEW.client_id, 1), ('', 1) "
        "ON CONFLICT(client_id) DO UPDATE SET tokens = tokens + 1; END;"
        "CREATE TRIGGER IF NOT EXISTS oauth_token_counted_delete AFTER DELETE ON oauth_token "
        "BEGIN UPDATE oauth_token_count SET tokens = tokens - 1 "
        "WHERE client_id IN (OLD.client_id, ''); END;"
        "CREATE TRIGGER IF NOT EXISTS oauth_token_counted_move AFTER UPDATE OF client_id "
        "ON oauth_token WHEN OLD.client_id IS NOT NEW.client_id BEGIN "
        "UPDATE oauth_token_count SET tokens = tokens - 1 WHERE client_id = OLD.client_id; "
        "INSERT INTO oauth_token_count(client_id, tokens) VALUES (NEW.client_id, 1) "
        "ON CONFLICT(client_id) DO UPDATE SET tokens = tokens + 1; END;"
        "INSERT INTO oauth_token_count(client_id, tokens) SELECT client_id, count(*) "
        "FROM oauth_token WHERE true GROUP BY client_id "
        "UNION ALL SELECT '', count(*) FROM oauth_token WHERE true "
        "ON CONFLICT(client_id) DO NOTHING;",
    .postgres =
        "CREATE OR REPLACE FUNCTION oauth_token_counted() RETURNS trigger LANGUAGE plpgsql AS $f$ "
        "BEGIN "
        "IF TG_OP = 'UPDATE' AND OLD.client_id = NEW.client_id THEN RETURN NULL; END IF; "
        "IF TG_OP <> 'INSERT' THEN "
        "UPDATE oauth_token_count SET tokens = tokens - 1 WHERE client_id = OLD.client_id; "
        "END IF; "
        "IF TG_OP <> 'DELETE' THEN "
        "INSERT INTO oauth_token_count(client_id, tokens) VALUES (NEW.client_id, 1) "
        "ON CONFLICT(client_id) DO UPDATE SET tokens = oauth_token_count.tokens + 1; "
        "END IF; "
        "IF TG_OP = 'INSERT' THEN "
        "INSERT INTO oauth_token_count(client_id, tokens) VALUES ('', 1) "
        "ON CONFLICT(client_id) DO UPDATE SET tokens = oauth_token_count.tokens + 1; "
        "ELSIF TG_OP = 'DELETE' THEN "
        "UPDATE oauth_token_count SET tokens = tokens - 1 WHERE client_id = ''; "
        "END IF; "
        "RETURN NULL; END $f$;"
        "DROP TRIGGER IF EXISTS oauth_token_counted ON oauth_token;"
        "CREATE TRIGGER oauth_token_counted AFTER INSERT OR DELETE OR UPDATE OF client_id "
        "ON oauth_token FOR EACH ROW EXECUTE FUNCTION oauth_token_counted();"
        "INSERT INTO oauth_token_count(client_id, tokens) SELECT client_id, count(*) "
        "FROM oauth_token GROUP BY client_id UNION ALL SELECT '', count(*) FROM oauth_token "
        "ON CONFLICT(client_id) DO NOTHING",
};
// The server's secret keys by name (oauthstore/signin.h, ServerKey), the same
// for every server of one database; a migration carries them over.
inline constexpr ColumnDef kServerKeyColumns[] = {
    {"name", ColumnType::kText, "PRIMARY KEY"},
    {"value", ColumnType::kText, "NOT NULL"},
};
// The OpenID Connect signing keys (the private key included) by kid;
// `retired` is 0 for the one that signs, else when it stopped.
inline constexpr ColumnDef kSigningKeyColumns[] = {
    {"kid", ColumnType::kText, "PRIMARY KEY"},
    {"alg", ColumnType::kText, "NOT NULL"},
    {"private_pem", ColumnType::kText, "NOT NULL"},
    {"public_jwk", ColumnType::kText, "NOT NULL"},
    {"created", ColumnType::kInteger, "NOT NULL"},
    {"retired", ColumnType::kInteger, "NOT NULL"},
};
// The `sub` of each account name with the Unix uid it was given to; a
// retired row (retired <> 0) keeps an old `sub` from being handed out again.
// At most one live row per name (oauth_account_name).
inline constexpr ColumnDef kAccountColumns[] = {
    {"sub", ColumnType::kText, "PRIMARY KEY"},
    {"username", ColumnType::kText, "NOT NULL"},
    {"uid", ColumnType::kInteger, "NOT NULL"},
    {"created", ColumnType::kInteger, "NOT NULL"},
    {"retired", ColumnType::kInteger, "NOT NULL"},
};
// The scope words each account allowed each client (remembered consent),
// one row per account and client: `consent_key` is the client_id, a blank and the
// user name (a client_id holds no blank, so the pair is unambiguous).
inline constexpr ColumnDef kConsentColumns[] = {
    {"consent_key", ColumnType::kText, "PRIMARY KEY"},
    {"username", ColumnType::kText, "NOT NULL"},
    {"client_id", ColumnType::kText, "NOT NULL"},
    {"scope", ColumnType::kText, "NOT NULL"},
    {"created", ColumnType::kInteger, "NOT NULL"},
};
// The nonce and auth_time of an OpenID grant code by the code's digest,
// then (token_id set) of the token line issued from it, kept while that
// line can live; oauth_openid_grant_token finds a line's row.
inline constexpr ColumnDef kOpenIdGrantColumns[] = {
    {"code", ColumnType::kText, "PRIMARY KEY"},
    {"nonce", ColumnType::kText, "NOT NULL"},
    {"auth_time", ColumnType::kInteger, "NOT NULL"},
    {"expired_time", ColumnType::kInteger, "NOT NULL"},
    {"token_id", ColumnType::kInteger},
};

// Which clients a sign-in session signed in, and when last: one row per
// session and client (`use_key` is the session id, a blank and the
// client_id), for the administrator's view of sessions.
inline constexpr ColumnDef kSessionClientColumns[] = {
    {"use_key", ColumnType::kText, "PRIMARY KEY"},
    {"session_id", ColumnType::kText, "NOT NULL"},
    {"client_id", ColumnType::kText, "NOT NULL"},
    {"last_used", ColumnType::kInteger, "NOT NULL"},
};

inline constexpr std::string_view kRevokedTable = "oauth_revoked";

// Every object, in the order they are created. Indexes:
// - oauth_log_timestamp: the log in time order (the rowid breaks ties), so
//   that a newest-first page and the retention of log_max entries read only
//   the rows they need;
// - oauth_token_refresh, oauth_token_expiry, oauth_token_expiry_bare: token
//   lookup by refresh digest, and the rows in expiry order (all, and those
//   without a refresh token), so that purging and the live count read only
//   expired rows. The first and last are partial: the many rows without a
//   refresh token share one key, and a lookup or count through it would
//   read them all;
// - oauth_grantCode_expiry: the codes in expiry order, for purging and the
//   live count.
inline constexpr SchemaObject kObjects[] = {
    {.name = "oauth_meta", .columns = kMetaColumns, .sqlite_create = kSchema[0].create,
     .meta = true, .copied = false},
    {.name = "oauth_clientInfo", .columns = kClientInfoColumns,
     .sqlite_create = kSchema[1].create, .meta = true},
    {.name = "oauth_token", .columns = kTokenColumns, .sqlite_create = kSchema[2].create,
     .meta = true},
    {.name = "oauth_grantCode", .columns = kGrantCodeColumns, .sqlite_create = kSchema[3].create,
     .meta = true},
    {.name = "oauth_log", .columns = kLogColumns, .sqlite_create = kSchema[4].create,
     .meta = true},
    {.name = kRevokedTable, .columns = kRevokedColumns, .meta = true},
    {.name = "oauth_log_timestamp", .index = {"oauth_log", "timestamp"}},
    {.name = "oauth_replaced", .columns = kReplacedColumns},
    {.name = "oauth_replaced_line", .index = {"oauth_replaced", "line"}},
    {.name = "oauth_replaced_expiry", .index = {"oauth_replaced", "expired_time"}},
    {.name = "oauth_expired", .columns = kExpiredColumns},
    {.name = "oauth_expired_expiry", .index = {"oauth_expired", "expired_time"}},
    {.name = "oauth_client_failure", .columns = kClientFailureColumns},
    {.name = "oauth_token_refresh",
     .index = {"oauth_token", "refresh_token", "refresh_token <> ''"}},
    {.name = "oauth_token_expiry", .index = {"oauth_token", "expired_time"}},
    {.name = "oauth_token_expiry_bare",
     .index = {"oauth_token", "expired_time", "refresh_token = ''"}},
    {.name = "oauth_grantCode_binding", .columns = kGrantCodeBindingColumns},
    {.name = "oauth_grantCode_expiry", .index = {"oauth_grantCode", "expired_time"}},
    {.name = "oauth_session", .columns = kSessionColumns},
    {.name = "oauth_session_id",
     .index = {.table = "oauth_session", .column = "id", .unique = true}},
    {.name = "oauth_signin_failure", .columns = kSigninFailureColumns},
    {.name = "oauth_device_code", .columns = kDeviceCodeColumns},
    {.name = "oauth_device_code_user",
     .index = {.table = "oauth_device_code", .column = "user_code", .unique = true}},
    {.name = "oauth_device_code_expiry", .index = {"oauth_device_code", "expired_time"}},
    {.name = "oauth_device_code_client", .index = {"oauth_device_code", "client_id"}},
    {.name = "oauth_client_policy", .columns = kClientPolicyColumns},
    {.name = "oauth_client_secret_grace", .columns = kClientSecretGraceColumns},
    {.name = "oauth_token_count", .columns = kTokenCountColumns, .copied = false},
    {.name = "oauth_token_counted", .trigger = kTokenCounted},
    {.name = "oauth_server_key", .columns = kServerKeyColumns},
    {.name = "oauth_signing_key", .columns = kSigningKeyColumns},
    {.name = "oauth_account", .columns = kAccountColumns},
    {.name = "oauth_account_name",
     .index = {.table = "oauth_account", .column = "username", .where = "retired = 0",
               .unique = true}},
    {.name = "oauth_consent", .columns = kConsentColumns},
    {.name = "oauth_openid_grant", .columns = kOpenIdGrantColumns},
    {.name = "oauth_openid_grant_token", .index = {"oauth_openid_grant", "token_id"}},
    {.name = "oauth_session_client", .columns = kSessionClientColumns},
    {.name = "oauth_session_client_session", .index = {"oauth_session_client", "session_id"}},
};

// The statement that creates `object` on `engine` (CREATE ... IF NOT EXISTS).
std::string CreateStatement(const SchemaObject& object, Engine engine);

// True when every object of kObjects and every oauth_meta row exists, read
// without taking the write lock.
Status SchemaComplete(Connection& c, bool* complete);

// Opening's one schema step, on either engine: when SchemaComplete says
// something is missing, creates every missing object and meta row in one
// write transaction (on PostgreSQL under a lock that serialises servers
// starting at once), so that another connection sees either none of them or
// all. A complete schema costs two reads and no lock. Failures are kErrOpen.
Status EnsureSchema(Connection& c);

// How migrate copies one table: its rows read in key order, written column
// for column, and counted on both sides.
struct CopyStatements {
  std::string_view table;
  int columns = 0;
  std::string select;
  std::string insert;
  std::string count;
};
// One entry per table of kObjects with `copied`, in kObjects' order. Built
// once; the texts live as long as the library.
const std::vector<CopyStatements>& CopiedTables();
// For each table with a kId column: moves PostgreSQL's identity past the
// largest id copied, so that the next row it numbers follows them as
// SQLite would number it. Built once.
const std::vector<std::string>& FollowIdStatements();

}  // namespace KOVAOAUTHSERVER::store
