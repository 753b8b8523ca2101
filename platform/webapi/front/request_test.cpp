/*
 * Checks the way from raw request text to a call that may be dispatched: percent-decoding,
 * splitting a form, reading the bearer key, building the call and refusing it. Apart from the
 * ParseForm test, these are tables of named cases, and the case name goes into the assertion
 * messages so that a failure tells which row broke. Nothing is started or loaded: whether a row
 * serves a call is passed in as a plain flag. Requests are built with query and body still
 * encoded, so the ParseApiCall tests also cover the decoding that the first tests check alone.
 */
#include "request.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include "test_json.h"

namespace webapi::front {
namespace {

// Failure has two stages: the escape must be two hex digits of either case, and the resulting
// bytes must be valid UTF-8. "%ED%A0%80" has good escapes but yields U+D800, a surrogate, so it
// fails in the second stage. A literal plus becomes a blank while "%2B" stays a plus, which is how
// a client sends a real plus sign.
TEST(FormDecode, Cases) {
  struct Case {
    const char* name;
    const char* in;
    bool ok;
    const char* out;
  } kCases[] = {
      {"plain", "abc", true, "abc"},
      {"plus is blank", "a+b", true, "a b"},
      {"escapes", "%5B1%2c2%5D", true, "[1,2]"},
      {"escaped plus", "%2B", true, "+"},
      {"utf-8", "%C3%A9", true, "\xc3\xa9"},
      {"empty", "", true, ""},
      {"lone percent", "%", false, ""},
      {"short escape", "ab%4", false, ""},
      {"not hex", "%zz", false, ""},
      {"invalid utf-8", "%FF", false, ""},
      {"overlong utf-8", "%C0%80", false, ""},
      {"surrogate", "%ED%A0%80", false, ""},
      {"cut utf-8", "%C3", false, ""},
  };
  for (const Case& c : kCases) {
    std::string out;
    EXPECT_EQ(FormDecode(c.in, &out), c.ok) << c.name;
    // The output is compared on success only, so callers should not rely on what a failed decode
    // leaves in it.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

TEST(ParseForm, SkipsEmptyPiecesAndRefusesNamelessOnes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string error;
  // Splitting comes before decoding. The pieces are "a=1", an empty one that is dropped, "b" and
  // "c=x%3Dy"; the escaped "=" in the last is still text when the name is cut off, so its value is
  // "x=y".
  ASSERT_TRUE(ParseForm("a=1&&b&c=x%3Dy", &pairs, &error));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x=y"}));
  // One bad piece fails the whole text, even after a good "a=1". Here the second piece has a value
  // but no name; below, "G" is not a hex digit.
  EXPECT_FALSE(ParseForm("a=1&=2", &pairs, &error));
  EXPECT_FALSE(ParseForm("a=%G1", &pairs, &error));
}

TEST(BearerKey, Cases) {
  struct Case {
    const char* name;
    const char* header;
    // nullopt and an empty string compare as different, so "Bearer " must give no key at all
    // rather than an empty one that would then be matched against the admin key.
    std::optional<std::string> key;
  } kCases[] = {
      {"absent", nullptr, std::nullopt},
      {"plain", "Bearer abc", "abc"},
      {"scheme case", "bEARER abc", "abc"},
      {"extra blanks", "Bearer   abc  ", "abc"},
      {"other scheme", "Basic abc", std::nullopt},
      {"no key", "Bearer ", std::nullopt},
      {"scheme only", "Bearer", std::nullopt},
      {"glued", "Bearerabc", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(BearerKey(c.header), c.key) << c.name;
}

using keywarden::testing::J;

TEST(ParseApiCall, RoutesAndDecodes) {
  struct Case {
    const char* name;
    HttpRequest request;
    // Compared as JSON values, so types count and member order does not. From the query, offset=5
    // must arrive as the number 5, while client_id=%22123%22 decodes to "123" with its quotes and
    // so stays text. A JSON body needs no such quoting trick, as its members already carry their
    // types.
    const char* params;  // expected parameters as JSON
  } kCases[] = {
      {"get query", {"GET", "api=A&version=1&method=list&offset=5&id=%5B1,2%5D&client_id=%22123%22", "", ""},
       R"({"offset":5,"id":[1,2],"client_id":"123"})"},
      {"text stays text", {"GET", "api=A&version=1&method=get&name=two+words&empty=", "", ""},
       R"({"name":"two words","empty":""})"},
      {"form post", {"POST", "", "application/x-www-form-urlencoded; charset=UTF-8",
                     "api=A&version=1&method=del&id=[1,2]&client_id=abc"},
       R"({"id":[1,2],"client_id":"abc"})"},
      {"json post", {"POST", "", "Application/JSON", R"({"api":"A","version":1,"method":"del","id":[1,2],"client_id":"123"})"},
       R"({"id":[1,2],"client_id":"123"})"},
      {"json utf-8 kept", {"POST", "", "application/json", R"({"api":"A","version":1,"method":"add","n":{"caf\u00e9":["\u2713 é"]}})"},
       R"({"n":{"caf\u00e9":["\u2713 é"]}})"},
      {"json version text", {"POST", "", "application/json", R"({"api":"A","version":"1","method":"del"})"}, "{}"},
  };
  for (const Case& c : kCases) {
    auto parsed = ParseApiCall(c.request);
    // The message is evaluated only when the assertion fails, and then the variant does hold a
    // Refused. On success std::get<Refused> would throw, so it must stay inside the streamed
    // message.
    ASSERT_TRUE(std::holds_alternative<ApiCall>(parsed)) << c.name << ": "
                                                         << std::get<Refused>(parsed).detail;
    const ApiCall& call = std::get<ApiCall>(parsed);
    EXPECT_EQ(call.api, "A") << c.name;
    EXPECT_EQ(call.version, 1) << c.name;
    EXPECT_EQ(call.params, J(c.params)) << c.name;
  }
}

// The "other http method" row is otherwise empty and still expects kHostMethodNotAllowed, so the
// verb has to be judged before the missing keys. The version rows bound the number: 99999999999
// does not fit a 32-bit int, and a negative one would clash with the -1 that means "not known" in
// Refused.
TEST(ParseApiCall, Refusals) {
  struct Case {
    const char* name;
    HttpRequest request;
    HostCode code;
  } kCases[] = {
      {"no api", {"GET", "version=1&method=get", "", ""}, kHostMalformed},
      {"no version", {"GET", "api=A&method=get", "", ""}, kHostMalformed},
      {"version not decimal", {"GET", "api=A&version=1x&method=get", "", ""}, kHostMalformed},
      {"version negative", {"GET", "api=A&version=-1&method=get", "", ""}, kHostMalformed},
      {"version too big", {"GET", "api=A&version=99999999999&method=get", "", ""}, kHostMalformed},
      {"duplicate parameter", {"GET", "api=A&version=1&method=get&id=1&id=2", "", ""}, kHostMalformed},
      {"duplicate route key", {"GET", "api=A&api=B&version=1&method=get", "", ""}, kHostMalformed},
      {"bad escape", {"GET", "api=A&version=1&method=get&x=%ZZ", "", ""}, kHostMalformed},
      {"post with query", {"POST", "api=A&version=1&method=del", "application/x-www-form-urlencoded", ""}, kHostMalformed},
      {"post other type", {"POST", "", "text/plain", "api=A&version=1&method=del"}, kHostMalformed},
      {"post no type", {"POST", "", "", "api=A&version=1&method=del"}, kHostMalformed},
      {"json not object", {"POST", "", "application/json", "[1]"}, kHostMalformed},
      {"json trailing", {"POST", "", "application/json", R"({"api":"A","version":1,"method":"del"} x)"}, kHostMalformed},
      {"json duplicate key", {"POST", "", "application/json", R"({"api":"A","version":1,"method":"del","id":1,"id":2})"}, kHostMalformed},
      {"json api not string", {"POST", "", "application/json", R"({"api":1,"version":1,"method":"del"})"}, kHostMalformed},
      {"json version real", {"POST", "", "application/json", R"({"api":"A","version":1.5,"method":"del"})"}, kHostMalformed},
      {"other http method", {"PUT", "", "", ""}, kHostMethodNotAllowed},
      {"json invalid utf-8 value", {"POST", "", "application/json", "{\"api\":\"A\",\"version\":1,\"method\":\"add\",\"msg\":\"\xff\xfe\"}"}, kHostMalformed},
      {"json invalid utf-8 in an array", {"POST", "", "application/json", "{\"api\":\"A\",\"version\":1,\"method\":\"del\",\"id\":[1,\"\xc3\"]}"}, kHostMalformed},
      {"json invalid utf-8 nested key", {"POST", "", "application/json", "{\"api\":\"A\",\"version\":1,\"method\":\"add\",\"x\":{\"\xc0\x80\":1}}"}, kHostMalformed},
      {"json invalid utf-8 name", {"POST", "", "application/json", "{\"api\":\"A\",\"version\":1,\"method\":\"add\",\"\xed\xa0\x80\":1}"}, kHostMalformed},
      {"json escaped lone surrogate", {"POST", "", "application/json", R"({"api":"A","version":1,"method":"add","display_name":"\udc00"})"}, kHostMalformed},
      {"json invalid utf-8 route key", {"POST", "", "application/json", "{\"api\":\"A\xff\",\"version\":1,\"method\":\"add\"}"}, kHostMalformed},
  };
  for (const Case& c : kCases) {
    auto parsed = ParseApiCall(c.request);
    // Fatal on purpose: std::get below throws when the variant holds an ApiCall.
    ASSERT_TRUE(std::holds_alternative<Refused>(parsed)) << c.name;
    EXPECT_EQ(std::get<Refused>(parsed).code, c.code) << c.name;
  }
}

// 404 for whatever no row serves, over any verb; 405 only for a served
// state-changing method over GET.
TEST(RouteRefusal, NotFoundBeforeMethodNotAllowed) {
  struct Case {
    const char* name;
    const char* http_method;
    const char* method;
    // Stands for the table lookup, which Router::ServeApi passes as row != nullptr.
    bool served;
    // nullopt means the call may be dispatched.
    std::optional<HostCode> code;
  } const kCases[] = {
      {"served read over GET", "GET", "list", true, std::nullopt},
      {"served change over POST", "POST", "del", true, std::nullopt},
      {"served read over POST", "POST", "export", true, std::nullopt},
      {"served change over GET", "GET", "del", true, kHostMethodNotAllowed},
      {"served verify over GET", "GET", "verify", true, kHostMethodNotAllowed},
      {"unknown change over GET", "GET", "dle", false, kHostNotFound},
      {"unknown read over GET", "GET", "list", false, kHostNotFound},
      {"unknown over POST", "POST", "dle", false, kHostNotFound},
  };
  for (const Case& c : kCases) {
    ApiCall call;
    call.api = "A";
    call.version = 1;
    call.method = c.method;
    std::optional<Refused> refused = RouteRefusal(call, c.http_method, c.served);
    // Must be fatal: once both sides agree on whether there is a refusal, the dereferences of
    // refused and c.code below are valid.
    ASSERT_EQ(refused.has_value(), c.code.has_value()) << c.name;
    if (!refused) continue;
    EXPECT_EQ(refused->code, *c.code) << c.name;
    // The refusal has to carry the call's keys, because the router takes them from there for its
    // log line.
    EXPECT_EQ(refused->api, "A") << c.name;
    EXPECT_EQ(refused->method, c.method) << c.name;
    EXPECT_EQ(refused->version, 1) << c.name;
  }
}

}  // namespace
}  // namespace webapi::front
