// Device codes on the real store: the user code's form, the poll state
// machine, and each call's writes, with the store's clock moved by the test.
#include "oauthstore/device.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/openid.h"
#include "oauthstore/signin.h"
#include "platform/oauthstore/src/db.h"
#include "platform/oauthstore/store_fixture.h"
#include "test_secret.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using keywarden::testing::Sha256Hex;

// Each entry is stripped of blanks, tabs and dashes and raised to upper case, and must then be
// exactly eight letters of the code alphabet. A refusal is the empty string, so one equality check
// covers accepted and refused entries alike.
TEST(UserCode, Normalisation) {
  struct Case {
    const char* name;
    // A std::string with an explicit length lets the NUL case carry all nine bytes. As a C string
    // it would end after "BCDF" and be refused for its length, not for the NUL.
    std::string typed;
    const char* normal;  // "" when refused
  } kCases[] = {
      {"as shown", "BCDF-GHJK", "BCDFGHJK"},
      {"lower case without the dash", "bcdfghjk", "BCDFGHJK"},
      {"mixed case with the dash", "bCdF-gHjK", "BCDFGHJK"},
      {"blanks and dashes anywhere", " bc df-gh jk\t", "BCDFGHJK"},
      {"several dashes", "BC--DF-GH-JK", "BCDFGHJK"},
      {"last letter of the alphabet", "zzzz-zzzz", "ZZZZZZZZ"},
      {"seven letters", "BCDF-GHJ", ""},
      {"nine letters", "BCDF-GHJKL", ""},
      {"a vowel", "ACDF-GHJK", ""},
      {"Y is not in the alphabet", "YCDF-GHJK", ""},
      {"a digit", "BCDF-GHJ1", ""},
      {"an underscore", "BCDF_GHJK", ""},
      {"a NUL inside", std::string("BCDF\0GHJK", 9), ""},
      {"an en dash (UTF-8)", "BCDF\xe2\x80\x93GHJK", ""},
      {"a Latin-1 letter", "BCDF\xc3\x9fGHJ", ""},
      {"only dashes", "--------", ""},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NormalUserCode(c.typed), c.normal) << c.name;
  }
  // The shown form is the reverse step: the dash goes in after the fourth letter.
  EXPECT_EQ(ShownUserCode("BCDFGHJK"), "BCDF-GHJK");
}

// DecidePoll gets the time as an argument and needs no store. The cases fix the order of its
// checks: the client first, so another client's expired code is refused and not reported as
// expired; then redeemed, which stays refused after expiry; then expiry, which outranks approved
// and denied; and the poll interval for pending codes alone.
TEST(DevicePollStateMachine, Cases) {
  constexpr int64_t kNow = 1000;
  // A code lives while now is below its expiry; the case that expires at kNow itself already
  // counts as expired.
  constexpr int64_t kExpiry = 1600;
  struct Case {
    const char* name;
    // The values are status, owning client, expiry, interval and last poll, where a last poll of 0
    // means none yet. With now at 1000 and an interval of 5, a last poll at 995 is just in time
    // and one at 996 is a second too soon; an interval of 10 makes 991 too soon as well.
    DeviceCodeState state;
    const char* client;
    PollStep step;
  } kCases[] = {
      {"pending, first poll", {"pending", "app", kExpiry, 5, 0}, "app", PollStep::kPending},
      {"pending, polled the interval after the last", {"pending", "app", kExpiry, 5, 995}, "app",
       PollStep::kPending},
      {"pending, polled too soon", {"pending", "app", kExpiry, 5, 996}, "app", PollStep::kSlowDown},
      {"pending, too soon for a grown interval", {"pending", "app", kExpiry, 10, 991}, "app",
       PollStep::kSlowDown},
      {"approved redeems at once", {"approved", "app", kExpiry, 5, 999}, "app", PollStep::kRedeem},
      {"denied", {"denied", "app", kExpiry, 5, 0}, "app", PollStep::kDenied},
      {"redeemed before", {"redeemed", "app", kExpiry, 5, 990}, "app", PollStep::kRefuse},
      {"redeemed, then expired", {"redeemed", "app", 900, 5, 890}, "app", PollStep::kRefuse},
      {"another client's pending code", {"pending", "app", kExpiry, 5, 0}, "other",
       PollStep::kRefuse},
      {"another client's approved code", {"approved", "app", kExpiry, 5, 0}, "other",
       PollStep::kRefuse},
      {"another client's expired code", {"pending", "app", 900, 5, 0}, "other", PollStep::kRefuse},
      {"pending at its expiry", {"pending", "app", kNow, 5, 0}, "app", PollStep::kExpired},
      {"approved but expired", {"approved", "app", 900, 5, 0}, "app", PollStep::kExpired},
      {"denied and expired", {"denied", "app", 900, 5, 0}, "app", PollStep::kExpired},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DecidePoll(c.state, c.client, kNow), c.step) << c.name;
  }
}

