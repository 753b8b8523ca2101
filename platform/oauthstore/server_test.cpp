// The OAuth server's side of the store: issuance without a refresh token,
// the live-token limit with purging, refresh rotation and replay,
// introspection, revocation and client authentication.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>
#include <string>

#include "base/sha256.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "platform/oauthstore/src/db.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// Runs issuance, limits, refresh, introspection, revocation, client authentication and throttling
// against a real test store with two registered clients. Tests issue rows through Issue or
// IssueAs, move time, call the function under test and then compare its result with the tables
// read by SQL. Time moves in one of two ways that are not mixed within a test: ExpireRow rewrites
// a row's expiry relative to the system time, or a ManualClock replaces the store's clock. The
// last test forces a collision into each write to show that its second run decides afresh.
class ServerStoreTest : public StoreTest {
 protected:
  // Both clients may use "read write", so a scope such as admin is outside the registration. The
  // last test calls this by hand after TearDown, so it must work more than once on the same object
  // and leave app_ and other_ describing the new registrations.
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("https://app.example/cb", "read write", "App", app_));
    ASSERT_TRUE(clients.Add("https://other.example/cb", "read write", "Other", other_));
  }
  std::string app() const { return app_["client_id"].asString(); }
  std::string other() const { return other_["client_id"].asString(); }

  // An empty client stands for app(). The token comes back even when issuing failed, because a
  // function that returns a value can use EXPECT but not ASSERT; a caller then goes on with empty
  // fields.
  IssuedToken Issue(bool with_refresh, const std::string& scope = "read write",
                    const std::string& client = "") {
    IssuedToken token;
    ServerStatus s = IssueToken(
        IssueRequest{client.empty() ? app() : client, "alice", scope, "manual", "", "", with_refresh},
        &token);
    EXPECT_TRUE(s.ok()) << s.message;
    return token;
  }
  static std::string Now(int64_t delta = 0) { return std::to_string(std::time(nullptr) + delta); }
  // The refresh token's end is counted from this same column, so one update ages both tokens. With
  // a refresh lifetime of 100 s, a delta of -50 leaves the refresh token 50 s and -101 ends both.
  static void ExpireRow(int64_t id, int64_t delta) {
    Sql("UPDATE oauth_token SET expired_time = '" + Now(delta) + "' WHERE id = " + std::to_string(id));
  }
  // An inactive token is a successful answer with active false; only a failing lookup fails the
  // test here.
  static bool Active(const std::string& token, const std::string& hint = "") {
    TokenInfo info;
    EXPECT_TRUE(IntrospectToken(token, hint, &info).ok());
    return info.active;
  }

  Json::Value app_, other_;
};

TEST_F(ServerStoreTest, IssueWithoutRefreshNormalisesTheScope) {
  // The extra spaces and the second "write" are dropped and the order of first appearance is kept,
  // which gives "write read".
  IssuedToken token = Issue(false, " write  read write ");
  EXPECT_TRUE(token.refresh_token.empty());
  EXPECT_EQ(token.scope, "write read");
  EXPECT_EQ(token.expires_in, kDefaultTokenExpired);
  // The refresh column must hold an empty string and not NULL, since joining NULL with || would
  // make the whole result NULL.
  EXPECT_EQ(Column("SELECT refresh_token || '|' || scope || '|' || flow_type FROM oauth_token"),
            std::vector<std::string>{"|write read|manual"});
  IssuedToken refused;
  // One scope outside the registration refuses the whole request; it is not narrowed to "read",
  // and no row is added.
  ServerStatus s = IssueToken(IssueRequest{app(), "a", "read admin", "m", "", "", false}, &refused);
  EXPECT_EQ(s.code, kErrScopeNotAllowed);
  EXPECT_EQ(Count("oauth_token"), 1);
}

TEST_F(ServerStoreTest, OnlyLiveTokensCountAndDeadOnesArePurged) {
  Json::Value settings;
  settings["token_max"] = 2;
  // A share of 100 percent lets one client fill the table, so the refusal below comes from
  // token_max and not from the client's share.
  settings["token_client_share"] = 100;
  settings["refresh_token_expired"] = 100;
  WriteSettings(settings);
  IssuedToken bare = Issue(false);
  IssuedToken refreshable = Issue(true);
  IssuedToken refused;
  EXPECT_EQ(IssueToken(IssueRequest{app(), "a", "read", "m", "", "", false}, &refused).code,
            kErrTokenLimit);
  // The access tokens expire; the refresh token still has 50 of its 100 s.
  ExpireRow(bare.id, -1);
  ExpireRow(refreshable.id, -50);
  // Fits only because issuing purges first: the bare token has nothing left to live for, while the
  // refreshable one keeps its row for its refresh token.
  IssuedToken third = Issue(false);
  EXPECT_EQ(Column("SELECT id FROM oauth_token ORDER BY id"),
            (std::vector<std::string>{std::to_string(refreshable.id), std::to_string(third.id)}));
  // A row whose access token has expired still counts while its refresh token is usable, so
  // refreshable and third fill the limit of 2.
  EXPECT_EQ(IssueToken(IssueRequest{app(), "a", "read", "m", "", "", false}, &refused).code,
            kErrTokenLimit);
  // Past its refresh life too: purged by the next issue, which then fits,
  // and expired grant codes go with it.
  ExpireRow(refreshable.id, -101);
  Sql("INSERT INTO oauth_grantCode(username, client_id, scope, code, expired_time, state) VALUES "
      "('u', '" + app() + "', 'read', 'old', '" + Now(-1) + "', ''), "
      "('u', '" + app() + "', 'read', 'new', '" + Now(600) + "', '')");
  // Purges refreshable and the code "old", then adds its own row beside third, which brings the
  // count back to 2.
  Issue(false);
  EXPECT_EQ(Count("oauth_token"), 2);
  EXPECT_EQ(Column("SELECT code FROM oauth_grantCode"), std::vector<std::string>{"new"});
}

