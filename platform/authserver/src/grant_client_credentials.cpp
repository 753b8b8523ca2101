// client_credentials (RFC 6749 section 4.4): a token for the client itself,
// without a refresh token (section 4.4.3). The stored username is the
// client_id and flow_type "client_credentials".
#include "grants.h"

namespace keywarden::authserver {

Response ClientCredentialsGrant(const TokenRequest& request) {
  KOVAOAUTHSERVER::IssueRequest issue;
  issue.client_id = request.client.client_id;
  issue.username = request.client.client_id;
  const std::string& scope = Param(request.form, "scope");
  issue.scope = scope.empty() ? request.client.scope : scope;
  issue.flow_type = "client_credentials";
  issue.ip = request.http.peer;
  issue.with_refresh = false;
  // A token lost in a power cut only makes the client authenticate again.
  issue.durable_before_reply = false;
  KOVAOAUTHSERVER::IssuedToken token;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::IssueToken(issue, &token);
  if (!s.ok()) return ErrorReply(GrantError(request, s));
  return TokenReply(token);
}

}  // namespace keywarden::authserver
