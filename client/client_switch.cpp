// "KOVA.OAUTH.Client" enable, disable and del: one store operation per id of
// the request's id list, in list order, stopping at the first failure.
#include <cstdint>

#include "api_request.h"
#include "api_response.h"
#include "client/client.h"
#include "frame/constants.h"
#include "frame/id_list.h"
#include "frame/params.h"
#include "frame/reply.h"
#include "oauth_db.h"

using KOVAOAUTHSERVER::OAUTHDBClientInfo;

namespace {

using Operation = bool (OAUTHDBClientInfo::*)(int64_t);

enum class EmptyList { kBadParameter, kSuccess };

void SwitchClients(KOVA::APIRequest* request, KOVA::APIResponse* response, Operation operation,
                   EmptyList empty) {
  OAUTHDBClientInfo clients(kova::kTableClientInfo);
  Json::Value ids(Json::arrayValue);

  if (ParamIsString(request, kova::kClientId)) {
    const unsigned long index =
        clients.GetIndex(request->GetParam(kova::kClientId, Json::Value()).asString());
    // 0 names no client, unless the lookup itself failed.
    if (index == 0 && clients.GetErrCode() != KOVAOAUTHSERVER::kErrNone) {
      kova::ReplyStoreError(response, clients);
      return;
    }
    ids.append(Json::Value(static_cast<Json::UInt64>(index)));
  } else if (request->HasParam(kova::kId)) {
    kova::AppendIdParam(request->GetParam(kova::kId, Json::Value()), &ids);
  }

  if (ids.empty() && empty == EmptyList::kBadParameter) {
    kova::ReplyBadParameter(response);
    return;
  }
  const bool done = kova::ForEachId(ids, response, [&](int64_t id) {
    if ((clients.*operation)(id)) return true;
    kova::ReplyStoreError(response, clients);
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
