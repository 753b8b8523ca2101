#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "webapi/host.h"

namespace webapi {
namespace {

TEST(DecodeParam, TableOfCases) {
  struct Case {
    const char* name;
    std::string text;
    Json::Value expected;
  };
  Json::Value list(Json::arrayValue);
  list.append(1);
  list.append(2);
  const Case kCases[] = {
      {"number", "5", Json::Value(5)},
      {"negative", "-3", Json::Value(-3)},
      {"array", "[1,2]", list},
      {"bare text", "abc", Json::Value("abc")},
      {"quoted digits stay a string", "\"123\"", Json::Value("123")},
      {"empty text", "", Json::Value("")},
      {"boolean", "true", Json::Value(true)},
      {"text with trailing content", "5abc", Json::Value("5abc")},
      {"malformed list kept as text", "[1,2", Json::Value("[1,2")},
      {"duplicate keys kept as text", R"({"a":1,"a":2})", Json::Value(R"({"a":1,"a":2})")},
      {"NaN kept as text", "NaN", Json::Value("NaN")},
  };
  for (const Case& c : kCases) {
    Json::Value got = DecodeParam(c.text);
    EXPECT_EQ(got.type(), c.expected.type()) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_TRUE(DecodeParam("5").isInt());
  EXPECT_TRUE(DecodeParam("\"5\"").isString());
}

TEST(Envelope, OneLineWithUtf8AndExactShape) {
  Json::Value data(Json::objectValue);
  data["name"] = "Grüße \"x\"\n";
  EXPECT_EQ(SuccessEnvelope(data), "{\"data\":{\"name\":\"Grüße \\\"x\\\"\\n\"},\"success\":true}");
  EXPECT_EQ(SuccessEnvelope(Json::Value()), R"({"data":null,"success":true})");
  EXPECT_EQ(ErrorEnvelope(-2, Json::Value("Bad Parameters")),
            R"({"error":{"code":-2,"detail":"Bad Parameters"},"success":false})");
}

TEST(Envelope, RefusalCarriesItsHttpStatus) {
  struct Case {
    HostCode code;
    int status;
  } const kCases[] = {
      {kHostMalformed, 400}, {kHostUnauthorized, 401}, {kHostNotFound, 404},
      {kHostMethodNotAllowed, 405}, {kHostTooLarge, 413}, {kHostInternal, 500},
      {kHostNoReply, 500},
  };
  for (const Case& c : kCases) {
    Reply reply = Refusal(c.code, "why");
    EXPECT_EQ(reply.http_status, c.status) << c.code;
    EXPECT_FALSE(reply.raw) << c.code;
    EXPECT_FALSE(reply.success) << c.code;
    EXPECT_EQ(reply.body, ErrorEnvelope(c.code, Json::Value("why"))) << c.code;
  }
}

}  // namespace
}  // namespace webapi
