// token_list, token_revoke and token_verify through the real host dispatch
// and the real store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oauth_db.h"
#include "tests/support/root_fixture.h"

namespace {

using keywarden::testing::J;
using KOVAOAUTHSERVER::OAUTHDBClientInfo;
using KOVAOAUTHSERVER::OAUTHDBToken;

class TokenTest : public keywarden::testing::RootTest {
 protected:
  // The root's reset keeps the schema, and would itself be refused by the
  // triggers some cases use to make a write fail: they go when a case ends.
  void DropTriggers() { Sql("DROP TRIGGER IF EXISTS no_log; DROP TRIGGER IF EXISTS refuse"); }
  void TearDown() override { DropTriggers(); }

  // Registers a client; returns its client_id.
  std::string AddClient(const std::string& display_name) {
    OAUTHDBClientInfo clients("oauth_clientInfo");
    Json::Value client;
    EXPECT_TRUE(clients.Add("https://app.example/cb", "profile email openid", display_name, client))
        << clients.GetErrMsg();
    return client["client_id"].asString();
  }

  // Issues a token; returns {"id", "access_token", ...} as the store gave it.
  Json::Value Issue(const std::string& client_id, const std::string& username,
                    const std::string& scope) {
    OAUTHDBToken tokens("oauth_token");
    Json::Value token;
    EXPECT_TRUE(tokens.Issue(client_id, username, scope, "code", "st", "10.0.0.1", token))
        << tokens.GetErrMsg();
    return token;
  }

  std::vector<int64_t> TokenIds() {
    std::vector<int64_t> ids;
    for (const Json::Value& row : Query("SELECT id FROM oauth_token ORDER BY id")) {
      ids.push_back(row["id"].asInt64());
    }
    return ids;
  }
};

TEST_F(TokenTest, ListOfEmptyTable) {
  auto r = Call("KOVA.OAUTH.Token", "list");
  ASSERT_TRUE(r.ok()) << r.reply.body;
  EXPECT_EQ(r.data(), J(R"({"token":[],"total":0})"));
}

// Each token is shown with its client's name and its expiry as local time,
// and nothing else of the server's bookkeeping: the whole reply is compared,
// so any leaked key fails.
TEST_F(TokenTest, ListShowsNamesAndTimesAndHidesSecrets) {
  const std::string cid = AddClient("Photo App");
  const int64_t a = Issue(cid, "alice", "profile")["id"].asInt64();
  const int64_t b = Issue(cid, "bob", "email")["id"].asInt64();
  Sql("UPDATE oauth_token SET expired_time = 0 WHERE id = " + std::to_string(a));
  Sql("UPDATE oauth_token SET expired_time = 90061 WHERE id = " + std::to_string(b));
  // A token whose client no longer exists.
  Sql("INSERT INTO oauth_token (username, client_id, scope, refresh_token, access_token,"
      " expired_time, flow_type, state) VALUES ('carol', 'gone', 'openid', 'r', 'a', '3600',"
      " 'code', 's')");
  const int64_t c = TokenIds().back();

  auto r = Call("KOVA.OAUTH.Token", "list");
  ASSERT_TRUE(r.ok()) << r.reply.body;
  Json::Value expected = J(R"({"total":3,"token":[
    {"username":"alice","scope":"profile","ip":"10.0.0.1",
     "expired_time":"1970-01-01 00:00:00","display_name":"Photo App"},
    {"username":"bob","scope":"email","ip":"10.0.0.1",
     "expired_time":"1970-01-02 01:01:01","display_name":"Photo App"},
    {"username":"carol","scope":"openid","ip":"None",
     "expired_time":"1970-01-01 01:00:00","display_name":""}]})");
  expected["token"][0]["id"] = Json::Int64(a);
  expected["token"][1]["id"] = Json::Int64(b);
  expected["token"][2]["id"] = Json::Int64(c);
  EXPECT_EQ(r.data(), expected) << r.reply.body;
  EXPECT_TRUE(r.data()["token"][0]["id"].isInt64());
}