// Returns only the status, for tests that count rows and refusals. The flag picks the rule set: a
// client is held to its share, its rate and token_max, the administrator to token_max alone.
ServerStatus IssueAs(const std::string& client, bool by_administrator) {
  IssueRequest request{client, "a", "read", "m", "", "", false};
  request.by_administrator = by_administrator;
  IssuedToken token;
  return IssueToken(request, &token);
}

TEST_F(ServerStoreTest, AClientAtItsShareOrRateIsRefusedAndOthersAreServed) {
  Json::Value settings;
  settings["token_max"] = 10;
  // Half of 10 gives each client 5 tokens, so the sixth request of app is refused while the table
  // still has room.
  settings["token_client_share"] = 50;
  WriteSettings(settings);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(IssueAs(app(), false).ok()) << i;
  ServerStatus s = IssueAs(app(), false);
  EXPECT_EQ(s.code, kErrClientShare);
  EXPECT_GT(s.retry_after, 0);
  // The administrator is held to token_max only.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(IssueAs(app(), true).ok()) << i;
  // Five client tokens and four by the administrator make 9 for app, and this one is the tenth.
  ASSERT_TRUE(IssueAs(other(), false).ok());
  // other holds 1 of its 5, so the code has to name the full table and not the share.
  EXPECT_EQ(IssueAs(other(), false).code, kErrTokenLimit);
  EXPECT_EQ(IssueAs(app(), true).code, kErrTokenLimit);
  // A disabled client's tokens stop counting.
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(app_["id"].asInt64()));
  // The 9 tokens of the disabled client no longer count, which leaves 1 of 10 in use.
  EXPECT_TRUE(IssueAs(other(), false).ok());

  // Raising token_max to 1000 lifts the share to 500, so that the rate of 3 is the only limit
  // within reach.
  settings["token_max"] = 1000;
  settings["token_client_rate"] = 3;
  WriteSettings(settings);
  // other has issued 2 in this minute unless the minute turned meanwhile.
  int issued = 0;
  while (IssueAs(other(), false).ok()) ASSERT_LE(++issued, 3);
  // The loop above ended on a refusal without keeping its status, so the request is made once more
  // to inspect it. The loop's bound of 3 allows for a new minute having begun, and stops it if the
  // rate is not applied.
  s = IssueAs(other(), false);
  EXPECT_EQ(s.code, kErrClientRate);
  // The wait runs to the end of the current minute, hence 1 to 60 seconds.
  EXPECT_GE(s.retry_after, 1);
  EXPECT_LE(s.retry_after, 60);
  // Issued in the same minute in which the client is refused: the rate does not hold the
  // administrator.
  EXPECT_TRUE(IssueAs(other(), true).ok());
}

// The row counts that the limits read stay those of the table through
// every way a row comes and goes.
TEST_F(ServerStoreTest, TheTokenCountsFollowEveryChangeOfTheTable) {
  // oauth_token_count has one row for a client and one with an empty client_id for the whole
  // table. The first query counts client rows that disagree with oauth_token and must find 0; the
  // second compares the total.
  auto consistent = [] {
    EXPECT_EQ(Column("SELECT count(*) FROM oauth_token_count n WHERE n.client_id <> '' AND "
                     "n.tokens <> (SELECT count(*) FROM oauth_token t "
                     "WHERE t.client_id = n.client_id)"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Column("SELECT tokens FROM oauth_token_count WHERE client_id = ''"),
              std::vector<std::string>{std::to_string(Count("oauth_token"))});
  };
  IssuedToken a = Issue(true);
  IssuedToken b = Issue(false);
  Issue(false, "read", other());
  consistent();
  IssuedToken rotated;
  // A rotation rewrites the row in place, so it must leave the counts alone.
  ASSERT_TRUE(RefreshToken(app(), a.refresh_token, "", &rotated).ok());
  bool revoked = false;
  ASSERT_TRUE(RevokeToken(app(), b.access_token, "", &revoked).ok());
  EXPECT_TRUE(revoked);
  consistent();
  ASSERT_TRUE(OAUTHDBToken("oauth_token").Revoke(rotated.id));
  // The row is aged after it was counted, so the purge in the next Issue has to take it off again.
  ExpireRow(Issue(false).id, -1);
  Issue(false);  // purges the expired one
  consistent();
  // Written by plain SQL and not through IssueToken, so the counts have to cope with a row the
  // issuing code has not seen before its client is deleted.
  Sql("INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
      "expired_time, flow_type, state, ip) VALUES ('u', '" + other() + "', 'read', '', 'x', '" +
      Now(60) + "', 'm', '', 'None')");
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Del(other_["id"].asInt64()));
  consistent();
}

