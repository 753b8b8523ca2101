// The client handlers through the real dispatch and the real store.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <map>
#include <set>
#include <string>

#include "oauth_db.h"
#include "oauth_schema.h"
#include "tests/support/root_fixture.h"
#include "tests/support/scratch_root.h"

namespace {

using keywarden::testing::J;
using keywarden::testing::Result;
using KOVAOAUTHSERVER::OAUTHDBClientInfo;

// Sends requests through the fixture's Call and compares the replies with literal values or with
// what the store itself answers when called directly. Clients supplies registration, reading of
// the stored rows and the check of a store-error reply. ClientBatches adds a harness that
// registers three clients, can inject a fault on the middle one, sends a single batch request and
// then checks both the reply and the rows. Case tables hold parameter templates, because ids and
// client_ids are known only once the clients have been registered. Direct SQL sets up states that
// the handlers themselves would not produce.
const char kClientApi[] = "KOVA.OAUTH.Client";
const char kRedirect[] = "https://app.example/callback";

// Replaces every "$KEY" of `text` by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  // Longest keys first, so "$A" does not cut into "$ACID".
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    // Reverse map order is enough for this, since a key sorts after its own prefixes: A, ACID, B,
    // GONE is walked as GONE, B, ACID, A.
    const std::string key = "$" + it->first;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), it->second);
      // Continues behind the inserted value, so a value that itself contained the key would not be
      // replaced again and the loop ends.
      at += it->second.size();
    }
  }
  return text;
}

class Clients : public keywarden::testing::RootTest {
 protected:
  Result Client(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    return Call(kClientApi, method, params);
  }

  // Registers a client; the store's registration value.
  Json::Value Add(const std::string& display_name) {
    Json::Value params(Json::objectValue);
    params["redirect_uri"] = kRedirect;
    params["scope"] = "read";
    params["display_name"] = display_name;
    const Result added = Client("add", params);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns one. After a failed registration the test therefore runs on with
    // whatever data the reply held.
    EXPECT_TRUE(added.ok()) << added.reply.body;
    return added.data();
  }

  // The stored rows, `enable` read as a number.
  Json::Value Rows() {
    return Query("SELECT id, CAST(enable AS INTEGER) AS enable, client_id FROM oauth_clientInfo ORDER BY id");
  }

  // The store's own answer for an operation, for comparing with a reply.
  static void ExpectStoreErrorReply(const Result& reply, int code, const std::string& message,
                                    const std::string& name) {
    EXPECT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.code(), code) << name << ": " << reply.reply.body;
    EXPECT_EQ(reply.detail(), Json::Value(message)) << name;
  }
};

// An empty store must still give an array and a numeric total, not null or a missing member.
TEST_F(Clients, EmptyListing) {
  const Result listed = Client("list");
  ASSERT_TRUE(listed.ok()) << listed.reply.body;
  EXPECT_EQ(listed.data(), J(R"({"client":[],"total":0})"));
}

TEST_F(Clients, ListingShowsEnableAsABooleanAndNoCredentials) {
  // The values 2 and -1 are there because the listing compares with 1: a plain non-zero test would
  // show both as enabled.
  struct Case {
    const char* stored;
    bool listed;
  } const kCases[] = {{"1", true}, {"0", false}, {"2", false}, {"-1", false}};
  std::map<int64_t, bool> expected;
  for (const Case& c : kCases) {
    const Json::Value added = Add(std::string("enable ") + c.stored);
    // Registration stores enable as 1, so the other values have to be written straight into the
    // row.
    Sql("UPDATE oauth_clientInfo SET enable = " + std::string(c.stored) +
        " WHERE id = " + added["id"].asString());
    expected[added["id"].asInt64()] = c.listed;
  }

  // The listing takes no parameters; these are sent to show that an id or client_id does not
  // narrow it to one client.
  const Result listed = Client("list", J(R"({"id":1,"client_id":"ignored"})"));
  ASSERT_TRUE(listed.ok()) << listed.reply.body;
  const Json::Value& clients = listed.data()["client"];
  ASSERT_EQ(clients.size(), std::size(kCases));
  EXPECT_TRUE(listed.data()["total"].isUInt());
  EXPECT_EQ(listed.data()["total"].asUInt(), clients.size());
  size_t i = 0;
  for (const Json::Value& client : clients) {
    // Cases are paired with listed clients by position, which expects the listing in order of
    // registration; the display_name check below fails if that order changes.
    const Case& c = kCases[i++];
    EXPECT_TRUE(client["id"].isInt64()) << c.stored;
    EXPECT_EQ(client["enable"], Json::Value(expected[client["id"].asInt64()])) << c.stored;
    // getMemberNames returns the names sorted, hence the alphabetical list. Comparing the whole
    // set also catches a client_id or client_secret left in the record, or a new column that
    // starts to show up.
    EXPECT_EQ(client.getMemberNames(),
              (std::vector<std::string>{"display_name", "enable", "id", "redirect_uri", "scope"}))
        << c.stored;
    EXPECT_EQ(client["display_name"], Json::Value(std::string("enable ") + c.stored));
  }
}

