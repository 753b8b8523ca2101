// The one strict JSON grammar.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "base/strict_json.h"

namespace keywarden::base {
namespace {

// Nested(2) is "[[]]"; the depth is the number of arrays open at once.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs ParseStrictJson over one table of accepted and refused texts. The rows for depth 256 and
// 257 sit on either side of the reader's stack limit, so changing that limit means changing them
// too.
TEST(ParseStrictJson, TableOfCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } const kCases[] = {
      {"integer scalar", "5", true},
      {"string scalar", "\"123\"", true},
      {"array", "[1,2]", true},
      {"object", R"({"a":1,"b":[true,null]})", true},
      {"surrounding blanks", " \n{}\t", true},
      {"bare word", "abc", false},
      {"empty text", "", false},
      {"duplicate keys", R"({"a":1,"a":2})", false},
      {"nested duplicate keys", R"({"x":{"a":1,"a":1}})", false},
      {"trailing value", "5 6", false},
      {"trailing bracket", "[1]]", false},
      {"second object", "{}{}", false},
      {"line comment", "[1] // note", false},
      {"block comment", "[1 /* note */]", false},
      {"comment inside an object", "{\"a\" /* x */ :1}", false},
      {"slash inside a string", R"(["a/b","\\/", "\"/"])", true},
      {"trailing comma in array", "[1,2,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"single quotes", "'a'", false},
      {"NaN", "NaN", false},
      {"Infinity", "-Infinity", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"depth 256", Nested(256), true},
      {"depth 257", Nested(257), false},
      {"deep objects", std::string(300, '{'), false},
  };
  for (const Case& c : kCases) {
    // A marker no row parses to, so the check below can tell whether a failed parse wrote to the
    // value.
    Json::Value value("untouched");
    std::string error;
    // The row's name goes into the message, since all rows share this line; EXPECT lets the
    // remaining rows run after a failure.
    EXPECT_EQ(ParseStrictJson(c.text, &value, &error), c.ok) << c.name;
    if (!c.ok) {
      // A refusal must come with a reason, even where the reader gives none.
      EXPECT_FALSE(error.empty()) << c.name;
      EXPECT_EQ(value, Json::Value("untouched")) << c.name;
    }
  }
}

}  // namespace
}  // namespace keywarden::base
