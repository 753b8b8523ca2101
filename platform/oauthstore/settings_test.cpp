// The store's settings when the settings file is damaged: the settings read
// before stay in force, the refusal is logged once per change with its cause,
// and a process that never read good settings refuses what needs them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/server.h"
#include "platform/oauthstore/src/support.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using keywarden::kSettingsPath;

class SettingsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Json::Value client;
    ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Add("https://app.example/cb", "read", "App",
                                                          client));
    client_id_ = client["client_id"].asString();
  }
  void TearDown() override {
    std::filesystem::remove_all(kSettingsPath);
    StoreTest::TearDown();
  }
  ServerStatus Issue(IssuedToken* token) {
    return IssueToken(IssueRequest{client_id_, "alice", "read", "manual", "", "", false}, token);
  }
  static void WriteText(const std::string& text) {
    std::string error;
    ASSERT_TRUE(keywarden::scratch::WriteFileText(kSettingsPath, text, &error)) << error;
  }
  std::string client_id_;
};

TEST_F(SettingsTest, DamagedFileKeepsTheLastGoodSettingsAndIsLoggedOnce) {
  struct Case {
    const char* name;
    const char* text;  // what the file holds; nullptr: removed, or a folder when `folder`
    bool folder;
    const char* cause;  // a part of the logged cause
  } kCases[] = {
      {"removed", nullptr, false, "No such file"},
      {"emptied", "", false, "empty"},
      {"truncated", "{\"token_expired\": 30", false, "not strict JSON"},
      {"garbled", "\x01\xfe{token_expired=300}", false, "not strict JSON"},
      {"wrong type", "{\"token_expired\": \"300\"}", false, "token_expired"},
      {"negative", "{\"token_max\": -1}", false, "token_max"},
      {"not an object", "[300]", false, "one JSON object"},
      {"a folder in its place", nullptr, true, "folder"},
      {"oversized", "", false, "bytes"},
  };
  const std::string oversized =
      "{\"token_expired\": 300, \"pad\": \"" + std::string(2 << 20, 'x') + "\"}";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    store::ForgetSettings();
    WriteText("{\"token_expired\": 300}");
    IssuedToken token;
    ASSERT_TRUE(Issue(&token).ok());
    EXPECT_EQ(token.expires_in, 300);

    std::filesystem::remove_all(kSettingsPath);
    if (c.folder) {
      ASSERT_EQ(::mkdir(kSettingsPath, 0700), 0);
    } else if (std::string(c.name) == "oversized") {
      WriteText(oversized);
    } else if (c.text != nullptr) {
      WriteText(c.text);
    }
    const uint64_t before = store::SettingsFaults(nullptr);
    for (int i = 0; i < 2; ++i) {
      ServerStatus s = Issue(&token);
      ASSERT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(token.expires_in, 300) << "the settings read before must stay in force";
    }
    std::string cause;
    EXPECT_EQ(store::SettingsFaults(&cause), before + 1) << "logged once per change";
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;

    // A process that never read good settings refuses, with the cause.
    store::ForgetSettings();
    ServerStatus refused = Issue(&token);
    EXPECT_EQ(refused.code, kErrSettings);
    EXPECT_NE(refused.message.find(c.cause), std::string::npos) << refused.message;

    // Repaired: read at the next operation.
    std::filesystem::remove_all(kSettingsPath);
    WriteText("{\"token_expired\": 120}");
    ASSERT_TRUE(Issue(&token).ok());
    EXPECT_EQ(token.expires_in, 120);
  }
}

// A key the file leaves out takes its default; the others are the file's.
TEST_F(SettingsTest, MissingKeysTakeTheirDefaults) {
  WriteText("{\"token_max\": 7}");
  IssuedToken token;
  ASSERT_TRUE(Issue(&token).ok());
  EXPECT_EQ(token.expires_in, kDefaultTokenExpired);
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