TEST_F(ServerStoreTest, RefreshRotatesAndAReplayEndsTheLine) {
  IssuedToken first = Issue(true);
  IssuedToken second;
  // The line keeps its row and id while both secrets change, and the requested "read" narrows the
  // scope for good.
  ASSERT_TRUE(RefreshToken(app(), first.refresh_token, "read", &second).ok());
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.scope, "read");
  EXPECT_NE(second.access_token, first.access_token);
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_FALSE(Active(first.access_token));
  EXPECT_TRUE(Active(second.access_token));
  EXPECT_EQ(Count("oauth_token"), 1);

  // The scope may only narrow from what the token holds now.
  IssuedToken unused;
  // The line began with "read write" but now holds "read", and that is the measure. The refusal
  // must not use up the refresh token, because the rotation below still succeeds with it.
  EXPECT_EQ(RefreshToken(app(), second.refresh_token, "read write", &unused).code,
            kErrScopeNotAllowed);
  // Another client cannot use it, and that changes nothing.
  EXPECT_EQ(RefreshToken(other(), second.refresh_token, "", &unused).code, kErrGrantInvalid);
  // This token was already replaced, yet from another client it counts as invalid and not as a
  // replay. Otherwise any client holding an old token could end a line that is not its own.
  EXPECT_EQ(RefreshToken(other(), first.refresh_token, "", &unused).code, kErrGrantInvalid);
  EXPECT_TRUE(Active(second.access_token));

  IssuedToken third;
  // An empty scope asks for what the token holds now, so "read" carries over.
  ASSERT_TRUE(RefreshToken(app(), second.refresh_token, "", &third).ok());
  EXPECT_EQ(third.scope, "read");
  // The first token, two rotations back, is a replay: the line ends.
  EXPECT_EQ(RefreshToken(app(), first.refresh_token, "", &unused).code, kErrGrantReplayed);
  EXPECT_FALSE(Active(third.access_token));
  EXPECT_FALSE(Active(third.refresh_token, "refresh_token"));
  EXPECT_EQ(Count("oauth_token"), 0);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Token Revoked[refresh token replayed, user \"alice\", "
                                     "client \"" + app() + "\", scope \"read\"]"});
  OAUTHDBToken tokens("oauth_token");
  Json::Value verdict;
  EXPECT_FALSE(tokens.Verify(third.access_token, verdict));
  // The row is gone, but verification still tells a revoked token from one it has not seen.
  EXPECT_EQ(tokens.GetErrCode(), kErrTokenRevoked);
  // The line is already ended, so its last refresh token is simply invalid; it was not replaced by
  // a rotation and is no replay.
  EXPECT_EQ(RefreshToken(app(), third.refresh_token, "", &unused).code, kErrGrantInvalid);
}

