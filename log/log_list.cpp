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

namespace {

// How a paging number arrived. A JSON integer written as whole decimal
// digits within ParamIsInt's range is taken; a number in any other form
// (1e3, 1.5, 2.0, a whole number beyond that range) is refused, never read
// loosely; anything that is not a number is absent, as the listing treats a
// string or a boolean.
enum class PageNumber { kAbsent, kTaken, kRefused };

PageNumber ReadPageNumber(KOVA::APIRequest* request, const std::string& name, std::string* text) {
  if (!request->HasParam(name)) return PageNumber::kAbsent;
  const Json::Value value = request->GetParam(name, Json::Value());
  if (!value.isNumeric() || value.isBool()) return PageNumber::kAbsent;
  const bool whole = value.type() == Json::intValue || value.type() == Json::uintValue;
  if (!whole || !ParamIsInt(request, name)) return PageNumber::kRefused;
  *text = std::to_string(value.asInt());
  return PageNumber::kTaken;
}

}  // namespace

void log_list(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(plugin_frame::kTableLog);
  Json::Value reply;
  Json::Value page(Json::arrayValue);
  Json::Value matches(Json::arrayValue);

  std::string option = "order by " + plugin_frame::kTimestamp + " desc";
  std::string limit;
  const PageNumber limit_given = ReadPageNumber(request, plugin_frame::kLimit, &limit);
  std::string offset = "0";
  const PageNumber offset_given = limit_given == PageNumber::kTaken
                                      ? ReadPageNumber(request, plugin_frame::kOffset, &offset)
                                      : PageNumber::kAbsent;
  if (limit_given == PageNumber::kRefused || offset_given == PageNumber::kRefused) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  if (limit_given == PageNumber::kTaken) {
    option += " limit " + limit + " offset " + (offset_given == PageNumber::kTaken ? offset : "0");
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