TEST_F(Clients, LookupByClientIdOrId) {
  const Json::Value a = Add("A");
  const Json::Value b = Add("B");
  // Registered and then removed, so that $GONE is a well-formed positive id that matches no row.
  const Json::Value removed = Add("removed");
  ASSERT_TRUE(Client("del", J("{\"id\":" + removed["id"].asString() + "}")).ok());
  const std::map<std::string, std::string> values = {
      {"A", a["id"].asString()},
      {"B", b["id"].asString()},
      {"ACID", a["client_id"].asString()},
      {"GONE", removed["id"].asString()},
  };

  // Two refusals must stay apart. Code 114 with "Bad Parameter" is given before any record is
  // read: nothing usable was sent, the id is malformed or not positive, or the client_id was
  // looked up as index 0. Code -2 with "Bad Parameters" means that the id was usable but the store
  // returned an empty list.
  struct Case {
    const char* name;
    const char* params;
    const Json::Value* found;  // null: the error below
    int code;
    const char* detail;
  } const kCases[] = {
      {"by client_id", R"({"client_id":"$ACID"})", &a, 0, ""},
      {"client_id wins over id", R"({"client_id":"$ACID","id":$B})", &a, 0, ""},
      {"by id", R"({"id":$B})", &b, 0, ""},
      {"non-string client_id with id", R"({"client_id":5,"id":$B})", &b, 0, ""},
      {"unknown client_id, id not tried", R"({"client_id":"nobody","id":$A})", nullptr, 114, "Bad Parameter"},
      {"empty client_id", R"({"client_id":"","id":$A})", nullptr, 114, "Bad Parameter"},
      {"non-string client_id alone", R"({"client_id":5})", nullptr, 114, "Bad Parameter"},
      {"nothing", R"({})", nullptr, 114, "Bad Parameter"},
      {"id 0", R"({"id":0})", nullptr, 114, "Bad Parameter"},
      {"negative id", R"({"id":-3})", nullptr, 114, "Bad Parameter"},
      {"id as digits", R"({"id":"$A"})", nullptr, 114, "Bad Parameter"},
      {"id as object", R"({"id":{"id":$A}})", nullptr, 114, "Bad Parameter"},
      {"id as array", R"({"id":[$A]})", nullptr, 114, "Bad Parameter"},
      {"removed client", R"({"id":$GONE})", nullptr, -2, "Bad Parameters"},
  };
  for (const Case& c : kCases) {
    const Result got = Client("get", J(Fill(c.params, values)));
    if (c.found != nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.reply.body;
      Json::Value expected;
      // The whole registration value is expected back, client_id and client_secret included:
      // unlike the listing, get hands out the record without rewriting it.
      expected["client"] = *c.found;
      EXPECT_EQ(got.data(), expected) << c.name;
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.code(), c.code) << c.name;
      EXPECT_EQ(got.detail(), Json::Value(c.detail)) << c.name;
    }
  }
}

