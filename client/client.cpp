// "KOVA.OAUTH.Client" list, get and add.
#include "client/client.h"

#include <cstdint>

#include "api_request.h"
#include "api_response.h"
#include "frame/constants.h"
#include "frame/id_list.h"
#include "frame/params.h"
#include "frame/record_display.h"
#include "frame/reply.h"
#include "oauth_db.h"

using KOVAOAUTHSERVER::OAUTHDBClientInfo;

namespace {

// A stored client record as the listing shows it: `id` as an integer,
// `enable` as a boolean, and no credentials.
void RewriteForListing(Json::Value& client) {
  client[kova::kId] = Json::Value(static_cast<Json::Int64>(client[kova::kId].asInt64()));
  client[kova::kEnable] = Json::Value(client[kova::kEnable].asInt() == 1);
  kova::RemoveKeys(&client, {kova::kClientId, kova::kClientSecret});
}

// The parameter's text when it is a string, the empty text otherwise.
std::string StringParam(KOVA::APIRequest* request, const std::string& name) {
  if (!ParamIsString(request, name)) return std::string();
  return request->GetParam(name, Json::Value()).asString();
}

}  // namespace

void client_list(KOVA::APIRequest*, KOVA::APIResponse* response) {
  OAUTHDBClientInfo clients(kova::kTableClientInfo);
  Json::Value list(Json::arrayValue);
  Json::Value reply;

  if (!clients.Get(&list)) {
    kova::ReplyStoreError(response, clients);
    return;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) RewriteForListing(list[i]);
  reply[kova::kClient] = list;
  reply[kova::kTotal] = Json::Value(static_cast<Json::UInt>(list.size()));
  response->SetSuccess(reply);
}

void client_get(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  OAUTHDBClientInfo clients(kova::kTableClientInfo);
  Json::Value list(Json::arrayValue);
  Json::Value reply;

  int64_t id = 0;
  if (ParamIsString(request, kova::kClientId)) {
    id = static_cast<int64_t>(clients.GetIndex(request->GetParam(kova::kClientId, Json::Value()).asString()));
    // 0 also comes back when the lookup itself failed; that is the store's
    // failure, not a bad parameter.
    if (id == 0 && clients.GetErrCode() != KOVAOAUTHSERVER::kErrNone) {
      kova::ReplyStoreError(response, clients);
      return;
    }
    if (id == 0) {
      kova::ReplyBadParameter(response);
      return;
    }
  } else if (request->HasParam(kova::kId)) {
    if (!kova::ReadId(request->GetParam(kova::kId, Json::Value()), &id) || id <= 0) {
      kova::ReplyBadParameter(response);
      return;
    }
  } else {
    kova::ReplyBadParameter(response);
    return;
  }

  if (!clients.Get(id, &list)) {
    kova::ReplyStoreError(response, clients);
    return;
  }
  if (list.empty()) {
    kova::ReplyError(response, kova::kCodeBadParameters, kova::kTextBadParameters);
    return;
  }
  reply[kova::kClient] = list[0];
  response->SetSuccess(reply);
}

void client_add(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  OAUTHDBClientInfo clients(kova::kTableClientInfo);
  Json::Value registration;

  const std::string redirect_uri = StringParam(request, kova::kRedirectUri);
  const std::string scope = StringParam(request, kova::kScope);
  const std::string display_name = StringParam(request, kova::kDisplayName);

  if (!clients.Add(redirect_uri, scope, display_name, registration)) {
    kova::ReplyStoreError(response, clients);
    return;
  }
  response->SetSuccess(registration);
}
