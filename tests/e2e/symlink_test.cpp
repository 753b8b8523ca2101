// Under `serve --user` the service account owns etc/, run/ and log/ and can
// put links there. These tests plant them as the account, in each place
// where the supervisor (root) opens, creates, hands over or reads a file,
// start the server as root, and check that no file outside the package
// root was read, written, created, given away or had its mode changed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "as_user.h"
#include "keywarden/paths.h"
#include "server.h"

namespace keywarden::e2e {
namespace {

namespace fs = std::filesystem;

using testing::AsUser;

// Owner, mode, number of names, last access and content (or entries) of
// `path`, read without changing its access time. The watched files' access
// times are set far back, so that the file system (relatime) records any
// read: an equal snapshot means nobody read, wrote, created, gave away or
// changed the mode of the file.
std::string Snapshot(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string text = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                     std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_nlink) +
                     " atime " + std::to_string(st.st_atim.tv_sec);
  const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  if (S_ISREG(st.st_mode)) {
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
  } else if (DIR* dir = fdopendir(fd)) {
    while (dirent* entry = readdir(dir)) text += std::string(" ") + entry->d_name;
    closedir(dir);
  } else {
    close(fd);
  }
  return text;
}

void SetAccessTimeFarBack(const std::string& path) {
  const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string InRoot(const std::string& relative) { return std::string(kTargetDir) + "/" + relative; }

class SymlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server for another account";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    std::string output;
    ASSERT_EQ(RunKeywarden({"init"}, &output), 0) << output;
    // This test's own folder: the CLI test plants links beside the same root
    // at the same time.
    outside_ = std::string(kTargetDir) + "-outside-serve";
    fs::remove_all(outside_);
    fs::create_directories(outside_ + "/folder");
    { std::ofstream(outside_ + "/file") << "root's own\n"; }
    chmod(outside_.c_str(), 0755);
    chmod((outside_ + "/file").c_str(), 0600);
    chmod((outside_ + "/folder").c_str(), 0700);
    SetAccessTimeFarBack(outside_ + "/file");
    SetAccessTimeFarBack(outside_ + "/folder");
    // A first run as the account: the folders are handed over to it.
    Server server;
    std::string error;
    ASSERT_TRUE(server.Start(1, &error, {"--user", "nobody"})) << error;
    server.Interrupt();
    ASSERT_EQ(Owner(InRoot("etc")), uid_);
    ASSERT_EQ(Owner(InRoot("log")), uid_);
  }
  void TearDown() override {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kTargetDir, ec)) {
      lchown(entry.path().c_str(), 0, 0);
    }
    fs::remove_all(outside_, ec);
  }

  static uid_t Owner(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::vector<std::string> Watched() const {
    return {outside_ + "/file", outside_ + "/folder", outside_ + "/new-file"};
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string outside_;
};

TEST_F(SymlinkTest, NothingOutsideThePackageRootIsTouched) {
  const std::string file = outside_ + "/file";
  const std::string missing = outside_ + "/new-file";
  const std::string folder = outside_ + "/folder";
  // Each case replaces one name in the account's folders by a link (as the
  // account), and says whether the server still starts.
  struct Case {
    const char* name;
    std::string path;    // in the package root
    std::string target;  // outside it
    bool starts;
    std::vector<std::string> tls;  // serve's TLS options, if any
  } kCases[] = {
      {"the error log", InRoot("log/error.log"), file, false, {}},
      {"the error log, a file not yet there", InRoot("log/error.log"), missing, false, {}},
      {"the lock file", InRoot("run/serve.lock"), missing, false, {}},
      {"the admin key file", kWebapiSettingsPath, file, false, {}},
      {"the PAM folder", kPamConfDir, folder, true, {}},
      {"the TLS key", kTlsKeyPath, file, false,
       {"--tls-cert", kTlsCertPath, "--tls-key", kTlsKeyPath}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : Watched()) SetAccessTimeFarBack(path);
    std::vector<std::string> before;
    for (const std::string& path : Watched()) before.push_back(Snapshot(path));
    const std::string saved = c.path + ".saved";
    ASSERT_TRUE(AsUser(uid_, gid_, [&] {
      return (access(c.path.c_str(), F_OK) != 0 || rename(c.path.c_str(), saved.c_str()) == 0) &&
             symlink(c.target.c_str(), c.path.c_str()) == 0;
    }));
    if (c.starts) {
      Server server;
      std::string error;
      std::vector<std::string> args = {"--user", "nobody"};
      args.insert(args.end(), c.tls.begin(), c.tls.end());
      EXPECT_TRUE(server.Start(1, &error, args)) << error;
      server.Interrupt();
    } else {
      std::vector<std::string> args = {"serve", "--user", "nobody", "--listen",
                                       "127.0.0.1:" + std::to_string(FreePort()), "--admin-listen",
                                       "127.0.0.1:" + std::to_string(FreePort())};
      args.insert(args.end(), c.tls.begin(), c.tls.end());
      std::string output;
      EXPECT_EQ(RunKeywarden(args, &output), 1) << output;
    }
    for (size_t i = 0; i < Watched().size(); ++i) {
      EXPECT_EQ(Snapshot(Watched()[i]), before[i]) << Watched()[i] << " was touched";
    }
    ASSERT_TRUE(AsUser(uid_, gid_, [&] {
      return unlink(c.path.c_str()) == 0 &&
             (access(saved.c_str(), F_OK) != 0 || rename(saved.c_str(), c.path.c_str()) == 0);
    }));
  }
}

// Where the system lets an account link other users' files
// (fs.protected_hardlinks=0), a second name of a root file can appear in
// etc/: root made it, so the hand-over would give the file away. Here root
// makes that name itself, standing in for such an account, to a file of
// its own beside the account's folders (a hard link cannot leave the file
// system the root is on).
TEST_F(SymlinkTest, AHardLinkIsNotHandedOver) {
  const std::string file = InRoot("roots-own-file");
  { std::ofstream(file) << "root's own\n"; }
  chmod(file.c_str(), 0600);
  const std::string before = Snapshot(file);
  ASSERT_EQ(link(file.c_str(), InRoot("etc/second-name").c_str()), 0) << strerror(errno);
  std::string output;
  EXPECT_EQ(RunKeywarden({"serve", "--user", "nobody", "--listen",
                          "127.0.0.1:" + std::to_string(FreePort()), "--admin-listen",
                          "127.0.0.1:" + std::to_string(FreePort())},
                         &output),
            1);
  EXPECT_NE(output.find("has other names"), std::string::npos) << output;
  unlink(InRoot("etc/second-name").c_str());
  EXPECT_EQ(Snapshot(file), before);
  unlink(file.c_str());
}

}  // namespace
}  // namespace keywarden::e2e