// A rotation adds one row, whatever the line's history: the rows of earlier
// rotations stay as they were written, their expiry not pushed on, so each is
// forgotten once the line's refresh lifetime as of its rotation has ended,
// while the line itself goes on. A replay before that still ends the line.
TEST_F(ServerStoreTest, RotationAddsOneRowAndLeavesEarlierOnesAsTheyWere) {
  ManualClock clock(1'700'000'000);
  ScopedClock use(&clock);
  Json::Value settings(Json::objectValue);
  // A replaced token is remembered until its rotation time plus 10 s of access life plus 100 s of
  // refresh life.
  settings["token_expired"] = 10;
  settings["refresh_token_expired"] = 100;
  WriteSettings(settings);
  // Sorting by expiry puts the newest rotation last, so the earlier rows form a prefix that can be
  // compared as it stands.
  const std::string kRows =
      "SELECT digest || ' ' || line || ' ' || expired_time FROM oauth_replaced "
      "ORDER BY expired_time, digest";
  IssuedToken current = Issue(true);
  std::vector<std::string> replaced;
  for (int i = 0; i < 5; ++i) {
    // After 30 s the access token of 10 s has expired but the refresh token, good for 110 s, has
    // not, so each rotation succeeds at a time of its own.
    clock.Advance(30);
    const std::vector<std::string> before = Column(kRows);
    IssuedToken next;
    ASSERT_TRUE(RefreshToken(app(), current.refresh_token, "", &next).ok()) << i;
    const std::vector<std::string> after = Column(kRows);
    ASSERT_EQ(after.size(), before.size() + 1) << i;
    // The size check comes first and is an ASSERT, because std::equal reads as many elements from
    // after as before has.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
        << "rotation " << i << " changed the rows of earlier ones";
    // Index i holds the refresh token that rotation i put out of use, which the checks after the
    // loop rely on.
    replaced.push_back(current.refresh_token);
    current = next;
  }
  // Now 150 s on: the first rotation's row (30 + 10 + 100) has ended, the
  // second's (60 + 10 + 100) has not. Issuing purges.
  Issue(false);
  IssuedToken unused;
  // Its row ended at 140 s and was purged at 150 s, so the store can no longer recognise a replay
  // and answers as for an unknown token.
  EXPECT_EQ(RefreshToken(app(), replaced[0], "", &unused).code, kErrGrantInvalid);
  EXPECT_TRUE(Active(current.access_token)) << "a forgotten digest ends nothing";
  // Its row lasts until 170 s, so at 150 s it is still a replay and ends the line.
  EXPECT_EQ(RefreshToken(app(), replaced[1], "", &unused).code, kErrGrantReplayed);
  EXPECT_FALSE(Active(current.access_token));
  // Five rotations less the one purged. Ending the line leaves the remembered digests where they
  // are.
  EXPECT_EQ(Count("oauth_replaced"), 4);  // the purge took the first rotation's row only
}

// The purge removes an expired token's row, but verification keeps telling
// "expired" from "unknown" for the refresh lifetime after the expiry.
TEST_F(ServerStoreTest, VerifyStillSaysExpiredAfterThePurge) {
  ManualClock clock(1'700'000'000);
  ScopedClock use(&clock);
  Json::Value settings(Json::objectValue);
  settings["token_expired"] = 10;
  settings["refresh_token_expired"] = 100;
  WriteSettings(settings);
  const IssuedToken old_token = Issue(false);
  // Makes a new OAUTHDBToken for each call, so the code returned belongs to this verification and
  // not to an earlier one.
  auto verdict = [](const std::string& token) {
    OAUTHDBToken tokens("oauth_token");
    Json::Value out;
    EXPECT_FALSE(tokens.Verify(token, out));
    return tokens.GetErrCode();
  };
  // One second past the expiry at 10 s, with the row still in the table because nothing has been
  // issued since.
  clock.Advance(11);
  EXPECT_EQ(verdict(old_token.access_token), kErrTokenExpired) << "stored, expired";
  Issue(false);  // purges the expired row
  // Shows that the purge did take place; without it the next check would only repeat the stored
  // case. The cast makes the comparison with the clock numeric.
  EXPECT_EQ(Column("SELECT count(*) FROM oauth_token WHERE CAST(expired_time AS INTEGER) <= " +
                   std::to_string(clock.NowSeconds())),
            std::vector<std::string>{"0"});
  EXPECT_EQ(verdict(old_token.access_token), kErrTokenExpired) << "purged, expired lately";
  // The clock now stands at 111 s, past the 110 s (10 of access life and 100 of refresh life) for
  // which the expiry is remembered.
  clock.Advance(100);
  Issue(false);  // forgets it: the refresh lifetime after its expiry has passed
  EXPECT_EQ(verdict(old_token.access_token), kErrTokenUnknown);
}

TEST_F(ServerStoreTest, RefreshRefusesDeadAndForeignTokens) {
  Json::Value settings;
  settings["refresh_token_expired"] = 10;
  WriteSettings(settings);
  IssuedToken late = Issue(true);
  IssuedToken dead = Issue(true);
  IssuedToken bare = Issue(false);
  // With a refresh lifetime of 10 s, 5 s past the access expiry leaves 5 s for the refresh token,
  // while 11 s is one too many.
  ExpireRow(late.id, -5);   // access expired, refresh still usable
  ExpireRow(dead.id, -11);  // both past
  IssuedToken out;
  EXPECT_TRUE(RefreshToken(app(), late.refresh_token, "", &out).ok());
  EXPECT_EQ(RefreshToken(app(), dead.refresh_token, "", &out).code, kErrGrantInvalid);
  // An access token presented as a refresh token is refused even though it is alive.
  EXPECT_EQ(RefreshToken(app(), bare.access_token, "", &out).code, kErrGrantInvalid);
  // The bare token's row has an empty refresh column, so an empty token has to be refused and not
  // matched against it.
  EXPECT_EQ(RefreshToken(app(), "", "", &out).code, kErrGrantInvalid);
  // From here a refresh token that is still in date is refused as well, because its client is
  // disabled.
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(app_["id"].asInt64()));
  IssuedToken again;
  EXPECT_EQ(RefreshToken(app(), out.refresh_token, "", &again).code, kErrGrantInvalid);
}

TEST_F(ServerStoreTest, IntrospectionIsActiveOnlyForLiveTokensOfEnabledClients) {
  IssuedToken live = Issue(true, "read");
  IssuedToken expired = Issue(true);
  IssuedToken revoked = Issue(false);
  IssuedToken foreign = Issue(false, "read", other());
  // Ends the access token only; its refresh token lives on, which is why the same row appears
  // below once inactive and once active.
  ExpireRow(expired.id, -1);
  bool done = false;
  ASSERT_TRUE(RevokeToken(app(), revoked.access_token, "", &done).ok());
  // Disabled after its token was issued, so the token itself is in date and only the client's
  // state makes it inactive.
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(other_["id"].asInt64()));
  struct Case {
    const char* name;
    std::string token;
    std::string hint;
    bool active;
    // Defaults to the empty string, which is what an inactive answer must carry, so those cases
    // leave it out.
    const char* type = "";
  } kCases[] = {
      {"access token", live.access_token, "", true, "Bearer"},
      {"access token with a wrong hint", live.access_token, "refresh_token", true, "Bearer"},
      {"refresh token", live.refresh_token, "", true, "refresh_token"},
      {"refresh token with its hint", live.refresh_token, "refresh_token", true, "refresh_token"},
      {"expired access token", expired.access_token, "", false},
      {"refresh token outliving its access token", expired.refresh_token, "", true, "refresh_token"},
      {"revoked", revoked.access_token, "", false},
      {"disabled client", foreign.access_token, "", false},
      {"unknown", "0123", "", false},
      {"empty", "", "", false},
  };
  for (const Case& c : kCases) {
    TokenInfo info;
    // Unknown and empty tokens must also return ok: not being active is an answer and not an
    // error.
    ASSERT_TRUE(IntrospectToken(c.token, c.hint, &info).ok()) << c.name;
    EXPECT_EQ(info.active, c.active) << c.name;
    EXPECT_EQ(info.token_type, c.type) << c.name;
    if (!c.active) {
      // An inactive answer must not tell whose token it was or what it allowed.
      EXPECT_TRUE(info.client_id.empty() && info.scope.empty()) << c.name;
    }
  }
  TokenInfo info;
  ASSERT_TRUE(IntrospectToken(live.access_token, "", &info).ok());
  EXPECT_EQ(info.client_id, app());
  EXPECT_EQ(info.username, "alice");
  EXPECT_EQ(info.scope, "read");
  EXPECT_EQ(info.exp, live.expired_time);
}

