/*
 * Exercises the token store against a real database: issuing, listing, verifying and revoking
 * tokens, with their client enabled, disabled or gone. Each test starts with one registered
 * client, usually obtains tokens through Issue(), and then checks the JSON handed back, the error
 * code or the rows left behind. States that the store's own calls do not readily give, such as an
 * expired token, an orphaned row or thousands of tokens, are written with Sql() on a separate
 * connection. Settings have to be written before the Issue() they are meant to affect.
 */
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "base/sha256.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using keywarden::base::Sha256Hex;
using keywarden::scratch::FileText;

class TokenTest : public StoreTest {
 protected:
  // The base class must go first, because it makes the fresh database that the client is added to.
  // If adding fails, the fatal assertion keeps the test body from running without a client.
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("https://app.example/cb", "read", "App", client_));
  }
  // Tokens carry client_id, the text identifier, while Enable() and Disable() take the numeric row
  // id from client_row().
  std::string client_id() const { return client_["client_id"].asString(); }
  int64_t client_row() const { return client_["id"].asInt64(); }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed issue
  // the test therefore goes on with whatever `out` holds.
  Json::Value Issue(const std::string& username = "alice", const std::string& ip = "") {
    OAUTHDBToken tokens("oauth_token");
    Json::Value out;
    EXPECT_TRUE(tokens.Issue(client_id(), username, "read", "code", "xyz", ip, out))
        << tokens.GetErrMsg();
    return out;
  }

  Json::Value client_;
};

