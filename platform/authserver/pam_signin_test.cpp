// Sign-in through real Linux-PAM with stacks of the test's own: pam_exec runs
// a test-only checker against passwords made at random for this run. Nothing
// in /etc is read or changed except by the fallback case, which reads the
// system's configuration.
#include "authserver/pam_signin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_secret.h"

namespace keywarden::authserver {
namespace {

namespace fs = std::filesystem;

using testing::RandomPassword;
using testing::Sha256Hex;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class PamSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(KEYWARDEN_PAM_TEST_DIR) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    confdir_ = root_ / "pam.d";
    password_ = RandomPassword();
    Write(root_ / "accounts", "alice " + Sha256Hex(password_) + "\n");
    Write(confdir_ / kPamService,
          "auth required pam_exec.so expose_authtok quiet " + std::string(KEYWARDEN_PAM_CHECKER) +
              " " + (root_ / "accounts").string() + "\naccount required pam_permit.so\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path confdir_;
  std::string password_;
};

TEST_F(PamSignInTest, PasswordCases) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    PamOutcome outcome;
  } kCases[] = {
      {"right password", "alice", password_, PamOutcome::kAccepted},
      {"wrong password", "alice", password_ + "x", PamOutcome::kRejected},
      {"prefix of the password", "alice", password_.substr(0, 8), PamOutcome::kRejected},
      {"empty password", "alice", "", PamOutcome::kRejected},
      {"other user's password", "bob", password_, PamOutcome::kRejected},
  };
  for (const Case& c : kCases) {
    PamResult result = CheckPassword(confdir_.string(), c.username, c.password, "127.0.0.1");
    EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.detail;
    EXPECT_EQ(result.username, c.outcome == PamOutcome::kAccepted ? c.username : "") << c.name;
    EXPECT_EQ(result.detail.find(password_), std::string::npos) << c.name;
  }
}

TEST_F(PamSignInTest, AccountStackCanRefuseAfterAGoodPassword) {
  Write(confdir_ / kPamService,
        "auth required pam_exec.so expose_authtok quiet " + std::string(KEYWARDEN_PAM_CHECKER) +
            " " + (root_ / "accounts").string() + "\naccount required pam_deny.so\n");
  EXPECT_EQ(CheckPassword(confdir_.string(), "alice", password_, "").outcome,
            PamOutcome::kRejected);
}

TEST_F(PamSignInTest, WithoutAStackOfItsOwnTheSystemConfigurationHolds) {
  // A folder without a "keywarden" file but with an "other" that lets
  // everyone in: reading it instead of the system's would accept anybody.
  fs::remove(confdir_ / kPamService);
  Write(confdir_ / "other", "auth required pam_permit.so\naccount required pam_permit.so\n");
  PamResult result = CheckPassword(confdir_.string(), "keywarden-test-no-such-user", password_, "");
  EXPECT_NE(result.outcome, PamOutcome::kAccepted) << result.detail;
}

TEST_F(PamSignInTest, DefaultStackIncludesTheSystemFiles) {
  // Files of the same names in the package's folder that let everyone in.
  // Linux-PAM releases differ on where a relative include is looked up when
  // started with a folder of its own (1.5.2 still reads /etc/pam.d); the
  // default stack names the system's files by absolute path, so it never
  // picks these up.
  Write(confdir_ / "common-auth", "auth required pam_permit.so\n");
  Write(confdir_ / "common-account", "account required pam_permit.so\n");
  Write(confdir_ / kPamService, DefaultPamStack());
  PamResult result = CheckPassword(confdir_.string(), "keywarden-test-no-such-user", password_, "");
  EXPECT_EQ(result.outcome, PamOutcome::kRejected) << result.detail;
}

}  // namespace
}  // namespace keywarden::authserver
