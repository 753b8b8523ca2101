/*
 * Handles adding an entry to the log table and clearing that table. Both handlers open the same
 * table, report a failed store call through the log object it failed on, and answer success with a
 * null value.
 */
#include "log/log.h"

#include <string>

#include "api_request.h"
#include "api_response.h"
#include "frame/constants.h"
#include "frame/params.h"
#include "frame/reply.h"
#include "oauth_db.h"

namespace {

// The entry that a cleared log keeps.
const char kClearLogs[] = "Clear Logs";

}  // namespace

void log_add(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(plugin_frame::kTableLog);

  // The type is tested before the conversion, since asString would turn a number into text; an
  // empty string passes.
  if (!ParamIsString(request, plugin_frame::kMsg)) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  if (!log.Add(request->GetParam(plugin_frame::kMsg, Json::Value()).asString())) {
    plugin_frame::ReplyStoreError(response, log);
    return;
  }
  response->SetSuccess(Json::Value());
}

void log_del(KOVA::APIRequest*, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(plugin_frame::kTableLog);

  if (!log.Del()) {
    plugin_frame::ReplyStoreError(response, log);
    return;
  }
  // The clear itself succeeded; a lost entry leaves only the system-log trace.
  if (!log.Add(kClearLogs)) plugin_frame::LogFault(plugin_frame::kTextAddClearLogsFailed);
  response->SetSuccess(Json::Value());
}
