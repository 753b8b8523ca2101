// Grant codes, sign-in sessions and the sign-in throttle on the real store.
#include "oauthstore/signin.h"

#include <openssl/evp.h>

#include <ctime>
#include <string>

#include "oauth_db.h"
#include "oauthstore/server.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// The current time as SQL text, the same on both engines.
std::string Now() { return std::to_string(std::time(nullptr)); }

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

class GrantCodeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("http://127.0.0.1:9999/cb", "read write", "App", app_));
    ASSERT_TRUE(clients.Add("http://127.0.0.1:9998/cb", "read", "Other", other_));
  }
  std::string app() const { return app_["client_id"].asString(); }
  std::string other() const { return other_["client_id"].asString(); }

  GrantCodeBinding Binding(const std::string& client_id) const {
    return GrantCodeBinding{client_id, "alice",     "read", "http://127.0.0.1:9999/cb",
                            true,      "challenge", "st",   "127.0.0.1"};
  }
  std::string Issue(const std::string& client_id) {
    std::string code;
    ServerStatus s = IssueGrantCode(Binding(client_id), &code);
    EXPECT_TRUE(s.ok()) << s.message;
    return code;
  }
  ServerStatus Redeem(const std::string& code, const std::string& client_id, IssuedToken* token,
                      bool fits = true) {
    return RedeemGrantCode(
        code, client_id,
        [&](const GrantCodeBinding& b) {
          seen_ = b;
          return fits;
        },
        "10.0.0.1", token);
  }

  Json::Value app_;
  Json::Value other_;
  GrantCodeBinding seen_;
};

TEST_F(GrantCodeTest, IssueKeepsTheDigestAndTheBindingAndLogsTheApproval) {
  const std::string code = Issue(app());
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(Column("SELECT code FROM oauth_grantCode"), std::vector<std::string>{Sha256Hex(code)});
  EXPECT_EQ(
      Column("SELECT username || ' ' || client_id || ' ' || scope || ' ' || state || ' ' || ip "
             "FROM oauth_grantCode"),
      std::vector<std::string>{"alice " + app() + " read st 127.0.0.1"});
  EXPECT_EQ(Column("SELECT redirect_uri || ' ' || redirect_given || ' ' || code_challenge FROM "
                   "oauth_grantCode_binding"),
            std::vector<std::string>{"http://127.0.0.1:9999/cb 1 challenge"});
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Authorization Approved[user alice, client App (" +
                                     app() + "), scope read, from 127.0.0.1]"});
  EXPECT_EQ(
      Column("SELECT CASE WHEN CAST(expired_time AS BIGINT) - " + Now() +
             " BETWEEN 598 AND 600 THEN 1 ELSE 0 END FROM oauth_grantCode"),
      std::vector<std::string>{"1"});
}

TEST_F(GrantCodeTest, IssueRefusals) {
  GrantCodeBinding wide = Binding(app());
  wide.scope = "admin";
  std::string code;
  EXPECT_EQ(IssueGrantCode(wide, &code).code, kErrScopeNotAllowed);
  EXPECT_EQ(IssueGrantCode(Binding("nobody"), &code).code, kErrClientUnusable);
  OAUTHDBClientInfo clients("oauth_clientInfo");
  ASSERT_TRUE(clients.Disable(app_["id"].asInt64()));
  EXPECT_EQ(IssueGrantCode(Binding(app()), &code).code, kErrClientUnusable);
  EXPECT_EQ(Count("oauth_grantCode"), 0);
  EXPECT_EQ(Count("oauth_grantCode_binding"), 0);
  EXPECT_EQ(Count("oauth_log"), 0);
}

TEST_F(GrantCodeTest, OnlyLiveCodesCountAgainstTheLimit) {
  WriteSettings(Json::Value(Json::objectValue));
  Json::Value settings(Json::objectValue);
  settings["grantcode_max"] = 2;
  WriteSettings(settings);
  Issue(app());
  Issue(app());
  std::string code;
  EXPECT_EQ(IssueGrantCode(Binding(app()), &code).code, kErrGrantCodeLimit);
  Sql("UPDATE oauth_grantCode SET expired_time = '1' WHERE id = 1");
  EXPECT_TRUE(IssueGrantCode(Binding(app()), &code).ok()) << "an expired code does not count";
  EXPECT_EQ(Count("oauth_grantCode"), 2) << "and it was purged";
}

TEST_F(GrantCodeTest, ExchangeOnceThenReplayRevokesTheTokens) {
  const std::string code = Issue(app());
  IssuedToken token;
  ServerStatus s = Redeem(code, app(), &token);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(seen_.redirect_uri, "http://127.0.0.1:9999/cb");
  EXPECT_EQ(seen_.code_challenge, "challenge");
  EXPECT_TRUE(seen_.redirect_uri_given);
  EXPECT_FALSE(token.refresh_token.empty());
  EXPECT_EQ(token.scope, "read");
  EXPECT_EQ(
      Column("SELECT username || ' ' || flow_type || ' ' || state || ' ' || ip FROM oauth_token"),
      std::vector<std::string>{"alice authorization_code st 10.0.0.1"});
  EXPECT_EQ(Count("oauth_grantCode"), 0) << "a used code is no longer a live code";

  // The line rotates once; the replayed code still ends it.
  IssuedToken rotated;
  ASSERT_TRUE(RefreshToken(app(), token.refresh_token, "", &rotated).ok());
  IssuedToken again;
  EXPECT_EQ(Redeem(code, app(), &again).code, kErrGrantCodeReplayed);
  EXPECT_EQ(Count("oauth_token"), 0);
  TokenInfo info;
  ASSERT_TRUE(IntrospectToken(rotated.access_token, "", &info).ok());
  EXPECT_FALSE(info.active);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"OAuth Token Revoked[code replayed, user alice, client " +
                                     app() + ", scope read]"});
  EXPECT_EQ(Redeem(code, other(), &again).code, kErrGrantCodeReplayed)
      << "a replay stays one, whoever presents it";
}

