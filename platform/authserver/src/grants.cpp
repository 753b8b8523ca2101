/*
 * Holds the table that pairs each grant_type value with its handler, and the replies those
 * handlers share. A handler asks the store for a token, then passes a failed status to GrantError
 * or the issued token to TokenReply or OpenIdTokenReply. Both success replies build on the same
 * body, so they differ only in the ID token.
 */
#include "grants.h"

#include <algorithm>
#include "claims.h"
#include "id_token.h"

namespace keywarden::authserver {
namespace {

// The order matters beyond lookup, because the metadata lists the grants as they stand here.
constexpr Grant kGrants[] = {
    {"client_credentials", ClientCredentialsGrant},
    {"refresh_token", RefreshTokenGrant},
    {"authorization_code", AuthorizationCodeGrant},
    {"urn:ietf:params:oauth:grant-type:device_code", DeviceCodeGrant},
};

}  // namespace

std::span<const Grant> Grants() { return kGrants; }

const Grant* FindGrant(std::string_view type) {
  for (const Grant& grant : kGrants) {
    // The match is exact and case-sensitive. The pointer stays valid for the whole run, since the
    // table is static.
    if (grant.type == type) return &grant;
  }
  return nullptr;
}

namespace {

Json::Value TokenBody(const KOVAOAUTHSERVER::IssuedToken& token) {
  Json::Value body(Json::objectValue);
  body["access_token"] = token.access_token;
  body["token_type"] = "Bearer";
  body["expires_in"] = Json::Value(static_cast<Json::Int64>(token.expires_in));
  body["scope"] = token.scope;
  // Left out rather than sent empty, as for client_credentials, which asks for no refresh token.
  if (!token.refresh_token.empty()) body["refresh_token"] = token.refresh_token;
  return body;
}

}  // namespace

Response TokenReply(const KOVAOAUTHSERVER::IssuedToken& token) {
  return JsonReply(200, TokenBody(token));
}

Response OpenIdTokenReply(const TokenRequest& request, const KOVAOAUTHSERVER::IssuedToken& token) {
  // Both conditions are needed: a refresh may narrow the scope, so a line begun with "openid
  // email" and refreshed for "email" gets a plain reply.
  if (!token.openid.openid || !HasScopeWord(token.scope, "openid")) return TokenReply(token);
  const std::optional<std::string> id_token =
      IssueIdToken(request.options, request.client.client_id, token.username, token);
  // When signing fails the client gets an error alone, not an access token with its ID token
  // missing.
  if (!id_token) return ErrorReply(ServerError());
  Json::Value body = TokenBody(token);
  body["id_token"] = *id_token;
  return JsonReply(200, body);
}

OAuthError GrantError(const TokenRequest& request, const KOVAOAUTHSERVER::ServerStatus& status) {
  using namespace KOVAOAUTHSERVER;
  switch (status.code) {
    case kErrScopeNotAllowed:
      return OAuthError{400, "invalid_scope", "the scope is outside what the client may ask for"};
    case kErrGrantInvalid:
      return OAuthError{400, "invalid_grant", "the refresh token is invalid"};
    case kErrGrantReplayed:
      return OAuthError{400, "invalid_grant",
                        "the refresh token was already used; its tokens are revoked"};
    case kErrGrantCodeUnknown:
      return OAuthError{400, "invalid_grant", "the code is invalid, expired or another client's"};
    case kErrGrantCodeMismatch:
      return OAuthError{400, "invalid_grant",
                        "the redirect_uri or code_verifier does not match the authorization request"};
    case kErrGrantCodeReplayed:
      return OAuthError{400, "invalid_grant", "the code was already used; its tokens are revoked"};
    case kErrClientUnusable:
      return InvalidClient("client authentication failed", false);
    case kErrTokenLimit:
      // A full token table is the server's trouble, not the client's, so it is logged as well as
      // answered with 503.
      return ServerFailure(
          request.http, request.client.client_id, status,
          OAuthError{503, "temporarily_unavailable", "the server holds too many tokens"});
    case kErrSettings:
      return ServerFailure(
          request.http, request.client.client_id, status,
          OAuthError{503, "temporarily_unavailable", "the server's settings cannot be read"});
    case kErrClientShare:
    case kErrClientRate: {
      OAuthError error{503, "temporarily_unavailable",
                       status.code == kErrClientShare
                           ? "the client holds its share of the server's tokens"
                           : "the client asks for tokens too fast"};
      // Never below one second: a status of 0 gives 1, one of 30 stays 30. These limits concern a
      // single client and skip ServerFailure.
      error.retry_after = std::max<int64_t>(1, status.retry_after);
      return error;
    }
    default:
      return ServerFailure(request.http, request.client.client_id, status);
  }
}

}  // namespace keywarden::authserver
