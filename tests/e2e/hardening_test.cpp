// The front against a hostile client on the network or a hostile user on
// the machine: each test starts a real `keywarden serve` (its supervisor
// and workers) and attacks it over loopback or through the package root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "http_client.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "server.h"
#include "webapi/admin_key.h"

namespace keywarden::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// What arrives on `fd` until the peer closes it or `seconds` pass; `*closed`
// tells which.
std::string ReadFor(int fd, double seconds, bool* closed) {
  std::string got;
  *closed = false;
  Clock::time_point start = Clock::now();
  while (Since(start) < seconds) {
    pollfd p{fd, POLLIN, 0};
    int left_ms = static_cast<int>((seconds - Since(start)) * 1000) + 1;
    if (poll(&p, 1, left_ms) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// One HTTP/1.0 request from `source`, answered within `seconds`: the reply
// (empty when none came in time).
std::string RequestFrom(const char* source, int port, const std::string& head, double seconds) {
  int fd = ConnectFrom(source, port);
  if (fd < 0) return "";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  bool closed = false;
  std::string reply = ReadFor(fd, seconds, &closed);
  close(fd);
  return closed ? reply : "";
}

std::string Path(const char* sub) { return std::string(kTargetDir) + "/" + sub; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_uid;
}

// The real user id in /proc/PID/status.
uid_t UidOf(pid_t pid) {
  std::string status = FileText("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  std::regex_search(status, m, std::regex("\nUid:\\s+(\\d+)"));
  return m.empty() ? static_cast<uid_t>(-1) : static_cast<uid_t>(std::stoul(m[1]));
}

// Everything below the package root back to root's own, as a test that ran
// the server as another user must leave it for the tests after it.
void GiveRootBack() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kTargetDir, ec)) {
    lchown(entry.path().c_str(), 0, 0);
  }
}

class FrontHardening : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kEtcDir);
    std::string error;
    ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
    ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &key_, &error)) << error;
  }
  void TearDown() override {
    server_.Interrupt();
    if (geteuid() == 0) GiveRootBack();
  }

  void StartServer(int workers, const std::vector<std::string>& extra = {}) {
    std::string error;
    ASSERT_TRUE(server_.Start(workers, &error, extra)) << error;
  }
  std::string Head(const std::string& key, const std::string& query) const {
    return "GET /webapi?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
           "\r\n\r\n";
  }
  std::string CommonGet(const std::string& key, double seconds = 5) {
    return RequestFrom("127.0.0.1", server_.port(),
                       Head(key, "api=KOVA.OAUTH.Common&version=1&method=get"), seconds);
  }

  std::string key_;
  Server server_;
};

TEST_F(FrontHardening, FoldersAndFilesArePrivateWhateverTheUmask) {
  for (const char* dir : {"etc", "run", "log"}) {
    fs::create_directories(Path(dir));
    chmod(Path(dir).c_str(), 0777);
  }
  mode_t old_mask = umask(0);
  StartServer(2);
  umask(old_mask);
  for (const char* dir : {"etc", "run", "log"}) {
    EXPECT_EQ(ModeOf(Path(dir)) & 07777, 0700u) << dir;
  }
  for (const char* file : {"run/serve.lock", "log/error.log", "log/access.log"}) {
    EXPECT_EQ(ModeOf(Path(file)) & 07777, 0600u) << file;
  }
}

TEST_F(FrontHardening, RefusesFoldersThatAnotherUserOwnsOrThatAreLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  struct Case {
    const char* name;
    const char* dir;
    bool link;  // a symbolic link to a folder of the other user in its place
    const char* says;
  } cases[] = {
      {"log of another user", "log", false, "log belongs to nobody"},
      {"run of another user", "run", false, "run belongs to nobody"},
      {"etc a symbolic link", "etc", true, "is not a folder"},
  };
  for (const Case& c : cases) {
    const std::string dir = Path(c.dir);
    const std::string elsewhere = Path("elsewhere");
    if (c.link) {
      fs::rename(dir, elsewhere);
      fs::create_directory_symlink(elsewhere, dir);
    } else {
      fs::create_directories(dir);
      ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    }
    std::string output;
    int status = RunKeywarden({"serve", "--listen", "127.0.0.1:" + std::to_string(FreePort())},
                              &output);
    EXPECT_EQ(status, 1) << c.name << ": " << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.name << ": " << output;
    if (c.link) {
      fs::remove(dir);
      fs::rename(elsewhere, dir);
    } else {
      ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    }
  }
}

