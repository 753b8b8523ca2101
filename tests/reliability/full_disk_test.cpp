// A full disk: the package root's etc/ on a small tmpfs that the test mounts
// over it (state copied in first), filled to the last page. Every mutating
// request then fails cleanly (store error or 117 "Write Conf failed") and
// leaves the database and the settings file exactly as they were; once space
// is freed every request works again. Skipped where mounting is not allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "root_fixture.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFiller = std::string(kEtcDir) + "/filler";

// The tmpfs over etc/, with the old content copied in; unmounted (which
// brings back the etc/ underneath) when it goes out of scope.
class TmpfsOverEtc {
 public:
  TmpfsOverEtc() {
    KOVAOAUTHSERVER::CloseThreadConnection();
    std::error_code ec;
    saved_ = fs::temp_directory_path() / ("keywarden-etc-" + std::to_string(getpid()));
    fs::remove_all(saved_, ec);
    fs::copy(kEtcDir, saved_, fs::copy_options::recursive, ec);
    if (ec) {
      error_ = "cannot copy etc/: " + ec.message();
      return;
    }
    if (mount("tmpfs", kEtcDir, "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0) {
      error_ = base::ErrnoText("mount");
      return;
    }
    mounted_ = true;
    fs::copy(saved_, kEtcDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    if (ec) error_ = "cannot copy into the tmpfs: " + ec.message();
  }
  ~TmpfsOverEtc() {
    KOVAOAUTHSERVER::CloseThreadConnection();
    if (mounted_ && umount2(kEtcDir, 0) != 0) umount2(kEtcDir, MNT_DETACH);
    std::error_code ec;
    fs::remove_all(saved_, ec);
  }
  TmpfsOverEtc(const TmpfsOverEtc&) = delete;
  TmpfsOverEtc& operator=(const TmpfsOverEtc&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path saved_;
  bool mounted_ = false;
  std::string error_;  // empty iff mounted and filled with the old content
};

// Writes a filler file until the file system refuses, down to single bytes.
size_t FillDisk() {
  const int fd = open(kFiller.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::vector<char> chunk(64 * 1024, 'x');
  size_t total = 0;
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    ssize_t n;
    while ((n = write(fd, chunk.data(), size)) > 0) total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

class FullDisk : public RootTest {
 protected:
  // One client, one token of it, and a log entry.
  void Populate() {
    const Result add = Call("KOVA.OAUTH.Client", "add",
                            J(R"({"display_name":"Full","redirect_uri":"https://f.example/cb",
                                  "scope":"profile"})"));
    ASSERT_TRUE(add.ok()) << add.reply.body;
    client_ = add.data()["id"].asInt64();
    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value issued;
    ASSERT_TRUE(tokens.Issue(add.data()["client_id"].asString(), "ann", "profile", "code", "",
                             "127.0.0.1", issued))
        << tokens.GetErrMsg();
    token_ = issued["id"].asInt64();
    ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(R"({"msg":"before the disk filled"})")).ok());
    // A second client, disabled, for the enable request to change.
    const Result off = Call("KOVA.OAUTH.Client", "add",
                            J(R"({"display_name":"Off","redirect_uri":"https://o.example/cb",
                                  "scope":""})"));
    ASSERT_TRUE(off.ok()) << off.reply.body;
    disabled_client_ = off.data()["id"].asInt64();
    Json::Value id(Json::objectValue);
    id["id"] = Json::Int64(disabled_client_);
    ASSERT_TRUE(Call("KOVA.OAUTH.Client", "disable", id).ok());
  }

  struct Mutation {
    const char* name;
    const char* api;
    const char* method;
    Json::Value params;
  };
  std::vector<Mutation> Mutations() const {
    const Json::Value client = Json::Int64(client_);
    const Json::Value token = Json::Int64(token_);
    Json::Value id_client(Json::objectValue);
    id_client["id"] = client;
    Json::Value id_disabled(Json::objectValue);
    id_disabled["id"] = Json::Int64(disabled_client_);
    Json::Value id_token(Json::objectValue);
    id_token["id"] = token;
    return {
        {"log add", "KOVA.OAUTH.Log", "add", J(R"({"msg":"written on a full disk?"})")},
        {"client add", "KOVA.OAUTH.Client", "add",
         J(R"({"display_name":"X","redirect_uri":"https://x.example/","scope":""})")},
        {"client disable", "KOVA.OAUTH.Client", "disable", id_client},
        {"client enable", "KOVA.OAUTH.Client", "enable", id_disabled},
        {"token revoke", "KOVA.OAUTH.Token", "revoke", id_token},
        {"log del", "KOVA.OAUTH.Log", "del", Json::Value(Json::objectValue)},
        {"client del", "KOVA.OAUTH.Client", "del", id_client},
        {"common set", "KOVA.OAUTH.Common", "set", J(R"({"token_expired":120})")},
    };
  }

  long long client_ = 0;
  long long token_ = 0;
  long long disabled_client_ = 0;
};

TEST_F(FullDisk, EveryWriteFailsCleanlyAndWorksOnceSpaceIsFree) {
  Populate();
  TmpfsOverEtc tmpfs;
  if (!tmpfs.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs over " << kEtcDir << " (" << tmpfs.error()
                 << "); the full-disk test needs permission to mount";
  }
  ASSERT_TRUE(tmpfs.error().empty()) << tmpfs.error();
  ASSERT_TRUE(Call("KOVA.OAUTH.Client", "list").ok());  // the store opens on the tmpfs
  Sql("PRAGMA wal_checkpoint(TRUNCATE)");  // no room left inside an old WAL either

  ASSERT_GT(FillDisk(), 0u);
  const std::string dump = DatabaseDump();
  const std::string settings = ReadSettingsBytes();
  for (const Mutation& m : Mutations()) {
    const Result r = Call(m.api, m.method, m.params);
    EXPECT_EQ(r.reply.http_status, 200) << m.name << ": " << r.reply.body;
    EXPECT_FALSE(r.ok()) << m.name << " succeeded on a full disk";
    if (std::string(m.method) == "set") {
      EXPECT_EQ(r.code(), 117) << m.name;
      EXPECT_EQ(r.detail().asString(), "Write Conf failed") << m.name;
    } else {
      EXPECT_TRUE(r.code() == KOVAOAUTHSERVER::kErrDatabase || r.code() == KOVAOAUTHSERVER::kErrOpen)
          << m.name << ": " << r.reply.body;
    }
    EXPECT_EQ(DatabaseDump(), dump) << m.name << ": the database changed";
    EXPECT_EQ(ReadSettingsBytes(), settings) << m.name << ": the settings file changed";
    EXPECT_EQ(IntegrityCheck(), "ok") << m.name;
    EXPECT_TRUE(HiddenFilesInEtc().empty()) << m.name << ": temporary file left";
  }
  // Reads still work on a full disk.
  EXPECT_TRUE(Call("KOVA.OAUTH.Client", "list").ok());
  EXPECT_TRUE(Call("KOVA.OAUTH.Log", "list").ok());

  ASSERT_EQ(unlink(kFiller.c_str()), 0);
  for (const Mutation& m : Mutations()) {
    const Result r = Call(m.api, m.method, m.params);
    EXPECT_TRUE(r.ok()) << m.name << " after space was freed: " << r.reply.body;
  }
  EXPECT_EQ(IntegrityCheck(), "ok");
  EXPECT_EQ(ReadSettings()["token_expired"], 120);
  EXPECT_TRUE(Query("SELECT id FROM oauth_clientInfo WHERE id = " + std::to_string(client_)).empty());
  EXPECT_TRUE(Query("SELECT id FROM oauth_token WHERE id = " + std::to_string(token_)).empty());
  EXPECT_EQ(Query("SELECT enable FROM oauth_clientInfo WHERE id = " +
                  std::to_string(disabled_client_))[0]["enable"],
            "1");
  const Json::Value log = Query("SELECT msg FROM oauth_log");
  ASSERT_EQ(log.size(), 1u);  // log del ran last of the log writes
  EXPECT_EQ(log[0]["msg"], "Clear Logs");
}

}  // namespace
}  // namespace keywarden::testing
