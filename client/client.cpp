// "KOVA.OAUTH.Client" list, get and add.
#include "client/client.h"

#include <cstdint>
#include <utility>

#include "api_request.h"
#include "api_response.h"
#include "frame/client_lookup.h"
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
  client[plugin_frame::kId] = Json::Value(static_cast<Json::Int64>(client[plugin_frame::kId].asInt64()));
  client[plugin_frame::kEnable] = Json::Value(client[plugin_frame::kEnable].asInt() == 1);
  plugin_frame::RemoveKeys(&client, {plugin_frame::kClientId, plugin_frame::kClientSecret});
}

}  // namespace

void client_list(KOVA::APIRequest*, KOVA::APIResponse* response) {
  OAUTHDBClientInfo clients(plugin_frame::kTableClientInfo);
  Json::Value list(Json::arrayValue);
  Json::Value reply;

  if (!clients.Get(&list)) {
    plugin_frame::ReplyStoreError(response, clients);
    return;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) RewriteForListing(list[i]);
  const Json::UInt total = list.size();
  reply[plugin_frame::kClient] = std::move(list);
  reply[plugin_frame::kTotal] = Json::Value(total);
  response->SetSuccess(reply);
}

void client_get(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  OAUTHDBClientInfo clients(plugin_frame::kTableClientInfo);
  Json::Value list(Json::arrayValue);
  Json::Value reply;

  int64_t id = 0;
  if (ParamIsString(request, plugin_frame::kClientId)) {
    unsigned long index = 0;
    if (!plugin_frame::LookUpClientIndex(clients, request->GetParam(plugin_frame::kClientId, Json::Value()).asString(),
                                 response, &index)) {
      return;
    }
    if (index == 0) {
      plugin_frame::ReplyBadParameter(response);
      return;
    }
    id = static_cast<int64_t>(index);
  } else if (request->HasParam(plugin_frame::kId)) {
    if (!plugin_frame::ReadId(request->GetParam(plugin_frame::kId, Json::Value()), &id) || id <= 0) {
      plugin_frame::ReplyBadParameter(response);
      return;
    }
  } else {
    plugin_frame::ReplyBadParameter(response);
    return;
  }

  if (!clients.Get(id, &list)) {
    plugin_frame::ReplyStoreError(response, clients);
    return;
  }
  if (list.empty()) {
    plugin_frame::ReplyError(response, plugin_frame::kCodeBadParameters, plugin_frame::kTextBadParameters);
    return;
  }
  reply[plugin_frame::kClient] = list[0];
  response->SetSuccess(reply);
}

void client_add(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  OAUTHDBClientInfo clients(plugin_frame::kTableClientInfo);
  Json::Value registration;

  const std::string redirect_uri = plugin_frame::StringParamOrEmpty(request, plugin_frame::kRedirectUri);
  const std::string scope = plugin_frame::StringParamOrEmpty(request, plugin_frame::kScope);
  const std::string display_name = plugin_frame::StringParamOrEmpty(request, plugin_frame::kDisplayName);

  if (!clients.Add(redirect_uri, scope, display_name, registration)) {
    plugin_frame::ReplyStoreError(response, clients);
    return;
  }
  response->SetSuccess(registration);
}
