// Durability of each write across a power cut. A client_credentials token is
// committed without a sync of its own; every other write (revocations,
// refresh rotation and its replaced-digest row, the revocation of a replayed
// line, code redemption, the administrator's issuance) waits for the sync of
// its commit. A sequence of such writes runs through a VFS that keeps each
// file as of its last sync; then every moment of the sequence is cut in
// turn: the database must pass integrity_check and hold exactly what it held
// after the last synced write, so that every synced write is there, an
// unsynced issuance is there once any later write synced, and none lost
// takes a later write with it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "root_fixture.h"
#include "tests/reliability/power_cut_vfs.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

namespace kova = KOVAOAUTHSERVER;

struct Step {
  const char* name;
  bool synced;  // whether its commit must wait for a sync
  std::function<kova::ServerStatus()> run;
};

// What the disk and the database held after each step (index 0: before the
// first), and the syncs each step made.
struct Record {
  std::vector<PowerCutVfs::Disk> disks;
  std::vector<std::string> dumps;
  std::vector<int> log_syncs;
  std::vector<int> database_syncs;
};

class Durability : public RootTest {
 protected:
  void SetUp() override {
    PowerCutVfs::Install();
    RootTest::SetUp();
    const Result added = CallClientAdd("app", "https://app.example/cb", "profile");
    ASSERT_TRUE(added.ok()) << added.reply.body;
    client_id_ = added.data()["client_id"].asString();
  }
  void TearDown() override { kova::CloseThreadConnection(); }

  // An issuance as the token endpoint's client_credentials grant asks for it.
  kova::ServerStatus IssueForClient(kova::IssuedToken* out) {
    kova::IssueRequest request{client_id_, client_id_, "profile", "client_credentials", "",
                               "127.0.0.1", false};
    request.durable_before_reply = false;
    return kova::IssueToken(request, out);
  }

  // The writes, each taking what an earlier one made. The first commit into
  // an empty log also syncs the log's header, whatever the commit asks, so
  // the sequence opens with a synced write.
  std::vector<Step> Steps() {
    const kova::GrantCodeBinding binding{client_id_, "alice", "profile",
                                         "https://app.example/cb", true, "challenge", "",
                                         "127.0.0.1"};
    const kova::ServerStatus made = kova::IssueGrantCode(binding, &code_);
    EXPECT_TRUE(made.ok()) << made.message;
    return {
        {"issuance by the administrator", true,
         [this] {
           return kova::IssueToken(kova::IssueRequest{client_id_, "alice", "profile", "manual",
                                                      "", "", true},
                                   &admin_);
         }},
        {"client_credentials issuance", false, [this] { return IssueForClient(&first_); }},
        {"client_credentials issuance", false, [this] { return IssueForClient(&second_); }},
        {"refresh rotation", true,
         [this] { return kova::RefreshToken(client_id_, admin_.refresh_token, "", &rotated_); }},
        {"client_credentials issuance", false, [this] { return IssueForClient(&third_); }},
        {"revocation by the client", true,
         [this] {
           bool revoked = false;
           kova::ServerStatus s = kova::RevokeToken(client_id_, third_.access_token, "", &revoked);
           EXPECT_TRUE(revoked);
           return s;
         }},
        {"replayed refresh token: its line revoked", true,
         [this] {
           kova::IssuedToken none;
           const kova::ServerStatus s =
               kova::RefreshToken(client_id_, admin_.refresh_token, "", &none);
           EXPECT_EQ(s.code, kova::kErrGrantReplayed) << s.message;
           return s.code == kova::kErrGrantReplayed ? kova::ServerStatus{} : s;
         }},
        {"client_credentials issuance", false, [this] { return IssueForClient(&fourth_); }},
        {"code redemption", true,
         [this] {
           return kova::RedeemGrantCode(
               code_, client_id_, [](const kova::GrantCodeBinding&) { return true; },
               "127.0.0.1", &redeemed_);
         }},
        {"revocation by the administrator", true,
         [this] {
           Json::Value p(Json::objectValue);
           p["id"].append(Json::Int64(fourth_.id));
           const Result r = Call("KOVA.OAUTH.Token", "revoke", p);
           return r.ok() ? kova::ServerStatus{}
                         : kova::ServerStatus{r.code(), r.reply.body};
         }},
        {"client_credentials issuance", false, [this] { return IssueForClient(&fifth_); }},
        {"client_credentials issuance", false, [this] { return IssueForClient(&sixth_); }},
    };
  }

  // Runs `steps` from the disk's state with the thread's connection open,
  // recording the disk and the content after each.
  Record Run(const std::vector<Step>& steps) {
    Record record;
    kova::CloseThreadConnection();  // the last connection: its log is emptied into the file
    PowerCutVfs::Forget();
    record.dumps.push_back(DatabaseDump());  // opens, and so follows, the file and its log
    record.disks.push_back(PowerCutVfs::Cut());
    for (const Step& step : steps) {
      PowerCutVfs::ResetCounts();
      const kova::ServerStatus s = step.run();
      EXPECT_TRUE(s.ok()) << step.name << ": " << s.message;
      record.log_syncs.push_back(PowerCutVfs::LogSyncs());
      record.database_syncs.push_back(PowerCutVfs::DatabaseSyncs());
      record.disks.push_back(PowerCutVfs::Cut());
      record.dumps.push_back(DatabaseDump());
    }
    return record;
  }

