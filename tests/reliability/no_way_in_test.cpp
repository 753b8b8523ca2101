// No way in, nothing leaked. Every row of the API table, called without a
// key, with a wrong key and with a truncated one, is refused with 401 and
// leaves the database and the settings file as they were. After a run that
// uses every secret the system has (the admin key, a client secret, access
// and refresh tokens) none of them appears in the access log, the error log,
// the activity log or the system-log lines the workers wrote; the export
// shows every message as text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keywarden/paths.h"
#include "oauth_db.h"
#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

struct Row {
  const char* api;
  const char* method;
  Params params;  // what the row would act on, were it let in
};

std::vector<Row> Rows() {
  return {
      {"KOVA.OAUTH.Common", "get", {}},
      {"KOVA.OAUTH.Common", "set", {{"token_expired", "60"}}},
      {"KOVA.OAUTH.Client", "list", {}},
      {"KOVA.OAUTH.Client", "get", {{"id", "1"}}},
      {"KOVA.OAUTH.Client", "add",
       {{"display_name", "\"Intruder\""}, {"redirect_uri", "\"https://evil.example/\""}}},
      {"KOVA.OAUTH.Client", "enable", {{"id", "[1,2,3]"}}},
      {"KOVA.OAUTH.Client", "disable", {{"id", "[1,2,3]"}}},
      {"KOVA.OAUTH.Client", "del", {{"id", "[1,2,3]"}}},
      {"KOVA.OAUTH.Token", "list", {}},
      {"KOVA.OAUTH.Token", "revoke", {{"id", "[1,2,3]"}}},
      {"KOVA.OAUTH.Token", "verify", {{"access_token", "\"x\""}}},
      {"KOVA.OAUTH.Log", "list", {}},
      {"KOVA.OAUTH.Log", "del", {}},
      {"KOVA.OAUTH.Log", "add", {{"msg", "\"intruder was here\""}}},
      {"KOVA.OAUTH.Log", "export", {}},
  };
}

