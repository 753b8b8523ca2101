// Injected settings faults: the settings writer's write of the temporary
// file, its sync, the rename over the old file and the folder's sync fail in
// turn, through the real dispatch of common_set. Every time: 117 "Write Conf
// failed", the old file whole (byte for byte) where the rename has not
// happened, no temporary file left, and a later set works.
//
// The faults are injected by defining write, fsync and rename in this test
// executable (its symbols are exported, so they take precedence over the C
// library's for the plug-in too); they pass every call through to the next
// definition unless a fault is armed and the call is on the settings writer's
// temporary file or on etc/ itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "keywarden/paths.h"
#include "root_fixture.h"
#include "tests/reliability/reliability_support.h"

namespace {

enum class Point { kNone, kWriteFails, kShortWriteThenFails, kTempSync, kRename, kFolderSync };

Point g_point = Point::kNone;
int g_hits = 0;          // calls failed (or cut short) by the armed point
bool g_cut_done = false;  // kShortWriteThenFails: the short write happened

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string PathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool IsTempFile(const std::string& path) {
  return path.starts_with(std::string(keywarden::kEtcDir) + "/.oauth.cfg.");
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if ((g_point == Point::kWriteFails || g_point == Point::kShortWriteThenFails) &&
      IsTempFile(PathOf(fd))) {
    ++g_hits;
    if (g_point == Point::kShortWriteThenFails && !g_cut_done && size > 1) {
      g_cut_done = true;
      return next(fd, data, size / 2);
    }
    errno = ENOSPC;
    return -1;
  }
  return next(fd, data, size);
}

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  if (g_point == Point::kTempSync || g_point == Point::kFolderSync) {
    const std::string path = PathOf(fd);
    if ((g_point == Point::kTempSync && IsTempFile(path)) ||
        (g_point == Point::kFolderSync && path == keywarden::kEtcDir)) {
      ++g_hits;
      errno = EIO;
      return -1;
    }
  }
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  if (g_point == Point::kRename && IsTempFile(from)) {
    ++g_hits;
    errno = EIO;
    return -1;
  }
  return next(from, to);
}

namespace keywarden::testing {
namespace {

class SettingsFaults : public RootTest {
 protected:
  void TearDown() override { g_point = Point::kNone; }
};

TEST_F(SettingsFaults, EachStepOfTheReplacementFailsCleanly) {
  struct Case {
    const char* name;
    Point point;
    bool renamed;  // the new content is already in place when the point fails
  } kCases[] = {
      {"temporary file write fails", Point::kWriteFails, false},
      {"short write, then the write fails", Point::kShortWriteThenFails, false},
      {"temporary file sync fails", Point::kTempSync, false},
      {"rename over the old file fails", Point::kRename, false},
      {"folder sync after the rename fails", Point::kFolderSync, true},
  };
  for (const Case& c : kCases) {
    // An old file with a member the plug-in does not know, and mode 0640, so
    // that a rewrite would show.
    WriteSettingsText("{\"token_expired\": 1200, \"extra\": [1, 2, 3]}\n");
    ASSERT_EQ(chmod(kSettingsPath, 0640), 0);
    const std::string old_bytes = ReadSettingsBytes();

    g_point = c.point;
    g_hits = 0;
    g_cut_done = false;
    const Result r = Call("KOVA.OAUTH.Common", "set", J(R"({"token_expired":60})"));
    g_point = Point::kNone;

    EXPECT_GT(g_hits, 0) << c.name << ": the fault was never reached";
    EXPECT_FALSE(r.ok()) << c.name << ": " << r.reply.body;
    EXPECT_EQ(r.code(), 117) << c.name;
    EXPECT_EQ(r.detail(), "Write Conf failed") << c.name;
    EXPECT_TRUE(HiddenFilesInEtc().empty())
        << c.name << ": temporary file left: " << HiddenFilesInEtc()[0];
    if (c.renamed) {
      // The rename happened; only its durability is unknown.
      EXPECT_EQ(ReadSettings()["token_expired"], 60) << c.name;
    } else {
      EXPECT_EQ(ReadSettingsBytes(), old_bytes) << c.name << ": the old file must stay whole";
    }
    struct stat st {};
    ASSERT_EQ(stat(kSettingsPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;

    // Lifted: the next set works and keeps what it does not change.
    const Result again = Call("KOVA.OAUTH.Common", "set", J(R"({"token_expired":90})"));
    EXPECT_TRUE(again.ok()) << c.name << ": " << again.reply.body;
    const Json::Value settings = ReadSettings();
    EXPECT_EQ(settings["token_expired"], 90) << c.name;
    EXPECT_EQ(settings["extra"], J("[1,2,3]")) << c.name;
  }
}

}  // namespace
}  // namespace keywarden::testing
