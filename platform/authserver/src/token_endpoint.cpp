// POST /oauth/token: decode, authenticate the client, hand over to the grant.
#include "client_auth.h"
#include "endpoints.h"
#include "grants.h"

namespace keywarden::authserver {

// Each step returns its error reply at once, so a grant's handler runs only with a decoded form,
// an authenticated client and a grant type that both exists here and is allowed by that client's
// policy.
Response TokenEndpoint(const Options& options, const Request& request) {
  Form form;
  if (std::optional<OAuthError> error = DecodePost(request, &form)) return ErrorReply(*error);
  auto client = AuthenticateRequest(request, form, PublicClients::kAccepted);
  if (const OAuthError* error = std::get_if<OAuthError>(&client)) return ErrorReply(*error);
  const std::string& type = Param(form, "grant_type");
  if (type.empty()) return ErrorReply(InvalidRequest("grant_type is missing"));
  const Grant* grant = FindGrant(type);
  if (grant == nullptr) {
    return ErrorReply(OAuthError{400, "unsupported_grant_type", "this server has no such grant"});
  }
  // Refers into the local variant `client`, which the get_if above has already shown to hold no
  // OAuthError.
  const KOVAOAUTHSERVER::ServerClient& authenticated =
      std::get<KOVAOAUTHSERVER::ServerClient>(client);
  if (!KOVAOAUTHSERVER::GrantAllowed(authenticated.policy, type)) {
    return ErrorReply(
        OAuthError{400, "unauthorized_client", "this client may not use this grant type"});
  }
  return grant->handle(TokenRequest{options, request, form, authenticated});
}

}  // namespace keywarden::authserver
