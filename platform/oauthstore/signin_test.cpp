// Grant codes, sign-in sessions and the sign-in throttle on the real store.
#include "oauthstore/signin.h"

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>
#include <string>

#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/server.h"
#include "platform/oauthstore/store_fixture.h"
#include "test_secret.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// The current time as SQL text, the same on both engines.
std::string Now() { return std::to_string(std::time(nullptr)); }

using keywarden::testing::Sha256Hex;

// Registers two clients before each test: the first may ask for "read write", the second for
// "read" alone and has its own callback. Tests use the second client to present a code that was
// issued to the first. Issue and Redeem wrap the store calls, so a test spells out just what
// differs from the normal case.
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

  // The fields are filled by position, so their order must follow the struct. The redirect address
  // is the first client's whichever id is passed in, and an unregistered id is accepted here
  // because the refusal is expected from IssueGrantCode.
  GrantCodeBinding Binding(const std::string& client_id) const {
    return GrantCodeBinding{client_id,   "alice", "read",      "http://127.0.0.1:9999/cb",
                            true,        "challenge", "st",   "127.0.0.1",
                            OpenIdLine{}, false};
  }
  // A failed issue is reported but does not stop the test, because a fatal assertion cannot be
  // used in a function that returns a value.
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
          // Copied, so that a test can look at the binding after the redemption has returned. If
          // the callback does not run, the value of an earlier call stays here.
          seen_ = b;
          return fits;
        },
        "10.0.0.1", token);
  }

  // The records as Add filled them in. They carry two identifiers: the text "client_id" used in
  // the protocol calls and the numeric "id" that Disable and Del take.
  Json::Value app_;
  Json::Value other_;
  GrantCodeBinding seen_;
};

TEST_F(GrantCodeTest, IssueKeepsTheDigestAndTheBindingAndLogsTheApproval) {
  const std::string code = Issue(app());
  EXPECT_EQ(code.size(), 64u);
  // Comparing the whole column also proves that there is exactly one row. The code itself goes to
  // the caller, and the row holds its SHA-256 digest.
  EXPECT_EQ(Column("SELECT code FROM oauth_grantCode"), std::vector<std::string>{Sha256Hex(code)});
  // Joining the fields into one text checks five columns in one comparison, and a NULL in one of
  // them would spoil the whole result.
  EXPECT_EQ(
      Column("SELECT username || ' ' || client_id || ' ' || scope || ' ' || state || ' ' || ip "
             "FROM oauth_grantCode"),
      std::vector<std::string>{"alice " + app() + " read st 127.0.0.1"});
  EXPECT_EQ(Column("SELECT redirect_uri || ' ' || redirect_given || ' ' || code_challenge FROM "
                   "oauth_grantCode_binding"),
            std::vector<std::string>{"http://127.0.0.1:9999/cb 1 challenge"});
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Authorization Approved[user \"alice\", client \"App\" (\"" +
                                     app() + "\"), scope \"read\", from \"127.0.0.1\"]"});
  // A code lives 600 seconds. Now() is read after the code was issued, so up to two seconds may
  // have passed and the rest may be 598, 599 or 600. The cast is needed because the expiry is
  // compared as a number, and the CASE gives 1 or 0 instead of an engine's own spelling of a
  // boolean.
  EXPECT_EQ(
      Column("SELECT CASE WHEN CAST(expired_time AS BIGINT) - " + Now() +
             " BETWEEN 598 AND 600 THEN 1 ELSE 0 END FROM oauth_grantCode"),
      std::vector<std::string>{"1"});
}

