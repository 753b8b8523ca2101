// The OpenID tables on the real store: signing keys and their overlap,
// subject identifiers, remembered consent and how it ends, and the nonce and
// auth_time that travel from a grant code along its token line.
#include "oauthstore/openid.h"

#include <ctime>
#include <string>
#include <vector>

#include "oauth_db.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// Checks signing keys, account subjects, remembered consent and the post-logout redirect rule,
// reading results both from the calls and from the tables by SQL. Key ages are produced by
// rewriting the stored retirement time from Now(), not by waiting. The consent tests register one
// client in SetUp and drive grant codes through issue, redeem and refresh, so a value set on the
// code can be followed to the token and its successor. The redirect cases call a plain function
// and need no store.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The PEM and the JSON are built from the kid and hold no real key, so these tests rely on the
// store keeping both as plain text. The two numbers stay 0; a retired of 0 marks a key that still
// signs.
SigningKey Key(const std::string& kid) {
  return SigningKey{kid, "RS256", "PEM " + kid, "{\"kid\":\"" + kid + "\"}", 0, 0};
}

// Keeps the order the store returned and appends a star to the key that still signs, so one vector
// comparison checks membership, order and signing state together: "third*", "second" means third
// signs and second is retired.
std::vector<std::string> PublishedKids() {
  std::vector<SigningKey> keys;
  EXPECT_TRUE(PublishedSigningKeys(&keys).ok());
  std::vector<std::string> kids;
  for (const SigningKey& key : keys) kids.push_back(key.kid + (key.retired == 0 ? "*" : ""));
  return kids;
}

class OpenIdStoreTest : public StoreTest {};

TEST_F(OpenIdStoreTest, RotationKeepsTheOldKeyPublishedForTheOverlapOnly) {
  bool added = false;
  ASSERT_TRUE(AddSigningKey(Key("first"), false, &added).ok());
  EXPECT_TRUE(added);
  // With false the call adds a key only when none is signing yet, so "second" is dropped and not
  // stored. That is why the same kid can be added again below.
  ASSERT_TRUE(AddSigningKey(Key("second"), false, &added).ok());
  EXPECT_FALSE(added) << "init run again keeps the key it made";
  EXPECT_EQ(PublishedKids(), std::vector<std::string>{"first*"});

  // With true the call rotates: "second" becomes the signing key and "first" is marked retired but
  // stays published.
  ASSERT_TRUE(AddSigningKey(Key("second"), true, &added).ok());
  EXPECT_TRUE(added);
  ASSERT_TRUE(AddSigningKey(Key("third"), true, &added).ok());
  // Both were retired within this second; say which first.
  Sql("UPDATE oauth_signing_key SET retired = retired - 10 WHERE kid = 'first'");
  // The signing key comes first, then retired keys with the latest retirement first; moving
  // "first" back 10 s makes that order certain.
  EXPECT_EQ(PublishedKids(), (std::vector<std::string>{"third*", "second", "first"}));

  // Past the overlap a retired key is no longer published, and the next
  // rotation deletes it with its private key.
  Sql("UPDATE oauth_signing_key SET retired = " + std::to_string(Now() - kSigningKeyOverlap) +
      " WHERE kid = 'first'");
  // "first" is now retired for the full overlap and drops out, while "second", retired moments
  // ago, stays.
  EXPECT_EQ(PublishedKids(), (std::vector<std::string>{"third*", "second"}));
  ASSERT_TRUE(AddSigningKey(Key("fourth"), true, &added).ok());
  // Read from the table, not the published list, to show that the row of "first" is gone and not
  // merely hidden.
  EXPECT_EQ(Column("SELECT kid FROM oauth_signing_key ORDER BY kid"),
            (std::vector<std::string>{"fourth", "second", "third"}));

  // The boundary is tested on the predicate alone with a fixed time of 1'000'000, so a slow run
  // cannot shift a case across it.
  struct Case {
    const char* name;
    int64_t retired_ago;  // -1: still signing
    bool published;
  } const kCases[] = {
      {"signing", -1, true},
      {"just retired", 0, true},
      {"retired a second before the overlap ends", kSigningKeyOverlap - 1, true},
      {"retired exactly the overlap ago", kSigningKeyOverlap, false},
  };
  for (const Case& c : kCases) {
    SigningKey key = Key("k");
    // A negative age maps to retired 0, the mark of a signing key. The overlap has to stay below
    // 1'000'000 s, or the last case would compute 0 and be taken for a signing key.
    key.retired = c.retired_ago < 0 ? 0 : 1'000'000 - c.retired_ago;
    EXPECT_EQ(SigningKeyPublished(key, 1'000'000), c.published) << c.name;
  }
}

