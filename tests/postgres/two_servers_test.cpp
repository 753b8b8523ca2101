// Two `keywarden serve` instances, each with a package root of its own, on
// one PostgreSQL database behave as one server. The second runs in a mount
// namespace in which another folder is bound over the compiled-in root
// (in_root.sh); both use the same build.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_support.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "scratch_root.h"
#include "webapi/admin_key.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_key;
e2e::Server* g_a = nullptr;
e2e::Server* g_b = nullptr;

// The second server's package root, beside the first.
std::string SecondRoot() { return std::string(kTargetDir) + "-second"; }

// The second root's etc/ as a copy of the first's: the same settings, admin
// key and database.
void CopyEtc() {
  const fs::path etc = fs::path(SecondRoot()) / "etc";
  fs::create_directories(etc);
  chmod(etc.c_str(), 0700);
  for (const char* file : {kSettingsPath, kWebapiSettingsPath, kDatabaseConfigPath}) {
    fs::copy_file(file, etc / fs::path(file).filename(), fs::copy_options::overwrite_existing);
  }
}

class TwoServers : public HttpFrontTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(scratch::ResetRoot(&error)) << error;
    ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &g_key, &error)) << error;
    CopyEtc();
    g_a = new e2e::Server;
    g_b = new e2e::Server;
    ASSERT_TRUE(g_a->Start(3, &error)) << error;
    ASSERT_TRUE(g_b->Start(3, &error, {}, {"sh", KEYWARDEN_IN_ROOT, SecondRoot(), kTargetDir}))
        << error;
  }
  static void TearDownTestSuite() {
    delete g_a;
    delete g_b;
    g_a = g_b = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(g_a, nullptr);
    ASSERT_NE(g_b, nullptr);
    RootTest::SetUp();
    CopyEtc();
  }

  static e2e::HttpResponse OAuth(const e2e::Server& server, const std::string& path,
                                 const std::string& authorization, const std::string& form) {
    return e2e::Send(server.port(), {"POST", path,
                                     {"Content-Type: application/x-www-form-urlencoded",
                                      authorization},
                                     form});
  }
  static e2e::HttpResponse AddLog(const e2e::Server& server, const std::string& msg) {
    return e2e::Send(server.port(),
                     {"POST", "/webapi",
                      {"Content-Type: application/x-www-form-urlencoded",
                       "Authorization: Bearer " + g_key},
                      "api=KOVA.OAUTH.Log&version=1&method=add&msg=" + e2e::UrlEncode(Quote(msg))});
  }

  struct App {
    std::string client_id;
    std::string authorization;
  };
  static App AddApp() {
    KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
    Json::Value c;
    EXPECT_TRUE(clients.Add("https://app.example/cb", "read write", "App", c))
        << clients.GetErrMsg();
    return {c["client_id"].asString(),
            BasicAuthorization(c["client_id"].asString(), c["client_secret"].asString())};
  }
  // A refresh token for `app`, issued through the store. Under the load
  // below the store may answer busy once its own retries are spent, as its
  // contract allows: the test then asks again, as a client would.
  static std::string RefreshToken(const App& app) {
    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value t;
    bool issued = false;
    for (int attempt = 0; attempt < 20 && !issued; ++attempt) {
      issued = tokens.Issue(app.client_id, "alice", "read", "code", "", "", t);
      if (!issued && tokens.GetErrCode() != KOVAOAUTHSERVER::kErrBusy) break;
    }
    EXPECT_TRUE(issued) << tokens.GetErrMsg();
    return t["refresh_token"].asString();
  }
  static bool Active(const e2e::Server& server, const App& app, const std::string& token) {
    const e2e::HttpResponse r =
        OAuth(server, "/oauth/introspect", app.authorization, "token=" + e2e::UrlEncode(token));
    EXPECT_EQ(r.status, 200) << r.body;
    return Envelope(r)["active"].asBool();
  }
};

TEST_F(TwoServers, TokenOfOneIntrospectsOnTheOtherAndRevokeIsSeenAtOnce) {
  const App app = AddApp();
  const e2e::HttpResponse issued =
      OAuth(*g_b, "/oauth/token", app.authorization, "grant_type=client_credentials&scope=read");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string token = Envelope(issued)["access_token"].asString();
  EXPECT_TRUE(Active(*g_a, app, token));
  EXPECT_TRUE(Active(*g_b, app, token));

  const e2e::HttpResponse revoked =
      OAuth(*g_b, "/oauth/revoke", app.authorization, "token=" + e2e::UrlEncode(token));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_FALSE(Active(*g_a, app, token));
}