TEST_F(Clients, RegistrationPassesTheTextsAndAnswersTheStoresValue) {
  struct Case {
    const char* name;
    const char* params;
    // What the store is given (a parameter that is no string as "").
    const char* redirect_uri;
    // A scope sent as the array ["read"] arrives here as empty text, and the registration still
    // succeeds; the wrong type is not reported.
    const char* scope;
    const char* display_name;
  } const kCases[] = {
      {"all three", R"({"redirect_uri":"https://app.example/cb","scope":"read write","display_name":"App"})",
       "https://app.example/cb", "read write", "App"},
      {"blanks and UTF-8 kept", R"({"redirect_uri":"https://app.example/cb?a=1","scope":"  read ","display_name":" Café ✓\t"})",
       "https://app.example/cb?a=1", "  read ", " Café ✓\t"},
      {"no scope", R"({"redirect_uri":"http://127.0.0.1:9/cb","display_name":"No scope"})",
       "http://127.0.0.1:9/cb", "", "No scope"},
      {"array scope as empty text", R"({"redirect_uri":"https://a.example/","scope":["read"],"display_name":"Arr"})",
       "https://a.example/", "", "Arr"},
  };
  for (const Case& c : kCases) {
    const Result added = Client("add", J(c.params));
    ASSERT_TRUE(added.ok()) << c.name << ": " << added.reply.body;
    const Json::Value& value = added.data();
    EXPECT_EQ(value["redirect_uri"], Json::Value(c.redirect_uri)) << c.name;
    EXPECT_EQ(value["scope"], Json::Value(c.scope)) << c.name;
    EXPECT_EQ(value["display_name"], Json::Value(c.display_name)) << c.name;
    // The request does not supply the credentials, so the test can only ask that they are not
    // empty.
    EXPECT_FALSE(value["client_id"].asString().empty()) << c.name;
    EXPECT_FALSE(value["client_secret"].asString().empty()) << c.name;
    EXPECT_EQ(value["enable"].asInt(), 1) << c.name;

    // The reply is what the store holds, byte for byte.
    OAUTHDBClientInfo store("oauth_clientInfo");
    // Get fills a list even for a single id, so the record to compare is its one element.
    Json::Value stored(Json::arrayValue);
    ASSERT_TRUE(store.Get(value["id"].asInt64(), &stored)) << c.name;
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored[0], value) << c.name;
  }
}

// Each case is refused by the store's own checks and not by the handler, which turns every
// parameter that is no string into empty text and passes it on.
TEST_F(Clients, RefusedRegistrationIsTheStoresReplyAndWritesNothing) {
  struct Case {
    const char* name;
    const char* params;
    const char* redirect_uri;  // the texts the store is given
    const char* scope;
    const char* display_name;
  } const kCases[] = {
      {"nothing given", "{}", "", "", ""},
      {"display name a number", R"({"redirect_uri":"https://a.example/","display_name":5})",
       "https://a.example/", "", ""},
      {"redirect URI an object", R"({"redirect_uri":{"u":1},"display_name":"App"})", "", "", "App"},
      {"redirect URI with fragment", R"({"redirect_uri":"https://a.example/#x","display_name":"App"})",
       "https://a.example/#x", "", "App"},
      {"relative redirect URI", R"({"redirect_uri":"/callback","display_name":"App"})", "/callback", "",
       "App"},
  };
  for (const Case& c : kCases) {
    const Result added = Client("add", J(c.params));
    OAUTHDBClientInfo store("oauth_clientInfo");
    Json::Value ignored;
    // The same texts go to the store directly, and its code and message become the expected reply,
    // so no error values are repeated in the table. If the store accepted them there would be no
    // error to compare with, hence the ASSERT.
    ASSERT_FALSE(store.Add(c.redirect_uri, c.scope, c.display_name, ignored)) << c.name;
    ExpectStoreErrorReply(added, store.GetErrCode(), store.GetErrMsg(), c.name);
    // Counted after both attempts, so neither the handler's call nor the direct one may have left
    // a row.
    EXPECT_EQ(Rows().size(), 0u) << c.name;
  }
}

// Three clients A, B, C and a batch request on them: which of them the
// handler acted on, and what it answered.
class ClientBatches : public Clients {
 protected:
  struct Case {
    const char* name;
    const char* params;  // $A, $B, $C: ids; $ACID: A's client_id
    // Clients left out of this set must keep their old state, so it also tells where a batch
    // stopped: {'A'} for a request on A, B, C means that C was not reached.
    std::set<char> acted_on;
    // 114 expects the bad-parameter reply. Any other non-zero value just selects the comparison
    // with the store's own answer for B; the -1 used in the tables is not itself compared with
    // anything.
    int code;  // 0: success with null
    // Defaults to no fault, so most rows of the tables can leave it out.
    enum Fault { kNone, kStoreRefusesB, kBMissing } fault = kNone;
  };