TEST_F(GrantCodeTest, FailedExchanges) {
  const std::string code = Issue(app());
  IssuedToken token;
  EXPECT_EQ(Redeem(code, other(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Redeem("", app(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Redeem(code + "0", app(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Count("oauth_grantCode"), 1) << "another client cannot use the code up";

  EXPECT_EQ(Redeem(code, app(), &token, false).code, kErrGrantCodeMismatch);
  EXPECT_EQ(Redeem(code, app(), &token).code, kErrGrantCodeUnknown)
      << "a mismatch uses the code up";
  EXPECT_EQ(Count("oauth_token"), 0);
  EXPECT_EQ(Count("oauth_grantCode_binding"), 0);

  const std::string expired = Issue(app());
  Sql("UPDATE oauth_grantCode SET expired_time = '" + Now() + "'");
  EXPECT_EQ(Redeem(expired, app(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Count("oauth_token"), 0);
}

TEST_F(GrantCodeTest, RemovingTheClientRemovesItsCodes) {
  const std::string code = Issue(app());
  OAUTHDBClientInfo clients("oauth_clientInfo");
  ASSERT_TRUE(clients.Del(app_["id"].asInt64()));
  IssuedToken token;
  EXPECT_EQ(Redeem(code, app(), &token).code, kErrGrantCodeUnknown);
}

class SignInStoreTest : public StoreTest {};

TEST_F(SignInStoreTest, SessionsLiveTheirLifetime) {
  std::string session;
  ASSERT_TRUE(StartSignInSession("alice", "127.0.0.1", 900, &session).ok());
  EXPECT_EQ(Column("SELECT digest FROM oauth_signin_session"),
            std::vector<std::string>{Sha256Hex(session)});
  std::string user;
  ASSERT_TRUE(FindSignInSession(session, &user).ok());
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(FindSignInSession(session + "0", &user).code, kErrSessionUnknown);
  EXPECT_EQ(FindSignInSession("", &user).code, kErrSessionUnknown);
  Sql("UPDATE oauth_signin_session SET expired_time = " + Now());
  EXPECT_EQ(FindSignInSession(session, &user).code, kErrSessionUnknown);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Sign-in[user alice, from 127.0.0.1]"});
}

TEST_F(SignInStoreTest, FailuresAreCountedPerUserAndPerAddress) {
  int64_t left = 0;
  for (int64_t i = 1; i <= kFreeFailures; ++i) {
    ASSERT_TRUE(RecordSignInFailure("alice", "10.0.0.1", &left).ok());
    EXPECT_EQ(left, 0) << "failure " << i << " is free";
  }
  ASSERT_TRUE(RecordSignInFailure("alice", "10.0.0.1", &left).ok());
  EXPECT_GT(left, 0);
  struct Case {
    const char* name;
    const char* user;
    const char* address;
    bool refused;
  } kCases[] = {
      {"same user, same address", "alice", "10.0.0.1", true},
      {"same user from elsewhere", "alice", "10.0.0.2", true},
      {"other user, same address", "bob", "10.0.0.1", true},
      {"other user from elsewhere", "bob", "10.0.0.2", false},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(SignInThrottle(c.user, c.address, &left).ok());
    EXPECT_EQ(left > 0, c.refused) << c.name;
  }
  EXPECT_EQ(Count("oauth_log"), kFreeFailures + 1);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log LIMIT 1"),
            std::vector<std::string>{"OAuth Sign-in Failed[user alice, from 10.0.0.1]"});

  // A sign-in forgets the user's failures, not the address's.
  std::string session;
  ASSERT_TRUE(StartSignInSession("alice", "10.0.0.3", 900, &session).ok());
  ASSERT_TRUE(SignInThrottle("alice", "10.0.0.3", &left).ok());
  EXPECT_EQ(left, 0);
  ASSERT_TRUE(SignInThrottle("carol", "10.0.0.1", &left).ok());
  EXPECT_GT(left, 0);
}

TEST_F(SignInStoreTest, LoggedUserNamesCannotForgeEntries) {
  int64_t left = 0;
  const std::string name = "eve]\n[user root" + std::string(100, 'x');
  ASSERT_TRUE(RecordSignInFailure(name, "10.0.0.1", &left).ok());
  EXPECT_EQ(
      Column("SELECT msg FROM oauth_log"),
      std::vector<std::string>{"OAuth Sign-in Failed[user " +
                               ("eve]?[user root" + std::string(49, 'x')) + ", from 10.0.0.1]"});
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
