// A list of texts as a JSON array, for replies and documents.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace keywarden::base {

// The texts of `items` in order, as a JSON array of strings (empty: []).
inline Json::Value JsonStringArray(const std::vector<std::string>& items) {
  Json::Value out(Json::arrayValue);
  for (const std::string& item : items) out.append(item);
  return out;
}

}  // namespace keywarden::base
