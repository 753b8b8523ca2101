// Injected store faults: every mutating request runs with its Nth write (and
// separately its Nth sync) failing, once and from then on, for every N until
// the request runs through without meeting a fault. Each time the reply is
// the store-error reply, a batch stops at the failing id with the ids before
// it done and the rest untouched, the database passes integrity_check, and
// the store works again once the fault is lifted.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strict_json.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/server.h"
#include "root_fixture.h"
#include "tests/reliability/fault_vfs.h"
#include "tests/reliability/reliability_support.h"
#include "tests/reliability/server_writes.h"

namespace keywarden::testing {
namespace {

constexpr int kMaxPoints = 400;  // far beyond what any request needs

class StoreFaults : public RootTest {
 protected:
  void SetUp() override {
    FaultVfs::Install();
    RootTest::SetUp();
  }
  void TearDown() override { FaultVfs::Disarm(); }

  // Runs the request clean, then with its Nth write and its Nth sync failing
  // (once, and from then on) for every N until it runs through, and judges
  // the reply and the database after each run.
  void RunEveryFault(const Request& request) {
    // The clean run: how many writes and syncs the request makes.
    ResetForRun();
    Json::Value params = request.prepare();
    FaultVfs::Arm(FaultOp::kWrite, 0, false);
    Result clean = request.run(params);
    const int writes = FaultVfs::Count(FaultOp::kWrite);
    const int syncs = FaultVfs::Count(FaultOp::kSync);
    FaultVfs::Disarm();
    ASSERT_TRUE(clean.ok()) << request.name << ": " << clean.reply.body;
    ASSERT_GT(writes, 0) << request.name << " wrote nothing through the fault VFS";
    request.check(false, std::string(request.name) + " clean");

    int runs = 0;
    int injected_total = 0;
    int failed_runs = 0;
    int after_commit = 0;  // faults in a checkpoint after the commit
    int succeeded_despite_fault = 0;
    for (const FaultOp op : {FaultOp::kWrite, FaultOp::kSync}) {
      for (const bool persistent : {false, true}) {
        for (int n = 1; n <= kMaxPoints; ++n) {
          const std::string where = std::string(request.name) +
                                    (op == FaultOp::kWrite ? " write " : " sync ") +
                                    std::to_string(n) + (persistent ? " persistent" : " once");
          ResetForRun();
          params = request.prepare();
          FaultVfs::Arm(op, n, persistent);
          const Result r = request.run(params);
          const int injected = FaultVfs::Injected();
          FaultVfs::Disarm();
          injected_total += injected;
          if (injected > 0) ++runs;
          if (injected == 0) {
            // Past the last point: the request ran through.
            EXPECT_TRUE(r.ok()) << where << ": " << r.reply.body;
            request.check(false, where);
            break;
          }
          const bool only_checkpoint = FaultVfs::InjectedInDatabaseFile() == injected;
          if (r.ok() && only_checkpoint) {
            ++after_commit;
            request.check(false, where + " (checkpoint fault)");
            ExpectStoreWorks(where);
            continue;
          }
          ++(r.ok() ? succeeded_despite_fault : failed_runs);
          JudgeFaultedRun(request, r, where);
          ExpectStoreWorks(where);
          ASSERT_LT(n, kMaxPoints) << where << ": never ran through";
        }
      }
    }
    std::printf("[faults] %-20s points: %d writes + %d syncs; faulted runs %d (failed "
                "operations %d): store-error replies %d, successes that lost only a log "
                "entry %d, checkpoint faults after the commit %d\n",
                request.name, writes, syncs, runs, injected_total, failed_runs,
                succeeded_despite_fault, after_commit);
  }

