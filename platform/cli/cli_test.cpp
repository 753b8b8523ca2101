#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "as_user.h"
#include "cli_run.h"
#include "keywarden/paths.h"
#include "root_fixture.h"
#include "scratch_root.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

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
  // A new root's file names the refresh tokens' life beside the others.
  EXPECT_EQ(ReadSettings()["refresh_token_expired"], 14 * 24 * 3600);
  EXPECT_EQ(ReadSettings()["token_expired"], 3600);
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
  EXPECT_NE(reset.out.find("A running server picks up the new key within a second"),
            std::string::npos)
      << reset.out;
  EXPECT_EQ(ReadSettings(), settings);
}

X509* ReadCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

mode_t ModeOf(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(CliTest, InitMakesASelfSignedCertificateOnce) {
  fs::remove_all(kTlsDir);
  Outcome first = Keywarden({"init"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string cert_pem = scratch::FileText(kTlsCertPath);
  const std::string key_pem = scratch::FileText(kTlsKeyPath);
  EXPECT_EQ(ModeOf(kTlsDir), 0700u);
  EXPECT_EQ(ModeOf(kTlsCertPath), 0600u);
  EXPECT_EQ(ModeOf(kTlsKeyPath), 0600u);

  std::unique_ptr<X509, void (*)(X509*)> cert(ReadCertificate(cert_pem), X509_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(ReadKey(key_pem), EVP_PKEY_free);
  ASSERT_NE(cert, nullptr) << cert_pem;
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << "not signed by its own key";
  char group[64] = {};
  size_t group_size = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_size), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_ca(cert.get()), 0) << "a server certificate must not be a CA";
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const char* name : {static_cast<const char*>(host), "localhost"}) {
    EXPECT_EQ(X509_check_host(cert.get(), name, 0, 0, nullptr), 1) << name;
  }
  for (const char* ip : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(X509_check_ip_asc(cert.get(), ip, 0), 1) << ip;
  }
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);

  // Run again: both kept as they are.
  Outcome second = Keywarden({"init"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(scratch::FileText(kTlsCertPath), cert_pem);
  EXPECT_EQ(scratch::FileText(kTlsKeyPath), key_pem);

  // A key without its certificate (or the reverse) is the administrator's
  // half-done replacement: refused, never completed with a new half.
  fs::remove(kTlsCertPath);
  Outcome half = Keywarden({"init"});
  EXPECT_EQ(half.status, 1) << half.out << half.err;
  EXPECT_NE(half.err.find("without"), std::string::npos) << half.err;
  EXPECT_FALSE(fs::exists(kTlsCertPath));
  EXPECT_EQ(scratch::FileText(kTlsKeyPath), key_pem);
  fs::remove(kTlsKeyPath);
}

// What a file outside the package root looks like; equal before and after
// means nothing touched it.
std::string Snapshot(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string text = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + " " +
                     std::to_string(st.st_nlink);
  if (S_ISREG(st.st_mode)) text += " " + scratch::FileText(path);
  if (S_ISDIR(st.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) text += " " + entry.path().filename().string();
  }
  return text;
}

// After `serve --user` has handed etc/ to the service account, the account
// can put links there. Root's init and call must follow none of them: init
// makes the PAM stack (root's) through descriptors opened without
// following links and does the rest as etc/'s owner, and so does call.
TEST_F(CliTest, RootCommandsFollowNoLinkThatTheServiceAccountPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(Keywarden({"init"}).status, 0);
  // The hand-over as serve does it: etc/ and what is directly in it, except
  // the PAM folder, which stays root's.
  fs::remove(kLockPath);
  ASSERT_EQ(lchown(kEtcDir, uid, gid), 0);
  for (const auto& entry : fs::directory_iterator(kEtcDir)) {
    if (entry.path().filename() == "pam.d") continue;
    ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0);
  }
  // Targets outside the package root: a root file, a place for a file
  // that does not exist yet, a root folder. The folder is this test's own:
  // the serve test plants links beside the same root at the same time.
  const std::string outside = std::string(kTargetDir) + "-outside-cli";
  fs::remove_all(outside);
  fs::create_directories(outside + "/folder");
  { std::ofstream(outside + "/file") << "root's own\n"; }
  chmod(outside.c_str(), 0755);
  chmod((outside + "/file").c_str(), 0600);
  chmod((outside + "/folder").c_str(), 0700);
  const std::vector<std::string> watched = {outside + "/file", outside + "/folder",
                                            outside + "/new-file"};
  std::vector<std::string> before;
  for (const std::string& path : watched) before.push_back(Snapshot(path));

  const std::string etc = kEtcDir;
  const std::string pam = kPamConfDir;
  ASSERT_TRUE(AsUser(uid, gid, [&] {
    return rename(pam.c_str(), (etc + "/pam.d.saved").c_str()) == 0 &&
           symlink((outside + "/folder").c_str(), pam.c_str()) == 0 &&
           symlink((outside + "/new-file").c_str(), kLockPath) == 0 &&
           unlink(kWebapiSettingsPath) == 0 &&
           symlink((outside + "/file").c_str(), kWebapiSettingsPath) == 0;
  }));
  Outcome linked_pam = Keywarden({"init"});
  EXPECT_EQ(linked_pam.status, 1) << linked_pam.out << linked_pam.err;
  EXPECT_NE(linked_pam.err.find("pam.d is not a folder"), std::string::npos) << linked_pam.err;

  ASSERT_TRUE(AsUser(uid, gid, [&] {
    return unlink(pam.c_str()) == 0 && rename((etc + "/pam.d.saved").c_str(), pam.c_str()) == 0;
  }));
  Outcome reset = Keywarden({"init", "--reset-admin-key"});
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_TRUE(KeyMatches(KeyIn(reset.out)));
  // The settings lock is a link: the change is refused rather than made
  // under a lock taken somewhere else.
  Outcome linked_lock = Keywarden({"call", "KOVA.OAUTH.Common", "1", "set", "token_expired=77"});
  EXPECT_EQ(linked_lock.status, 1) << linked_lock.out << linked_lock.err;
  ASSERT_TRUE(AsUser(uid, gid, [&] { return unlink(kLockPath) == 0; }));
  Outcome set = Keywarden({"call", "KOVA.OAUTH.Common", "1", "set", "token_expired=77"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_EQ(ReadSettings()["token_expired"], 77);

  for (size_t i = 0; i < watched.size(); ++i) {
    EXPECT_EQ(Snapshot(watched[i]), before[i]) << watched[i] << " was touched";
  }
  // What the commands wrote in etc/ belongs to the account, as the server
  // expects; the PAM stack stays root's.
  struct stat st {};
  ASSERT_EQ(lstat(kWebapiSettingsPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(lstat((pam + "/keywarden").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  fs::remove_all(outside);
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

// Every command's help, usage errors, --name=value and each exit status, as
// the README's table gives them. `out`/`err` are texts that must appear
// (empty: that stream must be empty).
TEST_F(CliTest, ConventionsAndExitStatuses) {
  Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope,"
      " display_name) VALUES ('1', 'cid-1', 'secret', 'https://app.example/cb', 'read', 'App');");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } const kCases[] = {
      // Help: on standard output, exit 0.
      {{"--help"}, 0, "usage: keywarden init", ""},
      {{"-h"}, 0, "keywarden COMMAND --help", ""},
      {{"help"}, 0, "Exit status", ""},
      {{"help", "call"}, 0, "usage: keywarden call", ""},
      {{"call", "--help"}, 0, "--list", ""},
      {{"call", "-h"}, 0, "3 no row serves", ""},
      {{"call", "KOVA.OAUTH.Log", "1", "del", "-h"}, 0, "usage: keywarden call", ""},
      {{"init", "--help"}, 0, "--reset-admin-key", ""},
      {{"init", "-h"}, 0, "usage: keywarden init", ""},
      {{"issue-token", "--help"}, 0, "--id N", ""},
      {{"issue-token", "-h"}, 0, "usage: keywarden issue-token", ""},
      {{"serve", "--help"}, 0, "--listen ADDR:PORT", ""},
      {{"serve", "-h"}, 0, "usage: keywarden serve", ""},
      // Usage errors: nothing on standard output, exit 2.
      {{}, 2, "", "usage"},
      {{"frobnicate"}, 2, "", "usage"},
      {{"init", "--force"}, 2, "", "usage"},
      {{"call"}, 2, "", "usage"},
      {{"call", "KOVA.OAUTH.Common", "1"}, 2, "", "usage"},
      {{"call", "KOVA.OAUTH.Common", "one", "get"}, 2, "", "bad VERSION"},
      {{"call", "KOVA.OAUTH.Common", "1x", "get"}, 2, "", "bad VERSION"},
      {{"call", "KOVA.OAUTH.Common", "1", "get", "novalue"}, 2, "", "NAME=VALUE"},
      {{"call", "KOVA.OAUTH.Common", "1", "get", "=5"}, 2, "", "NAME=VALUE"},
      {{"call", "KOVA.OAUTH.Common", "1", "get", "a=1", "a=2"}, 2, "", "given twice"},
      {{"call", "--bogus", "KOVA.OAUTH.Common", "1", "get"}, 2, "", "unknown option"},
      {{"call", "--list", "KOVA.OAUTH.Common"}, 2, "", "usage"},
      {{"call", "-o"}, 2, "", "needs a FILE"},
      {{"issue-token", "--client-id", "c", "--username", "u"}, 2, "", "--scope is required"},
      {{"issue-token", "--client-id"}, 2, "", "needs a value"},
      {{"issue-token", "--username", "u", "--scope", "s"}, 2, "", "one of --client-id and --id"},
      {{"issue-token", "--client-id=c", "--id=1", "--username=u", "--scope=s"}, 2, "",
       "one of --client-id and --id"},
      {{"issue-token", "--id=first", "--username=u", "--scope=s"}, 2, "", "--id takes"},
      {{"issue-token", "--id", "0", "--username", "u", "--scope", "s"}, 2, "", "--id takes"},
      {{"issue-token", "--client-id", "c", "--username", "u", "--scope", "s", "--bogus", "x"}, 2,
       "", "unknown option"},
      {{"serve", "--workers=0"}, 2, "", "--workers takes"},
      // A request that no row serves: the host's envelope, exit 3.
      {{"call", "KOVA.OAUTH.Nope", "1", "get"}, 3, "4040", "keywarden call --list"},
      {{"call", "KOVA.OAUTH.Common", "2", "get"}, 3, "4040", "no row serves"},
      {{"call", "KOVA.OAUTH.Client", "1", "dell"}, 3, "4040", "no row serves"},
      // Replies: exit 0 for a success, 1 for an error reply.
      {{"call", "KOVA.OAUTH.Common", "1", "set", "token_expired=600"}, 0,
       "\"success\":true", ""},
      {{"call", "--raw", "KOVA.OAUTH.Common", "1", "set", "token_expired=\"700\""}, 1,
       "Bad Parameter", ""},
      {{"call", "KOVA.OAUTH.Client", "1", "get", "id=99"}, 1, "Bad Parameters", ""},
      // A parameter the method does not read is named, with those it reads.
      {{"call", "KOVA.OAUTH.Token", "1", "verify", "token=abc"}, 1, "token unknown",
       "reads no parameter 'token' (it reads access_token)"},
      {{"call", "KOVA.OAUTH.Log", "1", "del", "all=1"}, 0, "\"success\":true",
       "reads no parameter 'all' (it reads none)"},
      // A NUL in any text is the host's refusal, and nothing is stored.
      {{"call", "KOVA.OAUTH.Log", "1", "add", "msg=\"a\\u0000b\""}, 1, "4000", ""},
      {{"call", "KOVA.OAUTH.Client", "1", "add", "display_name=\"\\u0000\"",
        "redirect_uri=https://app.example/cb", "scope=read"},
       1, "a parameter holds a NUL character", ""},
      // --name=value wherever an option takes a value.
      {{"issue-token", "--client-id=cid-1", "--username=alice", "--scope=read"}, 0,
       "access_token", ""},
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Outcome run = Keywarden(c.args);
    EXPECT_EQ(run.status, c.status) << joined << run.err;
    for (auto [stream, want] : {std::pair{&run.out, c.out}, std::pair{&run.err, c.err}}) {
      if (*want == '\0') {
        EXPECT_EQ(*stream, "") << joined;
      } else {
        EXPECT_NE(stream->find(want), std::string::npos) << joined << ": " << *stream;
      }
    }
  }
  EXPECT_EQ(Query("SELECT count(*) AS n FROM oauth_clientInfo")[0]["n"].asInt64(), 1);
  // Piped, a reply is one line; values decode as over HTTP (600 a number).
  Outcome get = Keywarden({"call", "KOVA.OAUTH.Common", "1", "get"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out.find('\n'), get.out.size() - 1) << get.out;
  Json::Value expected = DefaultSettings();
  expected["token_expired"] = 600;
  EXPECT_EQ(J(get.out)["data"], expected);
}

// On a terminal the reply is indented; --raw keeps the one-line envelope.
TEST_F(CliTest, CallIndentsOnATerminal) {
  for (bool raw : {false, true}) {
    std::vector<std::string> args = {"call", "KOVA.OAUTH.Common", "1", "get"};
    if (raw) args.insert(args.begin() + 1, "--raw");
    std::string out;
    int status = KeywardenOnTerminal(args, &out);
    EXPECT_EQ(status, 0) << out;
    bool indented = out.find("\n  \"data\"") != std::string::npos;
    EXPECT_EQ(indented, !raw) << out;
    EXPECT_EQ(J(out)["data"], DefaultSettings()) << out;
  }
}

TEST_F(CliTest, ExportWritesTheDocumentAloneUnlessRaw) {
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (0, 'a <b> & \"c\"');");
  Result probe = Call("KOVA.OAUTH.Log", "export");
  ASSERT_TRUE(probe.reply.raw) << probe.reply.body;
  size_t head_end = probe.reply.body.find("\n\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string document = probe.reply.body.substr(head_end + 2);
  ASSERT_EQ(document.rfind("<html>", 0), 0u) << document;

  Outcome plain = Keywarden({"call", "KOVA.OAUTH.Log", "1", "export"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, document);

  std::string file = std::string(kTargetDir) + "/export.html";
  fs::remove(file);
  Outcome saved = Keywarden({"call", "KOVA.OAUTH.Log", "1", "export", "-o", file});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "");
  EXPECT_NE(saved.err.find("to " + file), std::string::npos) << saved.err;
  std::FILE* f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string written(document.size() + 16, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), f));
  std::fclose(f);
  fs::remove(file);
  EXPECT_EQ(written, document);

  // --raw: the handler's bytes, header block included. Its file name names
  // the second of the export, which must lie between those of an in-process
  // export before and one after (the names sort as the times do); every
  // other byte is the in-process export's.
  const std::regex stamp_pattern("Keywarden-(\\d{8}-\\d{6})\\.html");
  const auto stamp = [&stamp_pattern](const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, stamp_pattern) ? m[1].str() : std::string();
  };
  const auto unstamped = [&stamp_pattern](const std::string& text) {
    return std::regex_replace(text, stamp_pattern, "Keywarden-STAMP.html");
  };
  Result before = Call("KOVA.OAUTH.Log", "export");
  Outcome run = Keywarden({"call", "--raw", "KOVA.OAUTH.Log", "1", "export"});
  Result after = Call("KOVA.OAUTH.Log", "export");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(stamp(run.out).empty()) << run.out.substr(0, 200);
  EXPECT_LE(stamp(before.reply.body), stamp(run.out));
  EXPECT_LE(stamp(run.out), stamp(after.reply.body));
  EXPECT_EQ(unstamped(run.out), unstamped(before.reply.body));
}

// --list names exactly the rows the loaded tables serve, each described, and
// docs/api.md carries the same text.
TEST_F(CliTest, ListIsTheApiTablesAndTheReference) {
  Outcome list = Keywarden({"call", "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("(not described)"), std::string::npos) << list.out;

  webapi::PluginHost host;
  std::string error;
  ASSERT_TRUE(host.Load(webapi::DefaultPluginDirs(), &error)) << error;
  std::vector<webapi::PluginHost::DescribedRow> rows = host.Rows();
  // KOVA.OAUTH keeps exactly its fifteen rows; KEYWARDEN.Server serves the rest.
  const auto kova = std::count_if(rows.begin(), rows.end(), [](const auto& row) {
    return std::string(row.row->api).rfind("KOVA.OAUTH.", 0) == 0;
  });
  EXPECT_EQ(kova, 15);
  ASSERT_GT(rows.size(), 15u);
  std::string methods = list.out.substr(0, list.out.find("\n\n"));
  size_t pos = methods.find("|---|");
  for (const auto& row : rows) {
    std::string prefix = std::string("\n| ") + row.row->api + " | " +
                         std::to_string(row.row->version) + " | " + row.row->method + " | ";
    size_t at = methods.find(prefix, pos);
    EXPECT_NE(at, std::string::npos) << prefix << " missing or out of order";
    if (at != std::string::npos) pos = at + 1;
    // Every described parameter has its line in the parameter table.
    for (const ApiParamDoc* p = row.doc->params; p->name != nullptr; ++p) {
      std::string line = std::string("| ") + row.row->api + " | " + row.row->method + " | `" +
                         p->name + "` |";
      EXPECT_NE(list.out.find(line), std::string::npos) << line;
    }
  }
  EXPECT_EQ(std::count(methods.begin(), methods.end(), '\n'), 1 + static_cast<long>(rows.size()))
      << methods;

  std::FILE* f = std::fopen((std::string(kSourceDir) + "/docs/api.md").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string doc(1 << 20, '\0');
  doc.resize(std::fread(doc.data(), 1, doc.size(), f));
  std::fclose(f);
  const std::string begin = "<!-- keywarden call --list: begin -->\n";
  const std::string end = "<!-- keywarden call --list: end -->";
  size_t from = doc.find(begin);
  size_t to = doc.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "markers in docs/api.md";
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), list.out)
      << "docs/api.md differs from `keywarden call --list`; paste its output between the markers";
}

// The server API's typed parameters: a value of the right JSON type is
// taken, one of another type is the bad-parameter reply (114), never read
// as something else.
TEST_F(CliTest, ServerApiTakesParametersOfTheirTypeOnly) {
  Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope,"
      " display_name, id) VALUES ('1', 'cid-1', 'secret', 'https://app.example/cb', 'read', 'App', 4);");
  struct Case {
    const char* name;
    std::vector<std::string> call;
    int status;
  } const kCases[] = {
      {"boolean", {"KEYWARDEN.Server.Client", "1", "set", "client_id=cid-1", "public=true",
                   R"(grant_types=["authorization_code"])"}, 0},
      {"text for a boolean", {"KEYWARDEN.Server.Client", "1", "set", "client_id=cid-1", "public=yes"}, 1},
      {"number for a boolean", {"KEYWARDEN.Server.Client", "1", "set", "client_id=cid-1", "resource_server=1"}, 1},
      {"text", {"KEYWARDEN.Server.Consent", "1", "list", "username=alice"}, 0},
      {"number for a text", {"KEYWARDEN.Server.Consent", "1", "list", "username=5"}, 1},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.call.begin(), c.call.end());
    Outcome run = Keywarden(args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    if (c.status == 1) {
      EXPECT_EQ(J(run.out)["error"]["code"], 114) << c.name << ": " << run.out;
    }
  }
  Outcome get = Keywarden({"call", "KEYWARDEN.Server.Client", "1", "get", "client_id=cid-1"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(J(get.out)["data"]["policy"]["public"], true) << "the boolean that was taken";
  EXPECT_EQ(J(get.out)["data"]["policy"]["resource_server"], false) << "the refused one left alone";
}

TEST_F(CliTest, IssueToken) {
  Sql("INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope,"
      " display_name, id) VALUES ('1', 'cid-1', 'secret', 'https://app.example/cb', 'read', 'App', 4),"
      " ('0', 'cid-2', 'secret', 'https://off.example/cb', 'read', 'Off', 5);");
  // Refusals: an unknown client and a disabled one are told apart.
  struct Refusal {
    std::vector<std::string> client;
    const char* err;
  } const kRefusals[] = {
      {{"--client-id", "nobody"}, "no client has the client_id nobody"},
      {{"--id", "9"}, "no client has the id 9"},
      {{"--client-id", "cid-2"}, "the client 5 (Off) is disabled"},
      {{"--id", "5"}, "the client 5 (Off) is disabled"},
  };
  for (const Refusal& r : kRefusals) {
    std::vector<std::string> args = {"issue-token", "--username", "alice", "--scope", "read"};
    args.insert(args.begin() + 1, r.client.begin(), r.client.end());
    Outcome run = Keywarden(args);
    EXPECT_EQ(run.status, 1) << r.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
  }
  EXPECT_TRUE(Query("SELECT id FROM oauth_token;").empty());

  Outcome by_cid = Keywarden({"issue-token", "--client-id", "cid-1", "--username", "alice",
                              "--scope", "read", "--state", "xyz", "--ip", "10.0.0.9"});
  ASSERT_EQ(by_cid.status, 0) << by_cid.err;
  Json::Value issued = J(by_cid.out);
  EXPECT_TRUE(issued["id"].isIntegral());
  EXPECT_TRUE(issued["access_token"].isString());
  EXPECT_TRUE(issued["refresh_token"].isString());
  EXPECT_TRUE(issued["expired_time"].isIntegral());
  Outcome by_id = Keywarden({"issue-token", "--id=4", "--username=bob", "--scope=read"});
  ASSERT_EQ(by_id.status, 0) << by_id.err;
  Json::Value rows = Query("SELECT username, client_id, scope, state, ip FROM oauth_token ORDER BY id;");
  EXPECT_EQ(rows, J(R"([{"username":"alice","client_id":"cid-1","scope":"read",
                        "state":"xyz","ip":"10.0.0.9"},
                       {"username":"bob","client_id":"cid-1","scope":"read",
                        "state":"","ip":"None"}])"));

  // A scope the client did not register is refused like at the token
  // endpoint, and nothing is stored.
  Outcome outside = Keywarden({"issue-token", "--client-id", "cid-1", "--username", "alice",
                               "--scope", "read admin"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(outside.out.empty()) << outside.out;
  EXPECT_NE(outside.err.find("scope outside the allowed scope"), std::string::npos) << outside.err;
  EXPECT_EQ(Query("SELECT id FROM oauth_token;").size(), 2u);
}

}  // namespace
}  // namespace keywarden::testing
