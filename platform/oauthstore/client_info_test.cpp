/*
 * Exercises the client table through OAUTHDBClientInfo, from registration and lookup to switching
 * off and removal. The tests change clients through that class and go around it with Sql, Column
 * and Count, either to check what was really stored or to play another connection that writes at
 * the same time. Lookups hand back JSON arrays of rows, and an unknown client gives no rows rather
 * than an error. The last tests depend on the order of BeginRequest, lookups, writes and
 * EndRequest, because a request reads from a snapshot that decides which commits it can see.
 */
#include <regex>
#include <string>

#include "oauth_db.h"
#include "oauthstore/request.h"
#include "platform/oauthstore/src/db.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using ClientInfoTest = StoreTest;

// Registers a client that the test takes for granted. EXPECT is used because googletest's ASSERT
// macros return without a value and cannot stand in a function that returns one. After a failure
// the caller gets a null value along with the reported error.
Json::Value AddClient(const std::string& name, const std::string& uri = "https://app.example/cb") {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  EXPECT_TRUE(clients.Add(uri, "read write", name, out)) << clients.GetErrMsg();
  return out;
}

TEST_F(ClientInfoTest, AddReturnsTheStoredRecord) {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  // The blanks around the scope and the name and the non-ASCII letter are there to show that Add
  // stores both texts byte for byte, without trimming.
  ASSERT_TRUE(clients.Add("https://app.example/cb?x=1", " scope  ", " Name ü ", out));
  EXPECT_TRUE(out["id"].isInt64());
  // Ids start at 1 or above, which leaves 0 free for GetIndex to mean that nothing was found.
  EXPECT_GE(out["id"].asInt64(), 1);
  // regex_match has to cover the whole string, so this fixes the length as well as the lower-case
  // hex alphabet.
  EXPECT_TRUE(std::regex_match(out["client_id"].asString(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(out["client_secret"].asString(), std::regex("[0-9a-f]{64}")));
  // The JSON type matters too: callers get a number here, neither a string nor a boolean.
  EXPECT_TRUE(out["enable"].isInt());
  EXPECT_EQ(out["enable"].asInt(), 1);
  EXPECT_EQ(out["redirect_uri"], "https://app.example/cb?x=1");
  EXPECT_EQ(out["scope"], " scope  ");
  EXPECT_EQ(out["display_name"], " Name ü ");
  // The seven members are the ones checked above, so a field added to the record fails here until
  // the test knows it.
  EXPECT_EQ(out.size(), 7u);

  // One result starts as an empty array and the other as null. Both lookups must still end in the
  // same one-row array.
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
  // The full listing gives the clients in the order they were registered.
  EXPECT_EQ(all[0], out);
  EXPECT_EQ(all[1], second);
}

TEST_F(ClientInfoTest, LookupsOfUnknownClientsAreEmpty) {
  AddClient("one");
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows(Json::arrayValue);
  // The int64_t selects the overload that looks up by id, and the std::string below the one for
  // client_id. Both succeed although they find nothing.
  EXPECT_TRUE(clients.Get(int64_t{99}, &rows));
  // One client exists, so this text would match its row if it became part of the statement.
  // Finding none shows that it is compared as a plain value.
  EXPECT_TRUE(clients.Get(std::string("' OR 1=1 --"), &rows));
  EXPECT_EQ(rows.size(), 0u);
  // GetIndex has no other way to say "not found" than 0, and the error code stays clear because a
  // miss is a normal answer.
  EXPECT_EQ(clients.GetIndex("nope"), 0u);
  EXPECT_EQ(clients.GetErrCode(), kErrNone);
}

TEST_F(ClientInfoTest, AddRefusesAnEmptyDisplayName) {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  // The URI is one that Add takes, so the empty name is the only reason to refuse.
  EXPECT_FALSE(clients.Add("https://app.example/cb", "s", "", out));
  EXPECT_EQ(clients.GetErrCode(), kErrBadDisplayName);
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(Count("oauth_clientInfo"), 0);
}

// Every redirect URI form the store takes or refuses. A URI is only taken
// when a browser's URL parser reads it as written, so the host the store
// sees is the host the browser is sent to.
TEST_F(ClientInfoTest, AddTakesOnlyRedirectUrisThatMeanWhatTheySay) {
  // The prefix is 20 bytes long, so 1980 letters bring the URI to exactly 2000, the longest that
  // is taken. One more letter gives the 2001-byte case.
  const std::string long_path = "https://app.example/" + std::string(2000 - 20, 'a');
  // The taken flag also settles which error code is expected. Two rows need care when edited. The
  // one with the NUL byte passes the length 23 (20 for the prefix, then c, NUL and b), as a plain
  // literal would end at the NUL. The raw non-ASCII host is split into two literals because the c
  // of "cher" is a hex digit and would otherwise be read as part of the escape before it.
  struct Case {
    const char* name;
    std::string uri;
    bool taken;
  } cases[] = {
      {"https with path", "https://app.example/cb", true},
      {"root path", "https://app.example/", true},
      {"query", "https://app.example/cb?a=1&b=%20c", true},
      {"empty query", "https://app.example/cb?", true},
      {"custom port", "https://app.example:8443/cb", true},
      {"highest port", "https://app.example:65535/cb", true},
      {"deep path", "https://app.example/a/b/c.html", true},
      {"dots inside a segment", "https://app.example/a..b/.c/", true},
      {"percent escapes kept", "https://app.example/%7Euser/cb", true},
      {"ipv4 host", "https://192.0.2.7/cb", true},
      {"ipv6 host", "https://[2001:db8::1]/cb", true},
      {"hyphen and digits", "https://app-2.example/cb", true},
      {"at sign in the path", "https://app.example/cb@evil.example", true},
      {"http localhost", "http://localhost:8080/cb?a=b&c=%20", true},
      {"http loopback ipv4", "http://127.0.0.1:9/cb", true},
      {"http other loopback", "http://127.2.3.4/cb", true},
      {"http ipv6 loopback", "http://[::1]:9000/cb", true},
      {"2000 bytes", long_path, true},

      {"empty", "", false},
      {"relative", "/cb", false},
      {"no scheme", "app.example/cb", false},
      {"other scheme", "ftp://app.example/", false},
      {"script scheme", "javascript://app.example/%0aalert(1)", false},
      {"upper-case scheme", "HTTPS://app.example/cb", false},
      {"upper-case host", "https://APP.example/cb", false},
      {"one slash", "https:/app.example/cb", false},
      {"three slashes", "https:///app.example/cb", false},
      {"no host", "https:///cb", false},
      {"port only", "http://:80/cb", false},
      {"no path", "https://app.example", false},
      {"query without path", "https://app.example?x=1", false},
      {"http to a remote host", "http://app.example/cb", false},
      {"http to a look-alike of localhost", "http://localhost.evil.example/cb", false},
      {"http to an ipv4-mapped loopback", "http://[::ffff:127.0.0.1]/cb", false},
      {"wildcard host", "https://*.example/cb", false},
      {"wildcard path", "https://app.example/*", false},
      {"userinfo", "https://good.example@evil.example/", false},
      {"user and password", "https://user:pw@app.example/", false},
      {"backslash before at", "https://evil.example\\@good.example/", false},
      {"backslash as slash", "https://app.example\\cb", false},
      {"backslash in query", "https://app.example/cb?a=\\", false},
      {"port zero", "https://app.example:0/cb", false},
      {"port above 65535", "https://app.example:65536/cb", false},
      {"huge port", "https://app.example:99999999999/cb", false},
      {"leading zero port", "https://app.example:0443/cb", false},
      {"empty port", "https://app.example:/cb", false},
      {"default https port", "https://app.example:443/cb", false},
      {"default http port", "http://localhost:80/cb", false},
      {"letter in port", "http://app.example:8o/cb", false},
      {"two ports", "https://app.example:1:2/cb", false},
      {"short ipv4", "https://127.1/cb", false},
      {"hex ipv4", "https://0x7f.0.0.1/cb", false},
      {"octal ipv4", "https://0177.0.0.1/cb", false},
      {"ipv4 part above 255", "https://256.0.0.1/cb", false},
      {"numeric last label", "https://app.example.123/cb", false},
      {"long ipv6", "https://[2001:db8:0:0:0:0:0:1]/cb", false},
      {"upper-case ipv6", "https://[2001:DB8::1]/cb", false},
      {"ipv6 zone", "https://[fe80::1%25eth0]/cb", false},
      {"unclosed ipv6", "http://[::1/cb", false},
      {"percent-encoded host", "https://%61pp.example/cb", false},
      {"empty label", "https://app..example/cb", false},
      {"trailing dot", "https://app.example./cb", false},
      {"underscore host", "https://app_1.example/cb", false},
      {"dot segment", "https://app.example/a/../cb", false},
      {"encoded dot segment", "https://app.example/a/%2E%2e/cb", false},
      {"single dot segment", "https://app.example/./cb", false},
      {"quote in path", "https://app.example/c\"b", false},
      {"angle bracket in path", "https://app.example/<cb>", false},
      {"brace in path", "https://app.example/{cb}", false},
      {"backtick in path", "https://app.example/`cb", false},
      {"apostrophe in query", "https://app.example/cb?a='1'", false},
      {"fragment", "https://app.example/cb#x", false},
      {"empty fragment", "https://app.example/cb#", false},
      {"blank inside", "https://app.example/c b", false},
      {"leading blank", " https://app.example/cb", false},
      {"tab", "https://app.example/c\tb", false},
      {"line feed", "https://app.example/cb\n", false},
      {"nul byte", std::string("https://app.example/c\0b", 23), false},
      {"raw non-ASCII", "https://app.example/caf\xc3\xa9", false},
      {"raw non-ASCII host", "https://b\xc3\xbc" "cher.example/cb", false},
      {"invalid UTF-8", "https://app.example/\xff\xfe", false},
      {"2001 bytes", long_path + "a", false},
      {"200000 bytes", "https://app.example/" + std::string(200000, 'a'), false},
  };
  // All cases share one table, so this counts the rows that should be there so far. The URIs taken
  // are all registered under the same name, which therefore need not be unique.
  int64_t added = 0;
  for (const Case& c : cases) {
    // A new object for each case, so that an error code cannot be carried over from the case
    // before.
    OAUTHDBClientInfo clients("oauth_clientInfo");
    Json::Value out;
    bool ok = clients.Add(c.uri, "s", "n", out);
    EXPECT_EQ(ok, c.taken) << c.name;
    EXPECT_EQ(clients.GetErrCode(), c.taken ? kErrNone : kErrBadRedirectUri) << c.name;
    if (ok) {
      ++added;
      // A taken URI is stored exactly as given. Nothing is rewritten, which is why forms that
      // would need rewriting are refused instead.
      EXPECT_EQ(out["redirect_uri"], c.uri) << c.name;
    } else {
      // A refusal must leave the output untouched, so a caller cannot mistake it for a record.
      EXPECT_TRUE(out.isNull()) << c.name;
    }
    EXPECT_EQ(Count("oauth_clientInfo"), added) << c.name;
  }
}

TEST_F(ClientInfoTest, ClientsStoredBeforeTheRuleStayAsTheyAre) {
  // Written directly because Add would refuse this URI twice over: plain http to a remote host,
  // and a wildcard in the path.
  Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope, "
      "display_name) VALUES ('1', 'old', 'secret', 'http://app.example/*', 's', 'Old')");
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows;
  ASSERT_TRUE(clients.Get(std::string("old"), &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["redirect_uri"], "http://app.example/*");
  // Switching such a client off and on succeeds, so neither call applies the registration rule to
  // the stored URI.
  ASSERT_TRUE(clients.Disable(rows[0]["id"].asInt64()));
  ASSERT_TRUE(clients.Enable(rows[0]["id"].asInt64()));
}

TEST_F(ClientInfoTest, AddStopsAtTheClientLimit) {
  Json::Value settings;
  // A small limit keeps the test short: two clients fill it and the third is refused, so the limit
  // is the number of clients allowed, not the first number refused.
  settings["client_info_max"] = 2;
  WriteSettings(settings);
  AddClient("a");
  AddClient("b");
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value out;
  // URI and name are both acceptable, which leaves the limit as the only reason for the refusal.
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
  // Emptied before each further lookup, so that rows[0] can only come from the lookup just made.
  rows.clear();
  ASSERT_TRUE(clients.Get(id, &rows));
  EXPECT_EQ(rows[0]["enable"], 1);

  // Neither Enable nor Disable leads to a 2. The lookup must pass the stored number on instead of
  // folding it into 0 or 1.
  Sql("UPDATE oauth_clientInfo SET enable = '2'");
  rows.clear();
  ASSERT_TRUE(clients.Get(id, &rows));
  EXPECT_TRUE(rows[0]["enable"].isInt());
  EXPECT_EQ(rows[0]["enable"], 2);

  // Only one client exists, so id + 1 belongs to nobody. Enable and Disable report that, whereas
  // Del treats a missing client as success.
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
  // The client to keep comes last, so after the loop issued holds its token. The other client has
  // two tokens by then and gets a third below, so the removal has several rows to take.
  for (const Json::Value* client : {&gone, &gone, &kept}) {
    ASSERT_TRUE(tokens.Issue((*client)["client_id"].asString(), "u", "read", "f", "st", "", issued));
  }
  const std::string kept_token = issued["access_token"].asString();
  ASSERT_TRUE(tokens.Issue(gone["client_id"].asString(), "u", "read", "f", "st", "", issued));
  const std::string gone_token = issued["access_token"].asString();
  // The id is appended to the code so that the two clients get different codes.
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
  // The removed client's tokens end as revoked ones do, without an entry:
  // the removal's log is the plug-in's.
  Json::Value verdict;
  // The token's row has already gone from oauth_token, yet the answer must be "revoked" and not
  // merely "unknown".
  EXPECT_FALSE(tokens.Verify(gone_token, verdict));
  EXPECT_EQ(tokens.GetErrCode(), kErrTokenRevoked);
  EXPECT_TRUE(tokens.Verify(kept_token, verdict));
  EXPECT_EQ(Count("oauth_log"), 0);

  EXPECT_TRUE(clients.Del(gone["id"].asInt64()));  // nothing left to remove
  // This id was never given out. Removal is about the end state, so it succeeds whether or not
  // there was a client.
  EXPECT_TRUE(clients.Del(12345));
  EXPECT_EQ(Count("oauth_clientInfo"), 1);
}

// What a lookup by client_id shows: "name/enable", or "none".
std::string Shown(const std::string& client_id) {
  // A new object for every lookup: whatever is remembered between two calls has to live outside
  // it, with the connection.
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
  // The same steps run twice, since outside a request and at the start of a new one the store has
  // to notice changes in different situations.
  for (bool in_requests : {false, true}) {
    SCOPED_TRACE(in_requests ? "each lookup in a request" : "no request");
    Sql("DELETE FROM oauth_clientInfo");
    const Json::Value client = AddClient("first");
    const std::string cid = client["client_id"].asString();
    const int64_t id = client["id"].asInt64();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    // The request is opened and closed around the single lookup. The writes between two lookups
    // therefore happen outside any request, and each lookup begins a new one.
    auto look = [&] {
      if (in_requests) BeginRequest();
      std::string shown = Shown(cid);
      if (in_requests) EndRequest();
      return shown;
    };
    EXPECT_EQ(look(), "first/1");
    EXPECT_EQ(look(), "first/1");  // the second one may come from the cache
    // Sql writes on another connection, so this connection gets no notice from its own calls and
    // has to find out at the lookup.
    Sql("UPDATE oauth_clientInfo SET display_name = 'renamed' WHERE id = " + std::to_string(id));
    EXPECT_EQ(look(), "renamed/1") << "another connection's write";
    ASSERT_TRUE(clients.Disable(id));
    EXPECT_EQ(look(), "renamed/0") << "this connection's write";
    Sql("DELETE FROM oauth_clientInfo");
    EXPECT_EQ(look(), "none") << "removed by another connection";
    EXPECT_EQ(clients.GetIndex(cid), 0u);
    // The same client_id comes back after a lookup that found nothing, so an answer of "none" must
    // not be remembered for good.
    Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope, "
        "display_name) VALUES ('1', '" + cid + "', 's', 'https://a.example', '', 'back')");
    EXPECT_EQ(look(), "back/1") << "a client that was missing before";
    // The client was inserted anew, so its id is asked for again instead of reusing the one from
    // the start of the round.
    const int64_t back = static_cast<int64_t>(clients.GetIndex(cid));
    ASSERT_TRUE(clients.Del(back));
    EXPECT_EQ(look(), "none") << "removed by this connection";
  }
}

// Inside one request a write of this connection shows at once, though other
// connections' commits wait for the request's next snapshot (the snapshot's
// age limit is lifted here, so that a slow machine does not renew it).
TEST_F(ClientInfoTest, LookupInsideARequestSeesItsOwnWrites) {
  const Json::Value client = AddClient("first");
  const std::string cid = client["client_id"].asString();
  OAUTHDBClientInfo clients("oauth_clientInfo");
  // Ten minutes, far longer than the test runs. With the usual limit a slow run could renew the
  // snapshot by age and show the new name too early.
  store::SetReadSnapshotMs(600000);
  BeginRequest();
  EXPECT_EQ(Shown(cid), "first/1");
  Sql("UPDATE oauth_clientInfo SET display_name = 'renamed'");
  // The other connection has committed, but this request still reads the snapshot it had at its
  // first lookup.
  EXPECT_EQ(Shown(cid), "first/1");
  ASSERT_TRUE(clients.Disable(client["id"].asInt64())) << clients.GetErrMsg();
  // Both parts have changed. The 0 is this connection's write, and the new name shows that the
  // write also moved the request on to a newer state, rather than only adjusting the remembered
  // row.
  EXPECT_EQ(Shown(cid), "renamed/0");
  EndRequest();
  // The limit is not tied to this test's objects, so it is put back for the tests that follow.
  store::SetReadSnapshotMs(store::kReadSnapshotMs);
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