// Runs the device flow against a fresh store with two registered clients and a clock that moves
// only when a test advances it. The helpers expect an OK status, so a test that wants an error
// code calls the store function directly.
class DeviceCodeTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base fixture has to prepare the store before the clients can be added to it.
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("https://tv.example/unused", "read write", "Living-room TV", app_));
    ASSERT_TRUE(clients.Add("https://other.example/unused", "read", "Other", other_));
  }
  std::string app() const { return app_["client_id"].asString(); }
  std::string other() const { return other_["client_id"].asString(); }

  // The helpers use EXPECT because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  DeviceAuthorization Start(const std::string& scope = "") {
    DeviceAuthorization started;
    ServerStatus s = StartDeviceAuthorization(app(), scope, &started);
    EXPECT_TRUE(s.ok()) << s.message;
    return started;
  }
  // Denied, expired or invalid polls still come back with an OK status; the outcome tells them
  // apart. The fixed address is the one expected in the ip column of the issued token.
  DevicePoll Poll(const DeviceAuthorization& d, const std::string& client_id,
                  IssuedToken* token = nullptr) {
    IssuedToken ignored;
    DevicePoll outcome = DevicePoll::kInvalid;
    ServerStatus s = PollDeviceCode(d.device_code, client_id, "10.0.0.9", &outcome,
                                    token != nullptr ? token : &ignored);
    EXPECT_TRUE(s.ok()) << s.message;
    return outcome;
  }
  // False means the code was not found or the address is being held back; a wait above 0 marks the
  // second case. Every entry comes from the same address, so wrong ones add up within a test.
  bool Enter(const std::string& user_code, DeviceCodeRequest* out = nullptr,
             int64_t* wait = nullptr) {
    DeviceCodeRequest request;
    bool found = false;
    int64_t seconds = 0;
    ServerStatus s = EnterUserCode(user_code, "192.0.2.7", &request, &found, &seconds);
    EXPECT_TRUE(s.ok()) << s.message;
    if (out != nullptr) *out = request;
    if (wait != nullptr) *wait = seconds;
    return found;
  }
  // The row is found by the SHA-256 of the device code, since the code itself is not stored. The
  // username is an empty string until someone decides, which is why the expected text of a pending
  // row has two blanks after the status.
  std::string Row(const DeviceAuthorization& d) {
    const std::vector<std::string> rows = Column(
        "SELECT status || ' ' || username || ' ' || poll_interval || ' ' || last_poll FROM "
        "oauth_device_code WHERE digest = '" +
        Sha256Hex(d.device_code) + "'");
    return rows.empty() ? "gone" : rows[0];
  }

  ManualClock clock_{1'700'000'000};
  // Declared after clock_ because it takes that member's address: members are built in order and
  // destroyed in reverse, so the clock outlives its use here.
  ScopedClock use_clock_{&clock_};
  Json::Value app_;
  Json::Value other_;
};

