#include <cstdint>
#include <string_view>

#include "db.h"
#include "oauth_db.h"
#include "support.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;
using store::Transaction;

constexpr std::string_view kTable = "oauth_token";

// The columns of the token selects, in their order.
constexpr store::RecordColumn kTokenColumns[] = {
    {"username", false},      {"client_id", false},    {"scope", false},
    {"refresh_token", false}, {"access_token", false}, {"expired_time", true},
    {"flow_type", false},     {"state", false},        {"ip", false},
    {"id", true},
};

Json::Value TokenRecord(const Statement& row) {
  static const store::RecordShape shape(kTokenColumns);
  return shape.Make(row);
}

template <typename BindFn>
Status ReadTokens(std::string_view sql, BindFn bind, Json::Value* out) {
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  Statement stmt;
  if (s.ok()) s = c->Prepare(sql, &stmt);
  if (!s.ok()) return s;
  bind(stmt);
  return store::AppendRows(stmt, TokenRecord, out);
}

// Drops remembered revocations of tokens that have expired by now: such a
// token fails verification as unknown from then on.
Status PruneRevoked(Connection& c, int64_t now) {
  Statement prune;
  Status s = c.Prepare("DELETE FROM oauth_revoked WHERE expired_time <= ?1", &prune);
  if (!s.ok()) return s;
  prune.Bind(1, now);
  return prune.Run();
}

Status VerifyToken(const std::string& access_token, Json::Value* valid) {
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return s;
  std::string digest = store::Sha256Hex(access_token);
  Statement find;
  s = c->Prepare(
      "SELECT t.username, t.client_id, t.scope, t.expired_time, c.enable "
      "FROM oauth_token t LEFT JOIN oauth_clientInfo c ON c.client_id = t.client_id "
      "WHERE t.access_token = ?1",
      &find);
  if (!s.ok()) return s;
  find.Bind(1, digest);
  bool row = false;
  s = find.Step(&row);
  if (!s.ok()) return s;
  if (row) {
    int64_t expired_time = find.Int(3);
    if (expired_time <= store::Now()) return Error(kErrTokenExpired);
    if (find.Int(4) != 1) return Error(kErrClientDisabled);  // NULL when the client is gone
    Json::Value value(Json::objectValue);
    value["active"] = true;
    value["username"] = find.Text(0);
    value["client_id"] = find.Text(1);
    value["scope"] = find.Text(2);
    value["expired_time"] = Json::Value(static_cast<Json::Int64>(expired_time));
    *valid = std::move(value);
    return {};
  }
  find = Statement();
  Statement revoked;
  s = c->Prepare("SELECT 1 FROM oauth_revoked WHERE digest = ?1", &revoked);
  if (!s.ok()) return s;
  revoked.Bind(1, digest);
  s = revoked.Step(&row);
  if (!s.ok()) return s;
  return Error(row ? kErrTokenRevoked : kErrTokenUnknown);
}

}  // namespace

OAUTHDBToken::OAUTHDBToken(const std::string& table) : OAUTHDBBasic(table) {}

