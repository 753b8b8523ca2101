/*
 * Tests the life of the admin key on real files: CreateAdminKey hands out the key and writes its
 * digest to path_, and AdminKeyCheck loads that file and compares candidates with it. The fixture
 * gives each test a fresh folder without the file, so a test can also check what is left in the
 * folder afterwards.
 */
#include "webapi/admin_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "webapi/host.h"

namespace webapi {
namespace {

namespace fs = std::filesystem;

class AdminKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs this writable string, which then holds
    // the real folder name.
    std::string pattern = (fs::temp_directory_path() / "admin-key-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/webapi.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ReadText() const {
    std::string text;
    EXPECT_TRUE(keywarden::base::ReadFile(path_, &text)) << path_;
    return text;
  }

  std::string dir_;
  std::string path_;
};

using keywarden::base::Sha256Hex;

TEST_F(AdminKeyTest, StoresOnlyTheDigestInAPrivateFile) {
  EXPECT_FALSE(AdminKeyExists(path_));
  std::string key, error;
  ASSERT_TRUE(CreateAdminKey(path_, &key, &error)) << error;
  // 64 hex digits are 32 bytes of key.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_TRUE(AdminKeyExists(path_));

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // pins the whole mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string text = ReadText();
  EXPECT_EQ(text.find(key), std::string::npos) << "the key itself is stored";
  Json::Value stored;
  ASSERT_TRUE(keywarden::base::ParseStrictJson(text, &stored, &error)) << error;
  // The digest is taken over the 64 characters of the key's text, not over the 32 bytes they
  // spell.
  EXPECT_EQ(stored["admin_key_sha256"], Sha256Hex(key));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AdminKeyTest, MatchesOnlyTheExactKey) {
  std::string key, error;
  ASSERT_TRUE(CreateAdminKey(path_, &key, &error)) << error;
  AdminKeyCheck check;
  ASSERT_TRUE(check.Load(path_, &error)) << error;
  EXPECT_TRUE(check.Matches(key));
  std::string flipped = key;
  // Always a different character that is still a hex digit, so this candidate has the right form
  // and fails by value alone.
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  // Empty, one digit changed, one short, one long, and the digest itself: someone who can read the
  // file must not be able to use its content as the key.
  for (const std::string& wrong :
       {std::string(), flipped, key.substr(0, 63), key + "0", Sha256Hex(key)}) {
    EXPECT_FALSE(check.Matches(wrong)) << wrong;
  }
  AdminKeyCheck unloaded;
  EXPECT_FALSE(unloaded.Matches(key));
  EXPECT_FALSE(unloaded.Matches(""));
}

TEST_F(AdminKeyTest, ResetReplacesTheKey) {
  std::string first, second, error;
  ASSERT_TRUE(CreateAdminKey(path_, &first, &error)) << error;
  // Succeeds with the file already there, so creating is also how a key is replaced.
  ASSERT_TRUE(CreateAdminKey(path_, &second, &error)) << error;
  EXPECT_NE(first, second);
  AdminKeyCheck check;
  ASSERT_TRUE(check.Load(path_, &error)) << error;
  EXPECT_TRUE(check.Matches(second));
  EXPECT_FALSE(check.Matches(first));
}

TEST_F(AdminKeyTest, LoadRefusesMissingAndMalformedFiles) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
  } const kCases[] = {
      {"missing file", nullptr},
      {"not JSON", "admin"},
      {"no digest", "{}"},
      {"digest not hex", R"({"admin_key_sha256":"zz"})"},
      {"digest too short", R"({"admin_key_sha256":"abcd"})"},
      {"digest not a string", R"({"admin_key_sha256":5})"},
  };
  for (const Case& c : kCases) {
    // Clears the file of the previous case; removing one that is not there is no error.
    fs::remove(path_);
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // Load reads it.
    if (c.text != nullptr) std::ofstream(path_) << c.text;
    AdminKeyCheck check;
    std::string error;
    EXPECT_FALSE(check.Load(path_, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_FALSE(check.Matches("")) << c.name;
    // Existence here means a usable digest: a file that is present but malformed counts as no key.
    EXPECT_FALSE(AdminKeyExists(path_)) << c.name;
  }
}

TEST_F(AdminKeyTest, FailedWriteLeavesNothingBehind) {
  std::string key, error;
  // The parent folder does not exist, so the write fails whatever rights the test runs with.
  EXPECT_FALSE(CreateAdminKey(dir_ + "/missing/webapi.json", &key, &error));
  EXPECT_FALSE(error.empty());
  // A key that was not stored must not reach the caller, who might show it as valid.
  EXPECT_TRUE(key.empty());
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace webapi
