// log_list pages of 50 over 10,000, 100,000 and 1,000,000 entries, the first
// page and one 90 % deep, next to the floor of the same page SELECT plus a
// SELECT count(*); the handler's second read (one record per matching entry)
// next to the floor of building those records in JsonCpp straight from
// SQLite's rows; and at 100,000 entries a search that matches 1 %.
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
#include "oauthstore/request.h"

namespace {

constexpr int kPage = 50;
// Entries name user0 .. user99 in turn, so this text matches 1 % of them.
const char kSearch[] = "user42,";

// A scratch log of `entries` entries, four to a second; kept while the next
// benchmark asks for the same count.
void FillLog(int entries) {
  static int filled = -1;
  if (filled == entries) return;
  bench::ResetScratchRoot();
  bench::Db db;
  bench::Exec(db,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                  std::to_string(entries) +
                  ") INSERT INTO oauth_log (timestamp, msg)"
                  " SELECT 1700000000 + i / 4, 'Token Revoke[for user user' || (i % 100) ||"
                  " ', Authorization profile]' FROM n");
  filled = entries;
}

// range(0): entries; range(1): how deep the page is, in percent of them.
int64_t Offset(const benchmark::State& state) { return state.range(0) * state.range(1) / 100; }

Json::Value PageParams(const benchmark::State& state, bool search) {
  Json::Value params(Json::objectValue);
  params["limit"] = kPage;
  params["offset"] = Json::Int64(Offset(state));
  if (search) params["substr"] = kSearch;
  return params;
}

void BM_LogListDispatch(benchmark::State& state) {
  FillLog(static_cast<int>(state.range(0)));
  const webapi::PluginHost& host = bench::Host();
  const Json::Value params = PageParams(state, false);
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Log", 1, "list", params);
    if (!reply.success) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.data());
  }
}

// The handler alone, called through its table row inside a store request as
// the host calls it, without the host's envelope and output capture.
void BM_LogListHandler(benchmark::State& state) {
  FillLog(static_cast<int>(state.range(0)));
  const ApiTableEntry* row = bench::Host().Find("KOVA.OAUTH.Log", 1, "list");
  if (row == nullptr) bench::Die("no log list row");
  const Json::Value params = PageParams(state, false);
  for (auto _ : state) {
    KOVA::APIRequest request("KOVA.OAUTH.Log", 1, "list", params);
    KOVA::APIResponse response;
    KOVAOAUTHSERVER::BeginRequest();
    row->handler(&request, &response);
    KOVAOAUTHSERVER::EndRequest();
    if (!response.success()) state.SkipWithError("log_list failed");
    benchmark::DoNotOptimize(response.success_envelope().size());
  }
}

// The floor: the same page and a count of every entry.
void BM_LogListSqliteFloor(benchmark::State& state) {
  FillLog(static_cast<int>(state.range(0)));
  bench::Db db;
  bench::Stmt page = bench::Prepare(db,
                                    "SELECT timestamp, msg, id FROM oauth_log"
                                    " ORDER BY timestamp DESC, id DESC LIMIT ?1 OFFSET ?2");
  bench::Stmt count = bench::Prepare(db, "SELECT count(*) FROM oauth_log");
  sqlite3_bind_int64(page.get(), 1, kPage);
  sqlite3_bind_int64(page.get(), 2, Offset(state));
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

// The handler's second read: one record per entry, built by the store ...
void BM_StoreLogCountList(benchmark::State& state) {
  FillLog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    KOVAOAUTHSERVER::OAUTHDBLog log("oauth_log");
    Json::Value out(Json::arrayValue);
    if (!log.Get("", "", &out)) state.SkipWithError(log.GetErrMsg().c_str());
    benchmark::DoNotOptimize(out.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ... and the materialisation floor: the same records built in JsonCpp
// straight from a kept statement's rows, then dropped.
void BM_LogRecordsJsonFloor(benchmark::State& state) {
  FillLog(static_cast<int>(state.range(0)));
  bench::Db db;
  bench::Stmt stmt = bench::Prepare(db, "SELECT timestamp, msg, id FROM oauth_log ORDER BY id");
  sqlite3_stmt* s = stmt.get();
  for (auto _ : state) {
    Json::Value out(Json::arrayValue);
    while (sqlite3_step(s) == SQLITE_ROW) {
      Json::Value record(Json::objectValue);
      record[Json::StaticString("id")] = Json::Int64(sqlite3_column_int64(s, 2));
      const char* msg = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      record[Json::StaticString("msg")] = Json::Value(msg, msg + sqlite3_column_bytes(s, 1));
      record[Json::StaticString("timestamp")] = Json::Int64(sqlite3_column_int64(s, 0));
      out.append(std::move(record));
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(out.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A search at 100,000 entries: the first page of the 1 % that match.
void BM_LogListSearchDispatch(benchmark::State& state) {
  FillLog(100000);
  const webapi::PluginHost& host = bench::Host();
  Json::Value params(Json::objectValue);
  params["limit"] = kPage;
  params["offset"] = 0;
  params["substr"] = kSearch;
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Log", 1, "list", params);
    if (!reply.success) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.data());
  }
}

void BM_LogListSearchSqliteFloor(benchmark::State& state) {
  FillLog(100000);
  bench::Db db;
  bench::Stmt page = bench::Prepare(db,
                                    "SELECT timestamp, msg, id FROM oauth_log WHERE instr(msg, ?1) > 0"
                                    " ORDER BY timestamp DESC, id DESC LIMIT ?2 OFFSET 0");
  bench::Stmt count = bench::Prepare(db, "SELECT count(*) FROM oauth_log WHERE instr(msg, ?1) > 0");
  sqlite3_bind_text(page.get(), 1, kSearch, -1, SQLITE_STATIC);
  sqlite3_bind_int64(page.get(), 2, kPage);
  sqlite3_bind_text(count.get(), 1, kSearch, -1, SQLITE_STATIC);
  for (auto _ : state) {
    int64_t sum = 0;
    while (sqlite3_step(page.get()) == SQLITE_ROW) sum += sqlite3_column_bytes(page.get(), 1);
    sqlite3_reset(page.get());
    if (sqlite3_step(count.get()) == SQLITE_ROW) sum += sqlite3_column_int64(count.get(), 0);
    sqlite3_reset(count.get());
    benchmark::DoNotOptimize(sum);
  }
}

void PagesOfEachSize(benchmark::internal::Benchmark* b) {
  b->ArgNames({"entries", "deep%"})->Unit(benchmark::kMillisecond);
  for (int entries : {10000, 100000, 1000000}) {
    for (int deep : {0, 90}) b->Args({entries, deep});
  }
}
void EachSize(benchmark::internal::Benchmark* b) {
  b->ArgName("entries")->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_LogListDispatch)->Apply(PagesOfEachSize);
BENCHMARK(BM_LogListHandler)->Apply(PagesOfEachSize);
BENCHMARK(BM_LogListSqliteFloor)->Apply(PagesOfEachSize);
BENCHMARK(BM_StoreLogCountList)->Apply(EachSize);
BENCHMARK(BM_LogRecordsJsonFloor)->Apply(EachSize);
BENCHMARK(BM_LogListSearchDispatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogListSearchSqliteFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
