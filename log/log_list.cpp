#include <string>
#include <utility>

#include "api_request.h"
#include "api_response.h"
#include "frame/constants.h"
#include "frame/params.h"
#include "frame/record_display.h"
#include "frame/reply.h"
#include "log/log.h"
#include "oauth_db.h"

void log_list(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(plugin_frame::kTableLog);
  Json::Value reply;
  Json::Value page(Json::arrayValue);
  Json::Value matches(Json::arrayValue);

  std::string option = "order by " + plugin_frame::kTimestamp + " desc";
  if (ParamIsInt(request, plugin_frame::kLimit)) {
    option += " limit " + request->GetParam(plugin_frame::kLimit, Json::Value()).asString();
    if (ParamIsInt(request, plugin_frame::kOffset)) {
      option += " offset " + request->GetParam(plugin_frame::kOffset, Json::Value()).asString();
    } else {
      option += " offset 0";
    }
  }
  const std::string condition = plugin_frame::StringParamOrEmpty(request, plugin_frame::kSubstr);

  if (!log.Get(condition, option, &page) || !log.Get(condition, "", &matches)) {
    plugin_frame::ReplyStoreError(response, log);
    return;
  }
  for (Json::ArrayIndex i = 0; i < page.size(); ++i) {
    page[i].removeMember(plugin_frame::kId);
    plugin_frame::ShowTimestamp(&page[i], plugin_frame::kTimestamp);
  }
  reply[plugin_frame::kLog] = std::move(page);
  reply[plugin_frame::kTotal] = Json::Value(static_cast<Json::UInt>(matches.size()));
  response->SetSuccess(reply);
}
