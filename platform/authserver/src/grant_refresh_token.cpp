// refresh_token (RFC 6749 section 6) with rotation: the store replaces the
// pair in one transaction, and a rotated-away token presented again ends its
// line (RFC 9700 section 4.14.2).
#include "grants.h"

namespace keywarden::authserver {

Response RefreshTokenGrant(const TokenRequest& request) {
  const std::string& refresh_token = Param(request.form, "refresh_token");
  if (refresh_token.empty()) return ErrorReply(InvalidRequest("refresh_token is missing"));
  KOVAOAUTHSERVER::IssuedToken token;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::RefreshToken(
      request.client.client_id, refresh_token, Param(request.form, "scope"), &token);
  if (!s.ok()) return ErrorReply(GrantError(request, s));
  return OpenIdTokenReply(request, token);
}

}  // namespace keywarden::authserver
