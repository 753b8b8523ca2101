/*
 * Prepares records for display by turning stored times into text and dropping keys.
 */
#include "frame/record_display.h"

#include <cstdint>

#include "frame/time_format.h"

namespace plugin_frame {

uint32_t DisplayTime(const Json::Value& time) {
  // Both range tests precede asUInt, which throws on a number outside 32 bits.
  if (time.isUInt64() && time.asUInt64() > UINT32_MAX) return UINT32_MAX;
  if (time.isInt64() && time.asInt64() < 0) return 0;
  return time.asUInt();
}

void ShowTimestamp(Json::Value* record, const std::string& key) {
  // A missing key is created as null here and shown as time 0.
  Json::Value& value = (*record)[key];
  value = FormatTimestamp(DisplayTime(value));
}

void RemoveKeys(Json::Value* record, std::initializer_list<std::string> keys) {
  for (const std::string& key : keys) record->removeMember(key);
}

}  // namespace plugin_frame
