// Rewriting store records for display before they leave the plug-in.
#pragma once

#include <json/value.h>

#include <initializer_list>
#include <string>

namespace kova {

// Replaces `key` of the record by FormatTimestamp of its value read as an
// unsigned 32-bit time (a missing key reads as 0), as a JSON string. Throws
// what the JSON library throws for a value that is not such a number.
void ShowTimestamp(Json::Value* record, const std::string& key);

// Removes each of `keys` from the record; a key it lacks is passed over.
void RemoveKeys(Json::Value* record, std::initializer_list<std::string> keys);

}  // namespace kova
