// JSON for GoogleTest tests: parameters, expected values and replies written
// as text.
#pragma once

#include <json/value.h>

#include <string>

namespace keywarden::testing {

// `text` read with the base library's strict grammar; fails the test (and
// gives null) on malformed text.
Json::Value J(const std::string& text);

}  // namespace keywarden::testing