TEST_F(TokenTest, IssueStoresDigestsOnly) {
  Json::Value settings;
  settings["token_expired"] = 120;
  WriteSettings(settings);
  // The clock is read on both sides of the issue, since the second may change in between. With
  // 1000 before and 1001 after, an expiry from 1120 to 1121 passes.
  int64_t before = std::time(nullptr);
  Json::Value out = Issue("alice");
  int64_t after = std::time(nullptr);
  // JsonCpp returns member names sorted, so the list is alphabetical, and an additional or missing
  // member fails the test.
  EXPECT_EQ(out.getMemberNames(),
            (std::vector<std::string>{"access_token", "expired_time", "id", "refresh_token"}));
  const std::string access = out["access_token"].asString();
  const std::string refresh = out["refresh_token"].asString();
  EXPECT_TRUE(std::regex_match(access, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(access, refresh);
  EXPECT_GE(out["expired_time"].asInt64(), before + 120);
  EXPECT_LE(out["expired_time"].asInt64(), after + 120);

  Json::Value rows;
  OAUTHDBToken tokens("oauth_token");
  ASSERT_TRUE(tokens.Get(out["id"].asInt64(), &rows));
  ASSERT_EQ(rows.size(), 1u);
  const Json::Value& record = rows[0];
  // The caller gets the plain tokens once; the row holds only their SHA-256 digests.
  EXPECT_EQ(record["access_token"], Sha256Hex(access));
  EXPECT_EQ(record["refresh_token"], Sha256Hex(refresh));
  EXPECT_EQ(record["username"], "alice");
  EXPECT_EQ(record["client_id"], client_id());
  EXPECT_EQ(record["scope"], "read");
  EXPECT_EQ(record["flow_type"], "code");
  EXPECT_EQ(record["state"], "xyz");
  // Issue() was given an empty address, which is stored as the text "None".
  EXPECT_EQ(record["ip"], "None");
  EXPECT_TRUE(record["expired_time"].isUInt());
  // JsonCpp equality compares the type as well as the number, so the issued value must be unsigned
  // too.
  EXPECT_EQ(record["expired_time"], out["expired_time"]);
  EXPECT_TRUE(record["id"].isInt64());

  std::string bytes;
  // With PostgreSQL there is no database file to read here, so every row of the three tables is
  // rendered as text and searched instead.
  if (keywarden::scratch::OnPostgres()) {
    for (const char* table : {"oauth_token", "oauth_revoked", "oauth_log"}) {
      for (const std::string& row : Column(std::string("SELECT t::text FROM ") + table + " t")) {
        bytes += row + "\n";
      }
    }
  } else {
    CloseThreadConnection();  // checkpoints the WAL into the file
    bytes = FileText(DatabasePath()) + FileText(DatabasePath() + "-wal");
  }
  EXPECT_EQ(bytes.find(access), std::string::npos);
  EXPECT_EQ(bytes.find(refresh), std::string::npos);
  // Finding the digest proves that the search saw the stored data. Without this, empty `bytes`
  // would satisfy the two checks above.
  EXPECT_NE(bytes.find(Sha256Hex(access)), std::string::npos);
}

// A lifetime that would end after 2106 issues a token expiring at the
// latest time a listing shows, which still verifies.
TEST_F(TokenTest, IssueClampsTheExpiryToTheLatestShownTime) {
  // The second lifetime is computed when the table is built, so if a second passes before Issue()
  // the sum is one too large and must clamp to the same time. With INT64_MAX, adding the current
  // time would overflow a signed 64-bit integer.
  struct Case {
    const char* name;
    Json::Int64 lifetime;
  } const kCases[] = {
      {"past 2106", 5000000000},
      {"ends exactly then", kLatestExpiry - std::time(nullptr)},
      {"largest integer", INT64_MAX},
  };
  for (const Case& c : kCases) {
    Json::Value settings;
    settings["token_expired"] = c.lifetime;
    WriteSettings(settings);
    const Json::Value out = Issue("alice");
    EXPECT_EQ(out["expired_time"].asInt64(), kLatestExpiry) << c.name;
    Json::Value rows;
    OAUTHDBToken tokens("oauth_token");
    ASSERT_TRUE(tokens.Get(out["id"].asInt64(), &rows)) << c.name;
    // 4294967295 is 2^32 - 1, the largest value a 32-bit unsigned integer holds.
    EXPECT_EQ(rows[0]["expired_time"].asUInt(), 4294967295u) << c.name;
    Json::Value verdict;
    EXPECT_TRUE(tokens.Verify(out["access_token"].asString(), verdict)) << c.name;
  }
}

TEST_F(TokenTest, GetListsTokensInIdOrderWithTheirAddress) {
  Json::Value a = Issue("a", "192.0.2.7");
  Json::Value b = Issue("b");
  OAUTHDBToken tokens("oauth_token");
  Json::Value rows(Json::arrayValue);
  ASSERT_TRUE(tokens.Get(&rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], a["id"]);
  EXPECT_EQ(rows[0]["ip"], "192.0.2.7");
  EXPECT_EQ(rows[1]["id"], b["id"]);
  Json::Value none(Json::arrayValue);
  // An id without a row is not an error: the call succeeds and adds nothing to the array.
  ASSERT_TRUE(tokens.Get(int64_t{999}, &none));
  EXPECT_EQ(none.size(), 0u);
}

// The listing reads the table in chunks; every row comes once, in id order,
// also across a gap in the ids at a chunk's edge.
TEST_F(TokenTest, GetListsATableLongerThanOneReadWhole) {
  // The recursive query inserts 2500 rows in one statement. The table is empty, so their ids run
  // from 1 to 2500.
  Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
      "expired_time, flow_type, state, ip) SELECT 'u', 'c', 'read', '', 'a' || i, 4000000000, "
      "'code', '', 'None' FROM n");
  Sql("DELETE FROM oauth_token WHERE id IN (1000, 1001, 2000)");
  OAUTHDBToken tokens("oauth_token");
  Json::Value rows(Json::arrayValue);
  ASSERT_TRUE(tokens.Get(&rows)) << tokens.GetErrMsg();
  // 2500 rows less the three deleted ones. Together with the strictly rising ids below, this count
  // rules out both repeated and skipped rows.
  ASSERT_EQ(rows.size(), 2497u);
  for (Json::ArrayIndex i = 1; i < rows.size(); ++i) {
    ASSERT_LT(rows[i - 1]["id"].asInt64(), rows[i]["id"].asInt64()) << "at " << i;
  }
  EXPECT_EQ(rows[0]["id"].asInt64(), 1);
  EXPECT_EQ(rows[rows.size() - 1]["id"].asInt64(), 2500);
}

TEST_F(TokenTest, IssueRefusesUnusableClientsAndTheLimit) {
  OAUTHDBToken tokens("oauth_token");
  Json::Value out;
  EXPECT_FALSE(tokens.Issue("unknown", "u", "s", "f", "st", "", out));
  EXPECT_EQ(tokens.GetErrCode(), kErrClientUnusable);
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(client_row()));
  EXPECT_FALSE(tokens.Issue(client_id(), "u", "s", "f", "st", "", out));
  EXPECT_EQ(tokens.GetErrCode(), kErrClientUnusable);
  // The client has to be usable again, or the next refusal would come from the client and not from
  // the limit.
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Enable(client_row()));

  Json::Value settings;
  settings["token_max"] = 1;
  WriteSettings(settings);
  // Takes the only place that token_max leaves, so the following issue is one too many.
  Issue();
  EXPECT_FALSE(tokens.Issue(client_id(), "u", "read", "f", "st", "", out));
  EXPECT_EQ(tokens.GetErrCode(), kErrTokenLimit);
  // A refused issue leaves no result and, as the count shows, no row.
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(Count("oauth_token"), 1);
}

