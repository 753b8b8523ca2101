// Introspection (RFC 7662) and revocation (RFC 7009) by token string.
#include "base/sha256.h"
#include "db.h"
#include "oauthstore/server.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Status;

// Looks `token` up as both kinds, the one `hint` names first. `*kind` says
// which one matched.
Status FindEither(Connection& c, std::string_view token, std::string_view hint,
                  store::TokenRow* row, store::Lookup* kind, bool* found) {
  *found = false;
  if (token.empty()) return {};
  return store::FindTokenEither(
      c, keywarden::base::Sha256Hex(token),
      hint == "refresh_token" ? store::Lookup::kRefresh : store::Lookup::kAccess, row, kind, found);
}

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
  if (!found || !row.client_enabled) return {};
  const int64_t exp = kind == store::Lookup::kAccess
                          ? row.expired_time
                          : store::RowEnd(row, settings.refresh_token_expired);
  if (exp <= Now()) return {};
  out->active = true;
  out->token_type = kind == store::Lookup::kAccess ? "Bearer" : "refresh_token";
  out->username = row.username;
  out->client_id = row.client_id;
  out->scope = row.scope;
  out->exp = exp;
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