  // The fixture's Reset for the next run, with the faults off, and an empty
  // WAL so that every run meets the same writes.
  void ResetForRun() {
    FaultVfs::Disarm();
    Reset();
    Sql("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  long long IssueToken(const std::string& client_id, const std::string& user) {
    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value out;
    EXPECT_TRUE(tokens.Issue(client_id, user, "profile", "code", "", "127.0.0.1", out))
        << tokens.GetErrMsg();
    return out["id"].asInt64();
  }

  // After a fault has been lifted: the database is whole and a write and a
  // read through the dispatch work.
  void ExpectStoreWorks(const std::string& where) {
    EXPECT_EQ(IntegrityCheck(), "ok") << where;
    ExpectStoreWritesAgain(where);
  }
};

// Each row of a request table below is a test of its own (the row's index
// its parameter), so that the rows run side by side.
class StoreFaultsOf : public StoreFaults, public ::testing::WithParamInterface<size_t> {
 protected:
  // Runs the fault loop on this test's row, once the table is known to have
  // exactly `count` rows: a row added to a table needs its count raised
  // beside the table's instantiation, or it would never run.
  template <size_t N>
  void RunEveryFaultOfRow(const Request (&requests)[N], size_t count) {
    ASSERT_EQ(N, count) << "the table's row count and its instantiation differ";
    ASSERT_LT(GetParam(), N);
    RunEveryFault(requests[GetParam()]);
  }
};

class MutatingRequestFaults : public StoreFaultsOf {};
constexpr size_t kMutatingRequests = 8;
INSTANTIATE_TEST_SUITE_P(Row, MutatingRequestFaults, ::testing::Range<size_t>(0, kMutatingRequests));

TEST_P(MutatingRequestFaults, EveryWriteAndSyncOfTheRequest) {
  // State the batch cases compare against.
  std::vector<long long> ids;
  std::vector<long long> token_ids;
  std::string before;

  const auto dispatch = [this](const char* api, const char* method) {
    return [this, api, method](const Json::Value& p) { return Call(api, method, p); };
  };
  const auto id_list = [&ids]() {
    Json::Value p(Json::objectValue);
    for (long long id : ids) p["id"].append(Json::Int64(id));
    return p;
  };
  const auto three_clients = [&](bool disabled) {
    ids = {AddClient("one"), AddClient("two"), AddClient("three")};
    token_ids.clear();
    for (long long id : ids) token_ids.push_back(IssueToken(ClientIdOf(id), "u"));
    if (disabled) Sql("UPDATE oauth_clientInfo SET enable = '0'");
    before = DatabaseDump();
    return id_list();
  };
  // The enable column of the three clients, in list order, e.g. "110".
  const auto states = [&ids, this]() {
    std::string s;
    for (long long id : ids) {
      const Json::Value rows =
          Query("SELECT enable FROM oauth_clientInfo WHERE id = " + std::to_string(id));
      s += rows.empty() ? "-" : (rows[0]["enable"].asString() == "1" ? "1" : "0");
    }
    return s;
  };
  // A batch that stopped at a fault: a run of `done` then a run of `untouched`.
  const auto prefix = [](const std::string& s, char done, char untouched) {
    const size_t cut = s.find_first_not_of(done);
    return cut == std::string::npos || s.find_first_not_of(untouched, cut) == std::string::npos;
  };

  const Request kRequests[] = {
      {"client add",
       [&] {
         AddClient("existing");
         before = DatabaseDump();
         return J(R"({"display_name":"New","redirect_uri":"https://n.example/cb","scope":"a"})");
       },
       dispatch("KOVA.OAUTH.Client", "add"),
       [&](bool failed, const std::string& where) {
         const size_t n = Ids("oauth_clientInfo").size();
         if (failed) {
           EXPECT_EQ(DatabaseDump(), before) << where;
         } else {
           EXPECT_EQ(n, 2u) << where;
         }
       }},
      {"client enable", [&] { return three_clients(true); },
       dispatch("KOVA.OAUTH.Client", "enable"),
       [&](bool failed, const std::string& where) {
         const std::string s = states();
         EXPECT_TRUE(failed ? prefix(s, '1', '0') : s == "111") << where << ": " << s;
       }},
      {"client disable", [&] { return three_clients(false); },
       dispatch("KOVA.OAUTH.Client", "disable"),
       [&](bool failed, const std::string& where) {
         const std::string s = states();
         EXPECT_TRUE(failed ? prefix(s, '0', '1') : s == "000") << where << ": " << s;
       }},
      {"client del", [&] { return three_clients(false); }, dispatch("KOVA.OAUTH.Client", "del"),
       [&](bool failed, const std::string& where) {
         const std::string s = states();
         EXPECT_TRUE(failed ? prefix(s, '-', '1') : s == "---") << where << ": " << s;
         // A removed client's token went with it; a kept client kept its token.
         for (size_t i = 0; i < ids.size(); ++i) {
           const size_t tokens =
               Query("SELECT id FROM oauth_token WHERE id = " + std::to_string(token_ids[i]))
                   .size();
           EXPECT_EQ(tokens, s[i] == '-' ? 0u : 1u) << where << " client " << i;
         }
       }},
      {"token revoke",
       [&] {
         three_clients(false);
         Json::Value p(Json::objectValue);
         for (long long id : token_ids) p["id"].append(Json::Int64(id));
         return p;
       },
       dispatch("KOVA.OAUTH.Token", "revoke"),
       [&](bool failed, const std::string& where) {
         std::string s;
         for (long long id : token_ids) {
           s += Query("SELECT id FROM oauth_token WHERE id = " + std::to_string(id)).empty()
                    ? "-"
                    : "1";
         }
         // A lost activity-log entry does not fail the revocation, so a run
         // that met a fault may still succeed; it has then revoked every id.
         EXPECT_TRUE(failed ? prefix(s, '-', '1') : s == "---") << where << ": " << s;
         const size_t revoked = std::count(s.begin(), s.end(), '-');
         EXPECT_LE(Ids("oauth_log").size(), revoked) << where;
       },
       [&] { return Ids("oauth_log").size() < token_ids.size(); }},
      {"log add",
       [&] {
         Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (1, 'old')");
         before = DatabaseDump();
         return J(R"({"msg":"new entry"})");
       },
       dispatch("KOVA.OAUTH.Log", "add"),
       [&](bool failed, const std::string& where) {
         if (failed) {
           EXPECT_EQ(DatabaseDump(), before) << where;
         } else {
           EXPECT_EQ(Ids("oauth_log").size(), 2u) << where;
         }
       }},
      {"log del",
       [&] {
         Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (1, 'a'), (2, 'b')");
         before = DatabaseDump();
         return Json::Value(Json::objectValue);
       },
       dispatch("KOVA.OAUTH.Log", "del"),
       [&](bool failed, const std::string& where) {
         const Json::Value rows = Query("SELECT msg FROM oauth_log ORDER BY id");
         if (failed) {
           EXPECT_EQ(DatabaseDump(), before) << where;
         } else {
           // The clear stands even when its "Clear Logs" entry was lost.
           EXPECT_LE(rows.size(), 1u) << where;
           if (rows.size() == 1) {
             EXPECT_EQ(rows[0]["msg"], "Clear Logs") << where;
           }
         }
       },
       [&] { return Ids("oauth_log").empty(); }},
      {"token issue (store)",
       [&] {
         three_clients(false);
         before = DatabaseDump();
         Json::Value p(Json::objectValue);
         p["client_id"] = ClientIdOf(ids[0]);
         return p;
       },
       [](const Json::Value& p) {
         KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
         Json::Value out;
         Result r;
         const bool ok = tokens.Issue(p["client_id"].asString(), "bob", "profile", "code", "s",
                                      "127.0.0.1", out);
         r.envelope["success"] = ok;
         if (ok) {
           r.envelope["data"] = out;
         } else {
           r.envelope["error"]["code"] = tokens.GetErrCode();
           r.envelope["error"]["detail"] = tokens.GetErrMsg();
         }
         return r;
       },
       [&](bool failed, const std::string& where) {
         if (failed) {
           EXPECT_EQ(DatabaseDump(), before) << where;
         } else {
           EXPECT_EQ(Ids("oauth_token").size(), 4u) << where;
         }
       }},
  };

  RunEveryFaultOfRow(kRequests, kMutatingRequests);
}

// The OAuth server's writes (server_writes.h) under the same faults.
class OAuthServerWriteFaults : public StoreFaultsOf {};
constexpr size_t kOAuthServerWrites = OAuthServerWrites::kCount;
INSTANTIATE_TEST_SUITE_P(Row, OAuthServerWriteFaults, ::testing::Range<size_t>(0, kOAuthServerWrites));

TEST_P(OAuthServerWriteFaults, EveryWriteAndSyncOfTheWrite) {
  const OAuthServerWrites writes;
  ASSERT_EQ(writes.rows().size(), kOAuthServerWrites);
  RunEveryFault(writes.rows()[GetParam()]);
}

// One request through `keywarden call`, in a process of its own as a worker
// is: the reply envelope it printed and how long it took.
struct ChildCall {
  std::string output;  // what it printed: one envelope line
  Json::Value envelope;
  int exit_status = -1;
  double seconds = 0;
};

ChildCall CallInChild(const std::string& api, const std::string& method,
                      const std::vector<std::string>& params) {
  std::string command = std::string("'") + kBuildBinDir + "/keywarden' call '" + api + "' 1 '" +
                        method + "'";
  for (const std::string& param : params) command += " '" + param + "'";
  ChildCall call;
  const auto start = std::chrono::steady_clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return call;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  call.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  call.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string error;
  EXPECT_TRUE(base::ParseStrictJson(text, &call.envelope, &error)) << command << ": " << text;
  call.output = std::move(text);
  return call;
}

// The parent of process `pid` (0 when it cannot be read).
pid_t ParentOf(pid_t pid) {
  const std::string stat = scratch::FileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  return std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// How many of this process's grandchildren (the programs that popen's
// shells run) have the database file open.
int GrandchildrenWithTheDatabaseOpen() {
  namespace fs = std::filesystem;
  int count = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ParentOf(ParentOf(pid)) != getpid()) continue;
    std::error_code fd_ec;
    for (const fs::directory_entry& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      if (fs::read_symlink(fd.path(), fd_ec) == kDatabasePath) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// A writer that holds the database past the busy timeout: each request is
// answered with the busy store error after about the timeout, never hangs,
// and works once the other writer is gone. Reads go on meanwhile (WAL). The
// requests run at once, each in a process of its own, as workers' do.
TEST_F(StoreFaults, BusyPastTheTimeoutIsAStoreError) {
  scratch::RawDb holder;
  sqlite3* raw = holder.handle();
  ASSERT_TRUE(holder.ok()) << holder.error();
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Case {
    const char* api;
    const char* method;
    std::vector<std::string> params;
  } const kCases[] = {
      {"KOVA.OAUTH.Log", "add", {"msg=x"}},
      {"KOVA.OAUTH.Client", "add", {"display_name=B", "redirect_uri=https://b.example/", "scope="}},
  };
  std::vector<ChildCall> calls(std::size(kCases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    threads.emplace_back(
        [&, i] { calls[i] = CallInChild(kCases[i].api, kCases[i].method, kCases[i].params); });
  }
  // Once both children have the database open they are waiting for the
  // write lock, well inside the timeout: a read goes on meanwhile.
  for (int i = 0; i < 1000 && GrandchildrenWithTheDatabaseOpen() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(GrandchildrenWithTheDatabaseOpen(), 2) << "the children never opened the database";
  EXPECT_TRUE(Call("KOVA.OAUTH.Log", "list").ok()) << "a read is not blocked by a writer";
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const ChildCall& r = calls[i];
    EXPECT_EQ(r.exit_status, 1) << c.method << ": " << r.output;
    EXPECT_FALSE(r.envelope["success"].asBool()) << c.method;
    EXPECT_EQ(r.envelope["error"]["code"], KOVAOAUTHSERVER::kErrBusy) << c.method << ": " << r.output;
    EXPECT_FALSE(r.envelope["error"]["detail"].asString().empty()) << c.method;
    EXPECT_GE(r.seconds, 4.5) << c.method << ": gave up before the busy timeout";
    EXPECT_LT(r.seconds, 15.0) << c.method << ": waited far past the busy timeout";
  }
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  ExpectStoreWorks("after the other writer left");
}

}  // namespace
}  // namespace keywarden::testing