TEST_F(ServerStoreTest, ADigestOfBothKindsIsLookedUpAsTheHintSays) {
  // One row's refresh digest made equal to another row's access digest.
  IssuedToken by_access = Issue(false, "read");
  IssuedToken by_refresh = Issue(true, "write");
  // The table holds SHA-256 digests and not the tokens, so writing this digest into the second row
  // makes one presented string match two rows. Scope "read" then shows that the access match won,
  // "write" that the refresh match did.
  Sql("UPDATE oauth_token SET refresh_token = '" + keywarden::base::Sha256Hex(by_access.access_token) +
      "' WHERE id = " + std::to_string(by_refresh.id));
  struct Case {
    const char* name;
    const char* hint;
    const char* type;
    const char* scope;
  } kCases[] = {
      {"no hint: the access token first", "", "Bearer", "read"},
      {"access hint", "access_token", "Bearer", "read"},
      {"refresh hint", "refresh_token", "refresh_token", "write"},
  };
  for (const Case& c : kCases) {
    TokenInfo info;
    ASSERT_TRUE(IntrospectToken(by_access.access_token, c.hint, &info).ok()) << c.name;
    EXPECT_TRUE(info.active) << c.name;
    EXPECT_EQ(info.token_type, c.type) << c.name;
    EXPECT_EQ(info.scope, c.scope) << c.name;
    // The same order where the token is read with the client's check.
    int64_t wait = -1;
    // The joined call has its own lookup, so the choice between the two rows is checked there
    // again with the same hint.
    ServerClient client;
    TokenInfo joined;
    ASSERT_TRUE(AuthenticateAndIntrospect("192.0.2.4", app(), app_["client_secret"].asString(),
                                          by_access.access_token, c.hint, &wait, &client, &joined)
                    .ok())
        << c.name;
    EXPECT_EQ(joined.token_type, c.type) << c.name;
    EXPECT_EQ(joined.scope, c.scope) << c.name;
  }
}

TEST_F(ServerStoreTest, RevocationEndsThePairOfItsOwnClientOnly) {
  IssuedToken by_refresh = Issue(true, "write");
  IssuedToken by_access = Issue(true, "read");
  // Starts as true, so the checks for false prove that the call wrote the value.
  bool revoked = true;
  // A token of another client is answered like an unknown one: the call succeeds, reports nothing
  // revoked and writes no log entry.
  ASSERT_TRUE(RevokeToken(other(), by_access.access_token, "", &revoked).ok());
  EXPECT_FALSE(revoked);
  ASSERT_TRUE(RevokeToken(app(), "unknown", "refresh_token", &revoked).ok());
  EXPECT_FALSE(revoked);
  EXPECT_EQ(Count("oauth_token"), 2);
  EXPECT_EQ(Count("oauth_log"), 0);

  // Given the refresh token, the access token of the same row ends too; the second revocation
  // below shows the opposite direction.
  ASSERT_TRUE(RevokeToken(app(), by_refresh.refresh_token, "refresh_token", &revoked).ok());
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(Active(by_refresh.access_token));
  ASSERT_TRUE(RevokeToken(app(), by_access.access_token, "access_token", &revoked).ok());
  EXPECT_TRUE(revoked);
  IssuedToken out;
  EXPECT_EQ(RefreshToken(app(), by_access.refresh_token, "", &out).code, kErrGrantInvalid);
  EXPECT_EQ(Count("oauth_token"), 0);
  // One entry for each real revocation, in order; the two calls that revoked nothing are absent.
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{
                "OAuth Token Revoked[by its client, user \"alice\", client \"" + app() +
                    "\", scope \"write\"]",
                "OAuth Token Revoked[by its client, user \"alice\", client \"" + app() +
                    "\", scope \"read\"]"}));

  // No revocation without its entry: a log that cannot be written leaves
  // the token as it was.
  IssuedToken kept = Issue(true, "read");
  // The trigger makes SQLite abort the insert of the log entry. The token can only survive this if
  // its deletion and the entry share one transaction.
  Sql("CREATE TRIGGER no_log BEFORE INSERT ON oauth_log BEGIN SELECT RAISE(ABORT, 'no log'); END");
  EXPECT_EQ(RevokeToken(app(), kept.access_token, "", &revoked).code, kErrDatabase);
  Sql("DROP TRIGGER no_log");
  EXPECT_TRUE(Active(kept.access_token));
}