  void Check(const std::string& method, const Case& c) {
    // A test calls this many times on the same database, so each call first clears what the
    // previous one left behind.
    Sql("DELETE FROM oauth_token; DELETE FROM oauth_clientInfo;");
    std::map<char, Json::Value> clients;
    for (char name : {'A', 'B', 'C'}) clients[name] = Add(std::string(1, name));
    // Each handler starts from the state it changes.
    if (method == "enable") Sql("UPDATE oauth_clientInfo SET enable = 0");
    const std::map<std::string, std::string> values = {
        {"A", clients['A']["id"].asString()},
        {"B", clients['B']["id"].asString()},
        {"C", clients['C']["id"].asString()},
        {"ACID", clients['A']["client_id"].asString()},
    };
    const std::string b = values.at("B");
    if (c.fault == Case::kStoreRefusesB) {
      // Makes every update or delete of B's row fail while A and C can still be changed. Both
      // triggers are created whatever the method is, as enable and disable need the first and del
      // the second.
      Sql("CREATE TRIGGER refuse_b_update BEFORE UPDATE ON oauth_clientInfo WHEN old.id = " + b +
          " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
          "CREATE TRIGGER refuse_b_delete BEFORE DELETE ON oauth_clientInfo WHEN old.id = " + b +
          " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    // Done after B's id was put into the values, so the request still names it although its row is
    // gone.
    if (c.fault == Case::kBMissing) Sql("DELETE FROM oauth_clientInfo WHERE id = " + b);

    const Result reply = Client(method, J(Fill(c.params, values)));

    if (c.code == 0) {
      EXPECT_TRUE(reply.ok()) << method << " " << c.name << ": " << reply.reply.body;
      EXPECT_TRUE(reply.data().isNull()) << method << " " << c.name;
    } else if (c.code == 114) {
      EXPECT_EQ(reply.code(), 114) << method << " " << c.name << ": " << reply.reply.body;
      EXPECT_EQ(reply.detail(), Json::Value("Bad Parameter")) << method << " " << c.name;
    } else {
      // The store-error reply: what the store answers for B itself.
      OAUTHDBClientInfo store("oauth_clientInfo");
      const int64_t id = clients['B']["id"].asInt64();
      // Repeats the operation on B to learn the expected error. This has to happen while the fault
      // is still in place, that is, before the triggers are dropped below.
      const bool ok = method == "enable" ? store.Enable(id) : method == "disable" ? store.Disable(id) : store.Del(id);
      EXPECT_FALSE(ok) << method << " " << c.name;
      ExpectStoreErrorReply(reply, store.GetErrCode(), store.GetErrMsg(), method + " " + c.name);
    }
    // Left in place, the triggers would refuse the clearing DELETE at the start of the next call
    // if B's row is still there, and creating them again would fail on the taken names.
    if (c.fault == Case::kStoreRefusesB) Sql("DROP TRIGGER refuse_b_update; DROP TRIGGER refuse_b_delete;");

    std::map<int64_t, int> enable;
    // Maps id to the stored flag; an id that is absent from the map has no row any more, which is
    // how the del checks below tell.
    for (const Json::Value& row : Rows()) enable[row["id"].asInt64()] = row["enable"].asInt();
    for (auto& [name, client] : clients) {
      // The fault removed this row, not the handler, so its state says nothing about the batch.
      if (name == 'B' && c.fault == Case::kBMissing) continue;
      const int64_t id = client["id"].asInt64();
      const bool acted = c.acted_on.count(name) > 0;
      const std::string what = method + " " + c.name + " client " + name;
      if (method == "del") {
        // For del, being acted on means that the row is gone: a count of 0 for those clients and 1
        // for the others.
        EXPECT_EQ(enable.count(id), acted ? 0u : 1u) << what;
      } else {
        ASSERT_EQ(enable.count(id), 1u) << what;
        const int before = method == "enable" ? 0 : 1;
        // All three clients start with the same flag, 0 for enable and 1 for disable. One that was
        // acted on must have it flipped, as in 1 - 0 = 1 after enable, and the others must still
        // hold the starting value.
        EXPECT_EQ(enable[id], acted ? 1 - before : before) << what;
      }
    }
  }
};

TEST_F(ClientBatches, SameShapeForEnableDisableAndDel) {
  // Ids are checked as the loop reaches them, not up front, so a malformed entry in the middle
  // still leaves A changed and C untouched. Ids of 0 and below are skipped without an error, and a
  // request made up only of those succeeds. A repeated id succeeds too: enabling twice gives the
  // same flag, and a second del finds nothing to remove.
  const Case kCases[] = {
      {"one id", R"({"id":$B})", {'B'}, 0},
      {"id array", R"({"id":[$A,$C]})", {'A', 'C'}, 0},
      {"ids of 0 and below skipped", R"({"id":[$A,0,-1,$C]})", {'A', 'C'}, 0},
      {"single id 0", R"({"id":0})", {}, 0},
      {"single negative id", R"({"id":-7})", {}, 0},
      {"duplicate id", R"({"id":[$A,$A]})", {'A'}, 0},
      {"by client_id", R"({"client_id":"$ACID"})", {'A'}, 0},
      {"client_id wins over an id array", R"({"client_id":"$ACID","id":[$B,$C]})", {'A'}, 0},
      {"non-string client_id: id used", R"({"client_id":7,"id":[$B]})", {'B'}, 0},
      {"unknown client_id", R"({"client_id":"nobody","id":[$B]})", {}, 0},
      {"digits in the middle", R"({"id":[$A,"$B",$C]})", {'A'}, 114},
      {"object in the middle", R"({"id":[$A,{"id":$B},$C]})", {'A'}, 114},
      {"nested array in the middle", R"({"id":[$A,[$B],$C]})", {'A'}, 114},
      {"single id as digits", R"({"id":"$A"})", {}, 114},
      {"store refuses the middle id", R"({"id":[$A,$B,$C]})", {'A'}, -1, Case::kStoreRefusesB},
  };
  // The expected clients and codes are the same for all three methods, which is why one table
  // serves them; cases where del differs have tests of their own below.
  for (const char* method : {"enable", "disable", "del"}) {
    for (const Case& c : kCases) Check(method, c);
  }
}

TEST_F(ClientBatches, EmptyIdListIsABadParameterExceptForDel) {
  // Three ways to end up with no ids: no parameter at all, an empty array, and a client_id that is
  // no string and so is ignored, with no id to fall back on.
  for (const char* params : {"{}", R"({"id":[]})", R"({"client_id":5})"}) {
    // The parameters double as the case name, so a failure message shows which request it was.
    for (const char* method : {"enable", "disable"}) Check(method, {params, params, {}, 114});
    Check("del", {params, params, {}, 0});
  }
}

TEST_F(ClientBatches, EnableOrDisableOfAMissingIdStopsTheBatch) {
  for (const char* method : {"enable", "disable"}) {
    // B's row is missing, so the store reports an error for it and C keeps its old flag, while A,
    // which came first, stays changed.
    Check(method, {"missing middle id", R"({"id":[$A,$B,$C]})", {'A'}, -1, Case::kBMissing});
  }
  // Del of an id that names no client removes nothing and goes on.
  Check("del", {"missing middle id", R"({"id":[$A,$B,$C]})", {'A', 'C'}, 0, Case::kBMissing});
}

// Checks both ways of reading after a removal. The listing must hold B alone with a total of 1,
// and get with A's id must answer -2, not 114, because the id is well formed and only the record
// is gone.
TEST_F(Clients, RemovedClientIsNeitherListedNorFound) {
  const Json::Value a = Add("A");
  const Json::Value b = Add("B");
  ASSERT_TRUE(Client("del", J("{\"id\":[" + a["id"].asString() + "]}")).ok());
  const Result listed = Client("list");
  ASSERT_EQ(listed.data()["total"].asUInt(), 1u);
  EXPECT_EQ(listed.data()["client"][0]["id"], b["id"]);
  const Result got = Client("get", J("{\"id\":" + a["id"].asString() + "}"));
  EXPECT_EQ(got.code(), -2);
  EXPECT_EQ(got.detail(), Json::Value("Bad Parameters"));
}

TEST_F(Clients, DisabledClientsTokensFailVerificationUntilEnabled) {
  const Json::Value a = Add("A");
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  Json::Value issued;
  // The token is issued while the client is enabled, and the same token is verified in all three
  // steps below.
  ASSERT_TRUE(tokens.Issue(a["client_id"].asString(), "alice", "read", "code", "s", "None", issued))
      << tokens.GetErrMsg();
  const std::string access_token = issued["access_token"].asString();
  const std::string id = "{\"id\":" + a["id"].asString() + "}";

  Json::Value verified;
  EXPECT_TRUE(tokens.Verify(access_token, verified)) << tokens.GetErrMsg();
  ASSERT_TRUE(Client("disable", J(id)).ok());
  // Cleared before each further call, so that the error code read below cannot be left over from
  // an earlier one.
  verified = Json::Value();
  EXPECT_FALSE(tokens.Verify(access_token, verified));
  EXPECT_EQ(verified["err_code"].asInt(), KOVAOAUTHSERVER::kErrClientDisabled);
  // The old token works again after enabling, which shows that disable blocks the client's tokens
  // without deleting them.
  ASSERT_TRUE(Client("enable", J(id)).ok());
  verified = Json::Value();
  EXPECT_TRUE(tokens.Verify(access_token, verified)) << tokens.GetErrMsg();
}

TEST_F(Clients, RemovalTakesTheClientsTokensAndGrantCodes) {
  const Json::Value a = Add("A");
  const Json::Value b = Add("B");
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  // B gets the same kinds of rows as A and serves as the control: a removal that emptied the
  // tables would otherwise pass unnoticed.
  for (const Json::Value* client : {&a, &b}) {
    Json::Value issued;
    ASSERT_TRUE(tokens.Issue((*client)["client_id"].asString(), "alice", "read", "code", "", "None", issued))
        << tokens.GetErrMsg();
    // The code text ends in the client's id, so the two rows differ in it.
    Sql("INSERT INTO oauth_grantCode (username, client_id, scope, code, expired_time, state) VALUES "
        "('alice', '" + (*client)["client_id"].asString() + "', 'read', 'code-" +
        (*client)["id"].asString() + "', '4000000000', '')");
  }

  // Removal goes by client_id here, which also covers the path where the handler first looks up
  // the id.
  ASSERT_TRUE(Client("del", J("{\"client_id\":\"" + a["client_id"].asString() + "\"}")).ok());
  for (const char* table : {"oauth_token", "oauth_grantCode"}) {
    const Json::Value rows = Query(std::string("SELECT client_id FROM ") + table);
    // Exactly one row, and it is B's: A's row was removed and nothing else.
    ASSERT_EQ(rows.size(), 1u) << table;
    EXPECT_EQ(rows[0]["client_id"], b["client_id"]) << table;
  }
}

// A client_id lookup that fails in the store is the store's failure: neither
// "names no client" (114 for get, success for the batches) nor a success.
TEST_F(Clients, FailedClientIdLookupIsTheStoreErrorReply) {
  const Json::Value a = Add("A");
  const Json::Value params = J("{\"client_id\":\"" + a["client_id"].asString() + "\"}");
  // With the table renamed away every statement on it fails, while the client's row is kept for
  // the end of the test.
  Sql("ALTER TABLE oauth_clientInfo RENAME TO parked");
  OAUTHDBClientInfo store("oauth_clientInfo");
  EXPECT_EQ(store.GetIndex(a["client_id"].asString()), 0u);
  // GetIndex returns 0 both when it fails and when no client matches, so the error code is the
  // only thing that tells the two apart.
  ASSERT_NE(store.GetErrCode(), KOVAOAUTHSERVER::kErrNone);
  for (const char* method : {"get", "enable", "disable", "del"}) {
    // The store object is not used again inside the loop, so each handler is compared with the
    // same failed lookup.
    ExpectStoreErrorReply(Client(method, params), store.GetErrCode(), store.GetErrMsg(), method);
  }
  // Back under its own statement (on SQLite a rename would rewrite the
  // stored text; PostgreSQL keeps no statement text, only the types).
  if (keywarden::scratch::OnPostgres()) {
    Sql("ALTER TABLE parked RENAME TO oauth_clientInfo");
  } else {
    // The copy by SELECT * matches columns by position, so the recreated table must have its
    // columns in the same order as the parked one.
    Sql(std::string(KOVAOAUTHSERVER::kSchema[1].create) +
        "INSERT INTO oauth_clientInfo SELECT * FROM parked; DROP TABLE parked;");
  }
  // A's row is still there, so the failed del removed nothing and the table is back for whatever
  // runs next.
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
