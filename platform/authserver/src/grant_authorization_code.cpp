// authorization_code (RFC 6749 §4.1.3 with RFC 7636 §4.5, §4.6): the code
// is exchanged once, by its own client, with the redirect URI of its
// authorization request and the PKCE verifier of its challenge. The token
// has a refresh token and flow_type "authorization_code"; its username is
// the account that approved.
#include "grants.h"
#include "oauthstore/signin.h"
#include "pkce.h"

namespace keywarden::authserver {

Response AuthorizationCodeGrant(const TokenRequest& request) {
  const std::string& code = Param(request.form, "code");
  if (code.empty()) return ErrorReply(InvalidRequest("code is missing"));
  const std::string& verifier = Param(request.form, "code_verifier");
  if (verifier.empty()) return ErrorReply(InvalidRequest("code_verifier is missing (PKCE)"));
  const std::string& redirect_uri = Param(request.form, "redirect_uri");
  // RFC 6749 §4.1.3: required, and equal, when the authorization request
  // named one; otherwise it may be left out.
  auto fits = [&](const KOVAOAUTHSERVER::GrantCodeBinding& binding) {
    const bool redirect_fits = redirect_uri == binding.redirect_uri ||
                               (!binding.redirect_uri_given && redirect_uri.empty());
    return redirect_fits && PkceS256Matches(verifier, binding.code_challenge);
  };
  KOVAOAUTHSERVER::IssuedToken token;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::RedeemGrantCode(
      code, request.client.client_id, fits, request.http.peer, &token);
  if (!s.ok()) return ErrorReply(GrantError(request, s));
  return OpenIdTokenReply(request, token);
}

}  // namespace keywarden::authserver
