// Client policies and secret rotation in the store: what is kept, what a
// refusal leaves, how authentication follows, and that the rows go with the
// client. Runs on both engines (oauthstore_test and oauthstore_test_postgres).
#include <string>
#include <vector>

#include "oauth_db.h"
#include "oauthstore/client_admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/server.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// Each test starts with one freshly registered client, which is confidential and has no policy row
// yet. The JSON that Add filled in stays in app_ for the whole test and is not read again from the
// store.
class ClientAdminTest : public StoreTest {
 protected:
  // A failed ASSERT in SetUp makes googletest skip the test body, so the tests can rely on app_
  // being filled.
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("https://app.example/cb", "read", "App", app_));
  }
  std::string app() const { return app_["client_id"].asString(); }
  // This stays the secret given at registration, also after a rotation, because app_ is not
  // refreshed. The rotation tests use it as the old secret.
  std::string secret() const { return app_["client_secret"].asString(); }

  Json::Value app_;
};

TEST_F(ClientAdminTest, PolicyIsKeptAsNormalisedAndLogged) {
  ClientPolicy policy;
  ASSERT_TRUE(GetClientPolicy(app(), &policy).ok());
  EXPECT_EQ(policy, DefaultClientPolicy()) << "a client never set has the default policy";
  // The default is computed on reading: asking for a policy must not create a row.
  EXPECT_EQ(Count("oauth_client_policy"), 0);

  policy.is_public = true;
  // The repeated grant must be dropped, with the first occurrences left in their order.
  policy.grant_types = {"authorization_code", "refresh_token", "authorization_code"};
  // The second URI is the one SetUp registered the client with, so normalising drops it and only
  // the loopback URI is kept.
  policy.redirect_uris = {"http://127.0.0.1:9999/cb", "https://app.example/cb"};
  policy.post_logout_redirect_uris = {"https://app.example/bye"};
  ClientPolicy stored;
  ASSERT_TRUE(SetClientPolicy(app(), policy, &stored).ok());
  ClientPolicy read;
  ASSERT_TRUE(GetClientPolicy(app(), &read).ok());
  EXPECT_EQ(read, stored);
  EXPECT_TRUE(read.is_public);
  EXPECT_EQ(read.grant_types, (std::vector<std::string>{"authorization_code", "refresh_token"}));
  EXPECT_EQ(read.redirect_uris, std::vector<std::string>{"http://127.0.0.1:9999/cb"});
  EXPECT_EQ(read.post_logout_redirect_uris, std::vector<std::string>{"https://app.example/bye"});
  // The whole column is compared, so exactly one entry may exist. Its counts come from the
  // normalised policy: two redirect URIs were handed in, one is reported.
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Client Policy Changed[client \"App\" (\"" + app() +
                                     "\"), public, grants authorization_code refresh_token, "
                                     "resource server no, 1 redirect URIs, 1 post-logout "
                                     "redirect URIs]"});
}

TEST_F(ClientAdminTest, RefusedPoliciesWriteNothing) {
  ClientPolicy public_cc = DefaultClientPolicy();
  // The default grants include client_credentials, so the public flag alone makes this policy
  // invalid.
  public_cc.is_public = true;
  ClientPolicy public_rs = DefaultClientPolicy();
  public_rs.is_public = true;
  // Without client_credentials the grant check passes, which leaves the resource server role as
  // the only reason to refuse.
  public_rs.grant_types = {"authorization_code"};
  public_rs.resource_server = true;
  ClientPolicy unknown = DefaultClientPolicy();
  unknown.grant_types.push_back("password");
  // The store's own registration rule, not a stand-in: it refuses what a
  // browser would read differently.
  ClientPolicy bad_uri = DefaultClientPolicy();
  bad_uri.redirect_uris = {"https://APP.example/cb"};
  ClientPolicy bad_logout = DefaultClientPolicy();
  // Plain http is taken for loopback hosts only, and the rule holds for logout URIs as it does for
  // redirect URIs.
  bad_logout.post_logout_redirect_uris = {"http://app.example/bye"};
  ClientPolicy many = DefaultClientPolicy();
  // The <= is intended: it gives kMaxPolicyUris + 1 different URIs, one more than a policy may
  // hold.
  for (size_t i = 0; i <= kMaxPolicyUris; ++i) {
    many.redirect_uris.push_back("https://app.example/" + std::to_string(i));
  }
  // The policy is held by reference, so the named policies above must outlive the table. A
  // temporary bound in this brace initialisation lives as long as the array.
  struct Case {
    const char* name;
    std::string client_id;
    const ClientPolicy& policy;
    int code;
  } kCases[] = {
      {"public with client_credentials", app(), public_cc, kErrPolicyPublicGrant},
      {"public resource server", app(), public_rs, kErrPolicyPublicRole},
      {"unknown grant", app(), unknown, kErrPolicyGrant},
      {"redirect URI a browser rewrites", app(), bad_uri, kErrBadRedirectUri},
      {"plain http logout URI to a remote host", app(), bad_logout, kErrBadRedirectUri},
      {"too many URIs", app(), many, kErrPolicyTooManyUris},
      {"no such client", "nobody", DefaultClientPolicy(), kErrNoSuchClient},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SetClientPolicy(c.client_id, c.policy, nullptr).code, c.code) << c.name;
  }
  // Checked once after all cases: a single row left by any of the refusals would show here.
  EXPECT_EQ(Count("oauth_client_policy"), 0);
  EXPECT_EQ(Count("oauth_log"), 0);
}

