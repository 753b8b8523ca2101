// POST /oauth/introspect (RFC 7662) and POST /oauth/revoke (RFC 7009). Both
// need an authenticated client; neither tells the caller anything about a
// token that is not active (introspection) or not its own (revocation).
#include "client_auth.h"
#include "endpoints.h"

namespace keywarden::authserver {
namespace {

// What both endpoints take: an authenticated client and a token, with an
// optional token_type_hint.
struct TokenCall {
  Form form;
  KOVAOAUTHSERVER::ServerClient client;
  const std::string& token() const { return Param(form, "token"); }
  const std::string& hint() const { return Param(form, "token_type_hint"); }
};

// Decodes and authenticates the request; the error reply when that fails.
// `introspect`: see AuthenticateRequest (its token and hint are the call's).
std::optional<Response> Decode(const Request& request, PublicClients public_clients,
                               TokenCall* call, IntrospectAlong* introspect = nullptr) {
  if (std::optional<OAuthError> error = DecodePost(request, &call->form)) return ErrorReply(*error);
  if (introspect != nullptr) {
    introspect->token = call->token();
    introspect->hint = call->hint();
  }
  auto client = AuthenticateRequest(request, call->form, public_clients, introspect);
  if (const OAuthError* error = std::get_if<OAuthError>(&client)) return ErrorReply(*error);
  call->client = std::move(std::get<KOVAOAUTHSERVER::ServerClient>(client));
  if (call->token().empty()) return ErrorReply(InvalidRequest("token is missing"));
  return std::nullopt;
}

}  // namespace

Response IntrospectionEndpoint(const Options&, const Request& request) {
  TokenCall call;
  KOVAOAUTHSERVER::TokenInfo info;
  IntrospectAlong along{"", "", &info};
  if (std::optional<Response> refused =
          Decode(request, PublicClients::kRefused, &call, &along)) {
    return *refused;
  }
  if (!along.looked_up) {
    const KOVAOAUTHSERVER::ServerStatus s =
        KOVAOAUTHSERVER::IntrospectToken(call.token(), call.hint(), &info);
    if (!s.ok()) return ErrorReply(ServerFailure(request, call.client.client_id, s));
  }
  // Another client's token is shown only to a resource server (RFC 7662
  // §4); to anyone else it looks like a token that does not exist.
  const bool shown =
      info.active && KOVAOAUTHSERVER::IntrospectionAllowed(call.client.client_id,
                                                           call.client.policy, info.client_id);
  Json::Value body(Json::objectValue);
  body["active"] = shown;
  if (shown) {
    body["scope"] = info.scope;
    body["client_id"] = info.client_id;
    body["username"] = info.username;
    body["token_type"] = info.token_type;
    body["exp"] = Json::Value(static_cast<Json::Int64>(info.exp));
  }
  return JsonReply(200, body);
}

Response RevocationEndpoint(const Options&, const Request& request) {
  TokenCall call;
  if (std::optional<Response> refused = Decode(request, PublicClients::kAccepted, &call)) {
    return *refused;
  }
  bool revoked = false;
  const KOVAOAUTHSERVER::ServerStatus s =
      KOVAOAUTHSERVER::RevokeToken(call.client.client_id, call.token(), call.hint(), &revoked);
  if (!s.ok()) return ErrorReply(ServerFailure(request, call.client.client_id, s));
  Response reply;
  reply.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
  return reply;
}

}  // namespace keywarden::authserver