TEST_F(TokenTest, VerifyTellsEveryFailureApart) {
  Json::Value valid = Issue("alice");
  Json::Value expired = Issue("old");
  Json::Value revoked = Issue("rev");
  // The expiry is set to the current second, so a token counts as expired from that second on, not
  // one second later.
  Sql("UPDATE oauth_token SET expired_time = '" + std::to_string(std::time(nullptr)) +
      "' WHERE id = " + expired["id"].asString());
  OAUTHDBToken tokens("oauth_token");
  // Revoking deletes the token's row, yet the token must still be reported as revoked and not as
  // unknown.
  ASSERT_TRUE(tokens.Revoke(revoked["id"].asInt64()));
  // A token row whose client no longer exists.
  Sql("INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
      "expired_time, flow_type, state) VALUES ('o', 'gone', 's', 'r', '" + Sha256Hex("orphan") +
      "', '4000000000', 'f', 'st')");

  // Verify() looks up the digest of what it is given. A stored digest presented as a token is
  // hashed again and matches nothing, while "orphan" reaches the row inserted above and fails only
  // at its missing client, which shares its code with a disabled one.
  struct Case {
    const char* name;
    std::string access_token;
    int code;
  } cases[] = {
      {"valid", valid["access_token"].asString(), kErrNone},
      {"expired", expired["access_token"].asString(), kErrTokenExpired},
      {"revoked", revoked["access_token"].asString(), kErrTokenRevoked},
      {"unknown", "0123", kErrTokenUnknown},
      {"empty", "", kErrTokenUnknown},
      {"digest given as token", Sha256Hex(valid["access_token"].asString()), kErrTokenUnknown},
      {"client gone", "orphan", kErrClientDisabled},
  };
  for (const Case& c : cases) {
    Json::Value out;
    bool ok = tokens.Verify(c.access_token, out);
    EXPECT_EQ(ok, c.code == kErrNone) << c.name;
    EXPECT_EQ(tokens.GetErrCode(), c.code) << c.name;
    if (ok) {
      // The whole object is compared, so a member added to or dropped from a successful answer
      // fails here.
      Json::Value expected(Json::objectValue);
      expected["active"] = true;
      expected["username"] = "alice";
      expected["client_id"] = client_id();
      expected["scope"] = "read";
      expected["expired_time"] = valid["expired_time"];
      EXPECT_EQ(out, expected) << c.name;
    } else {
      EXPECT_EQ(out["active"], false) << c.name;
      EXPECT_EQ(out["err_code"].asInt(), c.code) << c.name;
      EXPECT_EQ(out["err_msg"].asString(), tokens.GetErrMsg()) << c.name;
      EXPECT_FALSE(out["err_msg"].asString().empty()) << c.name;
    }
  }
}

TEST_F(TokenTest, DisabledClientsTokensFailUntilEnabledAgain) {
  Json::Value token = Issue();
  const std::string access = token["access_token"].asString();
  OAUTHDBClientInfo clients("oauth_clientInfo");
  OAUTHDBToken tokens("oauth_token");
  Json::Value out;
  ASSERT_TRUE(clients.Disable(client_row()));
  EXPECT_FALSE(tokens.Verify(access, out));
  EXPECT_EQ(tokens.GetErrCode(), kErrClientDisabled);
  ASSERT_TRUE(clients.Enable(client_row()));
  // The same token works again, so disabling a client leaves its tokens in place.
  EXPECT_TRUE(tokens.Verify(access, out));
  // The client was enabled just before, so the refusal that follows comes from the value 2 alone.
  Sql("UPDATE oauth_clientInfo SET enable = '2'");
  EXPECT_FALSE(tokens.Verify(access, out));
  EXPECT_EQ(tokens.GetErrCode(), kErrClientDisabled);
}

TEST_F(TokenTest, RevokeRemovesTheRowAndRefusesUnknownIds) {
  Json::Value token = Issue();
  OAUTHDBToken tokens("oauth_token");
  ASSERT_TRUE(tokens.Revoke(token["id"].asInt64()));
  EXPECT_EQ(Count("oauth_token"), 0);
  // The row is already gone, so a second revocation is refused like one for an id that never
  // existed.
  EXPECT_FALSE(tokens.Revoke(token["id"].asInt64()));
  EXPECT_EQ(tokens.GetErrCode(), kErrNoSuchToken);

  // A remembered revocation lasts until the token would have expired; the
  // next write forgets it, and the token is then simply unknown.
  Sql("UPDATE oauth_revoked SET expired_time = 1");
  // Serves only as the write that drops the outdated revocation; the new token is not used.
  Issue();
  Json::Value out;
  EXPECT_FALSE(tokens.Verify(token["access_token"].asString(), out));
  EXPECT_EQ(tokens.GetErrCode(), kErrTokenUnknown);
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
