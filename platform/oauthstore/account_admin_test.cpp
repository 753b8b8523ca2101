// The administrator's view of accounts in the store: sessions with the
// clients they served, ending an account's sessions, and ending everything
// of an account in one step. Runs on both engines.
#include <string>
#include <vector>

#include "oauth_db.h"
#include "oauthstore/account_admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/openid.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// Registers two clients before each test, so that a test can tell what belongs to one client from
// what belongs to the account as a whole.
class AccountAdminTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    // Add fills `app_` with the registration, from which app() reads the client id. ASSERT ends
    // the set-up at once if it fails, since the ids would be useless.
    ASSERT_TRUE(clients.Add("https://app.example/cb", "read", "App", app_));
    ASSERT_TRUE(clients.Add("https://wiki.example/cb", "read", "Wiki", wiki_));
  }
  std::string app() const { return app_["client_id"].asString(); }
  std::string wiki() const { return wiki_["client_id"].asString(); }

  // EXPECT is used because ASSERT can only stand in a function that returns void. After a failure
  // the test goes on with the session as it is.
  SignInSession SignIn(const std::string& user, const std::string& address) {
    std::string cookie;
    SignInSession session;
    const ServerStatus s = StartSignInSession(SessionStart{user, address, -1, ""}, &cookie, &session);
    EXPECT_TRUE(s.ok()) << s.message;
    return session;
  }

  Json::Value app_, wiki_;
};

TEST_F(AccountAdminTest, SessionsShowTheirClientsAndLastUse) {
  // With a clock moved by hand, the test can compare exact times: alice signs in at second 0, bob
  // at 10, and alice's uses fall at 20, 30 and 40.
  ManualClock clock(1'700'000'000);
  ScopedClock use(&clock);
  const SignInSession alice = SignIn("alice", "192.0.2.1");
  clock.Advance(10);
  const SignInSession bob = SignIn("bob", "192.0.2.2");
  clock.Advance(10);
  ASSERT_TRUE(NoteSessionUse(alice.id, app()).ok());
  clock.Advance(10);
  ASSERT_TRUE(NoteSessionUse(alice.id, wiki()).ok());
  clock.Advance(10);
  // A second use of the same client: it has to move that client to the front and must not list it
  // twice.
  ASSERT_TRUE(NoteSessionUse(alice.id, app()).ok());

  std::vector<SessionView> all;
  ASSERT_TRUE(ListSessions("", &all).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].session.username, "bob") << "newest sign-in first";
  // Bob signed in ten seconds after the start and used no client, so his sign-in time stands in
  // for the last use.
  EXPECT_EQ(all[0].last_used, 1'700'000'010) << "never used: its sign-in";
  EXPECT_TRUE(all[0].clients.empty());
  EXPECT_EQ(all[1].session.address, "192.0.2.1");
  EXPECT_EQ(all[1].session.auth_time, 1'700'000'000);
  EXPECT_EQ(all[1].last_used, 1'700'000'040);
  // The app was last used at 40 and the wiki at 30, so the app leads although it was also the
  // first one used.
  EXPECT_EQ(all[1].clients, (std::vector<std::string>{app(), wiki()})) << "most recent first, once each";

  std::vector<SessionView> only;
  ASSERT_TRUE(ListSessions("alice", &only).ok());
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].session.id, alice.id);
}

// Alice has two sessions and bob one, so the count shows that both of hers end and the list shows
// that his stays.
TEST_F(AccountAdminTest, EndingAnAccountsSessionsLeavesOthers) {
  const SignInSession first = SignIn("alice", "192.0.2.1");
  const SignInSession second = SignIn("alice", "192.0.2.9");
  const SignInSession bob = SignIn("bob", "192.0.2.2");
  // Creates the one client row in this test. Without it, the count of 0 further down would hold
  // even if the rows were never deleted.
  ASSERT_TRUE(NoteSessionUse(first.id, app()).ok());
  // Starts at a value that no count can have, so a result that was never written shows up.
  int64_t ended = -1;
  ASSERT_TRUE(EndAccountSessions("alice", &ended).ok());
  EXPECT_EQ(ended, 2);
  std::vector<SessionView> left;
  ASSERT_TRUE(ListSessions("", &left).ok());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session.id, bob.id);
  EXPECT_EQ(Count("oauth_session_client"), 0) << "the ended sessions' client rows go too";
  EXPECT_EQ(Column("SELECT msg FROM oauth_log WHERE msg LIKE 'OAuth Sessions Ended%'"),
            std::vector<std::string>{"OAuth Sessions Ended[user \"alice\", 2 sessions]"});

  // `ended` still holds 2 from the call before, so the 0 also proves that it is written when there
  // is nothing to end. An unknown account is a success, not an error.
  ASSERT_TRUE(EndAccountSessions("nobody", &ended).ok());
  EXPECT_EQ(ended, 0);
  // The one entry is the one for alice from the first call.
  EXPECT_EQ(Column("SELECT count(*) FROM oauth_log WHERE msg LIKE 'OAuth Sessions Ended%'"),
            std::vector<std::string>{"1"})
      << "nothing ended, nothing logged";
}

