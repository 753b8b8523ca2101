// Settings get and set through the real dispatch, and the file writer's
// failure paths as common_set meets them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keywarden/paths.h"
#include "scratch_root.h"
#include "settings/settings.h"
#include "tests/support/root_fixture.h"

namespace {

using keywarden::testing::J;
using keywarden::testing::Result;

const char kCommon[] = "KOVA.OAUTH.Common";

using keywarden::scratch::FileText;

// Any failure of stat counts as absent, not only a missing file.
bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// Names in etc/ that toFile's temporary files would have.
std::vector<std::string> TempFiles() {
  // An empty list also comes back when the folder cannot be opened.
  std::vector<std::string> found;
  DIR* dir = ::opendir(keywarden::kEtcDir);
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // rfind limited to position 0 is a prefix test, so the settings file itself, without the
    // leading dot, is not counted.
    if (name.rfind(".oauth.cfg.", 0) == 0) found.push_back(name);
  }
  ::closedir(dir);
  return found;
}

class Settings : public keywarden::testing::RootTest {
 protected:
  // Takes a Json::Value rather than an int, so a test can send a lifetime of any JSON type.
  Result Set(const Json::Value& token_expired) {
    Json::Value params(Json::objectValue);
    params["token_expired"] = token_expired;
    return Call(kCommon, "set", params);
  }
};

TEST_F(Settings, GetAnswersTheWholeFile) {
  Json::Value settings = DefaultSettings();
  settings["extra"] = J(R"({"nested":[1,"two"],"text":"blank \u00e9"})");
  WriteSettings(settings);
  const Result got = Call(kCommon, "get");
  ASSERT_TRUE(got.ok()) << got.reply.body;
  EXPECT_EQ(got.data(), settings);
}

TEST_F(Settings, SetStoresTheLifetimeClampedAndKeepsOtherMembers) {
  // A lifetime above 604800 is lowered, not refused: 604801 and INT_MAX both pass isInt and are
  // stored as 604800.
  struct Case {
    const char* name;
    Json::Value param;
    int stored;
  } const kCases[] = {
      {"one", 1, 1},
      {"seven days", 604800, 604800},
      {"one past seven days", 604801, 604800},
      {"largest int", INT_MAX, 604800},
  };
  for (const Case& c : kCases) {
    // Each case starts from a freshly written file, so a lifetime left by the case before cannot
    // pass for this one's.
    Json::Value settings = DefaultSettings();
    settings["extra"] = "kept";
    WriteSettings(settings);
    const Result set = Set(c.param);
    ASSERT_TRUE(set.ok()) << c.name << ": " << set.reply.body;
    EXPECT_TRUE(set.data().isNull()) << c.name;
    settings["token_expired"] = c.stored;
    EXPECT_EQ(ReadSettings(), settings) << c.name;
    EXPECT_EQ(Call(kCommon, "get").data(), settings) << c.name;
  }
}

TEST_F(Settings, SetAddsTheMemberWhenMissing) {
  Json::Value settings = DefaultSettings();
  // common_set requires the parameter, not the member in the file; assigning through operator[]
  // adds the member when it is missing.
  settings.removeMember("token_expired");
  WriteSettings(settings);
  ASSERT_TRUE(Set(900).ok());
  settings["token_expired"] = 900;
  EXPECT_EQ(ReadSettings(), settings);
}

TEST_F(Settings, SetRefusesABadLifetimeAndLeavesTheFile) {
  // Refused at different steps of common_set: "absent" has no parameter to find, text, fractions
  // and arrays fail isInt, and 0 and -5 pass isInt but fail the check for a positive number.
  // 2147483648 is one past INT_MAX, so it is refused, where INT_MAX itself would be clamped.
  struct Case {
    const char* name;
    const char* params;
  } const kCases[] = {
      {"zero", R"({"token_expired":0})"},
      {"negative", R"({"token_expired":-5})"},
      {"digits as text", R"({"token_expired":"600"})"},
      {"boolean", R"({"token_expired":true})"},
      {"null", R"({"token_expired":null})"},
      {"fraction", R"({"token_expired":1.5})"},
      {"past 32 bits", R"({"token_expired":2147483648})"},
      {"array", R"({"token_expired":[600]})"},
      {"absent", R"({"other":600})"},
  };
  // Compared as text, not as parsed values, so even a rewrite with the same settings in another
  // layout would show.
  const std::string before = FileText(keywarden::kSettingsPath);
  for (const Case& c : kCases) {
    const Result set = Call(kCommon, "set", J(c.params));
    EXPECT_FALSE(set.ok()) << c.name;
    EXPECT_EQ(set.code(), 114) << c.name;
    EXPECT_EQ(set.detail(), Json::Value("Bad Parameter")) << c.name;
    EXPECT_EQ(FileText(keywarden::kSettingsPath), before) << c.name;
  }
}