TEST_F(OpenIdStoreTest, SubjectsAreStableAndNeverHandedToAnotherAccount) {
  std::string alice;
  ASSERT_TRUE(AccountSubject("alice", 1001, &alice).ok());
  EXPECT_EQ(alice.size(), 32u);
  std::string again;
  ASSERT_TRUE(AccountSubject("alice", 1001, &again).ok());
  EXPECT_EQ(again, alice);
  // A uid of -1 means unknown and must not be compared with the stored 1001; taken as a different
  // uid, it would give the account a new subject.
  ASSERT_TRUE(AccountSubject("alice", -1, &again).ok());
  EXPECT_EQ(again, alice) << "a sign-in whose uid the system cannot tell keeps the subject";
  ASSERT_TRUE(FindAccountSubject("alice", &again).ok());
  EXPECT_EQ(again, alice);

  std::string bob;
  ASSERT_TRUE(AccountSubject("bob", 1002, &bob).ok());
  EXPECT_NE(bob, alice);

  // alice's account deleted, and a new account named alice with another uid.
  std::string successor;
  // The uid 1003 differs from the stored 1001, and that difference alone tells the store this is
  // another account under the same name.
  ASSERT_TRUE(AccountSubject("alice", 1003, &successor).ok());
  EXPECT_NE(successor, alice);
  // Two rows now carry the name alice, and the lookup by name has to pick the one not retired.
  ASSERT_TRUE(FindAccountSubject("alice", &again).ok());
  EXPECT_EQ(again, successor);
  // The old subject stays retired in the table, so it is never given again.
  EXPECT_EQ(Column("SELECT count(*) FROM oauth_account WHERE sub = '" + alice + "' AND retired <> 0"),
            std::vector<std::string>{"1"});
  // The lookup reads only: an account without a subject is an error here, whereas AccountSubject
  // would create one.
  EXPECT_EQ(FindAccountSubject("carol", &again).code, kErrSessionUnknown);
}

class ConsentTest : public StoreTest {
 public:
  // The base set-up runs first because the client is registered in the store it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("http://127.0.0.1:9999/cb", "openid profile email", "App", app_));
  }
  std::string app() const { return app_["client_id"].asString(); }

  // A grant code as the authorization endpoint issues it.
  std::string Approve(const std::string& scope, bool remembered, const OpenIdLine& openid = {}) {
    std::string code;
    // With remembered false the user was asked, so issuing the code also records the consent; with
    // true the code rests on a consent that is already stored.
    ServerStatus s = IssueGrantCode(
        GrantCodeBinding{app(), "alice", scope, "http://127.0.0.1:9999/cb", true, "challenge", "",
                         "127.0.0.1", openid, remembered},
        &code);
    EXPECT_TRUE(s.ok()) << s.message;
    return code;
  }
  bool Covers(const std::string& scope) {
    bool covered = false;
    EXPECT_TRUE(ConsentCovers("alice", app(), scope, &covered).ok());
    return covered;
  }
  // The binding check accepts everything, so the challenge and redirect URI put in by Approve are
  // not verified here; these tests are about what the token carries.
  IssuedToken Redeem(const std::string& code) {
    IssuedToken token;
    ServerStatus s = RedeemGrantCode(
        code, app(), [](const GrantCodeBinding&) { return true; }, "127.0.0.1", &token);
    EXPECT_TRUE(s.ok()) << s.message;
    return token;
  }

  // Public because the case functions below reach it through a ConsentTest reference, which the
  // derived test class could not do with a protected member.
  Json::Value app_;
};

TEST_F(ConsentTest, AnAskedConsentIsRememberedAndGrowsWithNewScopes) {
  EXPECT_FALSE(Covers("openid"));
  Approve("openid profile", false);
  EXPECT_TRUE(Covers("openid"));
  // Scopes are compared as sets, so the order of the request does not matter.
  EXPECT_TRUE(Covers("profile openid"));
  EXPECT_FALSE(Covers("openid email")) << "a scope not yet allowed asks again";
  // Asks for email alone: the new scope is added to the stored ones and does not replace them.
  Approve("email", false);
  EXPECT_TRUE(Covers("openid email profile"));
  std::vector<Consent> consents;
  ASSERT_TRUE(ListConsents("alice", &consents).ok());
  // One row per account and client, with later scopes appended: "openid profile" plus "email".
  ASSERT_EQ(consents.size(), 1u);
  EXPECT_EQ(consents[0].scope, "openid profile email");
  // A code issued on the remembered consent says so in the log.
  Approve("openid", true);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"OAuth Authorization Approved by Remembered Consent[user "
                                     "\"alice\", client \"App\" (\"" + app() +
                                     "\"), scope \"openid\", from \"127.0.0.1\"]"});
}