TEST_F(DeviceCodeTest, StartKeepsOnlyDigestsAndGrantsTheScopeAsked) {
  const DeviceAuthorization d = Start("read");
  EXPECT_EQ(d.device_code.size(), 64u);
  // The user code is returned in normal form, without the dash; ShownUserCode adds it for display.
  EXPECT_EQ(NormalUserCode(d.user_code), d.user_code) << d.user_code;
  EXPECT_EQ(d.expires_in, kDefaultDeviceCodeExpired);
  EXPECT_EQ(d.interval, 5);
  EXPECT_EQ(Column("SELECT digest || ' ' || user_code || ' ' || scope || ' ' || status FROM "
                   "oauth_device_code"),
            std::vector<std::string>{Sha256Hex(d.device_code) + " " + Sha256Hex(d.user_code) +
                                     " read pending"});
  EXPECT_EQ(Column("SELECT scope FROM oauth_device_code WHERE digest = '" +
                   Sha256Hex(Start().device_code) + "'"),
            std::vector<std::string>{"read write"})
      << "no scope asked: the registered one";

  DeviceAuthorization refused;
  EXPECT_EQ(StartDeviceAuthorization(app(), "read admin", &refused).code, kErrScopeNotAllowed);
  EXPECT_EQ(StartDeviceAuthorization("no-such-client", "", &refused).code, kErrClientUnusable);
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Disable(app_["id"].asInt64()));
  EXPECT_EQ(StartDeviceAuthorization(app(), "", &refused).code, kErrClientUnusable);
  // The two successful starts account for both rows, so the three refused ones wrote nothing.
  EXPECT_EQ(Count("oauth_device_code"), 2);
}

// Follows one code through its whole life. The first two polls fall in the same second, so the
// second one raises the interval from 5 to 10. A poll 5 s later is early again and raises it to
// 15; early polls also move last_poll, so the next wait counts from there. Exactly 15 s later the
// poll is in time.
TEST_F(DeviceCodeTest, PendingSlowDownApprovedRedeemedOnce) {
  const DeviceAuthorization d = Start("read");
  EXPECT_EQ(Poll(d, app()), DevicePoll::kPending);
  EXPECT_EQ(Poll(d, app()), DevicePoll::kSlowDown);
  EXPECT_EQ(Row(d), "pending  10 1700000000") << "the interval grew by 5 s";
  clock_.Advance(5);
  EXPECT_EQ(Poll(d, app()), DevicePoll::kSlowDown) << "5 s is now too soon";
  EXPECT_EQ(Row(d), "pending  15 1700000005");
  clock_.Advance(15);
  EXPECT_EQ(Poll(d, app()), DevicePoll::kPending);

  DeviceCodeRequest shown;
  // Entering the code only looks the request up for display; the decision is the separate call
  // below.
  ASSERT_TRUE(Enter(d.user_code, &shown));
  EXPECT_EQ(shown.client_id, app());
  EXPECT_EQ(shown.display_name, "Living-room TV");
  EXPECT_EQ(shown.scope, "read");
  ASSERT_TRUE(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7").ok());
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Device Approved[user \"alice\", client \"Living-room "
                                     "TV\" (\"" + app() + "\"), scope \"read\", from \"192.0.2.7\"]"});
  EXPECT_EQ(DecideDeviceCode(d.user_code, "mallory", false, "192.0.2.8").code,
            kErrDeviceCodeUnknown)
      << "decided once";

  // The whole row is compared, so a foreign poll may not move last_poll or the interval either,
  // which would slow down the rightful device.
  const std::string before = Row(d);
  EXPECT_EQ(Poll(d, other()), DevicePoll::kInvalid);
  EXPECT_EQ(Row(d), before) << "another client's poll leaves the code as it was";
  EXPECT_EQ(Count("oauth_token"), 0);

  IssuedToken token;
  EXPECT_EQ(Poll(d, app(), &token), DevicePoll::kIssued);
  EXPECT_EQ(token.access_token.size(), 64u);
  EXPECT_EQ(token.refresh_token.size(), 64u);
  EXPECT_EQ(token.scope, "read");
  EXPECT_EQ(Column("SELECT username || ' ' || client_id || ' ' || scope || ' ' || flow_type || "
                   "' ' || ip || ' ' || access_token FROM oauth_token"),
            std::vector<std::string>{"alice " + app() + " read device_code 10.0.0.9 " +
                                     Sha256Hex(token.access_token)});
  EXPECT_EQ(Poll(d, app()), DevicePoll::kInvalid) << "a later poll";
  EXPECT_EQ(Count("oauth_token"), 1);
  EXPECT_FALSE(Enter(d.user_code)) << "a redeemed code cannot be entered again";
}