// 64 addresses each hold as many connections as the public listener lets
// one address keep, and trickle a header byte every second into each, so
// that no read ever waits long. The admin listener answers within a second
// all along; once the attackers' heads pass their deadline (set to 4 s
// here, from the accept, however many bytes came), they are closed and the
// public endpoints answer a fresh address again.
TEST_F(FrontHardening, TricklingAddressesLockOutNeitherTheAdminNorLaterClients) {
  constexpr int kAddresses = 64;
  constexpr int kCap = 8;
  constexpr int kHeadDeadline = 4;
  StartServer(2, {"--conn-per-address", std::to_string(kCap), "--head-deadline",
                  std::to_string(kHeadDeadline)});
  std::vector<int> heads;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < kCap; ++i) {
      int fd = ConnectFrom(source.c_str(), server_.public_port());
      ASSERT_GE(fd, 0) << source;
      constexpr char kHead[] = "POST /oauth/token HTTP/1.1\r\nX-A: ";
      send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      heads.push_back(fd);
    }
  }
  const Clock::time_point attack = Clock::now();
  const std::string metadata =
      "GET /.well-known/oauth-authorization-server HTTP/1.0\r\nHost: x\r\n\r\n";
  // Past the cap the answer comes before any request is read: HTTP/1.1.
  const std::string over = RequestFrom("127.0.1.1", server_.public_port(), metadata, 3);
  EXPECT_EQ(over.compare(0, 12, "HTTP/1.1 503"), 0) << "an attacker got past its cap: " << over;
  EXPECT_NE(over.find("Retry-After: 1"), std::string::npos) << over;
  double slowest_admin = 0;
  while (Since(attack) < kHeadDeadline + 3) {
    for (int fd : heads) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    Clock::time_point start = Clock::now();
    std::string reply = CommonGet(key_, 3);
    slowest_admin = std::max(slowest_admin, Since(start));
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.0 200"), 0) << reply;
    usleep(1000 * 1000);
  }
  std::printf("[lockout] slowest admin reply during the attack: %.3f s\n", slowest_admin);
  EXPECT_LT(slowest_admin, 1);
  // Every head is closed by now; one that a loaded machine's server has not
  // closed yet is waited for (the check returns at the close), up to 10 s
  // past the deadline.
  size_t closed_count = 0;
  for (int fd : heads) {
    bool closed = false;
    ReadFor(fd, std::max(0.01, kHeadDeadline + 10 - Since(attack)), &closed);
    if (closed) ++closed_count;
    close(fd);
  }
  EXPECT_EQ(closed_count, heads.size()) << "trickling heads outlived their deadline by 10 s";
  std::string fresh = RequestFrom("127.0.2.1", server_.public_port(), metadata, 3);
  EXPECT_EQ(fresh.compare(0, 12, "HTTP/1.0 200"), 0) << fresh;
}

// A body above the limit is refused on its Content-Length, before any of it
// is read, and in the API's own form; none of it is stored.
TEST_F(FrontHardening, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  StartServer(2);
  const std::string head =
      "POST /webapi HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1500000\r\n\r\n";
  Clock::time_point start = Clock::now();
  std::string reply = RequestFrom("127.0.0.1", server_.port(), head, 3);
  EXPECT_LT(Since(start), 2);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.0 413"), 0) << reply;
  EXPECT_NE(reply.find("\"code\":4130"), std::string::npos) << reply;
  for (const fs::directory_entry& entry : fs::directory_iterator(Path("run"))) {
    EXPECT_EQ(entry.path().filename(), "serve.lock") << "left in run/: " << entry.path();
  }
}

