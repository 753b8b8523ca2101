// Rewriting store records for display before they leave the plug-in.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace plugin_frame {

// A record's time as the unsigned 32-bit time it is shown as: a number past
// UINT32_MAX reads as UINT32_MAX (2106-02-07 06:28:15 UTC) and a negative one
// as 0, so one stored time out of range cannot fail a whole listing; null
// reads as 0. Throws what the JSON library throws for a value that is no
// number.
uint32_t DisplayTime(const Json::Value& time);

// Replaces `key` of the record by FormatTimestamp of DisplayTime of its value
// (a missing key reads as 0), as a JSON string.
void ShowTimestamp(Json::Value* record, const std::string& key);

// Removes each of `keys` from the record; a key it lacks is passed over.
void RemoveKeys(Json::Value* record, std::initializer_list<std::string> keys);

}  // namespace plugin_frame