TEST_F(TwoServers, RefreshReplayIsCaughtWhicheverServerSeesIt) {
  const App app = AddApp();
  const std::string first = RefreshToken(app);
  const e2e::HttpResponse rotated = OAuth(*g_a, "/oauth/token", app.authorization,
                                          "grant_type=refresh_token&refresh_token=" + first);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const Json::Value pair = Envelope(rotated);
  EXPECT_TRUE(Active(*g_b, app, pair["access_token"].asString()));

  const e2e::HttpResponse replay = OAuth(*g_b, "/oauth/token", app.authorization,
                                         "grant_type=refresh_token&refresh_token=" + first);
  EXPECT_EQ(replay.status, 400) << replay.body;
  EXPECT_EQ(Envelope(replay)["error"], "invalid_grant") << replay.body;
  // The replay ended the line on both.
  EXPECT_FALSE(Active(*g_a, app, pair["access_token"].asString()));
  const e2e::HttpResponse next =
      OAuth(*g_a, "/oauth/token", app.authorization,
            "grant_type=refresh_token&refresh_token=" + pair["refresh_token"].asString());
  EXPECT_EQ(next.status, 400) << next.body;
}

TEST_F(TwoServers, LogMaxHoldsAcrossBoth) {
  Json::Value settings = DefaultSettings();
  settings["log_max"] = 10;
  WriteSettings(settings);
  CopyEtc();
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &acknowledged] {
      for (int i = 0; i < 5; ++i) {
        const e2e::Server& server = (t + i) % 2 == 0 ? *g_a : *g_b;
        const e2e::HttpResponse r = AddLog(server, "entry " + std::to_string(t * 5 + i));
        if (r.status == 200 && Envelope(r)["success"].asBool()) ++acknowledged;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(acknowledged.load(), 40);
  EXPECT_EQ(Query("SELECT count(*) AS n FROM oauth_log")[0]["n"].asInt64(), 10);
}

// Interleaved writes and refreshes to both servers while the first one's
// workers are killed: no acknowledged write is lost, and no refresh token is
// accepted twice, also when clients present an old one to the other server.
TEST_F(TwoServers, LoadWithKilledWorkersLosesNoWriteAndAcceptsNoRefreshTwice) {
  const App app = AddApp();
  const char* seconds_text = std::getenv("KEYWARDEN_LOAD_SECONDS");
  const int seconds = seconds_text != nullptr ? std::atoi(seconds_text) : 3;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 3);
  std::mutex mutex;
  std::map<std::string, int> accepted;  // refresh token -> times a server took it
  std::vector<std::string> written;     // acknowledged log entries
  long replays_refused = 0, requests = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(500 + t);
      std::string current = RefreshToken(app), previous;
      int n = 0;
      while (Clock::now() < until) {
        const e2e::Server& here = rng() % 2 == 0 ? *g_a : *g_b;
        const e2e::Server& there = &here == g_a ? *g_b : *g_a;
        const unsigned pick = rng() % 10;
        if (pick < 5) {
          const std::string msg = "w" + std::to_string(t) + "-" + std::to_string(n++);
          const e2e::HttpResponse r = AddLog(here, msg);
          std::lock_guard<std::mutex> lock(mutex);
          ++requests;
          if (r.status == 200 && Envelope(r)["success"].asBool()) written.push_back(msg);
          continue;
        }
        // An old token to the other server (a stolen copy), or the current one.
        const bool replay = pick == 9 && !previous.empty();
        const std::string presented = replay ? previous : current;
        const e2e::HttpResponse r =
            OAuth(replay ? there : here, "/oauth/token", app.authorization,
                  "grant_type=refresh_token&refresh_token=" + presented);
        const Json::Value body = Envelope(r);
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        if (r.status == 200 && body["refresh_token"].isString()) {
          ++accepted[presented];
          previous = presented;
          current = body["refresh_token"].asString();
        } else if (r.status == 400) {
          if (replay) ++replays_refused;
          // The line ended (a replay, or a reply lost with a killed
          // worker): a new line.
          previous.clear();
          current = RefreshToken(app);
        }
      }
    });
  }
  int kills = 0;
  std::mt19937 rng(11);
  while (Clock::now() < until - std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<pid_t> workers = g_a->Workers();
    if (!workers.empty() && kill(workers[rng() % workers.size()], SIGKILL) == 0) ++kills;
  }
  for (std::thread& thread : threads) thread.join();

  std::printf("[two servers] %ld requests, %zu writes acknowledged, %zu refreshes accepted, "
              "%ld replays refused, %d workers killed\n",
              requests, written.size(), accepted.size(), replays_refused, kills);
  EXPECT_GT(kills, 0);
  EXPECT_GT(replays_refused, 0);
  for (const auto& [token, times] : accepted) EXPECT_EQ(times, 1) << "accepted twice: " << token;
  std::set<std::string> stored;
  for (const Json::Value& row : Query("SELECT msg FROM oauth_log")) stored.insert(row["msg"].asString());
  long lost = 0;
  for (const std::string& msg : written) lost += stored.count(msg) == 0;
  EXPECT_EQ(lost, 0) << "acknowledged writes missing from the database";
}

}  // namespace
}  // namespace keywarden::testing
