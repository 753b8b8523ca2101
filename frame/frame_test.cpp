// The frame: the exported table, the parameter checks, the time formatting
// and the id list.
#include <dlfcn.h>
#include <json/reader.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api_request.h"
#include "api_response.h"
#include "api_table_entry.h"
#include "frame/id_list.h"
#include "frame/params.h"
#include "frame/record_display.h"
#include "frame/time_format.h"
#include "keywarden/paths.h"
#include "test_json.h"

// The host's one GetParam, wrapped at link time (frame/CMakeLists.txt passes
// --wrap for its symbol): every call from the frame code compiled into this
// test reaches WrappedGetParam, which counts it and forwards to the host's
// definition, so a test can show that a check never reads an absent
// parameter. The two are declared as free functions taking the request
// first, which is how the Itanium C++ ABI passes a member function's object.
#define KEYWARDEN_GET_PARAM \
  "_ZNK4KOVA10APIRequest8GetParamERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKN4Json5ValueE"
// The linker binds the __real_ name to the host's own definition. Calling GetParam by its plain
// name from the wrapper would come straight back to the wrapper.
Json::Value HostGetParam(const KOVA::APIRequest* request, const std::string& name,
                         const Json::Value& fallback) __asm__("__real_" KEYWARDEN_GET_PARAM);
// The linker sends undefined references to GetParam here. A call inside the object file that
// defines GetParam is not redirected, so it would not be counted.
Json::Value WrappedGetParam(const KOVA::APIRequest* request, const std::string& name,
                            const Json::Value& fallback) __asm__("__wrap_" KEYWARDEN_GET_PARAM);

namespace {
// Shared by the whole test process, so a test that counts must reset it first.
int gGetParamCalls = 0;
}

Json::Value WrappedGetParam(const KOVA::APIRequest* request, const std::string& name,
                            const Json::Value& fallback) {
  ++gGetParamCalls;
  return HostGetParam(request, name, fallback);
}

namespace {

using keywarden::testing::J;

// Wraps one value as the parameter "p", the name the check tests ask for.
KOVA::APIRequest RequestWith(const Json::Value& value) {
  Json::Value params(Json::objectValue);
  params["p"] = value;
  return KOVA::APIRequest("KOVA.OAUTH.Test", 1, "get", params);
}

// The plug-in as the host loads it, from the build tree.
class PluginTable : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
  // the handle for null.
  void SetUp() override {
    const std::string path = std::string(keywarden::kBuildLibDir) + "/KOVA.OAUTH.so";
    // RTLD_NOW resolves function symbols at load, so an unresolved one fails here with a message
    // and not at some later call. RTLD_LOCAL keeps the plug-in's symbols from serving libraries
    // loaded afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(PluginTable, ExportsFifteenRowsInOrderThenTheEndRow) {
  // The symbol has to carry its plain, unmangled name, or dlsym returns null and the next
  // assertion ends the test.
  auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(handle_, kGetAPITableSymbol));
  ASSERT_NE(get_table, nullptr);
  // The table is looked up a second way, as data, to compare its address with the one the function
  // returns.
  const auto* exported = static_cast<const ApiTableEntry*>(dlsym(handle_, "gTable"));
  const ApiTableEntry* table = get_table();
  EXPECT_EQ(table, exported);
  // A repeated call must give the same address, so the table is not rebuilt for each caller.
  EXPECT_EQ(table, get_table());

  // Order counts: row n of the table is compared with entry n here, so a handler added to the
  // table needs its entry at the same position.
  const std::pair<const char*, const char*> kRows[] = {
      {"KOVA.OAUTH.Common", "get"},    {"KOVA.OAUTH.Common", "set"},
      {"KOVA.OAUTH.Client", "list"},   {"KOVA.OAUTH.Client", "get"},
      {"KOVA.OAUTH.Client", "add"},    {"KOVA.OAUTH.Client", "enable"},
      {"KOVA.OAUTH.Client", "disable"}, {"KOVA.OAUTH.Client", "del"},
      {"KOVA.OAUTH.Token", "list"},    {"KOVA.OAUTH.Token", "revoke"},
      {"KOVA.OAUTH.Token", "verify"},  {"KOVA.OAUTH.Log", "list"},
      {"KOVA.OAUTH.Log", "del"},       {"KOVA.OAUTH.Log", "add"},
      {"KOVA.OAUTH.Log", "export"},
  };
  std::set<std::pair<std::string, std::string>> seen;
  size_t row = 0;
  // Walks the table as a reader does, stopping at the first null api.
  for (; table[row].api != nullptr; ++row) {
    // Must stay ahead of the comparisons: it is fatal, so a surplus row ends the test before kRows
    // is indexed past its end.
    ASSERT_LT(row, std::size(kRows)) << "more rows than expected";
    EXPECT_STREQ(table[row].api, kRows[row].first) << "row " << row;
    EXPECT_STREQ(table[row].method, kRows[row].second) << "row " << row;
    EXPECT_EQ(table[row].version, 1) << "row " << row;
    EXPECT_NE(table[row].handler, nullptr) << "row " << row;
    // emplace reports false in second when the same api and method pair was already seen.
    EXPECT_TRUE(seen.emplace(table[row].api, table[row].method).second) << "row " << row;
  }
  // A table that ends early leaves the loop without a failure and is caught only here.
  EXPECT_EQ(row, std::size(kRows));
  // The loop ended on a null api, so row is now the end row and its other fields must be empty
  // too.
  EXPECT_EQ(table[row].version, 0);
  EXPECT_EQ(table[row].method, nullptr);
  EXPECT_EQ(table[row].handler, nullptr);
}

