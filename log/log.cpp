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
  KOVAOAUTHSERVER::OAUTHDBLog log(kova::kTableLog);

  if (!ParamIsString(request, kova::kMsg)) {
    kova::ReplyBadParameter(response);
    return;
  }
  if (!log.Add(request->GetParam(kova::kMsg, Json::Value()).asString())) {
    kova::ReplyStoreError(response, log);
    return;
  }
  response->SetSuccess(Json::Value());
}

void log_del(KOVA::APIRequest*, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(kova::kTableLog);

  if (!log.Del()) {
    kova::ReplyStoreError(response, log);
    return;
  }
  // The clear itself succeeded; a lost entry leaves only the system-log trace.
  if (!log.Add(kClearLogs)) kova::LogFault(kova::kTextAddClearLogsFailed);
  response->SetSuccess(Json::Value());
}
