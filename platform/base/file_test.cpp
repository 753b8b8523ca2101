// Whole writes and reads, ReplaceFile's one contract, CreateFileOnce, the
// strict JSON file reader, the settings-file reader and FileWatch.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/file_watch.h"
#include "base/settings_file.h"
#include "base/strict_json.h"

namespace keywarden::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "base-file-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer, and
    // `pattern` holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/settings.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Text(const std::string& path) const {
    std::string text;
    EXPECT_TRUE(ReadFile(path, &text)) << path;
    return text;
  }
  // Every name in the folder other than the file itself.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path() != path_) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

ssize_t FailWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
// Writes one byte, then fails: the file would be cut short.
ssize_t ShortWrite(int fd, const void* data, size_t size) {
  // The flag flips on each call and outlives it: the first call writes, the second fails, and the
  // pair leaves it ready for the next use.
  static thread_local bool wrote = false;
  wrote = !wrote;
  if (wrote) return ::write(fd, data, size > 0 ? 1 : 0);
  errno = ENOSPC;
  return -1;
}
// Zero is neither progress nor an error, so a write loop that simply tried again would never end.
ssize_t NoProgress(int, const void*, size_t) { return 0; }
int FailSync(int) {
  errno = EIO;
  return -1;
}
int FailRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
// Fails only the sync of a folder, as after the rename.
int FailFolderSync(int fd) {
  struct stat st {};
  // Asks the descriptor what it is, so the sync of the file itself goes through and only that of
  // the folder fails.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST_F(FileTest, ReplaceFileKeepsTheOldModeAndMakesAFirstFilePrivate) {
  // With no umask in force, the 0600 below can come only from ReplaceFile. The umask belongs to
  // the whole process, so it is put back right after the call.
  const mode_t old_umask = umask(0);
  std::string error;
  ASSERT_TRUE(ReplaceFile(path_, "first", &error)) << error;
  umask(old_umask);
  EXPECT_EQ(Mode(path_), 0600u);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFile(path_, "second", &error)) << error;
  EXPECT_EQ(Text(path_), "second");
  EXPECT_EQ(Mode(path_), 0640u);
  EXPECT_TRUE(Others().empty());
}

TEST_F(FileTest, ReplaceFileReplacesALinkAndNeverTouchesWhatItPointsTo) {
  // A link in the file's place to a file elsewhere with a mode of its own.
  const std::string elsewhere = path_ + ".elsewhere";
  {
    std::FILE* f = std::fopen(elsewhere.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("elsewhere", f);
    std::fclose(f);
  }
  ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0);
  std::string error;
  ASSERT_TRUE(ReplaceFile(path_, "new", &error)) << error;
  // lstat looks at the name itself; stat would follow a link and report a regular file either way.
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was followed, not replaced";
  EXPECT_EQ(Mode(path_), 0600u) << "the mode of the link's target was taken";
  EXPECT_EQ(Text(elsewhere), "elsewhere");
  EXPECT_EQ(Mode(elsewhere), 0644u);
  unlink(elsewhere.c_str());
}

// Until the rename succeeds the old content must stand. The folder is synced after the rename, so
// in that row the call reports failure with the new content already in place.
TEST_F(FileTest, EveryFailingStepIsAFailureAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    FileOps ops;
    bool replaced;  // the new content is in place although the call failed
    const char* step;  // in the error text
  } const kCases[] = {
      {"write", {FailWrite, ::fsync, ::rename}, false, "cannot write"},
      {"short write", {ShortWrite, ::fsync, ::rename}, false, "cannot write"},
      {"write without progress", {NoProgress, ::fsync, ::rename}, false, "cannot write"},
      {"sync of the file", {::write, FailSync, ::rename}, false, "cannot sync"},
      {"rename", {::write, ::fsync, FailRename}, false, "cannot rename"},
      {"sync of the folder", {::write, FailFolderSync, ::rename}, true, "cannot sync the folder"},
  };
  for (const Case& c : kCases) {
    std::string error;
    // Uses the real operations to give each row the same starting content.
    ASSERT_TRUE(ReplaceFile(path_, "old", &error)) << error;
    EXPECT_FALSE(ReplaceFile(path_, "new content", &error, c.ops)) << c.name;
    EXPECT_NE(error.find(c.step), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(Text(path_), c.replaced ? "new content" : "old") << c.name;
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(Others().empty()) << c.name << ": " << Others().front();
  }
}