// Gives alice something of each kind and bob a token, a session and a consent, so that each
// deletion can be checked for reaching too far.
TEST_F(AccountAdminTest, EndAccountEndsTokensSessionsConsentsAndCodesAtOnce) {
  const SignInSession session = SignIn("alice", "192.0.2.1");
  SignIn("bob", "192.0.2.2");
  IssuedToken alice_token, bob_token;
  ASSERT_TRUE(IssueToken(IssueRequest{app(), "alice", "read", "manual", "", "", true}, &alice_token).ok());
  IssuedToken second;
  ASSERT_TRUE(IssueToken(IssueRequest{wiki(), "alice", "read", "manual", "", "", false}, &second).ok());
  ASSERT_TRUE(IssueToken(IssueRequest{app(), "bob", "read", "manual", "", "", true}, &bob_token).ok());
  // The consents are written straight into the table, with a key made of the client id, a space
  // and the user name.
  Sql("INSERT INTO oauth_consent(consent_key, username, client_id, scope, created) VALUES "
      "('" + app() + " alice', 'alice', '" + app() + "', 'read', 1), "
      "('" + app() + " bob', 'bob', '" + app() + "', 'read', 1)");
  GrantCodeBinding binding;
  binding.client_id = app();
  binding.username = "alice";
  binding.scope = "read";
  binding.redirect_uri = "https://app.example/cb";
  binding.code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  std::string code;
  ASSERT_TRUE(IssueGrantCode(binding, &code).ok());

  AccountEnded ended;
  ASSERT_TRUE(EndAccount("alice", &ended).ok());
  // Two calls of IssueToken count as two tokens; the refresh token issued with the first is not
  // counted on its own.
  EXPECT_EQ(ended.tokens, 2);
  EXPECT_EQ(ended.sessions, 1);
  EXPECT_EQ(ended.consents, 1);
  EXPECT_EQ(ended.codes, 1);

  TokenInfo info;
  ASSERT_TRUE(IntrospectToken(alice_token.access_token, "", &info).ok());
  EXPECT_FALSE(info.active);
  // The refresh token is checked separately: if it stayed active, the account could get new access
  // tokens with it.
  ASSERT_TRUE(IntrospectToken(alice_token.refresh_token, "refresh_token", &info).ok());
  EXPECT_FALSE(info.active);
  OAUTHDBToken tokens("oauth_token");
  Json::Value verdict;
  EXPECT_FALSE(tokens.Verify(second.access_token, verdict));
  // The error code tells a revoked token from one that is merely unknown, which the bare `active`
  // flag cannot show.
  EXPECT_EQ(tokens.GetErrCode(), kErrTokenRevoked) << "revoked, as the administrator revokes";
  ASSERT_TRUE(IntrospectToken(bob_token.access_token, "", &info).ok());
  EXPECT_TRUE(info.active) << "another account keeps its tokens";
  SignInSession found;
  EXPECT_EQ(FindSignInSession("x", &found).code, kErrSessionUnknown);
  std::vector<SessionView> left;
  ASSERT_TRUE(ListSessions("alice", &left).ok());
  EXPECT_TRUE(left.empty());
  std::vector<Consent> consents;
  ASSERT_TRUE(ListConsents("", &consents).ok());
  // Lists the consents of all accounts: only bob's is left, so the deletion went by account and
  // not by client, since both consents were for the app.
  ASSERT_EQ(consents.size(), 1u);
  EXPECT_EQ(consents[0].username, "bob");
  // The code approved before cannot be exchanged any more.
  IssuedToken late;
  // The callback accepts any binding, so the refusal cannot come from that check; the error has to
  // be that the code is unknown.
  EXPECT_EQ(RedeemGrantCode(code, app(), [](const GrantCodeBinding&) { return true; }, "", &late).code,
            kErrGrantCodeUnknown);
  const std::vector<std::string> log = Column("SELECT msg FROM oauth_log ORDER BY id");
  // The last entry sums up the whole operation in one line, with the same four counts as `ended`.
  EXPECT_EQ(log.back(), "OAuth Account Ended[user \"alice\", 2 tokens, 1 sessions, 1 consents, 1 codes]");
  (void)session;
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
