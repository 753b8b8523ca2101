#include "frame/record_display.h"

#include "frame/time_format.h"

namespace kova {

void ShowTimestamp(Json::Value* record, const std::string& key) {
  Json::Value& value = (*record)[key];
  value = FormatTimestamp(value.asUInt());
}

void RemoveKeys(Json::Value* record, std::initializer_list<std::string> keys) {
  for (const std::string& key : keys) record->removeMember(key);
}

}  // namespace kova