// Receives what the processes send to the system log, where no system-log
// daemon listens (/dev/log absent): binds /dev/log for the test's length.
class SyslogCapture {
 public:
  SyslogCapture() {
    if (access("/dev/log", F_OK) == 0) return;  // a real daemon: not ours to read
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    timeval timeout{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    reader_ = std::thread([this] {
      char buffer[8192];
      while (!stop_) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~SyslogCapture() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) {
      close(fd_);
      unlink("/dev/log");
    }
  }
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  bool active() const { return fd_ >= 0; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class NoWayIn : public HttpFrontTest {};

TEST_F(NoWayIn, EveryRowRefusesAMissingWrongOrTruncatedKey) {
  // Something for each row to act on.
  const Result client = Call("KOVA.OAUTH.Client", "add",
                             J(R"({"display_name":"A","redirect_uri":"https://a.example/","scope":""})"));
  ASSERT_TRUE(client.ok());
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  Json::Value issued;
  ASSERT_TRUE(tokens.Issue(client.data()["client_id"].asString(), "u", "", "code", "", "127.0.0.1",
                           issued));
  ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(R"({"msg":"kept"})")).ok());
  const std::string dump = DatabaseDump();
  const std::string settings = ReadSettingsBytes();

  std::string other = Key();
  other[0] = other[0] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string key;
  } kKeys[] = {
      {"no key", ""},
      {"wrong key", other},
      {"truncated key", Key().substr(0, Key().size() - 1)},
      {"key with one more character", Key() + "0"},
      {"half the key", Key().substr(0, Key().size() / 2)},
  };
  int refused = 0;
  for (const Row& row : Rows()) {
    for (const auto& k : kKeys) {
      const e2e::HttpResponse r = PostForm(row.api, row.method, row.params, k.key);
      EXPECT_EQ(r.status, 401) << k.name << ": " << row.api << " " << row.method;
      EXPECT_EQ(Envelope(r)["error"]["code"], 4010) << k.name << ": " << row.method;
      refused += r.status == 401;
    }
  }
  EXPECT_EQ(DatabaseDump(), dump) << "a refused request changed the database";
  EXPECT_EQ(ReadSettingsBytes(), settings) << "a refused request changed the settings";
  std::printf("[no way in] %d of %zu requests refused with 401\n", refused,
              Rows().size() * std::size(kKeys));
}

// Another local user reaches no file of the package root that the server
// keeps private.
TEST_F(NoWayIn, AnotherLocalUserCannotReachTheWorkersOrTheFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string root = kTargetDir;
  const struct {
    const char* name;
    std::string path;
    bool socket;
  } kTargets[] = {
      {"the run lock", root + "/run/serve.lock", false},
      {"the admin key digest", kWebapiSettingsPath, false},
      {"the database", kDatabasePath, false},
      {"the error log", root + "/log/error.log", false},
      {"the access log", root + "/log/access.log", false},
  };
  for (const auto& t : kTargets) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int fd = -1;
      if (t.socket) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", t.path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) _exit(1);
      } else if (open(t.path.c_str(), O_RDONLY) >= 0) {
        _exit(1);
      }
      _exit(errno == EACCES ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << t.name << ": " << (WIFEXITED(status) && WEXITSTATUS(status) == 1 ? "reached" : "other failure");
  }
}

TEST_F(NoWayIn, NoSecretInAnyLogAndTheExportShowsMessagesAsText) {
  SyslogCapture syslog_lines;
  std::vector<std::string> secrets = {Key()};

  // A client, its secret shown once.
  const e2e::HttpResponse added = PostForm(
      "KOVA.OAUTH.Client", "add",
      {{"display_name", "\"Leak test\""}, {"redirect_uri", "\"https://l.example/cb\""},
       {"scope", "\"profile\""}});
  const Json::Value client = Envelope(added)["data"];
  ASSERT_TRUE(client["client_secret"].isString()) << added.body;
  secrets.push_back(client["client_secret"].asString());
  // Tokens, used over the front the way a resource server would.
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  std::vector<long long> ids;
  for (const char* user : {"ann", "bob"}) {
    Json::Value out;
    ASSERT_TRUE(tokens.Issue(client["client_id"].asString(), user, "profile", "code", "st", "127.0.0.1",
                             out));
    secrets.push_back(out["access_token"].asString());
    secrets.push_back(out["refresh_token"].asString());
    ids.push_back(out["id"].asInt64());
    EXPECT_TRUE(Envelope(PostForm("KOVA.OAUTH.Token", "verify",
                                  {{"access_token", Quote(out["access_token"].asString())}}))
                    ["success"]
                        .asBool());
  }
  EXPECT_TRUE(Envelope(PostForm("KOVA.OAUTH.Token", "revoke",
                                {{"id", std::to_string(ids[0])}}))["success"].asBool());
  // A revoked token verified again, a token string as a verify that fails.
  PostForm("KOVA.OAUTH.Token", "verify", {{"access_token", Quote(secrets[2])}});
  // Failed sign-ins with keys close to the real one.
  PostForm("KOVA.OAUTH.Common", "get", {}, Key().substr(0, 63));
  PostForm("KOVA.OAUTH.Common", "get", {}, Key() + "f");
  // System-log lines: an unreadable settings file, a handler that throws.
  WriteSettingsText("not json");
  PostForm("KOVA.OAUTH.Common", "get");
  PostForm("KOVA.OAUTH.Common", "set", {{"token_expired", "60"}});
  WriteSettings(DefaultSettings());
  PostForm("TEST.A", "throw_std");

  // Messages with markup, through the front and back out of the export.
  const std::vector<std::string> messages = {"<script>alert(1)</script>", "a & b", "say \"hi\"",
                                             "<b>bold</b> & <i>it</i>", "line1\nline2"};
  for (const std::string& msg : messages) {
    EXPECT_TRUE(Envelope(PostForm("KOVA.OAUTH.Log", "add", {{"msg", Quote(msg)}}))["success"]
                    .asBool());
  }
  const e2e::HttpResponse exported = PostForm("KOVA.OAUTH.Log", "export");
  ASSERT_EQ(exported.status, 200);
  const auto escape = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  };
  for (const std::string& msg : messages) {
    EXPECT_NE(exported.body.find("<td align=\"left\" >" + escape(msg) + "</td>"), std::string::npos)
        << "the export does not show \"" << msg << "\" as text";
  }
  EXPECT_EQ(exported.body.find("<script>"), std::string::npos) << "markup reached the export";

  const std::string access = ReadFileText(std::string(kTargetDir) + "/log/access.log");
  const std::string errors = ReadFileText(std::string(kTargetDir) + "/log/error.log");
  std::string activity;
  for (const Json::Value& row : Query("SELECT msg FROM oauth_log")) activity += row["msg"].asString() + "\n";
  const std::vector<std::string> syslog = syslog_lines.Lines();
  std::string system_log;
  for (const std::string& line : syslog) system_log += line + "\n";

  EXPECT_NE(access.find("/webapi"), std::string::npos) << "the access log was not found";
  EXPECT_NE(errors.find("401"), std::string::npos) << "the failed sign-ins were not logged";
  if (syslog_lines.active()) {
    EXPECT_NE(system_log.find("Read Conf failed"), std::string::npos) << system_log;
  }
  const std::vector<std::string> wrong_keys = {Key().substr(0, 63), Key() + "f"};
  for (const std::string& secret : secrets) {
    const std::string shown = secret.substr(0, 8) + "...";
    EXPECT_EQ(access.find(secret), std::string::npos) << shown << " in the access log";
    EXPECT_EQ(errors.find(secret), std::string::npos) << shown << " in the error log";
    EXPECT_EQ(activity.find(secret), std::string::npos) << shown << " in the activity log";
    EXPECT_EQ(system_log.find(secret), std::string::npos) << shown << " in the system log";
  }
  for (const std::string& key : wrong_keys) {
    EXPECT_EQ(errors.find(key.substr(0, 32)), std::string::npos) << "a presented key was logged";
    EXPECT_EQ(system_log.find(key.substr(0, 32)), std::string::npos) << "a presented key was logged";
  }
  std::printf("[leaks] %zu secrets checked against %zu bytes of access log, %zu of error log, "
              "%zu of activity log, %zu system-log lines%s\n",
              secrets.size(), access.size(), errors.size(), activity.size(), syslog.size(),
              syslog_lines.active() ? "" : " (system log not readable here)");
}

}  // namespace
}  // namespace keywarden::testing