  std::string client_id_;
  std::string code_;
  kova::IssuedToken admin_, rotated_, redeemed_;
  kova::IssuedToken first_, second_, third_, fourth_, fifth_, sixth_;
};

bool Active(const std::string& token) {
  kova::TokenInfo info;
  return kova::IntrospectToken(token, "", &info).ok() && info.active;
}

TEST_F(Durability, OnlyAClientCredentialsIssuanceCommitsWithoutASync) {
  const std::vector<Step> steps = Steps();
  const Record record = Run(steps);
  for (size_t i = 0; i < steps.size(); ++i) {
    const int syncs = record.log_syncs[i] + record.database_syncs[i];
    if (steps[i].synced) {
      EXPECT_GE(record.log_syncs[i], 1) << steps[i].name << " (step " << i + 1 << ")";
    } else {
      EXPECT_EQ(syncs, 0) << steps[i].name << " (step " << i + 1 << ")";
    }
  }
  // The connection is back at FULL after the unsynced ones: the store's next
  // write of any other kind syncs again (the last step above is unsynced).
  PowerCutVfs::ResetCounts();
  Json::Value p(Json::objectValue);
  p["msg"] = "after the issuances";
  ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", p).ok());
  EXPECT_GE(PowerCutVfs::LogSyncs(), 1);
}

TEST_F(Durability, APowerCutLosesOnlyIssuancesAfterTheLastSyncedWrite) {
  const std::vector<Step> steps = Steps();
  const Record record = Run(steps);
  size_t last_synced = 0;  // the record index whose content a cut must leave
  for (size_t cut = 0; cut < record.disks.size(); ++cut) {
    if (cut > 0 && steps[cut - 1].synced) last_synced = cut;
    const std::string where = cut == 0 ? std::string("before the first step")
                                       : "after step " + std::to_string(cut) + ", " +
                                             steps[cut - 1].name;
    kova::CloseThreadConnection();
    std::string error;
    ASSERT_TRUE(PowerCutVfs::Restore(record.disks[cut], &error)) << error;
    EXPECT_EQ(IntegrityCheck(), "ok") << where;
    EXPECT_EQ(DatabaseDump(), record.dumps[last_synced])
        << where << ": the database is not as it was after step " << last_synced;
  }
  // The end, through the store: issuances that a later write synced are
  // live, the revoked ones stay revoked, the last two are lost.
  EXPECT_TRUE(Active(first_.access_token));
  EXPECT_TRUE(Active(second_.access_token));
  EXPECT_FALSE(Active(third_.access_token));
  EXPECT_FALSE(Active(fourth_.access_token));
  EXPECT_FALSE(Active(rotated_.access_token));  // its line was revoked on the replay
  EXPECT_TRUE(Active(redeemed_.access_token));
  EXPECT_FALSE(Active(fifth_.access_token));
  EXPECT_FALSE(Active(sixth_.access_token));
}

// Under a server's load some request always holds a read snapshot, so the
// log does not restart and stays past the length at which commits
// checkpoint. A checkpoint syncs the log and the file; run after every such
// commit it would sync an unsynced issuance after all. Here a reader takes a
// new snapshot around every issuance, as requests do.
TEST_F(Durability, AnIssuanceStaysUnsyncedWhileReadersKeepTheLogLong) {
  kova::IssuedToken token;
  ASSERT_TRUE(kova::IssueToken(kova::IssueRequest{client_id_, "alice", "profile", "manual", "",
                                                  "", false},
                               &token)
                  .ok());
  scratch::RawDb reader;
  ASSERT_TRUE(reader.ok()) << reader.error();
  constexpr int kIssuances = 600;
  constexpr int kCountedFrom = 400;  // by then the log is past 1,000 frames
  std::string error;
  for (int i = 0; i < kIssuances; ++i) {
    if (i == kCountedFrom) PowerCutVfs::ResetCounts();
    ASSERT_TRUE(reader.Exec("BEGIN; SELECT count(*) FROM oauth_token", &error)) << error;
    ASSERT_TRUE(IssueForClient(&token).ok()) << i;
    ASSERT_TRUE(reader.Exec("COMMIT", &error)) << error;
  }
  const Json::Value frames = Query("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_GT(frames[0]["log"].asInt(), 1000) << "the log restarted: nothing was shown";
  // One checkpoint per 1,000 new frames (two syncs), not one per commit.
  EXPECT_LE(PowerCutVfs::LogSyncs() + PowerCutVfs::DatabaseSyncs(), 6)
      << "syncs during " << kIssuances - kCountedFrom << " unsynced issuances";
}

}  // namespace
}  // namespace keywarden::testing