// An unknown client and a disabled one get the same refusal code, while a scope outside the
// client's "read write" gets its own. The counts at the end show that a refused issue leaves no
// code, no binding and no log entry behind.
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
  // With a limit of 2, the two codes issued below fill it and the third is refused.
  settings["grantcode_max"] = 2;
  WriteSettings(settings);
  Issue(app());
  Issue(app());
  std::string code;
  EXPECT_EQ(IssueGrantCode(Binding(app()), &code).code, kErrGrantCodeLimit);
  // An expiry of second 1 of the Unix epoch is long past. The next issue then purges this row and
  // adds its own, so the table goes from two rows to one and back to two.
  Sql("UPDATE oauth_grantCode SET expired_time = '1' WHERE id = 1");
  EXPECT_TRUE(IssueGrantCode(Binding(app()), &code).ok()) << "an expired code does not count";
  EXPECT_EQ(Count("oauth_grantCode"), 2) << "and it was purged";
}

// Follows one code through its whole life: exchange, a refresh of the resulting token, then a
// second exchange of the same code, which must end the refreshed token as well.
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
  // The user and state come from the binding of the code, but the address is the one that redeemed
  // it.
  EXPECT_EQ(
      Column("SELECT username || ' ' || flow_type || ' ' || state || ' ' || ip FROM oauth_token"),
      std::vector<std::string>{"alice authorization_code st 10.0.0.1"});
  EXPECT_EQ(Count("oauth_grantCode"), 0) << "a used code is no longer a live code";

  // The line rotates once; the replayed code still ends it.
  IssuedToken rotated;
  // After this the live access token is no longer the one the code was exchanged for. The replay
  // must therefore revoke by the line of tokens and not by the first token alone.
  ASSERT_TRUE(RefreshToken(app(), token.refresh_token, "", &rotated).ok());
  IssuedToken again;
  EXPECT_EQ(Redeem(code, app(), &again).code, kErrGrantCodeReplayed);
  EXPECT_EQ(Count("oauth_token"), 0);
  TokenInfo info;
  // Introspecting a revoked token is a successful call that reports it as inactive, so the status
  // and the flag are checked separately.
  ASSERT_TRUE(IntrospectToken(rotated.access_token, "", &info).ok());
  EXPECT_FALSE(info.active);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"OAuth Token Revoked[code replayed, user \"alice\", client \"" +
                                     app() + "\", scope \"read\"]"});
  // For a code not yet used, another client is told that it is unknown. Once the code has been
  // used, the replay answer comes first, whichever client asks.
  EXPECT_EQ(Redeem(code, other(), &again).code, kErrGrantCodeReplayed)
      << "a replay stays one, whoever presents it";
}

