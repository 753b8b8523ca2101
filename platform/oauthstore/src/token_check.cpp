// Introspection (RFC 7662) and revocation (RFC 7009) by token string.

#include <string>
#include <string_view>

#include "base/sha256.h"
#include "client_check.h"
#include "db.h"
#include "oauthstore/server.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Status;

store::Lookup FirstKind(std::string_view hint) {
  return hint == "refresh_token" ? store::Lookup::kRefresh : store::Lookup::kAccess;
}

// The other kind than `kind`.
store::Lookup Other(store::Lookup kind) {
  return kind == store::Lookup::kAccess ? store::Lookup::kRefresh : store::Lookup::kAccess;
}

// Looks `token` up as both kinds, the one `hint` names first. `*kind` says
// which one matched.
Status FindEither(Connection& c, std::string_view token, std::string_view hint,
                  store::TokenRow* row, store::Lookup* kind, bool* found) {
  *found = false;
  if (token.empty()) return {};
  const std::string digest = keywarden::base::Sha256Hex(token);
  const store::Lookup first = FirstKind(hint);
  for (store::Lookup by : {first, Other(first)}) {
    Status s = store::FindToken(c, by, digest, row, found);
    if (!s.ok()) return s;
    if (*found) {
      *kind = by;
      return {};
    }
  }
  return {};
}

// What introspection shows of the row found as `kind` (`refresh_life`:
// refresh_token_expired): nothing unless the token is live and its client
// enabled.
void Describe(const store::TokenRow& row, store::Lookup kind, int64_t refresh_life,
              TokenInfo* out) {
  if (!row.client_enabled) return;
  const int64_t exp =
      kind == store::Lookup::kAccess ? row.expired_time : store::RowEnd(row, refresh_life);
  if (exp <= Now()) return;
  out->active = true;
  out->token_type = kind == store::Lookup::kAccess ? "Bearer" : "refresh_token";
  out->username = row.username;
  out->client_id = row.client_id;
  out->scope = row.scope;
  out->exp = exp;
}

// One introspection request's reads in one statement (see
// AuthenticateAndIntrospect): ?1 the token's digest, ?2 the client_id, ?3
// the peer address. Always exactly one row: the client's columns as
// ReadClientCheck reads them, the address's refusal, then the token row
// matched as `kind`, as ReadTokenRow reads it (NULL when none matched). The
// other kind is looked up only when this one matches nothing, so that an
// access token, the common case, costs one lookup of oauth_token.
// The caller's columns and joins, then the token joined as `token_join`
// finds it and its client's state.
std::string CallerAndTokenJoin(std::string_view token_join) {
  std::string sql(
      "SELECT c.client_id, c.client_secret, c.enable, c.scope, c.redirect_uri, "
      "g.digest, g.expired_time, "
      "p.client_id, p.public, p.grant_types, p.resource_server, p.redirect_uris, "
      "p.post_logout_uris, "
      "f.blocked_until, "
      "t.id, t.username, t.client_id, t.scope, t.access_token, t.refresh_token, "
      "t.expired_time, tc.enable "
      "FROM (SELECT CAST(?2 AS TEXT) AS id) k "
      "LEFT JOIN oauth_clientInfo c ON c.client_id = k.id "
      "LEFT JOIN oauth_client_secret_grace g ON g.client_id = k.id "
      "LEFT JOIN oauth_client_policy p ON p.client_id = k.id "
      "LEFT JOIN oauth_client_failure f ON f.address = ?3 ");
  sql.append(token_join);
  sql.append("LEFT JOIN oauth_clientInfo tc ON tc.client_id = t.client_id");
  return sql;
}

std::string_view CallerAndTokenSql(store::Lookup kind) {
  static const std::string kAccess =
      CallerAndTokenJoin("LEFT JOIN oauth_token t ON t.access_token = ?1 ");
  // The refresh digest's partial index named, as FindToken does.
  static const std::string kRefresh = CallerAndTokenJoin(
      "LEFT JOIN oauth_token t INDEXED BY oauth_token_refresh "
      "ON t.refresh_token = ?1 AND t.refresh_token <> '' ");
  return kind == store::Lookup::kAccess ? kAccess : kRefresh;
}
constexpr int kRefusedColumn = store::kClientCheckColumns;
constexpr int kTokenColumn = kRefusedColumn + 1;

}  // namespace

ServerStatus IntrospectToken(std::string_view token, std::string_view hint, TokenInfo* out) {
  *out = TokenInfo();
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  store::TokenRow row;
  store::Lookup kind = store::Lookup::kAccess;
  bool found = false;
  if (s.ok()) s = FindEither(*c, token, hint, &row, &kind, &found);
  if (!s.ok()) return ServerStatus{s.code, s.message};
  if (found) Describe(row, kind, settings.refresh_token_expired, out);
  return {};
}

ServerStatus AuthenticateAndIntrospect(std::string_view address, std::string_view client_id,
                                       std::string_view secret, std::string_view token,
                                       std::string_view hint, int64_t* seconds_left,
                                       ServerClient* client, TokenInfo* info) {
  *seconds_left = 0;
  *info = TokenInfo();
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return store::ToServer(s);
  const std::string digest = token.empty() ? std::string() : keywarden::base::Sha256Hex(token);
  const store::Lookup first = FirstKind(hint);
  store::ClientCheck check;
  int64_t refused_until = 0;
  store::TokenRow row;
  store::Lookup kind = first;
  bool found = false;
  {
    store::Statement find;
    bool one = false;
    s = store::QueryRow(*c, CallerAndTokenSql(first), &find, &one, digest, client_id, address);
    if (!s.ok()) return store::ToServer(s);
    if (one) {
      check = store::ReadClientCheck(find);
      refused_until = find.Int(kRefusedColumn);
      // An empty digest (no token, or a failed hash) stands for no token.
      found = !digest.empty() && !find.IsNull(kTokenColumn);
      if (found) store::ReadTokenRow(find, kTokenColumn, &row);
    }
  }
  const int64_t now = Now();
  if (refused_until > now) {
    *seconds_left = refused_until - now;
    return {};
  }
  ServerStatus decided = store::DecideSecret(client_id, secret, std::move(check), client);
  if (!decided.ok()) return decided;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return store::ToServer(read);
  if (!found && !digest.empty()) {
    kind = Other(first);
    s = store::FindToken(*c, kind, digest, &row, &found);
    if (!s.ok()) return store::ToServer(s);
  }
  if (found) Describe(row, kind, settings.refresh_token_expired, info);
  return {};
}

ServerStatus RevokeToken(std::string_view client_id, std::string_view token,
                         std::string_view hint, bool* revoked) {
  *revoked = false;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  // Queued with the log's other writers: it appends to the log. The value
  // says whether the run that committed ended a token.
  const store::Outcome<bool> ended = store::InTransactionQueued(
      "oauth_log", [&](Connection& c) -> store::Outcome<bool> {
        store::TokenRow row;
        store::Lookup kind = store::Lookup::kAccess;
        bool found = false;
        Status t = FindEither(c, token, hint, &row, &kind, &found);
        if (!t.ok() || !found || row.client_id != client_id) return {t, false};
        return {store::EndToken(c, row, store::RevokeReason::kClient, settings.log_max), true};
      });
  if (!ended.status.ok()) return ServerStatus{ended.status.code, ended.status.message};
  *revoked = ended.value;
  return {};
}

}  // namespace KOVAOAUTHSERVER
