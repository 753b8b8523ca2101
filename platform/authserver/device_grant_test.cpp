// The device grant's poll through authserver::Handle on the real store, with
// the store's clock moved by the test: the answers a device sees as time
// passes, up to expired_token, each an RFC 6749 error body that is not
// cached.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "authserver/authserver.h"
#include "base/strict_json.h"
#include "client_post.h"
#include "oauth_db.h"
#include "oauthstore/clock.h"
#include "oauthstore/device.h"
#include "platform/oauthstore/store_fixture.h"

namespace keywarden::authserver {
namespace {

using namespace KOVAOAUTHSERVER;

// Drives one device code from issue to expiry against a clock that moves only when the test
// advances it. SetUp registers a client and keeps its credentials in tv_; Post adds them to each
// form and hands the request to Handle. Poll reduces a token reply to one word, so the test reads
// as a timeline. The base SetUp has to run first, because registration writes to the store.
class DeviceGrantTest : public KOVAOAUTHSERVER::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add("https://tv.example/cb", "read", "TV", tv_)) << clients.GetErrMsg();
  }

  Response Post(const std::string& path, const std::string& form) const {
    return Handle(Options{"http://127.0.0.1:8080"},
                  ClientPost(path, form, tv_["client_id"].asString(),
                             tv_["client_secret"].asString()));
  }
  static Json::Value Body(const Response& r) {
    Json::Value body;
    EXPECT_TRUE(base::ParseStrictJson(r.body, &body, nullptr)) << r.body;
    return body;
  }
  // The name is compared with exact case. A missing header gives "", which fails the comparison
  // with "no-store".
  static std::string Header(const Response& r, const std::string& name) {
    for (const auto& [key, value] : r.headers) {
      if (key == name) return value;
    }
    return "";
  }
  // The error a poll answers, checked to be an uncached 400.
  std::string Poll(const std::string& device_code) {
    const Response r = Post("/oauth/token",
                            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                            "&device_code=" +
                                device_code);
    // Checked before the early return, so a reply with tokens must be uncacheable too.
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
    if (r.status == 200) return "tokens";
    EXPECT_EQ(r.status, 400) << r.body;
    return Body(r)["error"].asString();
  }

  ManualClock clock_{1'700'000'000};
  // Declared after clock_ because it holds its address: it is built later and destroyed earlier.
  ScopedClock use_clock_{&clock_};
  Json::Value tv_;
};

TEST_F(DeviceGrantTest, PollAnswersFollowTheClock) {
  const Response started = Post("/oauth/device_authorization", "scope=read");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Header(started, "Cache-Control"), "no-store");
  const Json::Value device = Body(started);
  const std::string user_code = device["user_code"].asString();
  EXPECT_EQ(device["verification_uri"], "http://127.0.0.1:8080/oauth/device");
  EXPECT_EQ(device["verification_uri_complete"],
            "http://127.0.0.1:8080/oauth/device?user_code=" + user_code);
  EXPECT_EQ(device["expires_in"], 600);
  EXPECT_EQ(device["interval"], 5);
  const std::string code = device["device_code"].asString();

  // Polls fall at 0, 4, 13 and 28 s. 4 is under the interval of 5, which grows to 10; 13 is only 9
  // after the refused poll, so it grows to 15; 28 is exactly 15 later and passes.
  EXPECT_EQ(Poll(code), "authorization_pending");
  clock_.Advance(4);
  EXPECT_EQ(Poll(code), "slow_down");
  clock_.Advance(9);
  EXPECT_EQ(Poll(code), "slow_down") << "the interval is 10 s now";
  clock_.Advance(15);
  EXPECT_EQ(Poll(code), "authorization_pending") << "and 15 s after the second slow_down";
  // Brings the total to exactly 600 s, the first second that counts as expired.
  clock_.Advance(600 - 28);
  EXPECT_EQ(Poll(code), "expired_token");
  EXPECT_EQ(DecideDeviceCode(NormalUserCode(user_code), "alice", true, "127.0.0.1").code,
            kErrDeviceCodeUnknown)
      << "an expired code cannot be approved any more";
  // No time has passed since the last poll, yet expiry wins over slow_down.
  EXPECT_EQ(Poll(code), "expired_token");
  EXPECT_EQ(Poll(std::string(64, 'f')), "invalid_grant");
  EXPECT_EQ(Count("oauth_token"), 0);
}

}  // namespace
}  // namespace keywarden::authserver