// Wrong, shortened, lengthened, empty and foreign secrets give the same code as an unknown client,
// so the answer does not tell which part was wrong. The first case changes only the last
// character, taking 1 where the secret ends in 0 and 0 otherwise, so it is certain to differ.
TEST_F(ServerStoreTest, ClientAuthenticationFailsAlikeAndLogsNoSecret) {
  const std::string secret = app_["client_secret"].asString();
  ServerClient client;
  ASSERT_TRUE(AuthenticateClient(app(), secret, &client).ok());
  EXPECT_EQ(client.client_id, app());
  EXPECT_EQ(client.scope, "read write");
  struct Case {
    const char* name;
    std::string id;
    std::string secret;
  } kCases[] = {
      {"wrong secret", app(), secret.substr(0, 63) + (secret.back() == '0' ? "1" : "0")},
      {"secret prefix", app(), secret.substr(0, 10)},
      {"secret with more", app(), secret + "0"},
      {"empty secret", app(), ""},
      {"unknown client", "nobody", secret},
      {"other client's secret", app(), other_["client_secret"].asString()},
  };
  for (const Case& c : kCases) {
    // Preset so that a failed authentication can be seen to leave the caller's object untouched.
    ServerClient out{"unchanged", "", ""};
    EXPECT_EQ(AuthenticateClient(c.id, c.secret, &out).code, kErrClientAuthFailed) << c.name;
    EXPECT_EQ(out.client_id, "unchanged") << c.name;
  }
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(app_["id"].asInt64()));
  // The secret is right and worked above; a disabled client still gets the same code as a wrong
  // secret.
  EXPECT_EQ(AuthenticateClient(app(), secret, &client).code, kErrClientAuthFailed);

  int64_t wait = -1;
  // The client id comes from the request and may hold anything. The newline and the escape
  // character are logged as \x0a and \x1b, so that they can neither break the entry in two nor
  // reach a terminal.
  ASSERT_TRUE(RecordClientFailure("192.0.2.9", "guess\n\x1b[31mred", &wait).ok());
  EXPECT_EQ(wait, 0);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{
                "OAuth Client Authentication Failed[client \"guess\\x0a\\x1b[31mred\", from "
                "\"192.0.2.9\"]"});
}

// The joined read decides as the three calls it stands for: the address's
// refusal first, then the client, and only then the token.
TEST_F(ServerStoreTest, AuthenticateAndIntrospectDecidesAsTheSeparateCalls) {
  const std::string secret = app_["client_secret"].asString();
  IssuedToken live = Issue(true, "read");
  int64_t wait = -1;
  // Runs one past the free failures, since the extra one starts the refusal. The address ends in
  // 5, so the cases that use the one ending in 4 are not slowed.
  for (int i = 0; i <= kFreeFailures; ++i) {
    ASSERT_TRUE(RecordClientFailure("192.0.2.5", "x", &wait).ok());
  }
  struct Case {
    const char* name;
    const char* address;
    std::string client_id;
    std::string secret;
    std::string token;
    const char* hint;
    int code;
    // A refused address is told by a positive wait and not by the code, which stays kErrNone.
    bool refused;
    const char* type;  // "" when the token is not shown
  } kCases[] = {
      {"access token", "192.0.2.4", app(), secret, live.access_token, "", kErrNone, false, "Bearer"},
      {"refresh token by its hint", "192.0.2.4", app(), secret, live.refresh_token,
       "refresh_token", kErrNone, false, "refresh_token"},
      {"refresh token without its hint", "192.0.2.4", app(), secret, live.refresh_token, "",
       kErrNone, false, "refresh_token"},
      {"access token with the refresh hint", "192.0.2.4", app(), secret, live.access_token,
       "refresh_token", kErrNone, false, "Bearer"},
      {"unknown token", "192.0.2.4", app(), secret, "0123", "", kErrNone, false, ""},
      {"no token", "192.0.2.4", app(), secret, "", "", kErrNone, false, ""},
      {"wrong secret", "192.0.2.4", app(), secret + "0", live.access_token, "",
       kErrClientAuthFailed, false, ""},
      {"unknown client", "192.0.2.4", "nobody", secret, live.access_token, "",
       kErrClientAuthFailed, false, ""},
      {"refused address, right secret", "192.0.2.5", app(), secret, live.access_token, "",
       kErrNone, true, ""},
  };
  for (const Case& c : kCases) {
    ServerClient client{"unchanged", "", ""};
    TokenInfo info;
    // Reset for each case, so that a positive wait cannot be left over from the one before.
    wait = -1;
    ServerStatus s = AuthenticateAndIntrospect(c.address, c.client_id, c.secret, c.token, c.hint,
                                               &wait, &client, &info);
    EXPECT_EQ(s.code, c.code) << c.name << ": " << s.message;
    EXPECT_EQ(wait > 0, c.refused) << c.name;
    // The client is filled in only when it was authenticated and the address was not refused;
    // otherwise the preset value stays.
    EXPECT_EQ(client.client_id, c.code == kErrNone && !c.refused ? app() : "unchanged") << c.name;
    // An empty type marks the cases in which the token must not be shown, which includes a live
    // token asked about with a wrong secret.
    EXPECT_EQ(info.active, *c.type != '\0') << c.name;
    EXPECT_EQ(info.token_type, c.type) << c.name;
  }
  ServerClient client;
  TokenInfo info;
  ASSERT_TRUE(AuthenticateAndIntrospect("192.0.2.4", app(), secret, live.access_token, "", &wait,
                                        &client, &info).ok());
  EXPECT_EQ(client.scope, "read write");
  EXPECT_EQ(info.client_id, app());
  EXPECT_EQ(info.scope, "read");
  EXPECT_EQ(info.exp, live.expired_time);
}