TEST_F(ConsentTest, TheAdministratorEndsAConsent) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and get the fixture as their
    // argument.
    void (*end)(ConsentTest& t);
  } const kCases[] = {
      {"revoking the account's token for the client",
       [](ConsentTest& t) {
         // The code is redeemed first because the case needs a token row to revoke; the consent
         // has to go with it.
         const IssuedToken token = t.Redeem(t.Approve("openid", false));
         OAUTHDBToken tokens("oauth_token");
         ASSERT_TRUE(tokens.Revoke(token.id));
       }},
      {"disabling the client",
       [](ConsentTest& t) {
         t.Approve("openid", false);
         OAUTHDBClientInfo clients("oauth_clientInfo");
         ASSERT_TRUE(clients.Disable(t.app_["id"].asInt64()));
         // Enabling the client again shows that the consent is ended and not just hidden while the
         // client is off.
         ASSERT_TRUE(clients.Enable(t.app_["id"].asInt64()));
       }},
      {"revoking the consent itself",
       [](ConsentTest& t) {
         t.Approve("openid", false);
         bool revoked = false;
         ASSERT_TRUE(RevokeConsent("alice", t.app(), &revoked).ok());
         EXPECT_TRUE(revoked);
       }},
      {"removing the client",
       [](ConsentTest& t) {
         // This case has to stay last: the client is registered once for the whole test, and a
         // later case would have none to approve for.
         t.Approve("openid", false);
         OAUTHDBClientInfo clients("oauth_clientInfo");
         ASSERT_TRUE(clients.Del(t.app_["id"].asInt64()));
       }},
  };
  for (const Case& c : kCases) {
    Sql("DELETE FROM oauth_consent");
    c.end(*this);
    EXPECT_EQ(Count("oauth_consent"), 0) << c.name;
  }
}

TEST_F(ConsentTest, NonceAndAuthTimeFollowTheCodeAlongItsLine) {
  // Issued without an OpenIdLine, as the counterpart that must stay a plain OAuth token through
  // redemption and refresh.
  const IssuedToken plain = Redeem(Approve("profile", false));
  EXPECT_FALSE(plain.openid.openid);
  EXPECT_EQ(plain.username, "alice");

  const IssuedToken token =
      Redeem(Approve("openid profile", false, OpenIdLine{true, "n-0S6_WzA2Mj", 1700000000}));
  EXPECT_TRUE(token.openid.openid);
  EXPECT_EQ(token.openid.nonce, "n-0S6_WzA2Mj");
  EXPECT_EQ(token.openid.auth_time, 1700000000);
  OpenIdLine line;
  ASSERT_TRUE(FindOpenIdLine(token.id, &line).ok());
  EXPECT_EQ(line.auth_time, 1700000000);
  ASSERT_TRUE(FindOpenIdLine(plain.id, &line).ok());
  EXPECT_FALSE(line.openid);

  IssuedToken refreshed;
  ASSERT_TRUE(RefreshToken(app(), token.refresh_token, "", &refreshed).ok());
  EXPECT_TRUE(refreshed.openid.openid);
  // The time of the original sign-in is kept; a refresh is not a new sign-in and must not move it.
  EXPECT_EQ(refreshed.openid.auth_time, 1700000000);
  EXPECT_EQ(refreshed.username, "alice");
  IssuedToken plain_refreshed;
  ASSERT_TRUE(RefreshToken(app(), plain.refresh_token, "", &plain_refreshed).ok());
  EXPECT_FALSE(plain_refreshed.openid.openid);
}

// The host is compared whole, so app.example.evil fails although it starts like app.example. Port
// 443 written out fails too, although the origin is the same, because the URI must already be in
// its normal form.
TEST(PostLogoutRedirect, SameOriginAsTheRegisteredRedirectUnderTheRegistrationRule) {
  struct Case {
    const char* name;
    const char* uri;
    const char* registered;
    bool allowed;
  } const kCases[] = {
      {"same origin, other path", "https://app.example/bye?x=1", "https://app.example/cb", true},
      {"the redirect URI itself", "https://app.example/cb", "https://app.example/cb", true},
      {"loopback http with its port", "http://127.0.0.1:9999/out", "http://127.0.0.1:9999/cb",
       true},
      {"other host", "https://evil.example/bye", "https://app.example/cb", false},
      {"a host that only starts alike", "https://app.example.evil/bye", "https://app.example/cb",
       false},
      {"other port", "http://127.0.0.1:9998/out", "http://127.0.0.1:9999/cb", false},
      {"other scheme", "http://app.example/bye", "https://app.example/cb", false},
      {"user info", "https://app.example@evil.example/", "https://app.example/cb", false},
      {"fragment", "https://app.example/bye#x", "https://app.example/cb", false},
      {"upper-case host (not its own serialization)", "https://APP.example/bye",
       "https://app.example/cb", false},
      {"default port written out", "https://app.example:443/bye", "https://app.example/cb", false},
      {"dot segments", "https://app.example/a/../bye", "https://app.example/cb", false},
      {"no path", "https://app.example", "https://app.example/cb", false},
      {"a client without a redirect URI", "https://app.example/bye", "", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PostLogoutRedirectAllowed(c.uri, c.registered), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
