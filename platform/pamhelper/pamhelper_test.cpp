// The password helper as a real child process on real Linux-PAM, with
// stacks of the test's own: pam_exec runs the tests' checker against
// passwords made at random for this run, and a marker script records every
// time a stack is entered, which is how the framing cases show that a bad
// request never reached PAM.
#include "pamhelper/pamhelper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "test_secret.h"

namespace keywarden::pamhelper {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

using testing::RandomPassword;
using testing::Sha256Hex;

void Write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends `message` on `door` with `fds` attached.
bool SendRaw(int door, const std::string& message, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(message.data()), message.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(door, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

struct Pair {
  UniqueFd mine, theirs;
};
Pair SeqPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What came back on an answer channel once the helper let go of it: the
// verdict byte, "EOF" for none, or "?" for anything else.
std::string Reply(int mine) {
  unsigned char byte = 0;
  const ssize_t n = recv(mine, &byte, 1, 0);
  if (n == 0) return "EOF";
  if (n == 1) return std::string(1, static_cast<char>(byte));
  return "?";
}

std::string Frame(const std::string& magic, size_t name_size, size_t password_size,
                  const std::string& body) {
  std::string out = magic;
  for (size_t size : {name_size, password_size}) {
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  }
  return out + body;
}

class PamHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(KEYWARDEN_PAM_TEST_DIR) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    confdir_ = root_ / "pam.d";
    fs::create_directories(confdir_);
    chmod(confdir_.c_str(), 0700);
    alice_ = RandomPassword();
    carol_ = RandomPassword();
    Write(root_ / "accounts",
          "alice " + Sha256Hex(alice_) + "\ncarol " + Sha256Hex(carol_) + "\n");
    Write(root_ / "reached.sh", "#!/bin/sh\necho \"$PAM_USER\" >> " + Reached().string() + "\n",
          0700);
    // carol's password is right, but her account is closed.
    Write(root_ / "account.sh", "#!/bin/sh\n[ \"$PAM_USER\" != carol ]\n", 0700);
    WriteStack(confdir_);
  }
  void TearDown() override {
    Stop();
    fs::remove_all(root_);
  }

  void WriteStack(const fs::path& dir) {
    Write(dir / kPamService,
          "auth optional pam_exec.so quiet " + (root_ / "reached.sh").string() +
              "\nauth required pam_exec.so expose_authtok quiet " +
              std::string(KEYWARDEN_PAM_CHECKER) + " " + (root_ / "accounts").string() +
              "\naccount required pam_exec.so quiet " + (root_ / "account.sh").string() + "\n");
  }

  void StartHelper() {
    std::string error;
    ASSERT_TRUE(Start(confdir_.string(), &helper_, &error)) << error;
    door_ = UniqueFd(helper_.door);
  }

  // Closes the door and reaps the helper; its exit status.
  int Stop() {
    if (helper_.pid < 0) return -1;
    door_.Close();
    int status = 0;
    EXPECT_EQ(waitpid(helper_.pid, &status, 0), helper_.pid);
    helper_.pid = -1;
    return status;
  }

  bool HelperAlive() { return waitpid(helper_.pid, nullptr, WNOHANG) == 0; }

  fs::path Reached() const { return root_ / "reached"; }
  std::string ReachedText() const { return ReadText(Reached()); }

  fs::path root_, confdir_;
  std::string alice_, carol_;
  Helper helper_;
  UniqueFd door_;
};

TEST_F(PamHelperTest, VerdictsComeFromTheStack) {
  StartHelper();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    Verdict verdict;
  } kCases[] = {
      {"right password", "alice", alice_, Verdict::kAccepted},
      {"wrong password", "alice", alice_ + "x", Verdict::kRefused},
      {"another account's password", "carol", alice_, Verdict::kRefused},
      {"unknown account", "nobody-here", alice_, Verdict::kRefused},
      {"right password, closed account", "carol", carol_, Verdict::kUnusable},
  };
  for (const Case& c : kCases) {
    std::string detail;
    EXPECT_EQ(Check(door_.get(), c.user, c.password, &detail), c.verdict) << c.name << ": "
                                                                           << detail;
    EXPECT_EQ(detail.find(alice_), std::string::npos) << c.name;
  }
  EXPECT_EQ(ReachedText(), "alice\nalice\ncarol\nnobody-here\ncarol\n");
  EXPECT_EQ(WEXITSTATUS(Stop()), 0);  // the helper ends with the last door
}

