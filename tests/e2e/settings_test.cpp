// Settings that cannot be read, through `keywarden serve`: the server does not
// start on them, and a worker that never read good settings answers token
// requests with temporarily_unavailable instead of issuing by the defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/base64.h"
#include "base/strict_json.h"
#include "http_client.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "root_fixture.h"
#include "server.h"
#include "webapi/admin_key.h"

namespace keywarden::e2e {
namespace {

class SettingsServeTest : public keywarden::testing::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string key;
    std::string error;
    ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &key, &error)) << error;
  }
  void TearDown() override { WriteSettings(DefaultSettings()); }
};

TEST_F(SettingsServeTest, DamagedSettingsAreNeverServedByTheDefaults) {
  WriteSettingsText("{\"token_expired\": 30");
  std::string output;
  const int status =
      RunKeywarden({"serve", "--listen", "127.0.0.1:" + std::to_string(FreePort())}, &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("settings unavailable"), std::string::npos) << output;
  EXPECT_NE(output.find("not strict JSON"), std::string::npos) << output;

  WriteSettingsText("{\"token_expired\": 300}");
  Server server;
  std::string error;
  ASSERT_TRUE(server.Start(1, &error)) << error;
  Json::Value client;
  ASSERT_TRUE(KOVAOAUTHSERVER::OAUTHDBClientInfo("oauth_clientInfo")
                  .Add("https://app.example/cb", "read", "App", client));
  const std::string authorization =
      "Authorization: Basic " +
      base::Base64Encode(client["client_id"].asString() + ":" + client["client_secret"].asString());
  auto issue = [&] {
    return Send(server.port(), {"POST", "/oauth/token",
                                {"Content-Type: application/x-www-form-urlencoded", authorization},
                                "grant_type=client_credentials&scope=read"});
  };
  auto body = [](const HttpResponse& r) {
    Json::Value value;
    std::string why;
    EXPECT_TRUE(base::ParseStrictJson(r.body, &value, &why)) << r.status << " " << r.body;
    return value;
  };

  // The worker has read no settings yet; the file goes before it does.
  ASSERT_EQ(::unlink(kSettingsPath), 0);
  const HttpResponse refused = issue();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(body(refused)["error"], "temporarily_unavailable");

  WriteSettingsText("{\"token_expired\": 300}");
  const HttpResponse issued = issue();
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(body(issued)["expires_in"], 300);

  // Once read, damage keeps them: still 300, never the default.
  WriteSettingsText("[]");
  const HttpResponse kept = issue();
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(body(kept)["expires_in"], 300);
}

}  // namespace
}  // namespace keywarden::e2e
