/*
 * Parses JSON written as text in a test and records a non-fatal failure quoting malformed text.
 */
#include "test_json.h"

#include <gtest/gtest.h>

#include "base/strict_json.h"

namespace keywarden::testing {

Json::Value J(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(base::ParseStrictJson(text, &value, &error)) << text << ": " << error;
  return value;
}

}  // namespace keywarden::testing