// The order matters: the first three attempts must leave the code in place, since the mismatch
// after them needs a live code to use up.
TEST_F(GrantCodeTest, FailedExchanges) {
  const std::string code = Issue(app());
  IssuedToken token;
  EXPECT_EQ(Redeem(code, other(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Redeem("", app(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Redeem(code + "0", app(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Count("oauth_grantCode"), 1) << "another client cannot use the code up";

  EXPECT_EQ(Redeem(code, app(), &token, false).code, kErrGrantCodeMismatch);
  // The answer is "unknown" and not "replayed": no token came from this code, so there is nothing
  // for a replay to revoke.
  EXPECT_EQ(Redeem(code, app(), &token).code, kErrGrantCodeUnknown)
      << "a mismatch uses the code up";
  EXPECT_EQ(Count("oauth_token"), 0);
  EXPECT_EQ(Count("oauth_grantCode_binding"), 0);

  const std::string expired = Issue(app());
  // The expiry is set to the current second to test the boundary: a code is dead as soon as the
  // clock reaches its expiry, not one second later. The update needs no WHERE because the mismatch
  // above already removed the first code.
  Sql("UPDATE oauth_grantCode SET expired_time = '" + Now() + "'");
  EXPECT_EQ(Redeem(expired, app(), &token).code, kErrGrantCodeUnknown);
  EXPECT_EQ(Count("oauth_token"), 0);
}

TEST_F(GrantCodeTest, RemovingTheClientRemovesItsCodes) {
  const std::string code = Issue(app());
  OAUTHDBClientInfo clients("oauth_clientInfo");
  ASSERT_TRUE(clients.Del(app_["id"].asInt64()));
  IssuedToken token;
  // The refusal concerns the code and not the client, unlike issuing for a missing client, which
  // returns kErrClientUnusable.
  EXPECT_EQ(Redeem(code, app(), &token).code, kErrGrantCodeUnknown);
}

// Adds no setup of its own. The "app" given at sign-out below is plain text for the log entry and
// is not registered by these tests.
class SignInStoreTest : public StoreTest {};

// Members not listed here keep their defaults. A test that holds a reservation sets `reserved` and
// `trusted` afterwards, so that the sign-in can give the reservation back.
SessionStart Start(const std::string& user, const std::string& address,
                   const std::string& replacing = "") {
  return SessionStart{user, address, 1000, replacing};
}

TEST_F(SignInStoreTest, SessionsLiveSessionExpiredAndEndOnce) {
  Json::Value settings(Json::objectValue);
  settings["session_expired"] = 3600;
  WriteSettings(settings);
  std::string cookie;
  SignInSession started;
  ASSERT_TRUE(StartSignInSession(Start("alice", "127.0.0.1"), &cookie, &started).ok());
  // As with grant codes, the table holds the digest and the browser holds the value, so a lookup
  // has to hash the cookie first.
  EXPECT_EQ(Column("SELECT digest FROM oauth_session"),
            std::vector<std::string>{Sha256Hex(cookie)});
  EXPECT_EQ(started.expired_time - started.auth_time, 3600);
  // The id is a separate, shorter handle for the session. It can be used to end the session
  // without knowing the cookie.
  EXPECT_EQ(started.id.size(), 16u);
  SignInSession found;
  ASSERT_TRUE(FindSignInSession(cookie, &found).ok());
  EXPECT_EQ(found.username, "alice");
  EXPECT_EQ(found.id, started.id);
  EXPECT_EQ(found.auth_time, started.auth_time);
  EXPECT_EQ(FindSignInSession(cookie + "0", &found).code, kErrSessionUnknown);
  EXPECT_EQ(FindSignInSession("", &found).code, kErrSessionUnknown);

  // A new sign-in in the same browser replaces the session it had.
  std::string again;
  ASSERT_TRUE(StartSignInSession(Start("alice", "127.0.0.1", cookie), &again, &started).ok());
  EXPECT_EQ(FindSignInSession(cookie, &found).code, kErrSessionUnknown);
  ASSERT_TRUE(FindSignInSession(again, &found).ok());

  bool ended = false;
  ASSERT_TRUE(EndSignInSession(again, "app", "127.0.0.1", &ended).ok());
  EXPECT_TRUE(ended);
  EXPECT_EQ(FindSignInSession(again, &found).code, kErrSessionUnknown);
  // Ending a session that is already gone is a success with `ended` set to false, so callers must
  // read the flag and not the status to learn whether something ended.
  ASSERT_TRUE(EndSignInSession(again, "app", "127.0.0.1", &ended).ok());
  EXPECT_FALSE(ended) << "a second logout finds nothing to end";
  // Three entries for five calls: replacing the first session writes no sign-out of its own, and
  // neither does the second logout.
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{
                "OAuth Sign-in[user \"alice\", from \"127.0.0.1\"]",
                "OAuth Sign-in[user \"alice\", from \"127.0.0.1\"]",
                "OAuth Sign-out[user \"alice\", client \"app\", from \"127.0.0.1\"]"}));

  // Expired sessions are neither found nor listed.
  ASSERT_TRUE(StartSignInSession(Start("bob", "10.0.0.2"), &cookie, &started).ok());
  std::vector<SignInSession> listed;
  ASSERT_TRUE(ListSignInSessions(&listed).ok());
  // Bob's session is the one left, which shows that the replaced and the ended session are gone
  // from the list too.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].username, "bob");
  Sql("UPDATE oauth_session SET expired_time = " + Now());
  EXPECT_EQ(FindSignInSession(cookie, &found).code, kErrSessionUnknown);
  ASSERT_TRUE(ListSignInSessions(&listed).ok());
  EXPECT_TRUE(listed.empty());
}

TEST_F(SignInStoreTest, TheAdministratorEndsASessionById) {
  std::string cookie;
  SignInSession started;
  ASSERT_TRUE(StartSignInSession(Start("alice", "127.0.0.1"), &cookie, &started).ok());
  bool ended = false;
  // An id that matches no session is not an error either; it is reported through the flag, as for
  // a cookie.
  ASSERT_TRUE(EndSignInSessionById("0000000000000000", &ended).ok());
  EXPECT_FALSE(ended);
  ASSERT_TRUE(EndSignInSessionById(started.id, &ended).ok());
  EXPECT_TRUE(ended);
  SignInSession found;
  EXPECT_EQ(FindSignInSession(cookie, &found).code, kErrSessionUnknown);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id DESC LIMIT 1"),
            std::vector<std::string>{"OAuth Session Ended[user \"alice\", session " + started.id +
                                     "]"});
}

// Fails `n` granted attempts of `attempt`; the reservation of the last.
SignInReservation FailSignIns(const SignInAttempt& attempt, int64_t n) {
  // Each round reserves and then records the failure, as a real failed sign-in does. Each
  // reservation is expected to be granted, so `n` must not exceed what the throttle still allows.
  // The `seconds` of the returned slot tell how long the refusal lasts if that last attempt fails;
  // 0 means that it starts none.
  SignInReservation slot;
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(ReserveSignIn(attempt, &slot).ok());
    EXPECT_TRUE(slot.granted) << attempt.username << " from " << attempt.address << ", " << i;
    EXPECT_TRUE(RecordSignInFailure(attempt).ok());
  }
  return slot;
}

// This is not a plain query. A granted reservation counts as a failure until a sign-in gives it
// back, and this helper never does, so calling it uses up one attempt. A refused one leaves the
// counts as they were.
bool Granted(const SignInAttempt& attempt) {
  SignInReservation slot;
  EXPECT_TRUE(ReserveSignIn(attempt, &slot).ok());
  return slot.granted;
}

TEST_F(SignInStoreTest, FailuresAreCountedPerAccountAndAddressPair) {
  const SignInAttempt guesser{"alice", "10.0.0.1", ""};
  EXPECT_EQ(FailSignIns(guesser, kFreeFailures).seconds, 0) << "the free failures";
  // The free failures are spent, so one more attempt is still granted, but its failure starts a
  // refusal. With 5 free failures that is the sixth.
  EXPECT_GT(FailSignIns(guesser, 1).seconds, 0);
  struct Case {
    const char* name;
    SignInAttempt attempt;
    bool granted;
  } kCases[] = {
      {"same account, same address", {"alice", "10.0.0.1", ""}, false},
      {"same account from elsewhere", {"alice", "10.0.0.2", ""}, true},
      {"other account, same address", {"bob", "10.0.0.1", ""}, true},
  };
  for (const Case& c : kCases) EXPECT_EQ(Granted(c.attempt), c.granted) << c.name;
  EXPECT_EQ(Column("SELECT msg FROM oauth_log LIMIT 1"),
            std::vector<std::string>{"OAuth Sign-in Failed[user \"alice\", from \"10.0.0.1\"]"});
  // A refused attempt writes nothing.
  const int64_t entries = Count("oauth_log");
  // The counts are read before the refused attempt and compared after it: if refusals counted, a
  // caller who keeps trying would keep raising them.
  const std::vector<std::string> rows = Column("SELECT failures FROM oauth_signin_failure");
  EXPECT_FALSE(Granted(guesser));
  EXPECT_EQ(Count("oauth_log"), entries);
  EXPECT_EQ(Column("SELECT failures FROM oauth_signin_failure"), rows);
}

TEST_F(SignInStoreTest, AnAddressTryingManyAccountsIsRefused) {
  // Each failure names a different account, so no account or pair collects more than one and the
  // address count alone grows.
  for (int64_t i = 0; i < kAddressPolicy.free; ++i) {
    FailSignIns({"user" + std::to_string(i), "10.0.0.9", ""}, 1);
  }
  EXPECT_TRUE(Granted({"fresh", "10.0.0.9", ""})) << "the failure beyond the free ones";
  EXPECT_FALSE(Granted({"another", "10.0.0.9", ""}));
  EXPECT_TRUE(Granted({"another", "10.0.0.8", ""}));
}

// Strangers from many addresses reach the account's ceiling; a browser with a
// device cookie is not held back by them, and a sign-in gives its reserved
// failure back.
TEST_F(SignInStoreTest, TheAccountCeilingSparesADeviceThatSignedInBefore) {
  int64_t failed = 0;
  for (int address = 1; failed < kAccountPolicy.lockout; ++address) {
    // One address can give at most the pair's free failures plus one before it is refused, so the
    // loop then moves on to the next address. If, for example, 5 were free and the lockout came at
    // 20, three addresses would give 6 failures each and a fourth the last 2.
    for (int64_t i = 0; i <= kPairPolicy.free && failed < kAccountPolicy.lockout; ++i, ++failed) {
      FailSignIns({"alice", "10.1.0." + std::to_string(address), ""}, 1);
    }
  }
  EXPECT_FALSE(Granted({"alice", "10.2.0.1", ""})) << "a new address without a device cookie";
  EXPECT_TRUE(Granted({"bob", "10.2.0.1", ""})) << "another account";
  // The third field is the device's nonce. With it the attempt is counted under the subject
  // "device nonce1", which is why the account's ceiling does not stop it.
  const SignInAttempt device{"alice", "10.2.0.2", "nonce1"};
  SignInReservation slot;
  ASSERT_TRUE(ReserveSignIn(device, &slot).ok());
  EXPECT_TRUE(slot.granted);
  EXPECT_TRUE(slot.trusted);
  std::string session;
  SessionStart start = Start("alice", "10.2.0.2");
  // This is a pointer to the attempt that was reserved, so that attempt must outlive the
  // StartSignInSession call.
  start.reserved = &device;
  start.trusted = true;
  SignInSession started;
  ASSERT_TRUE(StartSignInSession(start, &session, &started).ok());
  EXPECT_EQ(Column("SELECT count(*) FROM oauth_signin_failure WHERE subject = 'device nonce1'"),
            std::vector<std::string>{"0"});

  // The device's own failures refuse it in its turn; it is then counted as
  // any other browser, and the account is at its ceiling.
  FailSignIns(device, kPairPolicy.free + 1);
  ASSERT_TRUE(ReserveSignIn(device, &slot).ok());
  EXPECT_FALSE(slot.granted);
}

// Traces one reservation with 5 free failures: the granted attempt raises the count to 6 and would
// start a refusal, and the successful sign-in takes it back to 5 with no refusal pending.
TEST_F(SignInStoreTest, ASuccessGivesBackItsReservation) {
  const SignInAttempt user{"alice", "10.0.0.5", ""};
  FailSignIns(user, kFreeFailures);
  SignInReservation slot;
  ASSERT_TRUE(ReserveSignIn(user, &slot).ok());
  ASSERT_TRUE(slot.granted);
  EXPECT_GT(slot.seconds, 0) << "had it failed, the pair would be refused";
  std::string session;
  SessionStart start = Start("alice", "10.0.0.5");
  start.reserved = &user;
  start.trusted = slot.trusted;
  SignInSession started;
  ASSERT_TRUE(StartSignInSession(start, &session, &started).ok());
  // The address and the account keep their 5 earlier failures and `blocked_until` is back at 0. No
  // row for the pair is left, so the pair starts afresh.
  EXPECT_EQ(Column("SELECT subject || ' ' || failures || ' ' || blocked_until FROM "
                   "oauth_signin_failure ORDER BY subject"),
            (std::vector<std::string>{"address 10.0.0.5 5 0", "user alice 5 0"}));
  EXPECT_TRUE(Granted(user));
}

// 60 parallel attempts of one account from one new address: only the
// allowed number are granted, whatever the interleaving.
TEST_F(SignInStoreTest, ParallelAttemptsTakeOnlyTheAllowedSlots) {
  // The clock stands still: the refusal that the last allowed slot starts
  // must not run out while the 60 attempts are still arriving.
  ManualClock clock(KOVAOAUTHSERVER::Now());
  // Declared after the clock it points to, so it is destroyed first and never refers to a clock
  // that is gone.
  ScopedClock scoped(&clock);
  constexpr int kParallel = 60;
  // The threads just count, and the expectations run after all of them have been joined.
  std::atomic<int> granted{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&] {
      SignInReservation slot;
      if (!ReserveSignIn({"alice", "10.3.0.1", ""}, &slot).ok()) ++errors;
      else if (slot.granted) ++granted;
      // Runs on the worker thread itself, after its last store call, because the connection
      // belongs to the thread that used it.
      CloseThreadConnection();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // No attempt is recorded as failed or given back, so the reservations alone must do the
  // counting. With 5 free failures, 6 of the 60 are granted and 54 refused.
  EXPECT_EQ(granted.load(), kFreeFailures + 1);
}

TEST_F(SignInStoreTest, AServerKeyIsMadeOnceAndKept) {
  std::string first;
  std::string again;
  std::string other;
  ASSERT_TRUE(ServerKey("forms", &first).ok());
  ASSERT_TRUE(ServerKey("forms", &again).ok());
  ASSERT_TRUE(ServerKey("devices", &other).ok());
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // The row holds the very value that was returned, which is how a later call can hand out the
  // same key again. Each name has its own key.
  EXPECT_EQ(Column("SELECT value FROM oauth_server_key WHERE name = 'forms'"),
            std::vector<std::string>{first});
}

// Every value of an entry the server writes goes through the one sanitiser:
// quoted, escaped and cut, so that no value can end its field or imitate
// another.
TEST(LoggedText, NoValueCanImitateAField) {
  // The limit of 64 counts bytes of the value, without the enclosing quotes. A two-byte character
  // after 63 others would end at byte 65 and is dropped whole, while after 62 it ends at 64 and is
  // kept, so the cut never leaves half a UTF-8 sequence.
  struct Case {
    const char* name;
    std::string value;
    std::string logged;
  } const kCases[] = {
      {"plain", "alice", "\"alice\""},
      {"empty", "", "\"\""},
      {"a fake field", "eve\", from \"10.9.9.9\"] [user \"root", "\"eve\\\", from \\\"10.9.9.9\\\"] [user \\\"root\""},
      {"a bracket and a comma without quotes", "eve], from 10.9.9.9", "\"eve], from 10.9.9.9\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"line break and escape", "a\n\x1b[31m\x7f", "\"a\\x0a\\x1b[31m\\x7f\""},
      {"cut at 64 bytes", std::string(100, 'x'), "\"" + std::string(64, 'x') + "\""},
      {"cut before a sequence that would not fit", std::string(63, 'x') + "\xc3\xa9",
       "\"" + std::string(63, 'x') + "\""},
      {"a sequence that fits is kept", std::string(62, 'x') + "\xc3\xa9",
       "\"" + std::string(62, 'x') + "\xc3\xa9\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(LoggedText(c.value), c.logged) << c.name;
}

TEST_F(SignInStoreTest, LoggedUserNamesCannotForgeEntries) {
  // The name tries to close its quotes, add a false address and start a second entry after a line
  // break. The expected text is built with LoggedText, whose exact output the table above pins
  // down, so this test shows that the failure entry really passes through it.
  const std::string name = "eve\", from \"10.9.9.9\"]\n[user \"root";
  ASSERT_TRUE(RecordSignInFailure({name, "10.0.0.1", ""}).ok());
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Sign-in Failed[user " + LoggedText(name) +
                                     ", from \"10.0.0.1\"]"});
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