bool OAUTHDBToken::Get(Json::Value* out) {
  Status s = table() != kTable
                 ? Error(kErrWrongTable)
                 : ReadTokens(
                       "SELECT username, client_id, scope, refresh_token, access_token, "
                       "expired_time, flow_type, state, ip, id FROM oauth_token ORDER BY id",
                       [](Statement&) {}, out);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBToken::Get(int64_t id, Json::Value* out) {
  Status s = table() != kTable
                 ? Error(kErrWrongTable)
                 : ReadTokens(
                       "SELECT username, client_id, scope, refresh_token, access_token, "
                       "expired_time, flow_type, state, ip, id FROM oauth_token WHERE id = ?1",
                       [id](Statement& st) { st.Bind(1, id); }, out);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBToken::Revoke(int64_t id) {
  Status s = [&]() -> Status {
    if (table() != kTable) return Error(kErrWrongTable);
    Connection* c = nullptr;
    Status st = store::ThreadConnection(&c);
    if (!st.ok()) return st;
    Transaction tx(*c);
    st = tx.Begin();
    Statement find;
    if (st.ok()) {
      st = c->Prepare("SELECT access_token, expired_time FROM oauth_token WHERE id = ?1", &find);
    }
    if (!st.ok()) return st;
    find.Bind(1, id);
    bool row = false;
    st = find.Step(&row);
    if (!st.ok()) return st;
    if (!row) return Error(kErrNoSuchToken);
    std::string digest = find.Text(0);
    int64_t expired_time = find.Int(1);
    find = Statement();
    st = PruneRevoked(*c, store::Now());
    Statement remember;
    if (st.ok()) {
      st = c->Prepare(
          "INSERT OR REPLACE INTO oauth_revoked(digest, expired_time) VALUES (?1, ?2)", &remember);
    }
    if (!st.ok()) return st;
    remember.Bind(1, digest);
    remember.Bind(2, expired_time);
    st = remember.Run();
    Statement del;
    if (st.ok()) st = c->Prepare("DELETE FROM oauth_token WHERE id = ?1", &del);
    if (!st.ok()) return st;
    del.Bind(1, id);
    st = del.Run();
    if (st.ok()) st = tx.Commit();
    return st;
  }();
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBToken::Verify(const std::string& access_token, Json::Value& out) {
  Json::Value valid;
  Status s = table() != kTable ? Error(kErrWrongTable) : VerifyToken(access_token, &valid);
  if (s.ok()) {
    out = std::move(valid);
  } else {
    out = Json::Value(Json::objectValue);
    out["active"] = false;
    out["err_code"] = s.code;
    out["err_msg"] = s.message;
  }
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBToken::Issue(const std::string& client_id, const std::string& username,
                         const std::string& scope, const std::string& flow_type,
                         const std::string& state, const std::string& ip, Json::Value& out) {
  Status s = [&]() -> Status {
    if (table() != kTable) return Error(kErrWrongTable);
    store::StoreSettings settings = store::ReadSettings();
    std::string access_token;
    std::string refresh_token;
    Status st = store::RandomHex(32, &access_token);
    if (st.ok()) st = store::RandomHex(32, &refresh_token);
    if (!st.ok()) return st;

    Connection* c = nullptr;
    st = store::ThreadConnection(&c);
    if (!st.ok()) return st;
    Transaction tx(*c);
    st = tx.Begin();
    Statement client;
    if (st.ok()) st = c->Prepare("SELECT enable FROM oauth_clientInfo WHERE client_id = ?1", &client);
    if (!st.ok()) return st;
    client.Bind(1, client_id);
    bool row = false;
    st = client.Step(&row);
    if (!st.ok()) return st;
    if (!row || client.Int(0) != 1) return Error(kErrClientUnusable);
    client = Statement();
    Statement count;
    st = c->Prepare("SELECT count(*) FROM oauth_token", &count);
    if (st.ok()) st = count.Step(&row);
    if (!st.ok()) return st;
    if (row && count.Int(0) >= settings.token_max) return Error(kErrTokenLimit);
    count = Statement();
    int64_t now = store::Now();
    st = PruneRevoked(*c, now);
    int64_t expired_time = settings.token_expired > INT64_MAX - now
                               ? INT64_MAX
                               : now + settings.token_expired;
    Statement insert;
    if (st.ok()) {
      st = c->Prepare(
          "INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
          "expired_time, flow_type, state, ip) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          &insert);
    }
    if (!st.ok()) return st;
    insert.Bind(1, username);
    insert.Bind(2, client_id);
    insert.Bind(3, scope);
    insert.Bind(4, store::Sha256Hex(refresh_token));
    insert.Bind(5, store::Sha256Hex(access_token));
    insert.Bind(6, std::to_string(expired_time));
    insert.Bind(7, flow_type);
    insert.Bind(8, state);
    insert.Bind(9, ip.empty() ? std::string_view("None") : std::string_view(ip));
    st = insert.Run();
    int64_t id = sqlite3_last_insert_rowid(c->handle());
    if (st.ok()) st = tx.Commit();
    if (!st.ok()) return st;

    Json::Value value(Json::objectValue);
    value["id"] = Json::Value(static_cast<Json::Int64>(id));
    value["access_token"] = access_token;
    value["refresh_token"] = refresh_token;
    value["expired_time"] = Json::Value(static_cast<Json::Int64>(expired_time));
    out = std::move(value);
    return {};
  }();
  return Finish(s.code, std::move(s.message));
}

}  // namespace KOVAOAUTHSERVER
