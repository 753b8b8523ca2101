// A log_list page of 50 out of 100,000 entries, with and without a search
// text, next to the floor of the same page SELECT plus a SELECT count(*) of
// the same condition, and the handler's two store reads on their own.
//
// Run with `make bench` (Release build in build/bench, every bench_* there),
// or alone: build/bench/bin/bench_log_list [--benchmark_filter=REGEX]. It
// replaces the database of build/bench/target with its own scratch data.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/scratch_db.h"
#include "api_request.h"
#include "api_response.h"
#include "oauth_db.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kPage = 50;
// Entries name user0 .. user99 in turn, so this text matches 1,000 of them.
const char kSearch[] = "user42,";
constexpr int kSearchMatches = kEntries / 100;

void FillLog() {
  bench::ResetScratchRoot();
  bench::Db db;
  bench::Exec(db,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                  std::to_string(kEntries) +
                  ") INSERT INTO oauth_log (timestamp, msg)"
                  " SELECT 1700000000 + i / 4, 'Token Revoke[for user user' || (i % 100) ||"
                  " ', Authorization profile]' FROM n");
}

// range(0): 1 with the search text, 0 without.
void BM_LogListDispatch(benchmark::State& state) {
  FillLog();
  const webapi::PluginHost& host = bench::Host();
  Json::Value params(Json::objectValue);
  params["limit"] = kPage;
  params["offset"] = 0;
  if (state.range(0)) params["substr"] = kSearch;
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Log", 1, "list", params);
    if (!reply.success) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.counters["matches"] = state.range(0) ? kSearchMatches : kEntries;
}

// The handler alone, called through its table row without the host's
// envelope and output capture.
void BM_LogListHandler(benchmark::State& state) {
  FillLog();
  const ApiTableEntry* row = bench::Host().Find("KOVA.OAUTH.Log", 1, "list");
  if (row == nullptr) bench::Die("no log list row");
  Json::Value params(Json::objectValue);
  params["limit"] = kPage;
  params["offset"] = 0;
  if (state.range(0)) params["substr"] = kSearch;
  for (auto _ : state) {
    KOVA::APIRequest request("KOVA.OAUTH.Log", 1, "list", params);
    KOVA::APIResponse response;
    row->handler(&request, &response);
    if (!response.success()) state.SkipWithError("log_list failed");
    benchmark::DoNotOptimize(response.data().size());
  }
}

// The floor: the same page and a count of the same condition.
void BM_LogListSqliteFloor(benchmark::State& state) {
  FillLog();
  const bool search = state.range(0) != 0;
  const std::string where = search ? " WHERE instr(msg, ?1) > 0" : "";
  bench::Db db;
  bench::Stmt page = bench::Prepare(db, "SELECT timestamp, msg, id FROM oauth_log" + where +
                                                  " ORDER BY timestamp DESC, id DESC LIMIT " +
                                                  std::to_string(kPage) + " OFFSET 0");
  bench::Stmt count = bench::Prepare(db, "SELECT count(*) FROM oauth_log" + where);
  if (search) {
    sqlite3_bind_text(page.get(), 1, kSearch, -1, SQLITE_STATIC);
    sqlite3_bind_text(count.get(), 1, kSearch, -1, SQLITE_STATIC);
  }
  for (auto _ : state) {
    int64_t sum = 0;
    while (sqlite3_step(page.get()) == SQLITE_ROW) {
      sum += sqlite3_column_int64(page.get(), 0) + sqlite3_column_bytes(page.get(), 1);
      benchmark::DoNotOptimize(sqlite3_column_text(page.get(), 1));
    }
    sqlite3_reset(page.get());
    if (sqlite3_step(count.get()) == SQLITE_ROW) sum += sqlite3_column_int64(count.get(), 0);
    sqlite3_reset(count.get());
    benchmark::DoNotOptimize(sum);
  }
}

// The handler's two store reads apart: the page, and the count list of every
// matching entry.
void BM_StoreLogPage(benchmark::State& state) {
  FillLog();
  const std::string condition = state.range(0) ? kSearch : "";
  const std::string option = "order by timestamp desc limit " + std::to_string(kPage) + " offset 0";
  for (auto _ : state) {
    KOVAOAUTHSERVER::OAUTHDBLog log("oauth_log");
    Json::Value out(Json::arrayValue);
    if (!log.Get(condition, option, &out)) state.SkipWithError(log.GetErrMsg().c_str());
    benchmark::DoNotOptimize(out.size());
  }
}

void BM_StoreLogCountList(benchmark::State& state) {
  FillLog();
  const std::string condition = state.range(0) ? kSearch : "";
  for (auto _ : state) {
    KOVAOAUTHSERVER::OAUTHDBLog log("oauth_log");
    Json::Value out(Json::arrayValue);
    if (!log.Get(condition, "", &out)) state.SkipWithError(log.GetErrMsg().c_str());
    benchmark::DoNotOptimize(out.size());
  }
}

BENCHMARK(BM_LogListDispatch)->ArgName("search")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogListHandler)->ArgName("search")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogListSqliteFloor)->ArgName("search")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLogPage)->ArgName("search")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLogCountList)->ArgName("search")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