TEST_F(PamHelperTest, MalformedRequestsNeverReachPam) {
  StartHelper();
  const std::string good = EncodeRequest("alice", alice_);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string message;
  } kCases[] = {
      {"empty message", ""},
      {"shorter than the header", "KWP1\0\5"},
      {"wrong magic", "KWP2" + good.substr(4)},
      {"empty name", Frame("KWP1", 0, 5, "hello")},
      {"empty password", Frame("KWP1", 5, 0, "alice")},
      {"truncated: lengths claim more than came", good.substr(0, good.size() - 1)},
      {"trailing bytes after the password", good + "x"},
      {"name over the bound", Frame("KWP1", kMaxName + 1, 1, std::string(kMaxName + 1, 'a') + "p")},
      {"password over the bound",
       Frame("KWP1", 5, kMaxPassword + 1, "alice" + std::string(kMaxPassword + 1, 'p'))},
      {"message over the largest frame", good + std::string(4096, 'x')},
      {"control character in the name", Frame("KWP1", 6, 3, std::string("ali\nce") + "pwd")},
      {"NUL in the password", Frame("KWP1", 5, 3, std::string("alice") + std::string("p\0d", 3))},
  };
  for (const Case& c : kCases) {
    Pair pair = SeqPair();
    ASSERT_TRUE(SendRaw(door_.get(), c.message, {pair.theirs.get()})) << c.name;
    pair.theirs.Close();
    EXPECT_EQ(Reply(pair.mine.get()), "M") << c.name;
  }

  // Requests without a usable answer channel get no answer at all.
  {
    SCOPED_TRACE("no descriptor");
    ASSERT_TRUE(SendRaw(door_.get(), good, {}));
  }
  {
    SCOPED_TRACE("two descriptors");
    Pair a = SeqPair(), b = SeqPair();
    ASSERT_TRUE(SendRaw(door_.get(), good, {a.theirs.get(), b.theirs.get()}));
    a.theirs.Close();
    b.theirs.Close();
    EXPECT_EQ(Reply(a.mine.get()), "EOF");
    EXPECT_EQ(Reply(b.mine.get()), "EOF");
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  ASSERT_TRUE(SendRaw(door_.get(), good, {pipe_write.get()})) << "a pipe as the channel";
  int stream_fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream_fds), 0);
  UniqueFd stream_mine(stream_fds[0]), stream_theirs(stream_fds[1]);
  ASSERT_TRUE(SendRaw(door_.get(), good, {stream_theirs.get()})) << "a stream socket";
  stream_theirs.Close();

  // The helper takes requests in order: once this one is answered, every
  // request above has been dealt with. It is the only one that reached PAM.
  EXPECT_EQ(Check(door_.get(), "alice", alice_), Verdict::kAccepted);
  EXPECT_EQ(ReachedText(), "alice\n");
  char byte = 0;
  EXPECT_EQ(read(pipe_read.get(), &byte, 1), -1) << "the helper wrote into a pipe";
  EXPECT_EQ(Reply(stream_mine.get()), "EOF");
  EXPECT_TRUE(HelperAlive());
}

TEST_F(PamHelperTest, ClientRefusesOutOfBoundsInputWithoutAsking) {
  StartHelper();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
  } kCases[] = {
      {"empty name", "", alice_},
      {"empty password", "alice", ""},
      {"name too long", std::string(kMaxName + 1, 'a'), alice_},
      {"password too long", "alice", std::string(kMaxPassword + 1, 'p')},
      {"control character in the name", "ali\tce", alice_},
      {"NUL in the password", "alice", alice_ + std::string(1, '\0')},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Check(door_.get(), c.user, c.password), Verdict::kRefused) << c.name;
  }
  EXPECT_EQ(Check(door_.get(), std::string(kMaxName, 'a'), std::string(kMaxPassword, 'p')),
            Verdict::kRefused);  // at the bounds: asked, and refused by the stack
  EXPECT_EQ(ReachedText(), std::string(kMaxName, 'a') + "\n");
}

// A stack that someone other than the helper's user could have written is
// never run; the system's configuration does not stand in for it either.
TEST_F(PamHelperTest, UnfitStacksAreNotRun) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& confdir);
  } kCases[] = {
      {"folder writable by its group",
       [](const fs::path& d) { chmod(d.c_str(), 0770); }},
      {"stack file writable by others",
       [](const fs::path& d) { chmod((d / kPamService).c_str(), 0606); }},
      {"stack file is a symbolic link",
       [](const fs::path& d) {
         fs::rename(d / kPamService, d.parent_path() / "elsewhere");
         fs::create_symlink(d.parent_path() / "elsewhere", d / kPamService);
       }},
      {"folder is a symbolic link",
       [](const fs::path& d) {
         fs::rename(d, d.parent_path() / "real-pam.d");
         fs::create_symlink(d.parent_path() / "real-pam.d", d);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.spoil(confdir_);
    StartHelper();
    EXPECT_EQ(Check(door_.get(), "alice", alice_), Verdict::kUnavailable);
    EXPECT_EQ(ReachedText(), "");
    Stop();
  }
}

TEST_F(PamHelperTest, AStackWrittenAfterTheStartIsTheOneThatRuns) {
  fs::remove_all(confdir_);
  StartHelper();
  // No package stack yet: the system's configuration holds.
  EXPECT_NE(Check(door_.get(), "alice", alice_), Verdict::kAccepted);
  EXPECT_EQ(ReachedText(), "");
  fs::create_directories(confdir_);
  chmod(confdir_.c_str(), 0700);
  WriteStack(confdir_);
  EXPECT_EQ(Check(door_.get(), "alice", alice_), Verdict::kAccepted);
  EXPECT_EQ(ReachedText(), "alice\n");
  // A folder swapped in that its group may write is refused at the next check.
  fs::rename(confdir_, root_ / "old-pam.d");
  fs::create_directories(confdir_);
  chmod(confdir_.c_str(), 0770);
  Write(confdir_ / kPamService, "auth required pam_permit.so\naccount required pam_permit.so\n");
  EXPECT_EQ(Check(door_.get(), "alice", "not her password"), Verdict::kUnavailable);
}

TEST_F(PamHelperTest, GoneHelperIsUnavailable) {
  StartHelper();
  const int door = dup(door_.get());
  ASSERT_GE(door, 0);
  UniqueFd copy(door);
  kill(helper_.pid, SIGKILL);
  waitpid(helper_.pid, nullptr, 0);
  helper_.pid = -1;
  std::string detail;
  EXPECT_EQ(Check(copy.get(), "alice", alice_, &detail), Verdict::kUnavailable);
  EXPECT_NE(detail.find("cannot reach"), std::string::npos) << detail;
}

}  // namespace
}  // namespace keywarden::pamhelper
