#include "token/token.h"

#include <string>
#include <utility>

#include "api_request.h"
#include "api_response.h"
#include "frame/constants.h"
#include "frame/id_list.h"
#include "frame/params.h"
#include "frame/record_display.h"
#include "frame/reply.h"
#include "oauth_db.h"

namespace {

// The display name of the client whose client_id is `client_id`, as a JSON
// string; "" when the lookup fails or finds no client.
Json::Value ClientDisplayName(const std::string& client_id) {
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients(kova::kTableClientInfo);
  Json::Value found(Json::arrayValue);
  if (!clients.Get(client_id, &found) || found.empty()) return Json::Value("");
  Json::Value& name = found[0][kova::kDisplayName];
  if (!name.isString()) return Json::Value(name.asString());
  return std::move(name);  // the record is dropped here: take its text instead of copying it
}

// The activity-log text of one revocation, fields as stored.
std::string RevokeMessage(const Json::Value& record) {
  const Json::Value& first = record[0];
  return "Token Revoke[for user " + first[kova::kUsername].asString() + ", Authorization " +
         first[kova::kScope].asString() + "]";
}

}  // namespace

void token_list(KOVA::APIRequest*, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBToken tokens(kova::kTableToken);
  Json::Value list(Json::arrayValue);
  Json::Value reply;

  if (!tokens.Get(&list)) {
    kova::ReplyStoreError(response, tokens);
    return;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    Json::Value& token = list[i];
    Json::Value& id = token[kova::kId];
    id = Json::Value(static_cast<Json::Int64>(id.asInt64()));
    kova::RemoveKeys(&token, {kova::kAccessToken, kova::kRefreshToken, kova::kFlowType, kova::kState});
    token[kova::kDisplayName] = ClientDisplayName(token[kova::kClientId].asString());
    token.removeMember(kova::kClientId);
    kova::ShowTimestamp(&token, kova::kExpiredTime);
  }
  const Json::UInt total = list.size();
  reply[kova::kToken] = std::move(list);
  reply[kova::kTotal] = Json::Value(total);
  response->SetSuccess(reply);
}

void token_revoke(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(kova::kTableLog);
  KOVAOAUTHSERVER::OAUTHDBToken tokens(kova::kTableToken);
  Json::Value ids(Json::arrayValue);
  Json::Value record;

  if (request->HasParam(kova::kId)) kova::AppendIdParam(request->GetParam(kova::kId, Json::Value()), &ids);
  if (ids.empty()) {
    kova::ReplyBadParameter(response);
    return;
  }
  const bool done = kova::ForEachId(ids, response, [&](int64_t id) {
    record.clear();
    if (!tokens.Get(id, &record) || !tokens.Revoke(id)) {
      kova::ReplyStoreError(response, tokens);
      return false;
    }
    log.Add(RevokeMessage(record));  // a lost entry does not undo the revocation
    return true;
  });
  if (done) response->SetSuccess(Json::Value());
}

void token_verify(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBToken tokens(kova::kTableToken);
  Json::Value verdict;
  std::string access_token;

  if (ParamIsString(request, kova::kAccessToken)) {
    access_token = request->GetParam(kova::kAccessToken, Json::Value()).asString();
  }
  if (!tokens.Verify(access_token, verdict)) {
    const Json::Value& failure = verdict;
    response->SetError(failure[kova::kErrCode].asInt(), Json::Value(failure[kova::kErrMsg].asString()));
    return;
  }
  response->SetSuccess(verdict);
}