TEST_F(Settings, MissingFileGetsNullForGetAndIsNotCreatedBySet) {
  ASSERT_EQ(::unlink(keywarden::kSettingsPath), 0);
  // common_get logs the failed read but still replies with success; fromFile left its value
  // untouched, hence the null.
  const Result got = Call(kCommon, "get");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.data().isNull());

  // The second lifetime is bad in itself, yet the answer is still the read failure, because
  // common_set reads the file before it looks at the parameter.
  for (const char* params : {R"({"token_expired":600})", R"({"token_expired":0})"}) {
    const Result set = Call(kCommon, "set", J(params));
    EXPECT_EQ(set.code(), 117) << params;
    EXPECT_EQ(set.detail(), Json::Value("Read Conf failed")) << params;
  }
  EXPECT_FALSE(Exists(keywarden::kSettingsPath));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Settings, UnreadableDocumentIsAReadFailure) {
  struct Case {
    const char* name;
    const char* text;
    Json::Value got;  // what get answers
  } const kCases[] = {
      {"empty", "", Json::Value()},
      {"cut", R"({"token_expired":600)", Json::Value()},
      {"trailing content", R"({"token_expired":600} {})", Json::Value()},
      {"duplicate key", R"({"token_expired":600,"token_expired":700})", Json::Value()},
      {"comment", "// settings\n{\"token_expired\":600}", Json::Value()},
      {"trailing comma", R"({"token_expired":600,})", Json::Value()},
      // A JSON document, but no settings object: get shows it, set cannot
      // change a member of it.
      {"array", "[1,2]", J("[1,2]")},
      {"number", "600", Json::Value(600)},
  };
  for (const Case& c : kCases) {
    WriteSettingsText(c.text);
    const Result got = Call(kCommon, "get");
    EXPECT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.data(), c.got) << c.name;
    // 600 is a valid lifetime, so only the document can be the reason for the refusal.
    const Result set = Set(600);
    EXPECT_EQ(set.code(), 117) << c.name;
    EXPECT_EQ(set.detail(), Json::Value("Read Conf failed")) << c.name;
    EXPECT_EQ(FileText(keywarden::kSettingsPath), c.text) << c.name;
  }
}

TEST_F(Settings, ReplacedFileKeepsTheOldMode) {
  ASSERT_EQ(::chmod(keywarden::kSettingsPath, 0640), 0);
  ASSERT_TRUE(Set(700).ok());
  struct stat st {};
  ASSERT_EQ(::stat(keywarden::kSettingsPath, &st), 0);
  // st_mode also carries the file type; the mask leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(TempFiles().empty());
}

// A write that the kernel refuses for root as for anyone: the process's file
// size limit.
TEST_F(Settings, FailedWriteAnswersWriteConfFailedAndKeepsTheOldFile) {
  const std::string before = FileText(keywarden::kSettingsPath);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again afterwards. Eight bytes are fewer
  // than the settings document needs, so writing it must fail.
  small.rlim_cur = 8;
  // Going past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets write
  // fail with EFBIG instead, so this must come before the limit is lowered.
  const sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after the limit and the signal handler are restored: a failing
  // ASSERT here would return with both still changed.
  const Result set = Set(700);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(set.code(), 117);
  // Read and write failures share code 117; only the detail tells them apart.
  EXPECT_EQ(set.detail(), Json::Value("Write Conf failed"));
  EXPECT_EQ(FileText(keywarden::kSettingsPath), before);
  EXPECT_TRUE(TempFiles().empty());
}