// The integer cases sit on both sides of the 32-bit limits: 2147483647 passes and 2147483648 does
// not, though both are whole numbers. The text "123" counts as a string and never as an integer.
TEST(ParamChecks, EachJsonType) {
  struct Case {
    const char* json;
    bool is_string;
    bool is_int;
  } const kCases[] = {
      {R"("")", true, false},           {R"("abc")", true, false},
      {R"("123")", true, false},        {"5", false, true},
      {"0", false, true},               {"-3", false, true},
      {"2147483647", false, true},      {"-2147483648", false, true},
      {"2147483648", false, false},     {"-2147483649", false, false},
      {"1.5", false, false},            {"true", false, false},
      {"null", false, false},           {"[]", false, false},
      {"[5]", false, false},            {"{}", false, false},
  };
  for (const Case& c : kCases) {
    const KOVA::APIRequest request = RequestWith(J(c.json));
    // The checks take a non-const pointer but call only const members of the request, so nothing
    // is modified through the cast.
    auto* r = const_cast<KOVA::APIRequest*>(&request);
    EXPECT_EQ(ParamIsString(r, "p"), c.is_string) << c.json;
    EXPECT_EQ(ParamIsInt(r, "p"), c.is_int) << c.json;
    // For the number 5 the expected result is the empty text and not "5", because the type is
    // tested before any conversion.
    EXPECT_EQ(plugin_frame::StringParamOrEmpty(r, "p"),
              c.is_string ? request.params()["p"].asString() : std::string())
        << c.json;
  }
}

TEST(ParamChecks, AbsentParameterFailsWithoutBeingRead) {
  KOVA::APIRequest request("KOVA.OAUTH.Test", 1, "get", Json::Value(Json::objectValue));
  // Clears what earlier tests in the same process counted.
  gGetParamCalls = 0;
  EXPECT_FALSE(ParamIsString(&request, "p"));
  EXPECT_FALSE(ParamIsInt(&request, "p"));
  EXPECT_EQ(plugin_frame::StringParamOrEmpty(&request, "p"), "");
  // Three checks and no read: each one stops at HasParam, and StringParamOrEmpty stops as soon as
  // ParamIsString refuses.
  EXPECT_EQ(gGetParamCalls, 0);
  // The count sees reads at all: a present parameter is read once a check.
  const KOVA::APIRequest with = RequestWith(Json::Value("x"));
  auto* r = const_cast<KOVA::APIRequest*>(&with);
  EXPECT_TRUE(ParamIsString(r, "p"));
  EXPECT_EQ(gGetParamCalls, 1);
}

class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected texts are written in UTC while the formatting uses local time, so the zone is
    // pinned. The setting outlives the fixture and holds for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TimeFormat, TimestampIsLocalTimeInNineteenCharacters) {
  EXPECT_EQ(FormatTimestamp(0), "1970-01-01 00:00:00");
  // The largest 32-bit unsigned time. Passed through a signed 32-bit type it would become -1 and
  // show a date in 1969.
  EXPECT_EQ(FormatTimestamp(4294967295u), "2106-02-07 06:28:15");
  EXPECT_EQ(FormatTime(1700000000, "%Y%m%d-%H%M%S"), "20231114-221320");
}

