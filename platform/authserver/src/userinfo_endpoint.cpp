// GET and POST /oauth/userinfo: the claims of the account behind a Bearer
// access token (RFC 6750 section 2.1) that holds openid, by the token's
// scope, the same claims and `sub` as the ID token of its line.
#include <string>

#include "claims.h"
#include "endpoints.h"
#include "id_token.h"
#include "oauth_error.h"
#include "oauthstore/openid.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {
namespace {

// The token of an "Authorization: Bearer TOKEN" header (scheme without
// regard to case); empty when the header is absent or of another scheme.
std::string BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size()) return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char ch = authorization[i];
    if ((ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch) != kScheme[i]) return {};
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

// An RFC 6750 section 3 refusal: the error in WWW-Authenticate, and the
// same error as a JSON body.
Response BearerRefusal(int status, const std::string& error, const std::string& description,
                       const std::string& extra = "") {
  Response reply = ErrorReply(OAuthError{status, error, description});
  const std::string challenge = "Bearer realm=\"keywarden\", error=\"" + error + "\"" + extra;
  reply.headers.emplace_back("WWW-Authenticate", challenge);
  return reply;
}

}  // namespace

Response UserInfoEndpoint(const Options&, const Request& request) {
  if (request.method != "GET" && request.method != "POST") {
    return ErrorReply(MethodNotAllowed("this endpoint takes GET and POST only"));
  }
  const std::string token = BearerToken(request.authorization);
  if (token.empty()) {
    // A request without credentials gets the challenge alone, no error
    // code (RFC 6750 section 3.1).
    Response reply = ErrorReply(OAuthError{401, "invalid_request", "a Bearer access token is required"});
    reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"keywarden\"");
    return reply;
  }
  KOVAOAUTHSERVER::TokenInfo info;
  if (!KOVAOAUTHSERVER::IntrospectToken(token, "access_token", &info).ok()) {
    return ErrorReply(ServerError());
  }
  // A refresh token is no access token, even when it is live.
  if (!info.active || info.token_type != "Bearer") {
    return BearerRefusal(401, "invalid_token", "the access token is invalid, expired or revoked");
  }
  if (!HasScopeWord(info.scope, "openid")) {
    return BearerRefusal(403, "insufficient_scope", "the access token's scope has no openid",
                         ", scope=\"openid\"");
  }
  const std::string sub = SubjectOf(info.username);
  if (sub.empty()) return ErrorReply(ServerError());
  KOVAOAUTHSERVER::OpenIdSettings settings;
  const KOVAOAUTHSERVER::ServerStatus read = KOVAOAUTHSERVER::ReadOpenIdSettings(&settings);
  if (!read.ok()) return ErrorReply(ServerFailure(request, info.client_id, read));
  Json::Value body = ScopeClaims(LookupAccount(info.username), info.scope, settings.mail_domain);
  body["sub"] = sub;
  return JsonReply(200, body);
}

}  // namespace keywarden::authserver
