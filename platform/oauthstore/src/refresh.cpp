// The refresh grant: rotation in one transaction, replay ends the line.
#include "base/sha256.h"
#include "db.h"
#include "oauthstore/scope.h"
#include "oauthstore/server.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;

// What one run of the rotation decided: the line rotated (with the new pair's
// details), or a replay ended it (committed although the call fails).
struct Rotation {
  bool replayed = false;
  IssuedToken issued{};
};

}  // namespace

ServerStatus RefreshToken(std::string_view client_id, std::string_view refresh_token,
                          std::string_view scope, IssuedToken* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return ServerStatus{read.code, std::move(read.message)};
  }
  const int64_t refresh_life = settings.refresh_token_expired;
  std::string new_access;
  std::string new_refresh;
  Status s = store::RandomHex(32, &new_access);
  if (s.ok()) s = store::RandomHex(32, &new_refresh);
  if (!s.ok()) return ServerStatus{s.code, s.message};
  const std::string presented = refresh_token.empty() ? "" : keywarden::base::Sha256Hex(refresh_token);

  const auto rotate = [&](Connection& c) -> store::Outcome<Rotation> {
    const int64_t now = Now();
    store::TokenRow row;
    bool found = false;
    Status t = store::FindToken(c, store::Lookup::kRefresh, presented, &row, &found);
    if (!t.ok()) return {t};
    if (!found) {
      // Rotated away before? Then whoever presents it holds a copy that
      // should no longer exist: end the line it belonged to.
      int64_t line = 0;
      {
        Statement used;
        bool hit = false;
        t = store::QueryRow(c,
                            "SELECT line FROM oauth_replaced WHERE digest = ?1 AND "
                            "expired_time > ?2",
                            &used, &hit, presented, now);
        if (!t.ok()) return {t};
        if (!hit) return {Error(kErrGrantInvalid)};
        line = used.Int(0);
      }
      t = store::FindTokenById(c, line, &row, &found);
      if (!t.ok()) return {t};
      if (!found || row.client_id != client_id) return {Error(kErrGrantInvalid)};
      return {store::EndToken(c, row, store::RevokeReason::kReplayedRefresh, settings.log_max),
              Rotation{.replayed = true}};
    }
    if (row.client_id != client_id || !row.client_enabled || store::RowEnd(row, refresh_life) <= now) {
      return {Error(kErrGrantInvalid)};
    }
    std::optional<std::string> narrowed =
        ScopeWithin(scope.empty() ? std::string_view(row.scope) : scope, row.scope);
    if (!narrowed) return {Error(kErrScopeNotAllowed)};

    IssuedToken issued;
    issued.id = row.id;
    issued.username = row.username;
    issued.expired_time = store::ExpiryFrom(now, settings.token_expired);
    issued.expires_in = issued.expired_time - now;
    issued.scope = *narrowed;
    const std::string new_refresh_digest = keywarden::base::Sha256Hex(new_refresh);
    const int64_t line_end = store::AddSeconds(issued.expired_time, refresh_life);
    t = store::Run(c,
                   "UPDATE oauth_token SET access_token = ?1, refresh_token = ?2, "
                   "expired_time = ?3, scope = ?4 WHERE id = ?5",
                   keywarden::base::Sha256Hex(new_access), new_refresh_digest,
                   std::to_string(issued.expired_time), issued.scope, row.id);
    // The replaced refresh token names its line; earlier ones of the line
    // already do, and stay as they are.
    if (t.ok()) {
      t = store::Run(c,
                     "INSERT INTO oauth_replaced(digest, line, expired_time) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(digest) DO UPDATE SET line = excluded.line, "
                     "expired_time = excluded.expired_time",
                     row.refresh_digest, row.id, line_end);
    }
    // The replaced access token is remembered as revoked, as any ended token.
    if (t.ok()) {
      t = store::RememberRevoked(c, row.access_digest, row.expired_time);
    }
    // An OpenID line keeps its nonce and auth_time for as long as it lives.
    if (t.ok()) {
      Statement openid;
      bool hit = false;
      t = store::QueryRow(c, "SELECT nonce, auth_time FROM oauth_openid_grant WHERE token_id = ?1",
                          &openid, &hit, row.id);
      if (t.ok() && hit) issued.openid = OpenIdLine{true, openid.Text(0), openid.Int(1)};
    }
    if (t.ok() && issued.openid.openid) {
      t = store::Run(c, "UPDATE oauth_openid_grant SET expired_time = ?1 WHERE token_id = ?2",
                     line_end, row.id);
    }
    return {t, Rotation{.replayed = false, .issued = std::move(issued)}};
  };
  store::Outcome<Rotation> done = store::InTransaction(rotate);
  if (!done.status.ok()) return ServerStatus{done.status.code, done.status.message};
  if (done.value.replayed) {
    return ServerStatus{kErrGrantReplayed, store::ErrorText(kErrGrantReplayed)};
  }
  IssuedToken& issued = done.value.issued;
  issued.access_token = std::move(new_access);
  issued.refresh_token = std::move(new_refresh);
  *out = std::move(issued);
  return {};
}

}  // namespace KOVAOAUTHSERVER