// A failing client lookup is no error: the token is listed without a name.
TEST_F(TokenTest, ListCarriesOnWhenClientLookupFails) {
  Issue(AddClient("Photo App"), "alice", "profile");
  Sql("DROP TABLE oauth_clientInfo");

  auto r = Call("KOVA.OAUTH.Token", "list");
  ASSERT_TRUE(r.ok()) << r.reply.body;
  ASSERT_EQ(r.data()["total"], 1);
  EXPECT_EQ(r.data()["token"][0]["display_name"], "");
  EXPECT_EQ(r.data()["token"][0]["username"], "alice");
}

TEST_F(TokenTest, ListReportsFailedTokenRead) {
  Sql("DROP TABLE oauth_token");
  auto r = Call("KOVA.OAUTH.Token", "list");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.code(), KOVAOAUTHSERVER::kErrDatabase) << r.reply.body;
  EXPECT_TRUE(r.detail().isString());
}

TEST_F(TokenTest, RevokeRefusesMissingOrEmptyId) {
  const std::string cid = AddClient("App");
  Issue(cid, "alice", "profile");
  for (const char* params : {R"({})", R"({"id":[]})"}) {
    auto r = Call("KOVA.OAUTH.Token", "revoke", J(params));
    EXPECT_EQ(r.code(), 114) << params;
    EXPECT_EQ(r.detail(), "Bad Parameter") << params;
  }
  EXPECT_EQ(TokenIds().size(), 1u);
  EXPECT_TRUE(LogMessages().empty());
}

// Batches of three ids: ids of 0 and below are passed over; the first id that
// fails ends the batch with what came before it revoked and logged.
TEST_F(TokenTest, RevokeBatches) {
  struct Case {
    const char* name;
    const char* middle;  // JSON of the second id ("A", "B" name the tokens)
    bool ok;
    int code;
    bool b_revoked;
  } cases[] = {
      {"zero skipped", "0", true, 0, true},
      {"negative skipped", "-4", true, 0, true},
      {"unknown id fails", "999999", false, KOVAOAUTHSERVER::kErrNoSuchToken, false},
      {"non-numeric id refused", R"("x")", false, 114, false},
  };
  for (const Case& c : cases) {
    Reset();
    const std::string cid = AddClient("App");
    const int64_t a = Issue(cid, "alice", "profile")["id"].asInt64();
    const int64_t b = Issue(cid, "bob", "email")["id"].asInt64();
    const int64_t other = Issue(cid, "dave", "openid")["id"].asInt64();
    const std::string ids =
        "[" + std::to_string(a) + "," + c.middle + "," + std::to_string(b) + "]";

    auto r = Call("KOVA.OAUTH.Token", "revoke", J(R"({"id":)" + ids + "}"));
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.reply.body;
    if (c.ok) {
      EXPECT_TRUE(r.data().isNull()) << c.name;
    } else {
      EXPECT_EQ(r.code(), c.code) << c.name;
      EXPECT_TRUE(r.detail().isString()) << c.name;
    }
    std::vector<int64_t> left = {b, other};
    std::vector<std::string> logged = {"Token Revoke[for user alice, Authorization profile]"};
    if (c.b_revoked) {
      left = {other};
      logged.push_back("Token Revoke[for user bob, Authorization email]");
    }
    EXPECT_EQ(TokenIds(), left) << c.name;
    EXPECT_EQ(LogMessages(), logged) << c.name;
  }
}