TEST_F(ServerStoreTest, ThrottleRefusesAnAddressAfterItsFreeFailures) {
  int64_t wait = -1;
  // Recording and asking are both checked after each failure, because the last free one must not
  // start the refusal yet.
  for (int i = 0; i < kFreeFailures; ++i) {
    ASSERT_TRUE(RecordClientFailure("192.0.2.1", "x", &wait).ok());
    EXPECT_EQ(wait, 0) << i;
    ASSERT_TRUE(ClientThrottle("192.0.2.1", &wait).ok());
    EXPECT_EQ(wait, 0) << i;
  }
  ASSERT_TRUE(RecordClientFailure("192.0.2.1", "x", &wait).ok());
  EXPECT_EQ(wait, 0) << "the failure that starts the refusal is still answered as a failure";
  ASSERT_TRUE(ClientThrottle("192.0.2.1", &wait).ok());
  // The slowdown is 2 s, but the system clock may move on between the two calls, so 1 is accepted
  // too.
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 2);
  // A failure whose slot is gone is refused, and costs no entry.
  ASSERT_TRUE(RecordClientFailure("192.0.2.1", "x", &wait).ok());
  EXPECT_GE(wait, 1);
  // The count is kept by address: a neighbour without failures is not held back.
  ASSERT_TRUE(ClientThrottle("192.0.2.2", &wait).ok());
  EXPECT_EQ(wait, 0);
  // The free failures and the one that started the refusal were logged; the refused one after them
  // was not.
  EXPECT_EQ(Count("oauth_log"), kFreeFailures + 1);
}

