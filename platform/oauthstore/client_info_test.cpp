#include <regex>
#include <string>

#include "oauth_db.h"
#include "oauthstore/request.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using ClientInfoTest = StoreTest;

Json::Value AddClient(const std::string& name, const std::string& uri = "https://app.example/cb") {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  EXPECT_TRUE(clients.Add(uri, "read write", name, out)) << clients.GetErrMsg();
  return out;
}

TEST_F(ClientInfoTest, AddReturnsTheStoredRecord) {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  ASSERT_TRUE(clients.Add("https://app.example/cb?x=1", " scope  ", " Name ü ", out));
  EXPECT_TRUE(out["id"].isInt64());
  EXPECT_GE(out["id"].asInt64(), 1);
  EXPECT_TRUE(std::regex_match(out["client_id"].asString(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(out["client_secret"].asString(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(out["enable"].isInt());
  EXPECT_EQ(out["enable"].asInt(), 1);
  EXPECT_EQ(out["redirect_uri"], "https://app.example/cb?x=1");
  EXPECT_EQ(out["scope"], " scope  ");
  EXPECT_EQ(out["display_name"], " Name ü ");
  EXPECT_EQ(out.size(), 7u);

  Json::Value by_id(Json::arrayValue);
  Json::Value by_client_id;
  ASSERT_TRUE(clients.Get(out["id"].asInt64(), &by_id));
  ASSERT_TRUE(clients.Get(out["client_id"].asString(), &by_client_id));
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id[0], out);
  EXPECT_EQ(by_client_id, by_id);
  EXPECT_EQ(clients.GetIndex(out["client_id"].asString()), out["id"].asUInt64());

  Json::Value second = AddClient("second");
  EXPECT_NE(second["client_id"], out["client_id"]);
  EXPECT_NE(second["client_secret"], out["client_secret"]);
  Json::Value all;
  ASSERT_TRUE(clients.Get(&all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], out);
  EXPECT_EQ(all[1], second);
}

TEST_F(ClientInfoTest, LookupsOfUnknownClientsAreEmpty) {
  AddClient("one");
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows(Json::arrayValue);
  EXPECT_TRUE(clients.Get(int64_t{99}, &rows));
  EXPECT_TRUE(clients.Get(std::string("' OR 1=1 --"), &rows));
  EXPECT_EQ(rows.size(), 0u);
  EXPECT_EQ(clients.GetIndex("nope"), 0u);
  EXPECT_EQ(clients.GetErrCode(), kErrNone);
}

TEST_F(ClientInfoTest, AddRefusesUnusableRegistrations) {
  struct Case {
    const char* name;
    const char* uri;
    const char* display_name;
    int code;
  } cases[] = {
      {"https", "https://app.example/cb", "n", kErrNone},
      {"http with port and query", "http://localhost:8080/cb?a=b&c=%20", "n", kErrNone},
      {"upper-case scheme", "HTTPS://APP.EXAMPLE", "n", kErrNone},
      {"ipv6 host", "http://[::1]:9000/cb", "n", kErrNone},
      {"user info", "https://user@app.example/", "n", kErrNone},
      {"empty display name", "https://app.example/cb", "", kErrBadDisplayName},
      {"empty uri", "", "n", kErrBadRedirectUri},
      {"relative", "/cb", "n", kErrBadRedirectUri},
      {"no scheme", "app.example/cb", "n", kErrBadRedirectUri},
      {"other scheme", "ftp://app.example/", "n", kErrBadRedirectUri},
      {"script scheme", "javascript://app.example/%0aalert(1)", "n", kErrBadRedirectUri},
      {"no host", "https:///cb", "n", kErrBadRedirectUri},
      {"port only", "http://:80/cb", "n", kErrBadRedirectUri},
      {"bad port", "http://app.example:8o/cb", "n", kErrBadRedirectUri},
      {"fragment", "https://app.example/cb#x", "n", kErrBadRedirectUri},
      {"empty fragment", "https://app.example/cb#", "n", kErrBadRedirectUri},
      {"blank inside", "https://app.example/c b", "n", kErrBadRedirectUri},
      {"leading blank", " https://app.example/cb", "n", kErrBadRedirectUri},
      {"line feed", "https://app.example/cb\n", "n", kErrBadRedirectUri},
      {"unclosed ipv6", "http://[::1/cb", "n", kErrBadRedirectUri},
  };
  int64_t added = 0;
  for (const Case& c : cases) {
    OAUTHDBClientInfo clients("oauth_clientInfo");
    Json::Value out;
    bool ok = clients.Add(c.uri, "s", c.display_name, out);
    EXPECT_EQ(ok, c.code == kErrNone) << c.name;
    EXPECT_EQ(clients.GetErrCode(), c.code) << c.name;
    if (ok) ++added;
    if (!ok) {
      EXPECT_TRUE(out.isNull()) << c.name;
    }
    EXPECT_EQ(Count("oauth_clientInfo"), added) << c.name;
  }
}

TEST_F(ClientInfoTest, AddStopsAtTheClientLimit) {
  Json::Value settings;
  settings["client_info_max"] = 2;
  WriteSettings(settings);
  AddClient("a");
  AddClient("b");
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  EXPECT_FALSE(clients.Add("https://app.example/", "s", "c", out));
  EXPECT_EQ(clients.GetErrCode(), kErrClientLimit);
  EXPECT_EQ(Count("oauth_clientInfo"), 2);
}

TEST_F(ClientInfoTest, EnableReadsTheStoredNumber) {
  Json::Value client = AddClient("a");
  OAUTHDBClientInfo clients("oauth_clientInfo");
  const int64_t id = client["id"].asInt64();
  Json::Value rows;

  ASSERT_TRUE(clients.Disable(id));
  ASSERT_TRUE(clients.Disable(id));  // already off: still a success
  ASSERT_TRUE(clients.Get(id, &rows));
  EXPECT_EQ(rows[0]["enable"], 0);
  ASSERT_TRUE(clients.Enable(id));
  ASSERT_TRUE(clients.Enable(id));
  rows.clear();
  ASSERT_TRUE(clients.Get(id, &rows));
  EXPECT_EQ(rows[0]["enable"], 1);

  Sql("UPDATE oauth_clientInfo SET enable = '2'");
  rows.clear();
  ASSERT_TRUE(clients.Get(id, &rows));
  EXPECT_TRUE(rows[0]["enable"].isInt());
  EXPECT_EQ(rows[0]["enable"], 2);

  EXPECT_FALSE(clients.Enable(id + 1));
  EXPECT_EQ(clients.GetErrCode(), kErrNoSuchClient);
  EXPECT_FALSE(clients.Disable(id + 1));
  EXPECT_EQ(clients.GetErrCode(), kErrNoSuchClient);
}

TEST_F(ClientInfoTest, DelTakesTheClientsTokensAndGrantCodesOnly) {
  Json::Value gone = AddClient("gone");
  Json::Value kept = AddClient("kept");
  OAUTHDBToken tokens("oauth_token");
  Json::Value issued;
  for (const Json::Value* client : {&gone, &gone, &kept}) {
    ASSERT_TRUE(tokens.Issue((*client)["client_id"].asString(), "u", "s", "f", "st", "", issued));
  }
  for (const Json::Value* client : {&gone, &kept}) {
    Sql("INSERT INTO oauth_grantCode(username, client_id, scope, code, expired_time, state) "
        "VALUES ('u', '" + (*client)["client_id"].asString() + "', 's', 'code" +
        (*client)["id"].asString() + "', '1', 'st')");
  }

  OAUTHDBClientInfo clients("oauth_clientInfo");
  ASSERT_TRUE(clients.Del(gone["id"].asInt64())) << clients.GetErrMsg();
  std::vector<std::string> rest{kept["client_id"].asString()};
  EXPECT_EQ(Column("SELECT client_id FROM oauth_clientInfo"), rest);
  EXPECT_EQ(Column("SELECT client_id FROM oauth_token"), rest);
  EXPECT_EQ(Column("SELECT client_id FROM oauth_grantCode"), rest);

  EXPECT_TRUE(clients.Del(gone["id"].asInt64()));  // nothing left to remove
  EXPECT_TRUE(clients.Del(12345));
  EXPECT_EQ(Count("oauth_clientInfo"), 1);
}

// What a lookup by client_id shows: "name/enable", or "none".
std::string Shown(const std::string& client_id) {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows(Json::arrayValue);
  EXPECT_TRUE(clients.Get(client_id, &rows)) << clients.GetErrMsg();
  if (rows.empty()) return "none";
  EXPECT_EQ(rows.size(), 1u);
  return rows[0]["display_name"].asString() + "/" + rows[0]["enable"].asString();
}

// Lookups by client_id are remembered per connection. Every change to the
// client, committed by this connection or by another one, and the arrival of
// a client that an earlier lookup did not find, shows at the next lookup:
// outside a request, and from one request to the next.
TEST_F(ClientInfoTest, LookupByClientIdSeesEveryChange) {
  for (bool in_requests : {false, true}) {
    SCOPED_TRACE(in_requests ? "each lookup in a request" : "no request");
    Sql("DELETE FROM oauth_clientInfo");
    const Json::Value client = AddClient("first");
    const std::string cid = client["client_id"].asString();
    const int64_t id = client["id"].asInt64();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    auto look = [&] {
      if (in_requests) BeginRequest();
      std::string shown = Shown(cid);
      if (in_requests) EndRequest();
      return shown;
    };
    EXPECT_EQ(look(), "first/1");
    EXPECT_EQ(look(), "first/1");  // the second one may come from the cache
    Sql("UPDATE oauth_clientInfo SET display_name = 'renamed' WHERE id = " + std::to_string(id));
    EXPECT_EQ(look(), "renamed/1") << "another connection's write";
    ASSERT_TRUE(clients.Disable(id));
    EXPECT_EQ(look(), "renamed/0") << "this connection's write";
    Sql("DELETE FROM oauth_clientInfo");
    EXPECT_EQ(look(), "none") << "removed by another connection";
    EXPECT_EQ(clients.GetIndex(cid), 0u);
    Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope, "
        "display_name) VALUES ('1', '" + cid + "', 's', 'https://a.example', '', 'back')");
    EXPECT_EQ(look(), "back/1") << "a client that was missing before";
    const int64_t back = static_cast<int64_t>(clients.GetIndex(cid));
    ASSERT_TRUE(clients.Del(back));
    EXPECT_EQ(look(), "none") << "removed by this connection";
  }
}

// Inside one request a write of this connection shows at once, though other
// connections' commits wait for the next request (the request's snapshot).
TEST_F(ClientInfoTest, LookupInsideARequestSeesItsOwnWrites) {
  const Json::Value client = AddClient("first");
  const std::string cid = client["client_id"].asString();
  OAUTHDBClientInfo clients("oauth_clientInfo");
  BeginRequest();
  EXPECT_EQ(Shown(cid), "first/1");
  Sql("UPDATE oauth_clientInfo SET display_name = 'renamed'");
  EXPECT_EQ(Shown(cid), "first/1");
  ASSERT_TRUE(clients.Disable(client["id"].asInt64())) << clients.GetErrMsg();
  EXPECT_EQ(Shown(cid), "renamed/0");
  EndRequest();
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
