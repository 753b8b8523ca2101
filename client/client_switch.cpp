// "KOVA.OAUTH.Client" enable, disable and del: one store operation per id of
// the request's id list, in list order, stopping at the first failure.
#include <cstdint>

#include "api_request.h"
#include "api_response.h"
#include "client/client.h"
#include "frame/client_lookup.h"
#include "frame/constants.h"
#include "frame/id_list.h"
#include "frame/params.h"
#include "frame/reply.h"
#include "oauth_db.h"

using KOVAOAUTHSERVER::OAUTHDBClientInfo;

namespace {

using Operation = bool (OAUTHDBClientInfo::*)(int64_t);

// Turns a request into a list of ids, taken from client_id when that is a string and from the id
// parameter otherwise, and runs one store member function over it. The handlers at the end differ
// only in the member function they pass and in this enum, which decides whether an empty list is
// refused or answered with success.
enum class EmptyList { kBadParameter, kSuccess };

void SwitchClients(KOVA::APIRequest* request, KOVA::APIResponse* response, Operation operation,
                   EmptyList empty) {
  OAUTHDBClientInfo clients(plugin_frame::kTableClientInfo);
  Json::Value ids(Json::arrayValue);

  if (ParamIsString(request, plugin_frame::kClientId)) {
    unsigned long index = 0;  // 0 names no client and is passed over below
    if (!plugin_frame::LookUpClientIndex(clients, request->GetParam(plugin_frame::kClientId, Json::Value()).asString(),
                                 response, &index)) {
      return;
    }
    // An unknown client_id gives the list [0], which is not empty, so enable and disable answer it
    // with success and change nothing.
    ids.append(Json::Value(static_cast<Json::UInt64>(index)));
  } else {
    plugin_frame::AppendIdParamOf(request, &ids);
  }

  if (ids.empty() && empty == EmptyList::kBadParameter) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  // Returning false ends the loop with the error reply already written. Nothing is rolled back:
  // for [A,B,C] with B refused, A stays changed and C is not reached.
  const bool done = plugin_frame::ForEachId(ids, response, [&](int64_t id) {
    if ((clients.*operation)(id)) return true;
    plugin_frame::ReplyStoreError(response, clients);
    return false;
  });
  if (!done) return;
  response->SetSuccess(Json::Value());
}

}  // namespace

void client_enable(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  SwitchClients(request, response, &OAUTHDBClientInfo::Enable, EmptyList::kBadParameter);
}

void client_disable(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  SwitchClients(request, response, &OAUTHDBClientInfo::Disable, EmptyList::kBadParameter);
}

void client_del(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  SwitchClients(request, response, &OAUTHDBClientInfo::Del, EmptyList::kSuccess);
}