// The failures of 60 parallel attempts from one new address: only the
// allowed number take a slot, whatever the interleaving.
TEST_F(ServerStoreTest, ParallelFailuresTakeOnlyTheAllowedSlots) {
  // Has to be larger than kFreeFailures + 1, or no attempt would be turned away and the test would
  // prove nothing.
  constexpr int kParallel = 60;
  // The threads only count into atomics, and the checks are made after they have been joined.
  std::atomic<int> answered_as_failure{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&] {
      int64_t wait = 0;
      if (!RecordClientFailure("192.0.2.7", "x", &wait).ok()) ++errors;
      else if (wait == 0) ++answered_as_failure;
      // The connection belongs to the thread that opened it, so each thread closes its own before
      // it ends.
      CloseThreadConnection();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // A wait of 0 means the attempt took a slot. If two threads could read the same count before
  // either wrote, more would get through than when run one by one.
  EXPECT_EQ(answered_as_failure.load(), kFreeFailures + 1);
  EXPECT_EQ(Count("oauth_log"), kFreeFailures + 1);
}

// Lifetimes, the refresh token's life and the throttle's refusal all end
// exactly when the store's clock says so: the clock is moved, nothing sleeps.
TEST_F(ServerStoreTest, LifetimesEndByTheStoresClock) {
  ManualClock clock(1'700'000'000);
  ScopedClock use(&clock);
  Json::Value settings;
  settings["token_expired"] = 100;
  settings["refresh_token_expired"] = 50;
  WriteSettings(settings);
  IssuedToken token = Issue(true);
  EXPECT_EQ(token.expired_time, 1'700'000'100);
  // The last second of the token's life. One second later the clock equals expired_time and the
  // token is already inactive, so the end is exclusive.
  clock.Advance(99);
  EXPECT_TRUE(Active(token.access_token));
  clock.Advance(1);
  EXPECT_FALSE(Active(token.access_token));
  OAUTHDBToken tokens("oauth_token");
  Json::Value verdict;
  EXPECT_FALSE(tokens.Verify(token.access_token, verdict));
  EXPECT_EQ(tokens.GetErrCode(), kErrTokenExpired);
  // The refresh token lives 50 s past the access token's expiry.
  clock.Advance(49);
  // At 149 s, the last second before the refresh token ends at 150 s.
  EXPECT_TRUE(Active(token.refresh_token, "refresh_token"));
  IssuedToken again;
  ASSERT_TRUE(RefreshToken(app(), token.refresh_token, "", &again).ok());
  // The new life is counted from the time of the refresh and not from the old expiry.
  EXPECT_EQ(again.expired_time, clock.NowSeconds() + 100);
  // Exactly 100 s of access life and 50 s of refresh life after the rotation, so the refresh token
  // ends at this second.
  clock.Advance(150);
  IssuedToken late;
  EXPECT_EQ(RefreshToken(app(), again.refresh_token, "", &late).code, kErrGrantInvalid);

  // The failure throttle: refused for exactly the slowdown, then free.
  int64_t wait = -1;
  for (int i = 0; i <= kFreeFailures; ++i) {
    ASSERT_TRUE(RecordClientFailure("192.0.2.7", "x", &wait).ok());
  }
  ASSERT_TRUE(ClientThrottle("192.0.2.7", &wait).ok());
  // Can be exact here, unlike in the throttle test on the system clock, because this clock stands
  // still between the calls.
  EXPECT_EQ(wait, 2);
  clock.Advance(2);
  ASSERT_TRUE(ClientThrottle("192.0.2.7", &wait).ok());
  EXPECT_EQ(wait, 0);
  // The entries were written before the clock moved on by 2 s; a single distinct value shows that
  // the log takes its time from the store's clock as well.
  EXPECT_EQ(Column("SELECT DISTINCT timestamp FROM oauth_log"),
            std::vector<std::string>{std::to_string(clock.NowSeconds() - 2)});
}

// Every write that a collision makes run again: the first run is rolled back
// as though it had collided, a change is committed before the second run,
// and the result is what the second run decided from what it read; nothing
// the discarded run decided reaches the caller or stays in the database.
TEST_F(ServerStoreTest, CollidedWritesDecideAgainFromWhatTheirSecondRunReads) {
  // The same second as first_time in the throttle rows inserted below, so those failures count as
  // recent.
  ManualClock clock(1'700'000'000);
  ScopedClock use(&clock);
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // returns the token or code the write takes
    std::string between;                   // SQL committed between the two runs
    std::function<void(const std::string&)> write_and_check;
  } const kCases[] = {
      {"issuance, the client disabled meanwhile", [] { return std::string(); },
       "UPDATE oauth_clientInfo SET enable = '0'",
       [this](const std::string&) {
         IssuedToken token;
         // The discarded run found the client enabled and would have issued the token; only the
         // second run can see it disabled.
         EXPECT_EQ(IssueToken(IssueRequest{app(), "a", "read", "m", "", "", true}, &token).code,
                   kErrClientUnusable);
         EXPECT_EQ(Count("oauth_token"), 0);
       }},
      {"issuance, nothing changed meanwhile", [] { return std::string(); }, "",
       [this](const std::string&) {
         IssuedToken token;
         ASSERT_TRUE(IssueToken(IssueRequest{app(), "a", "read", "m", "", "", true}, &token).ok());
         // The id handed to the caller must be that of the committed row and not the one the
         // discarded run received.
         EXPECT_EQ(Column("SELECT id FROM oauth_token"),
                   std::vector<std::string>{std::to_string(token.id)});
       }},
      {"refresh, the token revoked meanwhile", [this] { return Issue(true).refresh_token; },
       "DELETE FROM oauth_token",
       [this](const std::string& refresh) {
         IssuedToken out;
         EXPECT_EQ(RefreshToken(app(), refresh, "", &out).code, kErrGrantInvalid);
         // The first run had already made a new pair of tokens, which must not reach the caller
         // once the second run refuses.
         EXPECT_TRUE(out.access_token.empty());
         EXPECT_EQ(Count("oauth_replaced"), 0);
       }},
      {"code redemption, the code gone meanwhile",
       [this] {
         std::string code;
         EXPECT_TRUE(IssueGrantCode(GrantCodeBinding{app(), "alice", "read", "https://app.example/cb",
                                                     true, "challenge", "", "192.0.2.1"},
                                    &code)
                         .ok());
         return code;
       },
       "DELETE FROM oauth_grantCode",
       [this](const std::string& code) {
         IssuedToken out;
         EXPECT_EQ(RedeemGrantCode(code, app(), [](const GrantCodeBinding&) { return true; },
                                   "192.0.2.1", &out)
                       .code,
                   kErrGrantCodeUnknown);
         EXPECT_EQ(Count("oauth_token"), 0);
       }},
      {"revocation, the token gone meanwhile", [this] { return Issue(true).access_token; },
       "DELETE FROM oauth_token",
       [this](const std::string& access) {
         bool revoked = true;
         ASSERT_TRUE(RevokeToken(app(), access, "", &revoked).ok());
         EXPECT_FALSE(revoked) << "the discarded run's revocation reached the caller";
         EXPECT_EQ(Count("oauth_log"), 0) << "the discarded run's log entry stayed";
       }},
      {"sign-in throttle, failures counted meanwhile", [] { return std::string(); },
       "INSERT INTO oauth_signin_failure(subject, failures, first_time, blocked_until) "
       "VALUES ('pair 192.0.2.1 alice', 5, 1700000000, 0)",
       [this](const std::string&) {
         SignInReservation slot;
         ASSERT_TRUE(ReserveSignIn({"alice", "192.0.2.1", ""}, &slot).ok());
         EXPECT_TRUE(slot.granted);
         // The first run counted this attempt from zero and would have granted it without delay;
         // the second finds the 5 inserted failures and makes it 6.
         EXPECT_EQ(slot.seconds, 2) << "the sixth failure slows the pair down";
         EXPECT_EQ(Column("SELECT failures FROM oauth_signin_failure "
                          "WHERE subject = 'pair 192.0.2.1 alice'"),
                   std::vector<std::string>{"6"});
       }},
      {"client throttle, failures counted meanwhile", [] { return std::string(); },
       "INSERT INTO oauth_client_failure(address, failures, first_time, blocked_until) "
       "VALUES ('192.0.2.1', 5, 1700000000, 0)",
       [this](const std::string&) {
         int64_t wait = -1;
         ASSERT_TRUE(RecordClientFailure("192.0.2.1", "x", &wait).ok());
         EXPECT_EQ(wait, 0) << "the sixth failure still takes a slot";
         EXPECT_EQ(Column("SELECT failures FROM oauth_client_failure"),
                   std::vector<std::string>{"6"});
         // The first run's entry was rolled back with it, so one failure leaves one entry although
         // the write ran twice.
         EXPECT_EQ(Count("oauth_log"), 1);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store. The framework has already called SetUp once, hence TearDown
    // first, and its own TearDown afterwards matches the last SetUp made here.
    TearDown();
    SetUp();
    const std::string taken = c.arrange();
    // Read after arrange, so that the difference measures the write under test alone.
    const uint64_t retries = store::WriteRetries();
    const std::string between = c.between;
    // Set only now, because arrange also writes and would use up the single collision. The
    // callback runs between the two runs and commits the change that the second one has to notice.
    store::InjectCollisions(1, [between] {
      if (!between.empty()) Sql(between);
    });
    c.write_and_check(taken);
    store::InjectCollisions(0);
    // Without this check a case could pass though no collision took place, for instance the one
    // where nothing changes in between.
    EXPECT_EQ(store::WriteRetries(), retries + 1) << "the write did not run twice";
  }
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