TEST_F(ClientAdminTest, PublicClientNamesItselfAndHasNoSecret) {
  ServerClient client;
  EXPECT_EQ(IdentifyPublicClient(app(), &client).code, kErrClientAuthFailed)
      << "a confidential client cannot authenticate by its name";
  ClientPolicy policy = DefaultClientPolicy();
  policy.is_public = true;
  // The default grants must be replaced first, since a public client with client_credentials is
  // refused.
  policy.grant_types = {"authorization_code", "refresh_token"};
  ASSERT_TRUE(SetClientPolicy(app(), policy, nullptr).ok());
  ASSERT_TRUE(IdentifyPublicClient(app(), &client).ok());
  EXPECT_EQ(client.client_id, app());
  EXPECT_TRUE(client.policy.is_public);
  // The secret is the right one, so the refusal comes from the policy. The code is the same as for
  // an unknown or disabled client, so a caller cannot tell these cases apart.
  EXPECT_EQ(AuthenticateClient(app(), secret(), &client).code, kErrClientAuthFailed)
      << "the stored secret of a public client opens nothing";
  SecretRotation rotation;
  EXPECT_EQ(RotateClientSecret(app(), 60, &rotation).code, kErrPolicyPublicSecret);
  EXPECT_EQ(IdentifyPublicClient("nobody", &client).code, kErrClientAuthFailed);
  // The policy still says public, so the refusal that follows can only come from the client being
  // switched off.
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(app_["id"].asInt64()));
  EXPECT_EQ(IdentifyPublicClient(app(), &client).code, kErrClientAuthFailed);
}

// The grace ends exactly when the store's clock says so: the clock is moved,
// nothing sleeps.
TEST_F(ClientAdminTest, RotatedSecretKeepsTheOldOneForItsGraceOnly) {
  ManualClock clock(1'700'000'000);
  // Declared after the clock it points to, and therefore destroyed before it.
  ScopedClock use(&clock);
  const std::string old_secret = secret();
  SecretRotation rotation;
  ASSERT_TRUE(RotateClientSecret(app(), 600, &rotation).ok());
  ASSERT_EQ(rotation.client_secret.size(), 64u);
  EXPECT_NE(rotation.client_secret, old_secret);
  // The end is the clock's time plus the grace: 1'700'000'000 + 600.
  EXPECT_EQ(rotation.previous_until, 1'700'000'600);
  EXPECT_EQ(Column("SELECT client_secret FROM oauth_clientInfo"),
            std::vector<std::string>{rotation.client_secret});
  EXPECT_EQ(Count("oauth_client_secret_grace"), 1);
  EXPECT_EQ(Column("SELECT count(*) FROM oauth_client_secret_grace WHERE digest = '" +
                   old_secret + "'"),
            std::vector<std::string>{"0"})
      << "the previous secret is kept as a digest only";

  ServerClient client;
  EXPECT_TRUE(AuthenticateClient(app(), rotation.client_secret, &client).ok());
  // The time is now 1'700'000'599, one second before previous_until.
  clock.Advance(599);
  EXPECT_TRUE(AuthenticateClient(app(), old_secret, &client).ok()) << "the grace's last second";
  int64_t until = 0;
  ASSERT_TRUE(SecretGraceUntil(app(), &until).ok());
  EXPECT_EQ(until, rotation.previous_until);
  EXPECT_EQ(Count("oauth_log"), 1) << "authentications within the grace write nothing";

  // Now the time equals previous_until, and the old secret is refused: the end itself is outside
  // the grace.
  clock.Advance(1);
  EXPECT_EQ(AuthenticateClient(app(), old_secret, &client).code, kErrClientAuthFailed);
  EXPECT_TRUE(AuthenticateClient(app(), rotation.client_secret, &client).ok());
  // No cleanup was called. The authentications above removed the row, and although there were two
  // of them the log below holds a single entry for the end.
  EXPECT_EQ(Count("oauth_client_secret_grace"), 0) << "the passed grace is ended";
  ASSERT_TRUE(SecretGraceUntil(app(), &until).ok());
  // Zero means that no previous secret is accepted.
  EXPECT_EQ(until, 0);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{
                "OAuth Client Secret Rotated[client \"App\" (\"" + app() +
                    "\"), previous secret accepted for 600 s]",
                "OAuth Client Previous Secret Ended[client \"App\" (\"" + app() + "\")]"}));
}