// Connections that start a request head and then fall silent are closed
// once the head's deadline (2 s here) has passed, so one source cannot keep
// the server's connections, and the administrator from another address is
// answered at once meanwhile.
TEST_F(FrontHardening, SilentRequestHeadsAreClosedAndOthersAnswered) {
  constexpr int kHeadDeadline = 2;
  StartServer(2, {"--head-deadline", std::to_string(kHeadDeadline)});
  std::vector<int> heads;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectFrom("127.0.0.2", server_.public_port());
    ASSERT_GE(fd, 0);
    send(fd, "GET /webapi?api=", 16, MSG_NOSIGNAL);
    heads.push_back(fd);
  }
  Clock::time_point start = Clock::now();
  std::string reply = CommonGet(key_, 3);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.0 200"), 0) << reply;
  EXPECT_LT(Since(start), 1);
  size_t closed_count = 0;
  for (int fd : heads) {
    bool closed = false;
    ReadFor(fd, std::max(0.1, kHeadDeadline + 5 - Since(start)), &closed);
    if (closed) ++closed_count;
    close(fd);
  }
  EXPECT_EQ(closed_count, heads.size())
      << "silent request heads were kept beyond " << kHeadDeadline + 5 << " s";
}

// One address opens more connections than its cap, each with the start of a
// request head and a byte every second after it. It keeps only its share
// (the others are answered 503 and closed); the administrator is answered at
// once all along.
TEST_F(FrontHardening, OneAddressKeepsOnlyItsShareOfConnections) {
  StartServer(2, {"--conn-per-address", "64"});
  std::vector<int> heads;
  for (int i = 0; i < 1100; ++i) {
    int fd = ConnectFrom("127.0.0.2", server_.public_port());
    ASSERT_GE(fd, 0) << "connection " << i;
    send(fd, "GET /webapi?api=", 16, MSG_NOSIGNAL | MSG_DONTWAIT);
    heads.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    usleep(1000 * 1000);
    for (int fd : heads) send(fd, "K", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    Clock::time_point start = Clock::now();
    std::string reply = CommonGet(key_, 3);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.0 200"), 0) << "round " << round << ": " << reply;
    EXPECT_LT(Since(start), 1) << "round " << round;
  }
  size_t open = 0;
  for (int fd : heads) {
    bool closed = false;
    // Long enough to read a refusal's 503 and the close after it.
    ReadFor(fd, 0.05, &closed);
    if (!closed) ++open;
    close(fd);
  }
  EXPECT_LE(open, 64u) << "connections the one address kept";
  EXPECT_GT(open, 0u) << "the address kept no connection at all";
}

TEST_F(FrontHardening, SymbolicLinksInTheWebFolderAreNotFollowed) {
  const std::string web = Path("web");
  fs::create_directories(web);
  {
    std::FILE* f = std::fopen((web + "/index.html").c_str(), "w");
    std::fputs("<!doctype html><title>console</title>\n", f);
    std::fclose(f);
  }
  fs::create_symlink(kWebapiSettingsPath, web + "/key.json");
  StartServer(2);
  Send(server_.port(), {"GET", "/", {}, ""});
  HttpResponse link = Send(server_.port(), {"GET", "/key.json", {}, ""});
  fs::remove_all(web);
  EXPECT_NE(link.status, 200);
  EXPECT_EQ(link.body.find("digest"), std::string::npos) << link.body;
}

TEST_F(FrontHardening, AResetAdminKeyTakesEffectWithinASecond) {
  StartServer(2);
  ASSERT_EQ(CommonGet(key_).compare(0, 12, "HTTP/1.0 200"), 0);
  std::string output;
  ASSERT_EQ(RunKeywarden({"init", "--reset-admin-key"}, &output), 0) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("\\b[0-9a-f]{64}\\b"))) << output;
  const std::string new_key = m[0];
  Clock::time_point reset = Clock::now();
  // Every worker is asked: each must follow the reset by itself.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(CommonGet(key_).compare(0, 12, "HTTP/1.0 401"), 0) << "old key, request " << i;
    EXPECT_EQ(CommonGet(new_key).compare(0, 12, "HTTP/1.0 200"), 0) << "new key, request " << i;
  }
  EXPECT_LT(Since(reset), 1);
}

