// The token endpoint's table of grants: one unit per grant type, each given
// a decoded, client-authenticated request. To add a grant, write its handler
// in a file of its own and add its row to kGrants in grants.cpp; the token
// endpoint and the metadata's grant_types_supported follow the table.
#pragma once

#include <span>
#include <string_view>

#include "authserver/authserver.h"
#include "form.h"
#include "oauth_error.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {

// A token request after decoding and client authentication.
struct TokenRequest {
  const Options& options;
  const Request& http;
  const Form& form;                               // grant_type included
  const KOVAOAUTHSERVER::ServerClient& client;    // authenticated and enabled
};

struct Grant {
  std::string_view type;                  // the grant_type value
  Response (*handle)(const TokenRequest&);  // the whole reply, success or error
};

// The grants in the order the metadata lists them.
std::span<const Grant> Grants();
// The row for `type`; null when no grant has that type.
const Grant* FindGrant(std::string_view type);

// The success reply of RFC 6749 section 5.1: access_token, token_type
// "Bearer", expires_in, scope, and refresh_token when one was issued.
Response TokenReply(const KOVAOAUTHSERVER::IssuedToken& token);

// The reply for a token of the authorization_code or refresh_token grant:
// TokenReply, with an id_token when the token's line is an OpenID line and
// its scope (as granted now) holds openid. A server_error when that ID
// token cannot be signed.
Response OpenIdTokenReply(const TokenRequest& request, const KOVAOAUTHSERVER::IssuedToken& token);

// The RFC error for a store failure of a grant: invalid_scope, invalid_grant,
// invalid_client for a client that cannot be issued to, and
// temporarily_unavailable for a full token table; anything else (database,
// random source) is a server_error. The server's own failures (the last
// two) go to the error log with their cause (ServerFailure).
OAuthError GrantError(const TokenRequest& request, const KOVAOAUTHSERVER::ServerStatus& status);

// The grants of this server.
Response AuthorizationCodeGrant(const TokenRequest& request);
Response ClientCredentialsGrant(const TokenRequest& request);
Response RefreshTokenGrant(const TokenRequest& request);
Response DeviceCodeGrant(const TokenRequest& request);

}  // namespace keywarden::authserver
