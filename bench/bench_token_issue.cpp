// Token issuance through the store's server side (client_credentials: no
// refresh token) on a table already holding N live tokens, next to the floor
// of one insert in its own BEGIN IMMEDIATE transaction with the same pragmas
// (WAL, synchronous=FULL or NORMAL). The second argument of each issuance
// benchmark says how its commit reaches the disk: 1, synced at the commit
// (the administrator's issuance, and every issuance before client_credentials
// was relaxed: the fsync that such a token costs); 0, as the token endpoint's
// client_credentials grant commits now (synchronous=NORMAL for the
// transaction, no sync of its own). Single-threaded: what one writer pays,
// without waiting for the lock. The limits are set so that none of them
// refuses (token_max far above N, one client's share the whole of it, no
// rate that a single writer reaches), but each is checked as in service:
// issuance should stay flat as N grows, because the checks read the
// per-client counts, not the table.
//
// Run with `make bench`, or alone: build/bench/bin/bench_token_issue.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/scratch_db.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/server.h"

namespace {

constexpr char kClientId[] = "client00000000000000000000000000";

void Fill(int64_t tokens) {
  bench::ResetScratchRoot();
  std::ofstream(keywarden::kSettingsPath)
      << "{\"token_max\": 1000000000, \"token_client_share\": 100, "
         "\"token_client_rate\": 1000000000}\n";
  KOVAOAUTHSERVER::CloseThreadConnection();
  bench::Db db;
  bench::Exec(db, "BEGIN");
  bench::Exec(db, std::string("INSERT INTO oauth_clientInfo (enable, client_id, client_secret, "
                              "redirect_uri, scope, display_name) VALUES (1, '") +
                      kClientId + "', 'secret', 'https://app.example/cb', 'read', 'App')");
  bench::Exec(db,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                  std::to_string(tokens) +
                  ") INSERT INTO oauth_token (username, client_id, scope, refresh_token,"
                  " access_token, expired_time, flow_type, state, ip)"
                  " SELECT 'u', '" + kClientId + "', 'read', '', printf('a%063d', i), "
                  "4000000000, 'client_credentials', '', '10.0.0.1' FROM n WHERE " +
                  std::to_string(tokens) + " > 0");
  bench::Exec(db, "COMMIT");
}

// The request of the client_credentials grant; `synced`: whether its commit
// waits for the sync (argument 1 of the benchmarks).
KOVAOAUTHSERVER::IssueRequest Request(int64_t synced) {
  KOVAOAUTHSERVER::IssueRequest request{kClientId, kClientId, "read", "client_credentials",
                                        "", "127.0.0.1", false};
  request.durable_before_reply = synced != 0;
  return request;
}

void BM_IssueToken(benchmark::State& state) {
  Fill(state.range(0));
  const KOVAOAUTHSERVER::IssueRequest request = Request(state.range(1));
  for (auto _ : state) {
    KOVAOAUTHSERVER::IssuedToken token;
    const KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::IssueToken(request, &token);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(token.access_token.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueToken)
    ->ArgsProduct({{0, 10000, 33000, 100000}, {1, 0}})
    ->ArgNames({"tokens", "synced"})
    ->UseRealTime();

// The same with another process's writer between two issues, as under a
// server of several workers: each foreign commit makes SQLite drop this
// connection's page cache, so whatever the issuance reads it reads again
// from the file. (The foreign commit itself is not timed.)
void BM_IssueTokenAfterOtherCommit(benchmark::State& state) {
  Fill(state.range(0));
  const KOVAOAUTHSERVER::IssueRequest request = Request(state.range(1));
  bench::Db other;
  bench::Exec(other, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
  for (auto _ : state) {
    state.PauseTiming();
    bench::Exec(other, "BEGIN IMMEDIATE; INSERT INTO oauth_log(timestamp, msg) VALUES (0, 'x'); "
                       "COMMIT");
    state.ResumeTiming();
    KOVAOAUTHSERVER::IssuedToken token;
    const KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::IssueToken(request, &token);
    if (!s.ok()) state.SkipWithError(s.message.c_str());
    benchmark::DoNotOptimize(token.access_token.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IssueTokenAfterOtherCommit)
    ->ArgsProduct({{0, 33000, 100000}, {1, 0}})
    ->ArgNames({"tokens", "synced"})
    ->UseRealTime();

// The floor: one row inserted and committed, nothing else; argument 1 says
// whether the commit syncs (FULL) or not (NORMAL).
void BM_InsertFloor(benchmark::State& state) {
  Fill(state.range(0));
  bench::Db db;
  bench::Exec(db, state.range(1) != 0 ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"
                                      : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  bench::Stmt insert = bench::Prepare(
      db,
      "INSERT INTO oauth_token (username, client_id, scope, refresh_token, access_token,"
      " expired_time, flow_type, state, ip) VALUES ('u', 'c', 'read', '', lower(hex(randomblob(32))),"
      " '4000000000', 'client_credentials', '', '127.0.0.1')");
  for (auto _ : state) {
    bench::Exec(db, "BEGIN IMMEDIATE");
    if (sqlite3_step(insert.get()) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert.get());
    bench::Exec(db, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertFloor)
    ->ArgsProduct({{0, 100000}, {1, 0}})
    ->ArgNames({"tokens", "synced"})
    ->UseRealTime();

// What counting the live tokens costs at N rows (the token_max check).
void BM_CountTokens(benchmark::State& state) {
  Fill(state.range(0));
  bench::Db db;
  bench::Stmt count = bench::Prepare(db, "SELECT count(*) FROM oauth_token");
  for (auto _ : state) {
    if (sqlite3_step(count.get()) != SQLITE_ROW) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(sqlite3_column_int64(count.get(), 0));
    sqlite3_reset(count.get());
  }
}
BENCHMARK(BM_CountTokens)->Arg(10000)->Arg(33000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
