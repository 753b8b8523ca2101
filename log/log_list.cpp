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
  KOVAOAUTHSERVER::OAUTHDBLog log(kova::kTableLog);
  Json::Value reply;
  Json::Value page(Json::arrayValue);
  Json::Value matches(Json::arrayValue);

  std::string option = "order by " + kova::kTimestamp + " desc";
  std::string condition;
  if (ParamIsInt(request, kova::kLimit)) {
    option += " limit " + request->GetParam(kova::kLimit, Json::Value()).asString();
    if (ParamIsInt(request, kova::kOffset)) {
      option += " offset " + request->GetParam(kova::kOffset, Json::Value()).asString();
    } else {
      option += " offset 0";
    }
  }
  if (ParamIsString(request, kova::kSubstr)) {
    condition = request->GetParam(kova::kSubstr, Json::Value()).asString();
  }

  if (!log.Get(condition, option, &page) || !log.Get(condition, "", &matches)) {
    kova::ReplyStoreError(response, log);
    return;
  }
  for (Json::ArrayIndex i = 0; i < page.size(); ++i) {
    page[i].removeMember(kova::kId);
    kova::ShowTimestamp(&page[i], kova::kTimestamp);
  }
  reply[kova::kLog] = std::move(page);
  reply[kova::kTotal] = Json::Value(static_cast<Json::UInt>(matches.size()));
  response->SetSuccess(reply);
}