// Holds the settings lock the way any cooperating writer does.
class LockFile {
 public:
  // flock belongs to the open file description, so this separate open conflicts with a
  // SettingsLock even within one process.
  LockFile() : fd_(::open(keywarden::kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~LockFile() { ::close(fd_); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool Lock() { return ::flock(fd_, LOCK_EX) == 0; }
  // Explicit: a forked child holds a copy of the descriptor.
  bool Unlock() { return ::flock(fd_, LOCK_UN) == 0; }

 private:
  int fd_;
};

// Runs `body` in a child process; the child's exit status is 0 iff it
// returned true.
template <typename Body>
pid_t Fork(Body body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent, and keeps it from going on with the tests.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// Returns the child's exit status, or -1 when waitpid fails or a signal ended the child.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True while `pid` waits for a file lock: the kernel lists each waiter in
// /proc/locks with "->" before its lock.
bool WaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, owner;
    // A waiter's line reads like "1: -> FLOCK ADVISORY WRITE 1234 ...". A holder's line has no
    // arrow, so its second field is the kind and the comparison below fails.
    fields >> number >> arrow >> kind >> advisory >> mode >> owner;
    if (arrow == "->" && owner == std::to_string(pid)) return true;
  }
  return false;
}

TEST_F(Settings, SetWaitsForTheLockAndKeepsTheHoldersChange) {
  LockFile lock;
  ASSERT_TRUE(lock.Lock());
  // The child inherits this lock's descriptor, but its set opens the lock file anew and so has to
  // wait.
  const pid_t child = Fork([this] { return Set(777).ok(); });
  ASSERT_GT(child, 0);

  // Wait for the child to queue on the lock, not for a guessed time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!WaitsForALock(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WaitsForALock(child)) << "the set never waited for the lock";
  int status = 0;
  // With WNOHANG, 0 means the child is still running; it is not reaped, so Wait can collect it
  // later.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the set did not wait for the lock";
  Json::Value changed = DefaultSettings();
  changed["holder"] = "was here";
  // Written while the child is queued. Had common_set read the file before taking the lock, its
  // write would drop this member.
  ASSERT_TRUE(toFile(changed, keywarden::kSettingsPath));
  ASSERT_TRUE(lock.Unlock());

  EXPECT_EQ(Wait(child), 0);
  changed["token_expired"] = 777;
  EXPECT_EQ(ReadSettings(), changed);
}

// Several processes set while another writer counts up a member under the
// same lock: no count is lost, and the file always parses.
TEST_F(Settings, OverlappingSetsLoseNoUpdate) {
  constexpr int kProcesses = 4;
  constexpr int kSetsEach = 25;
  constexpr int kCounts = 60;
  Json::Value settings = DefaultSettings();
  settings["count"] = 0;
  WriteSettings(settings);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(Fork([this, p] {
      for (int i = 1; i <= kSetsEach; ++i) {
        // Each value names its process and round: process 2 stores 2007 in its seventh set. All
        // lie between 1 and 3025, so none is refused or clamped.
        if (!Set(p * 1000 + i).ok()) return false;
      }
      return true;
    }));
    ASSERT_GT(children.back(), 0);
  }

  // Opened after the forks, so no child holds a copy of the descriptor that could keep the lock
  // alive.
  LockFile lock;
  for (int i = 0; i < kCounts; ++i) {
    ASSERT_TRUE(lock.Lock());
    Json::Value current;
    ASSERT_TRUE(fromFile(current, keywarden::kSettingsPath)) << "count " << i;
    // A set that wrote back settings read before this change would undo the increment, and the
    // final count would fall short of 60.
    current["count"] = current["count"].asInt() + 1;
    ASSERT_TRUE(toFile(current, keywarden::kSettingsPath));
    ASSERT_TRUE(lock.Unlock());
    Json::Value seen;
    // Read without the lock on purpose: since toFile renames a finished file into place, a reader
    // finds the old or the new document whole.
    EXPECT_TRUE(fromFile(seen, keywarden::kSettingsPath)) << "count " << i;
  }
  // All children must have ended before the final read, or a later set could still change the
  // file.
  for (pid_t child : children) EXPECT_EQ(Wait(child), 0);

  const Json::Value final_settings = ReadSettings();
  EXPECT_EQ(final_settings["count"], kCounts);
  std::set<int> last_values;
  // The last write by a child is some process's final set, so the lifetime must be 25, 1025, 2025
  // or 3025; the counting loop carries over whatever it reads.
  for (int p = 0; p < kProcesses; ++p) last_values.insert(p * 1000 + kSetsEach);
  EXPECT_EQ(last_values.count(final_settings["token_expired"].asInt()), 1u)
      << final_settings["token_expired"];
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
