/*
 * Gathers ids into one list and walks it. The append functions copy values unchecked; ForEachId
 * converts each through ReadId just before applying it, so a bad element is noticed only after
 * earlier ids were acted on.
 */
#include "frame/id_list.h"

#include <cmath>
#include <limits>

#include "api_request.h"
#include "frame/constants.h"
#include "frame/reply.h"

namespace plugin_frame {

void AppendIdParam(const Json::Value& id, Json::Value* list) {
  if (id.isArray()) {
    for (const Json::Value& element : id) list->append(element);
  } else {
    list->append(id);
  }
}

void AppendIdParamOf(KOVA::APIRequest* request, Json::Value* list) {
  if (request->HasParam(kId)) AppendIdParam(request->GetParam(kId, Json::Value()), list);
}

bool ReadId(const Json::Value& element, int64_t* id) {
  switch (element.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
      *id = element.asInt64();
      return true;
    case Json::uintValue:
      // Without this test 9223372036854775808 would turn negative in the cast, and ForEachId would
      // skip it silently instead of refusing it.
      if (element.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      *id = static_cast<int64_t>(element.asUInt64());
      return true;
    case Json::realValue: {
      // 2^63 itself is out of range; every double below it converts exactly.
      const double value = std::trunc(element.asDouble());
      // The negated form also refuses NaN, which fails both comparisons. It must precede the cast,
      // which is undefined for values out of range.
      if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
      *id = static_cast<int64_t>(value);
      return true;
    }
    default:
      return false;
  }
}

bool ForEachId(const Json::Value& list, KOVA::APIResponse* response,
               const std::function<bool(int64_t)>& apply) {
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    int64_t id = 0;
    if (!ReadId(list[i], &id)) {
      ReplyBadParameter(response);
      return false;
    }
    if (id <= 0) continue;
    if (!apply(id)) return false;
  }
  return true;
}

}  // namespace plugin_frame
