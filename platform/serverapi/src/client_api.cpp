// "KEYWARDEN.Server.Client": each client's policy and the rotation of its
// secret. The decisions (what a policy may hold, what it allows) are the
// store's pure functions of oauthstore/client_policy.h; these handlers only
// decode, call the store and render.
#include "handlers.h"

#include "api_request.h"
#include "base/json_array.h"
#include "api_response.h"
#include "oauthstore/client_admin.h"
#include "request.h"

namespace keywarden::serverapi {

// Both server_client_get and server_client_set render through this, so their replies cannot drift
// apart. The five field names are also the parameter names server_client_set reads, so a new
// policy field has to be added in both places.
Json::Value PolicyJson(const KOVAOAUTHSERVER::ClientPolicy& policy) {
  Json::Value out(Json::objectValue);
  out["public"] = policy.is_public;
  out["grant_types"] = base::JsonStringArray(policy.grant_types);
  out["resource_server"] = policy.resource_server;
  out["redirect_uris"] = base::JsonStringArray(policy.redirect_uris);
  out["post_logout_redirect_uris"] = base::JsonStringArray(policy.post_logout_redirect_uris);
  return out;
}

}  // namespace keywarden::serverapi

using namespace keywarden::serverapi;

// One status runs through the three store calls, and each is made only when the one before
// succeeded. The first failure is therefore the one replied, and no half-filled policy is ever
// rendered.
void server_client_get(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  const std::optional<std::string> client_id = NamedClient(*request, response);
  // NamedClient has already written the error reply when it returns nothing, so the handler must
  // leave without writing another.
  if (!client_id) return;
  // A read of the administrator's is where passed graces are ended and
  // logged at the latest.
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::EndPassedSecretGraces();
  KOVAOAUTHSERVER::ClientPolicy policy;
  if (s.ok()) s = KOVAOAUTHSERVER::GetClientPolicy(*client_id, &policy);
  int64_t until = 0;
  if (s.ok()) s = KOVAOAUTHSERVER::SecretGraceUntil(*client_id, &until);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  data["client_id"] = *client_id;
  data["policy"] = PolicyJson(policy);
  // The cast picks jsoncpp's 64-bit integer constructor whatever type int64_t is on the platform.
  data["previous_secret_until"] = Json::Value(static_cast<Json::Int64>(until));
  response->SetSuccess(data);
}

// A partial update: the stored policy is read, the named fields are laid over it, and the whole is
// written back. A request carrying only `public` writes the other four fields back as they were
// read.
void server_client_set(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  const std::optional<std::string> client_id = NamedClient(*request, response);
  if (!client_id) return;
  // The five reads share this flag. They set it but never clear it, so one check after the last
  // read covers them all, before the store is touched.
  bool wrong = false;
  const std::optional<bool> is_public = BoolParam(*request, "public", &wrong);
  const std::optional<std::vector<std::string>> grants =
      StringListParam(*request, "grant_types", &wrong);
  const std::optional<bool> resource_server = BoolParam(*request, "resource_server", &wrong);
  const std::optional<std::vector<std::string>> redirect_uris =
      StringListParam(*request, "redirect_uris", &wrong);
  const std::optional<std::vector<std::string>> logout_uris =
      StringListParam(*request, "post_logout_redirect_uris", &wrong);
  if (wrong) return ReplyBadParameter(response);

  // Only what the request names changes; the rest stays as stored.
  KOVAOAUTHSERVER::ClientPolicy policy;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::GetClientPolicy(*client_id, &policy);
  if (!s.ok()) return ReplyStoreError(response, s);
  // These tests ask whether the parameter was sent, not what it holds: `public=false` is a present
  // value and is applied. Likewise an empty array replaces the stored list with an empty one,
  // which SetClientPolicy then judges.
  if (is_public) policy.is_public = *is_public;
  if (grants) policy.grant_types = *grants;
  if (resource_server) policy.resource_server = *resource_server;
  if (redirect_uris) policy.redirect_uris = *redirect_uris;
  if (logout_uris) policy.post_logout_redirect_uris = *logout_uris;
  KOVAOAUTHSERVER::ClientPolicy stored;
  s = KOVAOAUTHSERVER::SetClientPolicy(*client_id, policy, &stored);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  data["client_id"] = *client_id;
  // Rendered from what the store handed back, not from the policy sent to it.
  data["policy"] = PolicyJson(stored);
  response->SetSuccess(data);
}

void server_client_rotate_secret(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  const std::optional<std::string> client_id = NamedClient(*request, response);
  if (!client_id) return;
  bool wrong = false;
  const std::optional<int64_t> grace = IntParam(*request, "grace", &wrong);
  // `grace` is required. Absent and mistyped both arrive as nullopt, so `wrong` needs no look of
  // its own. The range of the number is left to the store.
  if (!grace) return ReplyBadParameter(response);
  KOVAOAUTHSERVER::SecretRotation rotation;
  KOVAOAUTHSERVER::ServerStatus s =
      KOVAOAUTHSERVER::RotateClientSecret(*client_id, *grace, &rotation);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  data["client_id"] = *client_id;
  // This reply carries the new secret itself; server_client_get returns only the policy and the
  // end of the grace.
  data["client_secret"] = rotation.client_secret;
  data["previous_secret_until"] = Json::Value(static_cast<Json::Int64>(rotation.previous_until));
  response->SetSuccess(data);
}