TEST_F(ClientAdminTest, ZeroGraceAndASecondRotationEndThePreviousSecretAtOnce) {
  const std::string first = secret();
  SecretRotation second;
  ASSERT_TRUE(RotateClientSecret(app(), 600, &second).ok());
  SecretRotation third;
  // The 600 second grace of the first rotation is still running here. A client has at most one
  // previous secret, so this rotation must drop the first one, and with a grace of 0 the second is
  // not kept either.
  ASSERT_TRUE(RotateClientSecret(app(), 0, &third).ok());
  EXPECT_EQ(third.previous_until, 0);
  ServerClient client;
  EXPECT_EQ(AuthenticateClient(app(), first, &client).code, kErrClientAuthFailed);
  EXPECT_EQ(AuthenticateClient(app(), second.client_secret, &client).code, kErrClientAuthFailed);
  EXPECT_TRUE(AuthenticateClient(app(), third.client_secret, &client).ok());
  EXPECT_EQ(Count("oauth_client_secret_grace"), 0);
  EXPECT_EQ(Count("oauth_log"), 3) << "two rotations and the end of the previous secret";

  SecretRotation refused;
  // Both ends of the range are tried from outside. Zero was accepted above, so -1 is the nearest
  // value below it.
  EXPECT_EQ(RotateClientSecret(app(), -1, &refused).code, kErrPolicyBadGrace);
  EXPECT_EQ(RotateClientSecret(app(), kMaxSecretGrace + 1, &refused).code, kErrPolicyBadGrace);
  EXPECT_EQ(RotateClientSecret("nobody", 0, &refused).code, kErrNoSuchClient);
  // A refused rotation must leave the current secret in place, or the client would be locked out
  // with a secret nobody was given.
  EXPECT_EQ(Column("SELECT client_secret FROM oauth_clientInfo"),
            std::vector<std::string>{third.client_secret});
  EXPECT_EQ(Count("oauth_log"), 3);
}

TEST_F(ClientAdminTest, RemovingTheClientRemovesItsPolicyAndPreviousSecret) {
  ClientPolicy policy = DefaultClientPolicy();
  policy.resource_server = true;
  // The policy and the rotation each put a row in their table first. Without them the zero counts
  // after the removal would prove nothing.
  ASSERT_TRUE(SetClientPolicy(app(), policy, nullptr).ok());
  SecretRotation rotation;
  ASSERT_TRUE(RotateClientSecret(app(), 600, &rotation).ok());
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Del(app_["id"].asInt64()));
  EXPECT_EQ(Count("oauth_client_policy"), 0);
  EXPECT_EQ(Count("oauth_client_secret_grace"), 0);
  ClientPolicy read;
  // A removed client is an error, while an existing client without a policy row reads as the
  // default policy.
  EXPECT_EQ(GetClientPolicy(app(), &read).code, kErrNoSuchClient);
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
