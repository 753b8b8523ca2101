// token_list over 10,000 tokens of 100 clients, next to the floor of one plain
// SQLite join of the same rows, and the two store reads the handler is made of.
//
// Run with `make bench` (Release build in build/bench, every bench_* there),
// or alone: build/bench/bin/bench_token_list [--benchmark_filter=REGEX]. It
// replaces the database of build/bench/target with its own scratch data.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/scratch_db.h"
#include "api_request.h"
#include "api_response.h"
#include "oauth_db.h"

namespace {

constexpr int kClients = 100;
constexpr int kTokens = 10000;

void FillTokens() {
  bench::ResetScratchRoot();
  bench::Db db;
  bench::Exec(db, "BEGIN");
  for (int c = 0; c < kClients; ++c) {
    bench::Exec(db,
                "INSERT INTO oauth_clientInfo (enable, client_id, client_secret, redirect_uri,"
                " scope, display_name) VALUES (1, printf('client%032d', " + std::to_string(c) +
                    "), 'secret', 'https://app.example/cb', 'profile', 'Application " +
                    std::to_string(c) + "')");
  }
  bench::Exec(db,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                  std::to_string(kTokens) +
                  ") INSERT INTO oauth_token (username, client_id, scope, refresh_token,"
                  " access_token, expired_time, flow_type, state, ip)"
                  " SELECT 'user' || i, printf('client%032d', i % " + std::to_string(kClients) +
                  "), 'profile', printf('r%063d', i), printf('a%063d', i), 1900000000 + i,"
                  " 'code', 'st', '10.0.0.1' FROM n");
  bench::Exec(db, "COMMIT");
}

// The client_id of every client FillTokens adds, in order.
std::vector<std::string> ClientIds() {
  std::vector<std::string> ids;
  for (int c = 0; c < kClients; ++c) {
    char id[64];
    std::snprintf(id, sizeof id, "client%032d", c);
    ids.emplace_back(id);
  }
  return ids;
}

void BM_TokenListDispatch(benchmark::State& state) {
  FillTokens();
  const webapi::PluginHost& host = bench::Host();
  const Json::Value params(Json::objectValue);
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Token", 1, "list", params);
    if (!reply.success) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// The handler alone, called through its table row without the host's
// envelope and output capture.
void BM_TokenListHandler(benchmark::State& state) {
  FillTokens();
  const ApiTableEntry* row = bench::Host().Find("KOVA.OAUTH.Token", 1, "list");
  if (row == nullptr) bench::Die("no token list row");
  for (auto _ : state) {
    KOVA::APIRequest request("KOVA.OAUTH.Token", 1, "list", Json::Value(Json::objectValue));
    KOVA::APIResponse response;
    row->handler(&request, &response);
    if (!response.success()) state.SkipWithError("token_list failed");
    benchmark::DoNotOptimize(response.data().size());
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// The floor: the listed rows with their clients' names, read by one join.
void BM_TokenListSqliteFloor(benchmark::State& state) {
  FillTokens();
  bench::Db db;
  bench::Stmt stmt = bench::Prepare(
      db,
      "SELECT t.id, t.username, t.scope, t.ip, t.expired_time, c.display_name"
      " FROM oauth_token t LEFT JOIN oauth_clientInfo c ON c.client_id = t.client_id"
      " ORDER BY t.id");
  for (auto _ : state) {
    int64_t sum = 0;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      sum += sqlite3_column_int64(stmt.get(), 0) + sqlite3_column_int64(stmt.get(), 4);
      for (int col : {1, 2, 3, 5}) {
        sum += sqlite3_column_bytes(stmt.get(), col);
        benchmark::DoNotOptimize(sqlite3_column_text(stmt.get(), col));
      }
    }
    sqlite3_reset(stmt.get());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// The handler's two parts: the one read of every token ...
void BM_StoreTokenGetAll(benchmark::State& state) {
  FillTokens();
  for (auto _ : state) {
    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value list(Json::arrayValue);
    if (!tokens.Get(&list)) state.SkipWithError(tokens.GetErrMsg().c_str());
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// ... and one client lookup per token.
void BM_StoreClientLookupPerToken(benchmark::State& state) {
  FillTokens();
  const std::vector<std::string> ids = ClientIds();
  for (auto _ : state) {
    for (int t = 0; t < kTokens; ++t) {
      KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
      Json::Value found(Json::arrayValue);
      if (!clients.Get(ids[t % kClients], &found)) state.SkipWithError(clients.GetErrMsg().c_str());
      benchmark::DoNotOptimize(found.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// The floor of the lookups alone: the same 10,000 client reads through one
// plain prepared statement, each its own read transaction as the store's are.
void BM_ClientLookupSqliteFloor(benchmark::State& state) {
  FillTokens();
  bench::Db db;
  bench::Stmt stmt = bench::Prepare(
      db,
      "SELECT enable, client_id, client_secret, redirect_uri, scope, display_name, id"
      " FROM oauth_clientInfo WHERE client_id = ?1");
  const std::vector<std::string> ids = ClientIds();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int t = 0; t < kTokens; ++t) {
      const std::string& id = ids[t % kClients];
      sqlite3_bind_text(stmt.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        for (int col = 0; col < 7; ++col) {
          sum += sqlite3_column_bytes(stmt.get(), col);
          benchmark::DoNotOptimize(sqlite3_column_text(stmt.get(), col));
        }
      }
      sqlite3_reset(stmt.get());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

BENCHMARK(BM_TokenListDispatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenListHandler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenListSqliteFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTokenGetAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreClientLookupPerToken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientLookupSqliteFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