TEST_F(DeviceCodeTest, AnOpenIdCodeCarriesTheSignInTimeToItsLine) {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value oidc;
  ASSERT_TRUE(clients.Add("https://tv.example/unused", "openid read", "TV", oidc));
  DeviceAuthorization d;
  ASSERT_TRUE(StartDeviceAuthorization(oidc["client_id"].asString(), "openid read", &d).ok());
  // The sign-in time lies 1000 s before the test clock, so an auth_time taken from the moment of
  // approval or redemption would not match.
  ASSERT_TRUE(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7", 1'699'999'000).ok());
  IssuedToken token;
  EXPECT_EQ(Poll(d, oidc["client_id"].asString(), &token), DevicePoll::kIssued);
  EXPECT_EQ(token.username, "alice");
  EXPECT_TRUE(token.openid.openid);
  EXPECT_EQ(token.openid.auth_time, 1'699'999'000);
  EXPECT_EQ(token.openid.nonce, "");
  OpenIdLine line;
  ASSERT_TRUE(FindOpenIdLine(token.id, &line).ok()) << "refreshes find the line by its token";
  EXPECT_EQ(line.auth_time, 1'699'999'000);

  // Without openid the line has no OpenID part.
  const DeviceAuthorization plain = Start("read");
  // The same sign-in time is passed here, so the missing openid scope alone keeps the grant count
  // at 1.
  ASSERT_TRUE(DecideDeviceCode(plain.user_code, "alice", true, "192.0.2.7", 1'699'999'000).ok());
  EXPECT_EQ(Poll(plain, app(), &token), DevicePoll::kIssued);
  EXPECT_FALSE(token.openid.openid);
  EXPECT_EQ(Count("oauth_openid_grant"), 1);
}

// Eight threads poll one approved code. Approved codes skip the interval check, so no thread is
// told to slow down: one redeems and the other seven find the code redeemed. A call that fails
// adds to neither counter and so breaks the expected totals.
TEST_F(DeviceCodeTest, ConcurrentPollsRedeemExactlyOnce) {
  const DeviceAuthorization d = Start();
  ASSERT_TRUE(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7").ok());
  std::atomic<int> issued{0};
  std::atomic<int> invalid{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      IssuedToken token;
      DevicePoll outcome = DevicePoll::kPending;
      ServerStatus s = PollDeviceCode(d.device_code, app(), "10.0.0.9", &outcome, &token);
      if (s.ok() && outcome == DevicePoll::kIssued) ++issued;
      if (s.ok() && outcome == DevicePoll::kInvalid) ++invalid;
      // The connection belongs to the thread, so it is closed here before the thread ends.
      CloseThreadConnection();
    });
  }
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(issued.load(), 1);
  EXPECT_EQ(invalid.load(), 7);
  EXPECT_EQ(Count("oauth_token"), 1);
}

TEST_F(DeviceCodeTest, DenyThenEveryPollIsAccessDenied) {
  const DeviceAuthorization d = Start();
  ASSERT_TRUE(DecideDeviceCode(d.user_code, "alice", false, "192.0.2.7").ok());
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Device Denied[user \"alice\", client \"Living-room "
                                     "TV\" (\"" + app() + "\"), from \"192.0.2.7\"]"});
  EXPECT_EQ(Poll(d, app()), DevicePoll::kDenied);
  // A second poll a minute later shows that the denial is not used up by the first one that
  // reports it.
  clock_.Advance(60);
  EXPECT_EQ(Poll(d, app()), DevicePoll::kDenied);
  EXPECT_EQ(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7").code, kErrDeviceCodeUnknown);
  EXPECT_EQ(Count("oauth_token"), 0);
}

// With a lifetime of L, the code is expired at age L but its row stays, so the device still hears
// "expired" and not "invalid". Purging happens when another code is started: the start at age 2L -
// 1 keeps the row and the one at 2L removes it.
TEST_F(DeviceCodeTest, ExpiryThenPurgeOneLifetimeLater) {
  const DeviceAuthorization d = Start();
  clock_.Advance(kDefaultDeviceCodeExpired);
  EXPECT_EQ(Poll(d, app()), DevicePoll::kExpired);
  EXPECT_FALSE(Enter(d.user_code));
  EXPECT_EQ(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7").code, kErrDeviceCodeUnknown);
  clock_.Advance(kDefaultDeviceCodeExpired - 1);
  Start();
  EXPECT_EQ(Poll(d, app()), DevicePoll::kExpired) << "kept for one more lifetime";
  clock_.Advance(1);
  Start();
  EXPECT_EQ(Row(d), "gone");
  EXPECT_EQ(Poll(d, app()), DevicePoll::kInvalid);
}

TEST_F(DeviceCodeTest, OnlyLiveCodesCountAgainstTheLimit) {
  Json::Value settings(Json::objectValue);
  settings["device_code_max"] = 2;
  settings["device_code_expired"] = 30;
  settings["token_client_share"] = 100;  // the whole limit open to one client
  WriteSettings(settings);
  EXPECT_EQ(Start().expires_in, 30);
  Start();
  DeviceAuthorization refused;
  EXPECT_EQ(StartDeviceAuthorization(app(), "", &refused).code, kErrDeviceCodeLimit);
  EXPECT_EQ(Count("oauth_device_code"), 2);
  // Both codes reach their 30 s expiry at this moment, which frees the limit of 2.
  clock_.Advance(30);
  DeviceAuthorization d;
  EXPECT_TRUE(StartDeviceAuthorization(app(), "", &d).ok()) << "expired codes do not count";
}

TEST_F(DeviceCodeTest, AClientAtItsShareWaitsForItsOldestCodeAndOthersAreServed) {
  Json::Value settings(Json::objectValue);
  settings["device_code_max"] = 20;
  settings["token_client_share"] = 10;  // two codes each
  WriteSettings(settings);
  Start();
  clock_.Advance(100);
  Start();
  DeviceAuthorization refused;
  // The client's codes started at 0 s and 100 s, and its share is 10 percent of 20, so a third has
  // to wait until the first one ends, which is the lifetime less the 100 s already gone.
  const ServerStatus s = StartDeviceAuthorization(app(), "", &refused);
  EXPECT_EQ(s.code, kErrClientShare);
  EXPECT_EQ(s.retry_after, kDefaultDeviceCodeExpired - 100) << "when its oldest code ends";
  DeviceAuthorization theirs;
  EXPECT_TRUE(StartDeviceAuthorization(other(), "", &theirs).ok());
  // This lands exactly on the expiry of the oldest code; one live code remains and a new one fits
  // the share again.
  clock_.Advance(kDefaultDeviceCodeExpired - 100);
  EXPECT_TRUE(StartDeviceAuthorization(app(), "", &refused).ok());
}

TEST_F(DeviceCodeTest, TokenLimitAtRedemptionLeavesTheCodeApproved) {
  const DeviceAuthorization d = Start();
  ASSERT_TRUE(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7").ok());
  Json::Value settings(Json::objectValue);
  // A limit of 0 makes any issue fail. The failed poll must leave the row untouched, last_poll
  // still 0 included, so that the device can redeem the same code once there is room.
  settings["token_max"] = 0;
  WriteSettings(settings);
  IssuedToken token;
  DevicePoll outcome = DevicePoll::kPending;
  EXPECT_EQ(PollDeviceCode(d.device_code, app(), "10.0.0.9", &outcome, &token).code,
            kErrTokenLimit);
  EXPECT_EQ(Row(d), "approved alice 5 0");
  WriteSettings(Json::Value(Json::objectValue));
  EXPECT_EQ(Poll(d, app()), DevicePoll::kIssued);
}

TEST_F(DeviceCodeTest, WrongCodesAreThrottledWithTheSignInsAndABurstIsLogged) {
  const DeviceAuthorization d = Start();
  // kFreeFailures wrong entries pass; the next one turns the address away.
  for (int i = 0; i < kFreeFailures; ++i) {
    int64_t wait = -1;
    // Well-formed unknown codes alternate with empty entries, and both count as failures.
    EXPECT_FALSE(Enter(i % 2 == 0 ? "BBBBBBBB" : "", nullptr, &wait));
    EXPECT_EQ(wait, 0) << i;
  }
  EXPECT_EQ(Count("oauth_log"), 0);
  // The sixth failure is the first to be held back, for 2 s, and it writes the single log entry.
  int64_t wait = 0;
  EXPECT_FALSE(Enter("CCCCCCCC", nullptr, &wait));
  EXPECT_EQ(wait, 2);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"),
            std::vector<std::string>{"OAuth Device Code Guessing[from \"192.0.2.7\", 6 failed entries]"});

  // While refused even the right code is not looked up, and nothing is written.
  const std::vector<std::string> failures =
      Column("SELECT failures FROM oauth_signin_failure");
  EXPECT_FALSE(Enter(d.user_code, nullptr, &wait));
  EXPECT_EQ(wait, 2);
  EXPECT_EQ(Column("SELECT failures FROM oauth_signin_failure"), failures);
  // The sign-in names a user but shares the address, and the failures are counted by address
  // across both paths.
  SignInReservation signin;
  ASSERT_TRUE(ReserveSignIn({"alice", "192.0.2.7", ""}, &signin).ok());
  EXPECT_FALSE(signin.granted) << "the sign-in from that address waits too";
  EXPECT_EQ(signin.seconds, 2);

  clock_.Advance(2);
  EXPECT_TRUE(Enter(d.user_code));
  EXPECT_EQ(Count("oauth_log"), 1);
}

// Each write run again after a collision decides afresh from what it reads
// then: what the first run decided never reaches the caller.
TEST_F(DeviceCodeTest, AWriteRunAgainDecidesFromWhatChangedMeanwhile) {
  struct Case {
    const char* name;
    bool approve;         // approve the code before the write
    std::string between;  // SQL run between the collided run and the next
    std::function<void(const DeviceAuthorization&)> write_and_check;
  } kCases[] = {
      {"a redemption meets another in between", true,
       "UPDATE oauth_device_code SET status = 'redeemed'",
       [this](const DeviceAuthorization& d) {
         // The first run saw an approved code and was about to issue; a token count of 0 shows
         // that its work was undone.
         EXPECT_EQ(Poll(d, app()), DevicePoll::kInvalid);
         EXPECT_EQ(Count("oauth_token"), 0);
       }},
      {"a pending poll meets the approval in between", false,
       "UPDATE oauth_device_code SET status = 'approved', username = 'alice'",
       [this](const DeviceAuthorization& d) {
         EXPECT_EQ(Poll(d, app()), DevicePoll::kIssued);
         EXPECT_EQ(Count("oauth_token"), 1);
       }},
      {"an entry meets failures counted meanwhile", false,
       "INSERT INTO oauth_signin_failure(subject, failures, first_time, blocked_until) "
       "VALUES ('address 192.0.2.7', 5, 1700000000, 0)",
       [this](const DeviceAuthorization&) {
         // The first run finds no failures. The rerun finds the five inserted for this address, so
         // this entry is the sixth: it waits 2 s and is logged.
         int64_t wait = 0;
         EXPECT_FALSE(Enter("BBBBBBBB", nullptr, &wait));
         EXPECT_EQ(wait, 2);
         EXPECT_EQ(Count("oauth_log"), 1);
       }},
      {"a start meets the limit in between", false,
       "UPDATE oauth_device_code SET expired_time = 1800000000",
       [this](const DeviceAuthorization&) {
         Json::Value settings(Json::objectValue);
         settings["device_code_max"] = 1;
         WriteSettings(settings);
         // With the existing code long expired, the first run has room under the limit of 1. The
         // SQL in between makes that code live again, so the rerun must refuse. The final count of
         // 1 is that old row, so neither a purge nor an insert of the first run survived.
         Sql("UPDATE oauth_device_code SET expired_time = 1");
         DeviceAuthorization refused;
         EXPECT_EQ(StartDeviceAuthorization(app(), "", &refused).code, kErrDeviceCodeLimit);
         EXPECT_EQ(Count("oauth_device_code"), 1);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store, because the checks count rows over whole tables.
    TearDown();
    SetUp();
    const DeviceAuthorization d = Start();
    if (c.approve) {
      ASSERT_TRUE(DecideDeviceCode(d.user_code, "alice", true, "192.0.2.7").ok());
    }
    const uint64_t retries = store::WriteRetries();
    const std::string between = c.between;
    // Makes the next write collide once and runs the case's SQL before it is tried again. It is
    // armed only after the code has been started and approved, so those writes do not use it up.
    store::InjectCollisions(1, [between] { Sql(between); });
    c.write_and_check(d);
    store::InjectCollisions(0);
    // Without this check a case could pass although its write never collided and the rerun was not
    // exercised.
    EXPECT_EQ(store::WriteRetries(), retries + 1) << "the write did not run twice";
  }
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
