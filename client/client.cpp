// "KOVA.OAUTH.Client" list, get and add.
#include "client/client.h"

#include <cstdint>
#include <string_view>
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

// The member `key` of `record`, added as null when missing (as operator[]
// adds it), found with one lookup of the key's bytes.
Json::Value& Member(Json::Value& record, std::string_view key) {
  return *record.demand(key.data(), key.data() + key.size());
}

void Remove(Json::Value& record, std::string_view key) {
  record.removeMember(key.data(), key.data() + key.size(), nullptr);
}

// A stored client record as the listing shows it: `id` as an integer,
// `enable` as a boolean, and no credentials. One lookup per key: a listing
// rewrites every client it holds.
void RewriteForListing(Json::Value& client) {
  Json::Value& id = Member(client, plugin_frame::kId);
  id = Json::Value(static_cast<Json::Int64>(id.asInt64()));
  Json::Value& enable = Member(client, plugin_frame::kEnable);
  enable = Json::Value(enable.asInt() == 1);
  Remove(client, plugin_frame::kClientId);
  Remove(client, plugin_frame::kClientSecret);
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
  // The store's list is dense: its iterator visits index 0, 1, ... in turn
  // without looking each index up.
  for (Json::Value& client : list) RewriteForListing(client);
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
  // Moved, not copied: the lookup's list is not used again.
  reply[plugin_frame::kClient] = std::move(list[0]);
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
