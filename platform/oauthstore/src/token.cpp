/*
 * Lists, reads, revokes, verifies and issues tokens for an object bound to the oauth_token table;
 * an object built for another table gets kErrWrongTable before the store is read or written.
 * Verification goes by digest and tries the live rows, then the remembered revocations, then the
 * remembered expiries, so that a refusal can say why. Revoking runs in one write transaction,
 * while issuing is handed to IssueToken. The outcome goes through Finish as a code and a message.
 */
#include <cstdint>
#include <string_view>

#include "base/sha256.h"
#include "db.h"
#include "oauth_db.h"
#include "oauthstore/server.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;

constexpr std::string_view kTable = "oauth_token";

// Rows per read of the whole-table listing: a few milliseconds of reading.
constexpr int64_t kListChunk = 1000;

// The columns of the token selects, in their order.
constexpr store::RecordColumn kTokenColumns[] = {
    {"username", false},      {"client_id", false},    {"scope", false},
    {"refresh_token", false}, {"access_token", false}, {"expired_time", true},
    {"flow_type", false},     {"state", false},        {"ip", false},
    {"id", true},
};

const store::RecordShape& TokenShape() {
  static const store::RecordShape shape(kTokenColumns);
  return shape;
}

// Sets `*valid` only when the token is live and its client enabled. A row in oauth_token decides
// the answer alone; the tables of revoked and expired digests are read only when no row matches.
Status VerifyToken(const std::string& access_token, Json::Value* valid) {
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  if (!s.ok()) return s;
  std::string digest = keywarden::base::Sha256Hex(access_token);
  Statement find;
  bool row = false;
  // The LEFT JOIN keeps the row of a token whose client is gone, so that it is refused as disabled
  // and not as unknown.
  s = store::QueryRow(*c,
                      "SELECT t.username, t.client_id, t.scope, t.expired_time, c.enable "
                      "FROM oauth_token t LEFT JOIN oauth_clientInfo c "
                      "ON c.client_id = t.client_id WHERE t.access_token = ?1",
                      &find, &row, digest);
  if (!s.ok()) return s;
  if (row) {
    int64_t expired_time = find.Int(3);
    // A token with expired_time 1000 passes at 999 and is refused at 1000. This test comes first,
    // so an expired token of a disabled client is reported as expired.
    if (expired_time <= Now()) return Error(kErrTokenExpired);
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
  s = store::QueryRow(*c, "SELECT 1 FROM oauth_revoked WHERE digest = ?1", &revoked, &row, digest);
  if (!s.ok()) return s;
  if (row) return Error(kErrTokenRevoked);
  revoked = Statement();
  // Purged after its expiry, lately: still "expired".
  Statement expired;
  s = store::QueryRow(*c, "SELECT 1 FROM oauth_expired WHERE digest = ?1", &expired, &row, digest);
  if (!s.ok()) return s;
  // Rows purged with a refresh token leave no digest in oauth_expired, so their access tokens end
  // up here as unknown.
  return Error(row ? kErrTokenExpired : kErrTokenUnknown);
}

}  // namespace

OAUTHDBToken::OAUTHDBToken(const std::string& table) : OAUTHDBBasic(table) {}

// Appends to the list already in `*out`, or starts one when it is null. The rows gather in a copy,
// so a read that fails halfway leaves `*out` as it was.
bool OAUTHDBToken::Get(Json::Value* out) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  if (out == nullptr) return Finish(kErrDatabase, "no output value given");
  if (!out->isArray() && !out->isNull()) return Finish(kErrDatabase, "output value is not a list");
  // Read in chunks by id, each its own short read, so that a long table never
  // holds one read snapshot (and with it the SQLite log) for the whole
  // listing. Each row is listed once, as it was when its chunk was read.
  Json::Value rows = out->isNull() ? Json::Value(Json::arrayValue) : *out;
  int64_t after = 0;
  for (;;) {
    // `rows` may hold the caller's own entries, so a chunk is measured by growth and not by total
    // size.
    const Json::ArrayIndex before = rows.size();
    Status s = store::ReadRecords(
        "SELECT username, client_id, scope, refresh_token, access_token, "
        "expired_time, flow_type, state, ip, id FROM oauth_token WHERE id > ?1 "
        "ORDER BY id LIMIT ?2",
        TokenShape(), &rows, after, kListChunk);
    if (!s.ok()) return Finish(s.code, std::move(s.message));
    // With 2500 rows the chunks bring 1000, 1000 and 500, and the short one ends the loop; with
    // exactly 2000 a third, empty read does. Leaving here also keeps the next line from indexing
    // an empty list.
    if (rows.size() - before < static_cast<Json::ArrayIndex>(kListChunk)) break;
    after = rows[rows.size() - 1]["id"].asInt64();
  }
  *out = std::move(rows);
  return Finish(kErrNone, "");
}

bool OAUTHDBToken::Get(int64_t id, Json::Value* out) {
  Status s = table() != kTable
                 ? Error(kErrWrongTable)
                 : store::ReadRecords(
                       "SELECT username, client_id, scope, refresh_token, access_token, "
                       "expired_time, flow_type, state, ip, id FROM oauth_token WHERE id = ?1",
                       TokenShape(), out, id);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBToken::Revoke(int64_t id) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  Status s = store::InTransaction([id](Connection& c) {
    store::TokenRow row;
    bool found = false;
    Status st = store::FindTokenById(c, id, &row, &found);
    if (!st.ok()) return st;
    if (!found) return Error(kErrNoSuchToken);
    // Pruning comes before the new entry, so the digest of a token that had already expired stays
    // remembered until a later prune.
    st = store::PruneRevoked(c, Now());
    // The plug-in's handler writes this revocation's log entry itself.
    if (st.ok()) st = store::EndToken(c, row, store::RevokeReason::kAdministrator, 0);
    return st;
  });
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBToken::Verify(const std::string& access_token, Json::Value& out) {
  Json::Value valid;
  Status s = table() != kTable ? Error(kErrWrongTable) : VerifyToken(access_token, &valid);
  if (s.ok()) {
    out = std::move(valid);
  } else {
    // A refusal replaces `out` too, so nothing it held before can pass for an answer.
    out = Json::Value(Json::objectValue);
    out["active"] = false;
    out["err_code"] = s.code;
    out["err_msg"] = s.message;
  }
  return Finish(s.code, std::move(s.message));
}

// Unlike Verify, leaves `out` as it was on failure, so the caller must look at the result before
// reading it.
bool OAUTHDBToken::Issue(const std::string& client_id, const std::string& username,
                         const std::string& scope, const std::string& flow_type,
                         const std::string& state, const std::string& ip, Json::Value& out) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  IssuedToken issued;
  IssueRequest request{client_id, username, scope, flow_type, state, ip, true};
  request.by_administrator = true;
  ServerStatus s = IssueToken(request, &issued);
  if (s.ok()) {
    Json::Value value(Json::objectValue);
    value["id"] = Json::Value(static_cast<Json::Int64>(issued.id));
    value["access_token"] = issued.access_token;
    value["refresh_token"] = issued.refresh_token;
    value["expired_time"] = Json::Value(static_cast<Json::Int64>(issued.expired_time));
    out = std::move(value);
  }
  return Finish(s.code, std::move(s.message));
}

}  // namespace KOVAOAUTHSERVER
