// client_list over 100 and 10,000 clients, next to the floor of one plain
// SQLite select of the same rows written as the reply's JSON text.
//
// Run with `make bench` (Release build in build/bench, every bench_* there),
// or alone: build/bench/bin/bench_client_list [--benchmark_filter=REGEX]. It
// replaces the database of build/bench/target with its own scratch data.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/scratch_db.h"
#include "oauth_db.h"

namespace {

// A scratch database of `clients` clients; kept while the next benchmark
// asks for the same count.
void FillClients(int clients) {
  static int filled = -1;
  if (filled == clients) return;
  bench::ResetScratchRoot();
  bench::Db db;
  bench::Exec(db,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                  std::to_string(clients) +
                  ") INSERT INTO oauth_clientInfo (enable, client_id, client_secret,"
                  " redirect_uri, scope, display_name)"
                  " SELECT '1', printf('%032x', i), printf('%064x', i),"
                  " 'https://app' || i || '.example/callback', 'profile email',"
                  " 'Application ' || i FROM n");
  filled = clients;
}

void BM_ClientListDispatch(benchmark::State& state) {
  FillClients(static_cast<int>(state.range(0)));
  const webapi::PluginHost& host = bench::Host();
  const Json::Value params(Json::objectValue);
  size_t bytes = 0;
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Client", 1, "list", params);
    if (!reply.success) state.SkipWithError(reply.body.c_str());
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The floor: the listed columns read with a kept statement and written as
// the reply's JSON text.
void BM_ClientListSqliteFloor(benchmark::State& state) {
  FillClients(static_cast<int>(state.range(0)));
  bench::Db db;
  bench::Stmt stmt = bench::Prepare(
      db,
      "SELECT display_name, enable, id, redirect_uri, scope FROM oauth_clientInfo ORDER BY id");
  sqlite3_stmt* s = stmt.get();
  auto text = [s](int col) { return sqlite3_column_text(s, col); };
  auto bytes = [s](int col) { return sqlite3_column_bytes(s, col); };
  for (auto _ : state) {
    std::string out = "{\"data\":{\"client\":[";
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (rows++ > 0) out.push_back(',');
      out += "{\"display_name\":";
      bench::AppendJsonString(&out, text(0), bytes(0));
      out += sqlite3_column_int64(s, 1) == 1 ? ",\"enable\":true" : ",\"enable\":false";
      out += ",\"id\":" + std::to_string(sqlite3_column_int64(s, 2)) + ",\"redirect_uri\":";
      bench::AppendJsonString(&out, text(3), bytes(3));
      out += ",\"scope\":";
      bench::AppendJsonString(&out, text(4), bytes(4));
      out.push_back('}');
    }
    sqlite3_reset(s);
    out += "],\"total\":" + std::to_string(rows) + "},\"success\":true}";
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ClientListDispatch)->ArgName("clients")->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientListSqliteFloor)->ArgName("clients")->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