// Resident size of `pid` in KiB: "VmRSS" now, "VmHWM" its peak.
long MemoryKib(pid_t pid, const char* field) {
  std::string status = FileText("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  std::regex_search(status, m, std::regex(std::string("\n") + field + ":\\s+(\\d+) kB"));
  return m.empty() ? -1 : std::stol(m[1]);
}

// An export reads the whole log; afterwards the worker is back near its
// size before, instead of keeping what it grew by for the next requests.
TEST_F(FrontHardening, AWorkerGivesBackWhatAnExportMadeItGrowBy) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory back by design";
#endif
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(kDatabasePath, &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                         "WHERE i < 200000) INSERT INTO oauth_log(msg, timestamp) "
                         "SELECT 'entry number ' || i, 1700000000 + i FROM c",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  StartServer(1);
  const pid_t worker = server_.Workers().at(0);
  ASSERT_EQ(CommonGet(key_).compare(0, 12, "HTTP/1.0 200"), 0);
  const long before = MemoryKib(worker, "VmRSS");
  HttpResponse export_reply = Send(server_.port(), {"GET", "/webapi?api=KOVA.OAUTH.Log&version=1&method=export",
                                                    {"Authorization: Bearer " + key_}, ""});
  ASSERT_EQ(export_reply.status, 200);
  EXPECT_GT(export_reply.body.size(), 20u << 20);
  const long peak = MemoryKib(worker, "VmHWM");
  // The worker gives memory back after it has sent the reply: wait for it.
  long after = MemoryKib(worker, "VmRSS");
  for (Clock::time_point start = Clock::now(); after - before >= 16 << 10 && Since(start) < 2;) {
    usleep(20 * 1000);
    after = MemoryKib(worker, "VmRSS");
  }
  std::printf("[memory] worker before %ld KiB, peak %ld KiB, after %ld KiB\n", before, peak, after);
  EXPECT_GT(peak - before, 40 << 10) << "the export did not make the worker grow: no test";
  EXPECT_LT(after - before, 16 << 10) << "the worker kept what the export made it grow by";
}

TEST_F(FrontHardening, ServesAsAnUnprivilegedUserWhoOwnsTheFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server for another user";
  StartServer(2, {"--user", "nobody"});
  // The workers run as nobody; the password helper alone stays root.
  std::vector<pid_t> workers = server_.Workers();
  ASSERT_EQ(workers.size(), 2u);
  for (pid_t child : workers) EXPECT_EQ(UidOf(child), kNobody) << child;
  ASSERT_EQ(server_.Children().size(), 3u);
  for (pid_t child : server_.Children()) {
    if (std::find(workers.begin(), workers.end(), child) == workers.end()) {
      EXPECT_EQ(UidOf(child), 0u) << "the password helper " << child;
    }
  }
  // The workers hold no privileged group, and the PAM stack is root's.
  for (pid_t child : workers) {
    const std::string status = FileText("/proc/" + std::to_string(child) + "/status");
    const size_t groups = status.find("\nGroups:");
    ASSERT_NE(groups, std::string::npos);
    EXPECT_EQ(status.substr(groups, status.find('\n', groups + 1) - groups),
              "\nGroups:\t" + std::to_string(getpwnam("nobody")->pw_gid) + " ")
        << child;
  }
  EXPECT_EQ(OwnerOf(kPamConfDir), 0u);
  for (const char* dir : {"etc", "run", "log"}) {
    EXPECT_EQ(OwnerOf(Path(dir)), kNobody) << dir;
    EXPECT_EQ(ModeOf(Path(dir)) & 07777, 0700u) << dir;
  }
  EXPECT_EQ(OwnerOf(kDatabasePath), kNobody);
  // Reads and writes work as that user.
  EXPECT_EQ(CommonGet(key_).compare(0, 12, "HTTP/1.0 200"), 0);
  const std::string body = R"({"api":"KOVA.OAUTH.Log","version":1,"method":"add","msg":"as nobody"})";
  HttpResponse add = Send(server_.port(), {"POST", "/webapi",
                                           {"Authorization: Bearer " + key_,
                                            "Content-Type: application/json"},
                                           body});
  EXPECT_EQ(add.status, 200) << add.body;
  EXPECT_NE(add.body.find("\"success\":true"), std::string::npos) << add.body;

  std::string output;
  EXPECT_EQ(RunKeywarden({"serve", "--user", "root"}, &output), 1);
  EXPECT_NE(output.find("unprivileged"), std::string::npos) << output;
}

}  // namespace
}  // namespace keywarden::e2e
