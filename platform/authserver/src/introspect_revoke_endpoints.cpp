// POST /oauth/introspect (RFC 7662) and POST /oauth/revoke (RFC 7009). Both
// need an authenticated client; neither tells the caller anything about a
// token that is not active (introspection) or not its own (revocation).
#include "client_auth.h"
#include "endpoints.h"

namespace keywarden::authserver {

// The form is decoded first because AuthenticateRequest takes it along with the request. The token
// is looked at only once the client is known, so a caller that fails authentication gets that
// error even when the token is missing too.
Response IntrospectionEndpoint(const Options&, const Request& request) {
  Form form;
  if (std::optional<OAuthError> error = DecodePost(request, &form)) return ErrorReply(*error);
  auto client = AuthenticateRequest(request, form);
  if (const OAuthError* error = std::get_if<OAuthError>(&client)) return ErrorReply(*error);
  const std::string& token = Param(form, "token");
  if (token.empty()) return ErrorReply(InvalidRequest("token is missing"));
  KOVAOAUTHSERVER::TokenInfo info;
  // A failed lookup is a server_error, kept apart from an inactive token, which is answered with
  // 200 below.
  if (!KOVAOAUTHSERVER::IntrospectToken(token, Param(form, "token_type_hint"), &info).ok()) {
    return ErrorReply(ServerError());
  }
  Json::Value body(Json::objectValue);
  body["active"] = info.active;
  // For an inactive token the whole body is {"active":false}.
  if (info.active) {
    body["scope"] = info.scope;
    body["client_id"] = info.client_id;
    body["username"] = info.username;
    body["token_type"] = info.token_type;
    body["exp"] = Json::Value(static_cast<Json::Int64>(info.exp));
  }
  return JsonReply(200, body);
}

Response RevocationEndpoint(const Options&, const Request& request) {
  Form form;
  if (std::optional<OAuthError> error = DecodePost(request, &form)) return ErrorReply(*error);
  auto client = AuthenticateRequest(request, form);
  if (const OAuthError* error = std::get_if<OAuthError>(&client)) return ErrorReply(*error);
  const std::string& token = Param(form, "token");
  if (token.empty()) return ErrorReply(InvalidRequest("token is missing"));
  bool revoked = false;
  // The client id is the one AuthenticateRequest returned. The reply below is the same whatever
  // `revoked` says, so the client cannot tell whether the token existed.
  if (!KOVAOAUTHSERVER::RevokeToken(std::get<KOVAOAUTHSERVER::ServerClient>(client).client_id,
                                    token, Param(form, "token_type_hint"), &revoked)
           .ok()) {
    return ErrorReply(ServerError());
  }
  // Success has no body, so the reply is built here rather than by JsonReply, with the same two
  // no-store headers.
  Response reply;
  reply.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
  return reply;
}

}  // namespace keywarden::authserver
