#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "keywarden/paths.h"
#include "root_fixture.h"
#include "scratch_root.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the built `keywarden` with `args`, collecting both output streams.
Outcome Keywarden(const std::vector<std::string>& args) {
  Outcome run;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  std::string binary = std::string(kBuildBinDir) + "/keywarden";
  std::vector<char*> argv;
  argv.push_back(binary.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

std::string KeyIn(const std::string& text) {
  std::smatch match;
  static const std::regex kKey("\\b[0-9a-f]{64}\\b");
  return std::regex_search(text, match, kKey) ? match.str() : std::string();
}

bool KeyMatches(const std::string& key) {
  webapi::AdminKeyCheck check;
  std::string error;
  return check.Load(kWebapiSettingsPath, &error) && check.Matches(key);
}

class CliTest : public RootTest {};

TEST_F(CliTest, InitKeepsEverythingAndShowsTheKeyOnce) {
  fs::remove(kWebapiSettingsPath);
  fs::remove(kSettingsPath);
  fs::remove_all(kPamConfDir);

  Outcome first = Keywarden({"init"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::string key = KeyIn(first.out);
  ASSERT_FALSE(key.empty()) << first.out;
  EXPECT_NE(first.out.find("shown only now"), std::string::npos) << first.out;
  EXPECT_TRUE(KeyMatches(key));
  EXPECT_EQ(ReadSettings(), DefaultSettings());
  // The sign-in stack reaches the system's files by absolute path.
  const std::string pam_stack = std::string(kPamConfDir) + "/keywarden";
  const std::string stack = scratch::FileText(pam_stack);
  EXPECT_NE(stack.find("\nauth     include  /etc/pam.d/common-auth\n"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\naccount  include  /etc/pam.d/common-account\n"), std::string::npos) << stack;

  // Data and settings that exist by now must survive a second run.
  Json::Value settings = DefaultSettings();
  settings["token_expired"] = 1234;
  settings["extra"] = "kept";
  WriteSettings(settings);
  { std::ofstream(pam_stack) << "auth required pam_deny.so\n"; }
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (7, 'survives init');");

  Outcome second = Keywarden({"init"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(KeyIn(second.out), "") << second.out;
  EXPECT_TRUE(KeyMatches(key));
  EXPECT_EQ(ReadSettings(), settings);
  EXPECT_EQ(Query("SELECT msg FROM oauth_log;"), J(R"([{"msg":"survives init"}])"));
  EXPECT_EQ(scratch::FileText(pam_stack), "auth required pam_deny.so\n");
  // No temporary file is left in etc/.
  static const std::regex kTemporary(R"(^(oauth\.cfg|webapi\.json)\.[A-Za-z0-9]{6}$)");
  for (const auto& entry : fs::directory_iterator(kEtcDir)) {
    EXPECT_FALSE(std::regex_match(entry.path().filename().string(), kTemporary)) << entry.path();
  }

  Outcome reset = Keywarden({"init", "--reset-admin-key"});
  ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
  std::string new_key = KeyIn(reset.out);
  ASSERT_FALSE(new_key.empty()) << reset.out;
  EXPECT_NE(new_key, key);
  EXPECT_TRUE(KeyMatches(new_key));
  EXPECT_FALSE(KeyMatches(key));
  EXPECT_EQ(ReadSettings(), settings);
}

TEST_F(CliTest, InitRefusesToReplaceAnUnreadableKeyFile) {
  WriteSettings(DefaultSettings());
  {
    std::FILE* f = std::fopen(kWebapiSettingsPath, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not json", f);
    std::fclose(f);
  }
  Outcome run = Keywarden({"init"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(KeyIn(run.out), "");
  EXPECT_NE(run.err.find("--reset-admin-key"), std::string::npos) << run.err;
  fs::remove(kWebapiSettingsPath);
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"frobnicate"},
      {"init", "--force"},
      {"call"},
      {"call", "KOVA.OAUTH.Common", "1"},
      {"call", "KOVA.OAUTH.Common", "one", "get"},
      {"call", "KOVA.OAUTH.Common", "1x", "get"},
      {"call", "KOVA.OAUTH.Common", "1", "get", "novalue"},
      {"call", "KOVA.OAUTH.Common", "1", "get", "=5"},
      {"call", "KOVA.OAUTH.Common", "1", "get", "a=1", "a=2"},
      {"issue-token", "--client-id", "c", "--username", "u"},
      {"issue-token", "--client-id"},
      {"issue-token", "--client-id", "c", "--username", "u", "--scope", "s", "--bogus", "x"},
  };
  for (const auto& args : kCases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    Outcome run = Keywarden(args);
    EXPECT_EQ(run.status, 2) << joined;
    EXPECT_TRUE(run.out.empty()) << joined << run.out;
    EXPECT_NE(run.err.find("usage"), std::string::npos) << joined << run.err;
  }
}

TEST_F(CliTest, CallPrintsTheEnvelopeAndExitsByItsOutcome) {
  // A request no row serves: the host's refusal, exit 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"call", "KOVA.OAUTH.Nope", "1", "get"},
        std::vector<std::string>{"call", "KOVA.OAUTH.Common", "2", "get"}}) {
    Outcome run = Keywarden(args);
    EXPECT_EQ(run.status, 2) << args[1] << " " << args[2];
    EXPECT_EQ(run.out.back(), '\n');
    Json::Value envelope = J(run.out);
    EXPECT_EQ(envelope["success"], false);
    EXPECT_EQ(envelope["error"]["code"], webapi::kHostNotFound);
  }

  // One line; exit 0 for a success reply, 1 for an error reply. Values are
  // decoded as the HTTP host decodes them: 600 is a number, "600" a string.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* envelope;
  } const kCases[] = {
      {"set a number", {"set", "token_expired=600"}, 0, R"({"success":true,"data":null})"},
      {"quoted digits are a string", {"set", "token_expired=\"700\""}, 1,
       R"({"success":false,"error":{"code":114,"detail":"Bad Parameter"}})"},
      {"missing parameter", {"set"}, 1,
       R"({"success":false,"error":{"code":114,"detail":"Bad Parameter"}})"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"call", "KOVA.OAUTH.Common", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = Keywarden(args);
    EXPECT_EQ(run.status, c.status) << c.name << run.err;
    ASSERT_FALSE(run.out.empty()) << c.name;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << c.name << run.out;
    EXPECT_EQ(J(run.out), J(c.envelope)) << c.name;
  }
  Outcome get = Keywarden({"call", "KOVA.OAUTH.Common", "1", "get"});
  EXPECT_EQ(get.status, 0) << get.err;
  Json::Value expected = DefaultSettings();
  expected["token_expired"] = 600;
  Json::Value envelope(Json::objectValue);
  envelope["success"] = true;
  envelope["data"] = expected;
  EXPECT_EQ(J(get.out), envelope);
}

TEST_F(CliTest, CallWritesARawReplyUnchanged) {
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (0, 'a <b> & \"c\"');");
  Result probe = Call("KOVA.OAUTH.Log", "export");
  ASSERT_TRUE(probe.reply.raw) << probe.reply.body;
  // The document names the current second, so compare with an in-process
  // export taken within the same second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result before = Call("KOVA.OAUTH.Log", "export");
    Outcome run = Keywarden({"call", "KOVA.OAUTH.Log", "1", "export"});
    Result after = Call("KOVA.OAUTH.Log", "export");
    ASSERT_EQ(run.status, 0) << run.err;
    if (before.reply.body != after.reply.body) continue;  // a second boundary passed
    EXPECT_EQ(run.out, before.reply.body);
    return;
  }
  FAIL() << "no two exports within one second";
}

TEST_F(CliTest, IssueToken) {
  Outcome unknown = Keywarden({"issue-token", "--client-id", "nobody", "--username", "alice",
                           "--scope", "read"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.out.empty()) << unknown.out;
  EXPECT_NE(unknown.err.find("store error"), std::string::npos) << unknown.err;
  EXPECT_TRUE(Query("SELECT id FROM oauth_token;").empty());

  Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope,"
      " display_name) VALUES ('1', 'cid-1', 'secret', 'https://app.example/cb', 'read', 'App');");
  Outcome run = Keywarden({"issue-token", "--client-id", "cid-1", "--username", "alice", "--scope",
                       "read", "--state", "xyz", "--ip", "10.0.0.9"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json::Value issued = J(run.out);
  EXPECT_TRUE(issued["id"].isIntegral());
  EXPECT_TRUE(issued["access_token"].isString());
  EXPECT_TRUE(issued["refresh_token"].isString());
  EXPECT_TRUE(issued["expired_time"].isIntegral());
  Json::Value rows = Query("SELECT username, client_id, scope, state, ip FROM oauth_token;");
  EXPECT_EQ(rows, J(R"([{"username":"alice","client_id":"cid-1","scope":"read",
                        "state":"xyz","ip":"10.0.0.9"}])"));

  // A scope the client did not register is refused like at the token
  // endpoint, and nothing is stored.
  Outcome outside = Keywarden({"issue-token", "--client-id", "cid-1", "--username", "alice",
                               "--scope", "read admin"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(outside.out.empty()) << outside.out;
  EXPECT_NE(outside.err.find("scope outside the allowed scope"), std::string::npos) << outside.err;
  EXPECT_EQ(Query("SELECT id FROM oauth_token;").size(), 1u);
}

}  // namespace
}  // namespace keywarden::testing
