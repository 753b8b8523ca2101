/*
 * Answers the requests to list, revoke and verify OAuth tokens. Each handler opens its own store
 * objects, and a failed store call becomes an error reply. Listing reshapes the stored records for
 * display, while revoking goes id by id and logs each success.
 */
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
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients(plugin_frame::kTableClientInfo);
  Json::Value found(Json::arrayValue);
  if (!clients.Get(client_id, &found) || found.empty()) return Json::Value("");
  Json::Value& name = found[0][plugin_frame::kDisplayName];
  if (!name.isString()) return Json::Value(name.asString());
  // Moving is fine because found is local and name refers into it.
  return std::move(name);  // the record is dropped here: take its text instead of copying it
}

// The activity-log text of one revocation, fields as stored.
std::string RevokeMessage(const Json::Value& record) {
  const Json::Value& first = record[0];
  return "Token Revoke[for user " + first[plugin_frame::kUsername].asString() + ", Authorization " +
         first[plugin_frame::kScope].asString() + "]";
}

}  // namespace

void token_list(KOVA::APIRequest*, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBToken tokens(plugin_frame::kTableToken);
  Json::Value list(Json::arrayValue);
  Json::Value reply;

  if (!tokens.Get(&list)) {
    plugin_frame::ReplyStoreError(response, tokens);
    return;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    Json::Value& token = list[i];
    Json::Value& id = token[plugin_frame::kId];
    id = Json::Value(static_cast<Json::Int64>(id.asInt64()));
    // The token values are removed here, so the list never carries them to the caller.
    plugin_frame::RemoveKeys(&token, {plugin_frame::kAccessToken, plugin_frame::kRefreshToken, plugin_frame::kFlowType, plugin_frame::kState});
    // The name is looked up while the client id is still in the record; the id is removed right
    // after. This costs one lookup for each token, and a failed one leaves an empty name without
    // failing the list.
    token[plugin_frame::kDisplayName] = ClientDisplayName(token[plugin_frame::kClientId].asString());
    token.removeMember(plugin_frame::kClientId);
    plugin_frame::ShowTimestamp(&token, plugin_frame::kExpiredTime);
  }
  // Counted before the move below, which leaves list without its contents.
  const Json::UInt total = list.size();
  reply[plugin_frame::kToken] = std::move(list);
  reply[plugin_frame::kTotal] = Json::Value(total);
  response->SetSuccess(reply);
}

void token_revoke(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(plugin_frame::kTableLog);
  KOVAOAUTHSERVER::OAUTHDBToken tokens(plugin_frame::kTableToken);
  Json::Value ids(Json::arrayValue);
  Json::Value record;

  plugin_frame::AppendIdParamOf(request, &ids);
  if (ids.empty()) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  const bool done = plugin_frame::ForEachId(ids, response, [&](int64_t id) {
    // Clears the previous id's record, as RevokeMessage reads element 0.
    record.clear();
    // The record is read before the revocation because the log text needs its user and scope.
    if (!tokens.Get(id, &record) || !tokens.Revoke(id)) {
      plugin_frame::ReplyStoreError(response, tokens);
      return false;
    }
    log.Add(RevokeMessage(record));  // a lost entry does not undo the revocation
    return true;
  });
  // When the callback has failed, its error reply is already set and must not be replaced by a
  // success.
  if (done) response->SetSuccess(Json::Value());
}

void token_verify(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBToken tokens(plugin_frame::kTableToken);
  Json::Value verdict;

  const std::string access_token = plugin_frame::StringParamOrEmpty(request, plugin_frame::kAccessToken);
  if (!tokens.Verify(access_token, verdict)) {
    // verdict holds the error fields on failure and the answer on success. Reading through a const
    // reference picks the lookup that adds no member for a missing key, which then reads as 0 or
    // empty text.
    const Json::Value& failure = verdict;
    response->SetError(failure[plugin_frame::kErrCode].asInt(), Json::Value(failure[plugin_frame::kErrMsg].asString()));
    return;
  }
  response->SetSuccess(verdict);
}