TEST_F(TokenTest, RevokeSingleIdAndListsEntriesNewestFirst) {
  const std::string cid = AddClient("App");
  const Json::Value a = Issue(cid, "alice", "profile");
  const Json::Value b = Issue(cid, "bob", "email");

  EXPECT_TRUE(Call("KOVA.OAUTH.Token", "revoke", J(R"({"id":)" + a["id"].asString() + "}")).ok());
  EXPECT_TRUE(Call("KOVA.OAUTH.Token", "revoke", J(R"({"id":0})")).ok());
  EXPECT_TRUE(Call("KOVA.OAUTH.Token", "revoke", J(R"({"id":[)" + b["id"].asString() + "]}")).ok());
  EXPECT_TRUE(TokenIds().empty());

  auto list = Call("KOVA.OAUTH.Log", "list");
  ASSERT_TRUE(list.ok()) << list.reply.body;
  ASSERT_EQ(list.data()["total"], 2);
  EXPECT_EQ(list.data()["log"][0]["msg"], "Token Revoke[for user bob, Authorization email]");
  EXPECT_EQ(list.data()["log"][1]["msg"], "Token Revoke[for user alice, Authorization profile]");

  auto verify = Call("KOVA.OAUTH.Token", "verify", J(R"({"access_token":")" +
                                                     a["access_token"].asString() + "\"}"));
  EXPECT_EQ(verify.code(), KOVAOAUTHSERVER::kErrTokenRevoked) << verify.reply.body;
}

// A log entry that cannot be written does not stop or undo the revocation.
TEST_F(TokenTest, RevokeGoesOnWhenLogWriteFails) {
  const std::string cid = AddClient("App");
  const int64_t a = Issue(cid, "alice", "profile")["id"].asInt64();
  const int64_t b = Issue(cid, "bob", "email")["id"].asInt64();
  Sql("CREATE TRIGGER no_log BEFORE INSERT ON oauth_log BEGIN SELECT RAISE(ABORT, 'full'); END");

  auto r = Call("KOVA.OAUTH.Token", "revoke",
                J("{\"id\":[" + std::to_string(a) + "," + std::to_string(b) + "]}"));
  EXPECT_TRUE(r.ok()) << r.reply.body;
  EXPECT_TRUE(TokenIds().empty());
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(TokenTest, VerifyPassesTheStoreVerdictOn) {
  const std::string cid = AddClient("App");
  const Json::Value valid = Issue(cid, "alice", "profile");
  const Json::Value expired = Issue(cid, "bob", "email");
  Sql("UPDATE oauth_token SET expired_time = 1 WHERE id = " + expired["id"].asString());

  auto ok = Call("KOVA.OAUTH.Token", "verify",
                 J(R"({"access_token":")" + valid["access_token"].asString() + "\"}"));
  ASSERT_TRUE(ok.ok()) << ok.reply.body;
  OAUTHDBToken tokens("oauth_token");
  Json::Value direct;
  ASSERT_TRUE(tokens.Verify(valid["access_token"].asString(), direct));
  EXPECT_EQ(ok.data(), direct);
  EXPECT_EQ(ok.data()["username"], "alice");

  Json::Value empty_verdict;
  EXPECT_FALSE(tokens.Verify("", empty_verdict));
  struct Case {
    const char* name;
    Json::Value params;
    int code;
    const Json::Value* asked_empty;  // the verdict of the empty text, when that is what is asked
  } cases[] = {
      {"expired", J(R"({"access_token":")" + expired["access_token"].asString() + "\"}"),
       KOVAOAUTHSERVER::kErrTokenExpired, nullptr},
      {"unknown", J(R"({"access_token":"no-such-token"})"), KOVAOAUTHSERVER::kErrTokenUnknown,
       nullptr},
      {"missing", J("{}"), empty_verdict["err_code"].asInt(), &empty_verdict},
      {"number", J(R"({"access_token":42})"), empty_verdict["err_code"].asInt(), &empty_verdict},
  };
  for (const Case& c : cases) {
    auto r = Call("KOVA.OAUTH.Token", "verify", c.params);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.reply.body;
    EXPECT_TRUE(r.detail().isString()) << c.name;
    if (c.asked_empty) {
      EXPECT_EQ(r.detail(), (*c.asked_empty)["err_msg"]) << c.name;
    }
  }
}

}  // namespace