TEST_F(FileTest, CreateFileOnceNeverChangesAnExistingFile) {
  bool created = false;
  std::string error;
  ASSERT_TRUE(CreateFileOnce(path_, "first", &created, &error)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(Mode(path_), 0600u);
  // Finding the file already there counts as success; `created` alone tells the two outcomes
  // apart.
  ASSERT_TRUE(CreateFileOnce(path_, "second", &created, &error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(Text(path_), "first");
  EXPECT_TRUE(Others().empty());

  EXPECT_FALSE(CreateFileOnce(dir_ + "/missing/x", "t", &created, &error));
  EXPECT_NE(error.find("cannot create a temporary file"), std::string::npos) << error;
}

// The 10003 bytes take 3335 calls at three bytes each, so a writer that stopped after the first
// short write would fail at once.
TEST_F(FileTest, WriteAllGoesOnAfterShortWritesAndReadAllReadsToTheEnd) {
  // A writer that takes at most three bytes a call.
  static const WriteFn kThreeBytes = [](int fd, const void* data, size_t size) {
    return ::write(fd, data, size < 3 ? size : 3);
  };
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::string text(10000, 'x');
  ASSERT_TRUE(WriteAll(fd.get(), text + "end", kThreeBytes));
  // Writing left the offset at the end, where a read would find nothing.
  ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  // ReadAll appends, so the earlier text must survive.
  std::string read = "kept:";
  ASSERT_TRUE(ReadAll(fd.get(), &read));
  EXPECT_EQ(read, "kept:" + text + "end");
  EXPECT_TRUE(fd.Close());
  EXPECT_FALSE(fd.valid());
  // Once closed, the object no longer holds a descriptor number, so a second Close fails with
  // EBADF instead of closing a file that has since been given the same number.
  EXPECT_FALSE(fd.Close());
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileTest, ReadStrictJsonFileReadsWhatTheTextGrammarReadsAndNothingElse) {
  std::string error;
  // Returns the path so that a write and the read of it fit in one expression.
  auto write = [this](const std::string& text) {
    std::string failure;
    EXPECT_TRUE(ReplaceFile(path_, text, &failure)) << failure;
    return path_;
  };
  Json::Value value;
  ASSERT_TRUE(ReadStrictJsonFile(write(R"({"token_expired":60})"), &value, &error)) << error;
  EXPECT_EQ(value["token_expired"], 60);

  // A comment, a repeated name, text after the value and an empty file: each is refused with the
  // grammar's error, whereas a missing file below gives "cannot read".
  for (const char* text : {"{\"token_expired\":60 /* c */}", "{\"a\":1,\"a\":2}", "{} x", ""}) {
    Json::Value kept("untouched");
    EXPECT_FALSE(ReadStrictJsonFile(write(text), &kept, &error)) << text;
    EXPECT_EQ(kept, Json::Value("untouched")) << text;
    EXPECT_NE(error.find("not strict JSON"), std::string::npos) << error;
  }
  Json::Value kept("untouched");
  EXPECT_FALSE(ReadStrictJsonFile(dir_ + "/missing.json", &kept, &error));
  EXPECT_EQ(kept, Json::Value("untouched"));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

// Every change that a writer can make to the file shows at the next call,
// and nothing else does: not a quiet period, not another file of the folder.
TEST_F(FileTest, FileWatchSeesEachChangeOfTheFileAndNothingElse) {
  std::string error;
  ASSERT_TRUE(ReplaceFile(path_, "{}", &error)) << error;
  FileWatch watch(path_);
  // The first call reports a change although nothing was written since, so a caller that loads on
  // change also loads at the start.
  EXPECT_TRUE(watch.Changed()) << "the first call";
  EXPECT_FALSE(watch.Changed());
  // The steps run in order on one file and build on each other: the folder can take the name only
  // because the step before removed the file.
  struct Step {
    const char* name;
    void (*act)(const std::string& dir, const std::string& path);
    bool changed;
  } const kSteps[] = {
      {"another file of the folder written",
       [](const std::string& dir, const std::string&) {
         std::string e;
         ReplaceFile(dir + "/other.json", "1", &e);
       },
       false},
      {"replaced by rename",
       [](const std::string&, const std::string& path) {
         std::string e;
         ReplaceFile(path, "{\"a\":1}", &e);
       },
       true},
      {"written in place",
       [](const std::string&, const std::string& path) {
         // Truncates and rewrites the same file without a rename. The new text is as long as the
         // old one, seven bytes, so neither the size nor the file's identity gives the change
         // away.
         UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC));
         WriteAll(fd.get(), "{\"a\":2}");
       },
       true},
      {"mode changed", [](const std::string&, const std::string& path) { ::chmod(path.c_str(), 0640); },
       true},
      {"removed", [](const std::string&, const std::string& path) { ::unlink(path.c_str()); }, true},
      {"a folder in its place",
       [](const std::string&, const std::string& path) { ::mkdir(path.c_str(), 0700); }, true},
  };
  for (const Step& step : kSteps) {
    step.act(dir_, path_);
    EXPECT_EQ(watch.Changed(), step.changed) << step.name;
    // The second call must be quiet, which also keeps one step's change from being counted for the
    // next.
    EXPECT_FALSE(watch.Changed()) << step.name << ": reported twice";
  }
}

TEST_F(FileTest, ReadSettingsFileRefusesWhatIsNoSettingsFile) {
  Json::Value value(7);
  std::string error;
  EXPECT_FALSE(ReadSettingsFile(path_, &value, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // The member's quotes, name and braces add 10 bytes to the padding, so the file is just over the
  // limit while still valid JSON; size is the only ground for refusal.
  ASSERT_TRUE(ReplaceFile(path_, "{\"pad\":\"" + std::string(kMaxSettingsBytes, 'x') + "\"}", &error));
  EXPECT_FALSE(ReadSettingsFile(path_, &value, &error));
  EXPECT_NE(error.find("bytes"), std::string::npos) << error;
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // Opening a FIFO to read normally waits for a writer, and none comes here, so a reader that
  // opened it plainly would hang the test. The old file had to go first because mkfifo fails on an
  // existing name.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(ReadSettingsFile(path_, &value, &error)) << "a FIFO must not hold the reader";
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // One check covers all three refusals above, since none of them may have set the value.
  EXPECT_EQ(value, Json::Value(7)) << "left untouched";
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(ReplaceFile(path_, "{\"token_expired\": 5}", &error));
  ASSERT_TRUE(ReadSettingsFile(path_, &value, &error)) << error;
  EXPECT_EQ(value["token_expired"], 5);
}

// Keeping errno lets a caller build the message first and still branch on the cause. An error
// number passed as the second argument is used in place of errno.
TEST(ErrnoText, NamesTheStepAndTheReasonAndKeepsErrno) {
  errno = ENOENT;
  EXPECT_EQ(ErrnoText("cannot open x"), "cannot open x: No such file or directory");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ErrnoText("step", EACCES), "step: Permission denied");
}

}  // namespace
}  // namespace keywarden::base
