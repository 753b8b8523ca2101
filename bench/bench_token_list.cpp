// token_list over 1,000, 10,000 and 100,000 tokens of 100 clients, next to
// the floor of one plain SQLite join of the same rows written as the reply's
// JSON text, and the two store reads the handler is made of.
//
// Run with `make bench` (Release build in build/bench, every bench_* there),
// or alone: build/bench/bin/bench_token_list [--benchmark_filter=REGEX]. It
// replaces the database of build/bench/target with its own scratch data.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/scratch_db.h"
#include "api_request.h"
#include "api_response.h"
#include "oauth_db.h"
#include "oauthstore/request.h"

namespace {

constexpr int kClients = 100;

// A scratch database of `tokens` tokens spread over kClients clients; kept
// while the next benchmark asks for the same count.
void FillTokens(int tokens) {
  static int filled = -1;
  if (filled == tokens) return;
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
                  std::to_string(tokens) +
                  ") INSERT INTO oauth_token (username, client_id, scope, refresh_token,"
                  " access_token, expired_time, flow_type, state, ip)"
                  " SELECT 'user' || i, printf('client%032d', i % " + std::to_string(kClients) +
                  "), 'profile', printf('r%063d', i), printf('a%063d', i), 1900000000 + i,"
                  " 'code', 'st', '10.0.0.1' FROM n");
  bench::Exec(db, "COMMIT");
  filled = tokens;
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
  const int tokens = static_cast<int>(state.range(0));
  FillTokens(tokens);
  const webapi::PluginHost& host = bench::Host();
  const Json::Value params(Json::objectValue);
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Token", 1, "list", params);
    if (!reply.success) state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}

// The handler alone, called through its table row inside a store request as
// the host calls it, without the host's envelope and output capture.
void BM_TokenListHandler(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  FillTokens(tokens);
  const ApiTableEntry* row = bench::Host().Find("KOVA.OAUTH.Token", 1, "list");
  if (row == nullptr) bench::Die("no token list row");
  for (auto _ : state) {
    KOVA::APIRequest request("KOVA.OAUTH.Token", 1, "list", Json::Value(Json::objectValue));
    KOVA::APIResponse response;
    KOVAOAUTHSERVER::BeginRequest();
    row->handler(&request, &response);
    KOVAOAUTHSERVER::EndRequest();
    if (!response.success()) state.SkipWithError("token_list failed");
    benchmark::DoNotOptimize(response.success_envelope().size());
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}

// The floor: the listed rows with their clients' names, read by one join
// with a kept statement and written as the reply's JSON text (the expiry as
// a local date, as the reply shows it).
void BM_TokenListSqliteFloor(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  FillTokens(tokens);
  bench::Db db;
  bench::Stmt stmt = bench::Prepare(
      db,
      "SELECT t.id, t.username, t.scope, t.ip, t.expired_time, c.display_name"
      " FROM oauth_token t LEFT JOIN oauth_clientInfo c ON c.client_id = t.client_id"
      " ORDER BY t.id");
  sqlite3_stmt* s = stmt.get();
  auto text = [s](int col) { return sqlite3_column_text(s, col); };
  auto bytes = [s](int col) { return sqlite3_column_bytes(s, col); };
  for (auto _ : state) {
    std::string out = "{\"data\":{\"token\":[";
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (rows++ > 0) out.push_back(',');
      out += "{\"display_name\":";
      bench::AppendJsonString(&out, text(5), bytes(5));
      const time_t expiry = static_cast<time_t>(sqlite3_column_int64(s, 4));
      struct tm local {};
      char date[32];
      localtime_r(&expiry, &local);
      const size_t length = strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
      out += ",\"expired_time\":";
      bench::AppendJsonString(&out, reinterpret_cast<const unsigned char*>(date),
                              static_cast<int>(length));
      out += ",\"id\":" + std::to_string(sqlite3_column_int64(s, 0)) + ",\"ip\":";
      bench::AppendJsonString(&out, text(3), bytes(3));
      out += ",\"scope\":";
      bench::AppendJsonString(&out, text(2), bytes(2));
      out += ",\"username\":";
      bench::AppendJsonString(&out, text(1), bytes(1));
      out.push_back('}');
    }
    sqlite3_reset(s);
    out += "],\"total\":" + std::to_string(rows) + "},\"success\":true}";
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}

// The handler's two parts: the one read of every token ...
void BM_StoreTokenGetAll(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  FillTokens(tokens);
  for (auto _ : state) {
    KOVAOAUTHSERVER::OAUTHDBToken store("oauth_token");
    Json::Value list(Json::arrayValue);
    if (!store.Get(&list)) state.SkipWithError(store.GetErrMsg().c_str());
    benchmark::DoNotOptimize(list.size());
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}

// ... and one client lookup per token, inside one store request as the
// handler makes them.
void BM_StoreClientLookupPerToken(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  FillTokens(tokens);
  const std::vector<std::string> ids = ClientIds();
  for (auto _ : state) {
    KOVAOAUTHSERVER::BeginRequest();
    for (int t = 0; t < tokens; ++t) {
      KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
      Json::Value found(Json::arrayValue);
      if (!clients.Get(ids[t % kClients], &found)) state.SkipWithError(clients.GetErrMsg().c_str());
      benchmark::DoNotOptimize(found.size());
    }
    KOVAOAUTHSERVER::EndRequest();
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}

// The floor of uncached lookups: the same client reads through one plain
// prepared statement, each its own read transaction.
void BM_ClientLookupSqliteFloor(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  FillTokens(tokens);
  bench::Db db;
  bench::Stmt stmt = bench::Prepare(
      db,
      "SELECT enable, client_id, client_secret, redirect_uri, scope, display_name, id"
      " FROM oauth_clientInfo WHERE client_id = ?1");
  const std::vector<std::string> ids = ClientIds();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int t = 0; t < tokens; ++t) {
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
  state.SetItemsProcessed(state.iterations() * tokens);
}

// Each benchmark over the growth series; the scratch data is rebuilt only
// when the count changes.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("tokens")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TokenListDispatch)->Apply(Sizes);
BENCHMARK(BM_TokenListHandler)->Apply(Sizes);
BENCHMARK(BM_TokenListSqliteFloor)->Apply(Sizes);
BENCHMARK(BM_StoreTokenGetAll)->Apply(Sizes);
BENCHMARK(BM_StoreClientLookupPerToken)->Apply(Sizes);
BENCHMARK(BM_ClientLookupSqliteFloor)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
