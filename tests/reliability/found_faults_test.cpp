// Cases for faults that fuzzing and fault injection found, each through the
// real dispatch, kept so that they stay fixed.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "oauth_db.h"
#include "root_fixture.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

class FoundFaults : public RootTest {};

// The settings reader let a comment through inside an object or array (the
// JSON library skips comments there even with comments switched off), so
// common_set rewrote a file that is not strict JSON.
TEST_F(FoundFaults, SettingsWithACommentAreUnreadable) {
  struct Case {
    const char* name;
    const char* text;
  } kCases[] = {
      {"block comment after a value", "{\"token_expired\":1 /* c */}"},
      {"line comment after a member", "{\"token_expired\":1, // c\n\"log_max\":5}"},
      {"comment inside an array", "{\"a\":[1 /* c */]}"},
      {"comment before the root", "/* c */ {\"token_expired\":1}"},
  };
  for (const Case& c : kCases) {
    WriteSettingsText(c.text);
    const Result r = Call("KOVA.OAUTH.Common", "set", J(R"({"token_expired":60})"));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.code(), 117) << c.name;
    EXPECT_EQ(r.detail(), "Read Conf failed") << c.name;
    EXPECT_EQ(ReadSettingsBytes(), c.text) << c.name << ": the file must be left as it was";
  }
}

// The JSON library reports a document nested deeper than the reader's limit
// by throwing; the settings reader let that through, so common_set and
// common_get answered with the host's internal error instead of their own
// replies for a settings file that cannot be read.
TEST_F(FoundFaults, DeeplyNestedSettingsAreUnreadable) {
  const std::string deep = "{\"token_expired\":1,\"x\":" + std::string(300, '[') +
                           std::string(300, ']') + "}";
  WriteSettingsText(deep);
  const Result set = Call("KOVA.OAUTH.Common", "set", J(R"({"token_expired":60})"));
  EXPECT_EQ(set.reply.http_status, 200) << set.reply.body;
  EXPECT_EQ(set.code(), 117) << set.reply.body;
  EXPECT_EQ(set.detail().asString(), "Read Conf failed");
  EXPECT_EQ(ReadSettingsBytes(), deep);
  const Result get = Call("KOVA.OAUTH.Common", "get");
  EXPECT_EQ(get.reply.http_status, 200) << get.reply.body;
  EXPECT_TRUE(get.ok()) << get.reply.body;
}

// The log search matched UTF-8 characters, not bytes: a search text holding
// a byte that is not valid UTF-8 missed a message that holds it.
TEST_F(FoundFaults, LogSearchMatchesBytesLiterally) {
  struct Case {
    const char* name;
    std::string msg;
    std::string substr;
    unsigned total;
  } kCases[] = {
      {"lone continuation bytes", "a\x80\x80", "\x80", 1},
      {"second continuation byte", "a\x80\x81z", "\x81z", 1},
      {"truncated sequence", "x\xc3", "\xc3", 1},
      {"valid UTF-8 still matches", "caf\xc3\xa9!", "\xc3\xa9", 1},
      {"no false match", "abc", "\x80", 0},
  };
  for (const Case& c : kCases) {
    Sql("DELETE FROM oauth_log");
    Json::Value add(Json::objectValue);
    add["msg"] = c.msg;
    ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", add).ok()) << c.name;
    Json::Value list(Json::objectValue);
    list["substr"] = c.substr;
    const Result r = Call("KOVA.OAUTH.Log", "list", list);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.data()["total"].asUInt(), c.total) << c.name;
    EXPECT_EQ(r.data()["log"].size(), c.total) << c.name;
  }
}

// The store read the settings file with the JSON library's lenient default
// while the plug-in read it strictly: a file with a comment was unreadable
// for Common get (null) yet the store issued tokens with the token_expired
// inside it. Both now read it with one grammar: the store refuses such a file
// too and keeps the settings it read before (the strict file's lifetime, not
// the one inside the refused file).
TEST_F(FoundFaults, PlugInAndStoreReadTheSettingsFileAlike) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
    int64_t lifetime;  // of a token issued now
  } const kCases[] = {
      {"strict file", R"({"token_expired":100000})", true, 100000},
      {"block comment", R"({"token_expired":200000 /* c */})", false, 100000},
      {"line comment", "{\"token_expired\":200000 // c\n}", false, 100000},
      {"duplicate key", R"({"token_expired":200000,"token_expired":200000})", false, 100000},
  };
  const Result added = Call("KOVA.OAUTH.Client", "add",
                            J(R"({"display_name":"A","redirect_uri":"https://a.example/","scope":""})"));
  ASSERT_TRUE(added.ok()) << added.reply.body;
  const std::string client_id = added.data()["client_id"].asString();
  for (const Case& c : kCases) {
    WriteSettingsText(c.text);
    const Result get = Call("KOVA.OAUTH.Common", "get");
    ASSERT_TRUE(get.ok()) << c.name;
    EXPECT_EQ(get.data().isNull(), !c.readable) << c.name << ": " << get.reply.body;

    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value issued;
    const int64_t before = std::time(nullptr);
    ASSERT_TRUE(tokens.Issue(client_id, "u", "", "manual", "", "", issued)) << tokens.GetErrMsg();
    const int64_t after = std::time(nullptr);
    const int64_t expiry = issued["expired_time"].asInt64();
    EXPECT_GE(expiry, before + c.lifetime) << c.name;
    EXPECT_LE(expiry, after + c.lifetime) << c.name;
  }
}

// The store saturated a token's expiry at INT64_MAX while the listing reads
// it as an unsigned 32-bit time, so one token issued with a lifetime past
// 2106 made Token list answer 500 for every token. Issue now clamps the
// expiry to the latest time a listing shows, and a stored record beyond it
// (an older database, an edited row) lists as that time.
TEST_F(FoundFaults, TokensExpiringAfter2106StillList) {
  const Result added = Call("KOVA.OAUTH.Client", "add",
                            J(R"({"display_name":"A","redirect_uri":"https://a.example/","scope":""})"));
  ASSERT_TRUE(added.ok()) << added.reply.body;
  WriteSettingsText(R"({"token_expired":5000000000})");
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  Json::Value issued;
  ASSERT_TRUE(tokens.Issue(added.data()["client_id"].asString(), "u", "", "manual", "", "", issued))
      << tokens.GetErrMsg();
  EXPECT_EQ(issued["expired_time"].asInt64(), 4294967295);
  Sql("INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
      "expired_time, flow_type, state) VALUES ('old', 'c', 's', 'r', 'a', "
      "'9223372036854775807', 'f', '')");

  const Result list = Call("KOVA.OAUTH.Token", "list");
  ASSERT_EQ(list.reply.http_status, 200) << list.reply.body;
  ASSERT_TRUE(list.ok()) << list.reply.body;
  ASSERT_EQ(list.data()["total"], 2);
  for (const Json::Value& token : list.data()["token"]) {
    EXPECT_EQ(token["expired_time"], "2106-02-07 06:28:15") << token["username"].asString();
  }
}

}  // namespace
}  // namespace keywarden::testing