// The limit is on the expanded text: 31 characters are returned as they are, 32 give the digits.
// The last pattern expands to 19 + 1 + 16 = 36 characters, so time 7 comes back as "7".
TEST_F(TimeFormat, FallsBackToDecimalDigitsWhenNothingFits) {
  struct Case {
    const char* name;
    uint32_t time;
    std::string pattern;
    std::string expected;
  } const kCases[] = {
      {"empty pattern", 1700000000, "", "1700000000"},
      {"31 characters fit", 0, std::string(31, 'x'), std::string(31, 'x')},
      {"32 characters do not", 4294967295u, std::string(32, 'x'), "4294967295"},
      {"expansion past 31", 7, "%Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M", "7"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatTime(c.time, c.pattern), c.expected) << c.name;
}

// 4294967295 is the last time shown as itself; 4294967296 is one too many and is shown as
// 4294967295. Negative values and null both come out as 0.
TEST(RecordDisplay, TimesOutsideThirtyTwoBitsAreShownAtTheNearestEnd) {
  struct Case {
    const char* json;
    uint32_t shown;
  } const kCases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"9223372036854775807", 4294967295u},
      {"18446744073709551615", 4294967295u},
      {"-1", 0},
      {"-9223372036854775808", 0},
      {"null", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(plugin_frame::DisplayTime(J(c.json)), c.shown) << c.json;
}

// Covers both ends of the accepted range and the types that are refused. Fractions are cut towards
// zero, so -4.9 gives -4 and not -5.
TEST(IdList, ReadIdTakesNumbersNullAndBooleans) {
  struct Case {
    const char* json;
    bool ok;
    int64_t id;
  } const kCases[] = {
      {"null", true, 0},
      {"false", true, 0},
      {"true", true, 1},
      {"7", true, 7},
      {"-3", true, -3},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"4.9", true, 4},
      {"-4.9", true, -4},
      {"1e300", false, 0},
      {R"("4")", false, 0},
      {R"("")", false, 0},
      {"{}", false, 0},
      {"[4]", false, 0},
  };
  for (const Case& c : kCases) {
    // No case expects -99, so finding it afterwards proves that a refused element left the output
    // untouched.
    int64_t id = -99;
    EXPECT_EQ(plugin_frame::ReadId(J(c.json), &id), c.ok) << c.json;
    EXPECT_EQ(id, c.ok ? c.id : -99) << c.json;
  }
}

// Only the outer array is unpacked: [1] stays a single element, to be refused when the list is
// walked. An empty array adds nothing.
TEST(IdList, AppendIdParamTakesAnArrayWholeAndAnythingElseAsOne) {
  Json::Value list(Json::arrayValue);
  plugin_frame::AppendIdParam(J("[3, 0, [1]]"), &list);
  plugin_frame::AppendIdParam(J("5"), &list);
  plugin_frame::AppendIdParam(J("[]"), &list);
  EXPECT_EQ(list, J("[3, 0, [1], 5]"));

  // The list must stay as it was; appending the value of a missing id would add a null.
  KOVA::APIRequest without("KOVA.OAUTH.Test", 1, "del", J(R"({"client_id":"x"})"));
  plugin_frame::AppendIdParamOf(&without, &list);
  EXPECT_EQ(list, J("[3, 0, [1], 5]"));
  KOVA::APIRequest with("KOVA.OAUTH.Test", 1, "del", J(R"({"id":[7, 8]})"));
  plugin_frame::AppendIdParamOf(&with, &list);
  EXPECT_EQ(list, J("[3, 0, [1], 5, 7, 8]"));
}

// A failing value of 0 means that nothing is refused, since apply is never called with 0. In the
// failure cases applied shows how far the walk got: with [3, "4", 5], 3 is done and 5 is never
// reached.
TEST(IdList, ForEachIdSkipsLowIdsAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    const char* list;
    int64_t failing;  // apply refuses this id
    std::vector<int64_t> applied;
    bool ok;
    int code;  // the reply's code when !ok and not set by apply
  } const kCases[] = {
      {"empty", "[]", 0, {}, true, 0},
      {"skips 0 and below", "[3, 0, -1, null, false, 5]", 0, {3, 5}, true, 0},
      {"true is 1", "[true]", 0, {1}, true, 0},
      {"duplicates twice", "[2, 2]", 0, {2, 2}, true, 0},
      {"apply fails in the middle", "[3, 4, 5]", 4, {3, 4}, false, 999},
      {"numeric string", R"([3, "4", 5])", 0, {3}, false, 114},
      {"object", R"([3, {"id":4}, 5])", 0, {3}, false, 114},
      {"nested array", "[3, [4], 5]", 0, {3}, false, 114},
  };
  for (const Case& c : kCases) {
    KOVA::APIResponse response;
    std::vector<int64_t> applied;
    const bool ok = plugin_frame::ForEachId(J(c.list), &response, [&](int64_t id) {
      // Recorded before the refusal is decided, so a refused id is listed too: refusing 4 leaves
      // {3, 4}.
      applied.push_back(id);
      if (id != c.failing) return true;
      // 999 differs from the 114 that ForEachId sets, so the code tells which side wrote the
      // reply.
      response.SetError(999, Json::Value("refused"));
      return false;
    });
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(applied, c.applied) << c.name;
    // A completed walk leaves the reply unset, and the success reply is up to the caller.
    EXPECT_EQ(response.has_reply(), !c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(response.code(), c.code) << c.name;
      EXPECT_TRUE(response.detail().isString()) << c.name;
    }
  }
}

}  // namespace
