// WAL soak: a mixed load on the SQLite store for minutes, printing the size
// of the database's write-ahead log over time, then its size once the load
// has stopped (connections still open) and after every connection closed.
//
// Load, on threads that each hold their own store connection as a worker
// process does: WORKERS threads loop over issuance with a refresh token,
// introspection of the access token, refresh, introspection of the new
// token, and every fourth round revocation; one admin thread lists every
// token through the Token list handler inside a store request, as the server
// runs it. Tokens live 30 s (and their refresh line 30 s more), so the table
// settles at what the load issues in a minute.
//
// Not part of `make bench` (it runs for minutes): build it there, then
//   build/bench/bin/soak_wal [SECONDS=180] [WORKERS=6]
// It replaces the database of build/bench/target with its own data.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api_request.h"
#include "api_response.h"
#include "bench/scratch_db.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "oauthstore/server.h"

namespace {

constexpr char kClientId[] = "client00000000000000000000000000";

std::atomic<int> g_phase{0};  // 0 load, 1 idle (connections kept), 2 exit
std::atomic<uint64_t> g_ops{0};
std::atomic<uint64_t> g_failures{0};
std::atomic<uint64_t> g_lists{0};

using keywarden::scratch::FileSize;

double Mb(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void Count(const KOVAOAUTHSERVER::ServerStatus& s) {
  g_ops.fetch_add(1, std::memory_order_relaxed);
  if (!s.ok()) g_failures.fetch_add(1, std::memory_order_relaxed);
}

// One server request: the store's request boundaries around `call`.
template <typename Call>
KOVAOAUTHSERVER::ServerStatus InRequest(Call call) {
  KOVAOAUTHSERVER::BeginRequest();
  KOVAOAUTHSERVER::ServerStatus s = call();
  KOVAOAUTHSERVER::EndRequest();
  return s;
}

void WaitForExit() {
  while (g_phase.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  KOVAOAUTHSERVER::CloseThreadConnection();
}

void Worker() {
  const KOVAOAUTHSERVER::IssueRequest request{kClientId, "user", "read", "client_credentials",
                                              "", "127.0.0.1", true};
  for (uint64_t round = 0; g_phase.load() == 0; ++round) {
    KOVAOAUTHSERVER::IssuedToken token;
    KOVAOAUTHSERVER::ServerStatus s =
        InRequest([&] { return KOVAOAUTHSERVER::IssueToken(request, &token); });
    Count(s);
    if (!s.ok()) continue;
    KOVAOAUTHSERVER::TokenInfo info;
    Count(InRequest([&] { return KOVAOAUTHSERVER::IntrospectToken(token.access_token, "", &info); }));
    KOVAOAUTHSERVER::IssuedToken refreshed;
    s = InRequest(
        [&] { return KOVAOAUTHSERVER::RefreshToken(kClientId, token.refresh_token, "", &refreshed); });
    Count(s);
    if (!s.ok()) continue;
    Count(InRequest(
        [&] { return KOVAOAUTHSERVER::IntrospectToken(refreshed.access_token, "", &info); }));
    if (round % 4 == 3) {
      bool revoked = false;
      Count(InRequest([&] {
        return KOVAOAUTHSERVER::RevokeToken(kClientId, refreshed.access_token, "", &revoked);
      }));
    }
  }
  WaitForExit();
}

void Admin() {
  const ApiTableEntry* row = bench::Host().Find("KOVA.OAUTH.Token", 1, "list");
  if (row == nullptr) bench::Die("no token list row");
  while (g_phase.load() == 0) {
    KOVA::APIRequest request("KOVA.OAUTH.Token", 1, "list", Json::Value(Json::objectValue));
    KOVA::APIResponse response;
    KOVAOAUTHSERVER::BeginRequest();
    row->handler(&request, &response);
    KOVAOAUTHSERVER::EndRequest();
    g_lists.fetch_add(1, std::memory_order_relaxed);
    if (!response.success()) g_failures.fetch_add(1, std::memory_order_relaxed);
  }
  WaitForExit();
}

void Setup() {
  bench::ResetScratchRoot();
  Json::Value settings(Json::objectValue);
  settings["token_expired"] = 30;
  settings["refresh_token_expired"] = 30;
  settings["token_max"] = 10000000;
  std::string error;
  if (!keywarden::scratch::WriteFileText(keywarden::kSettingsPath,
                                         keywarden::scratch::SettingsText(settings), &error)) {
    bench::Die(error);
  }
  bench::Db db;
  bench::Exec(db, std::string("INSERT INTO oauth_clientInfo (enable, client_id, client_secret, "
                              "redirect_uri, scope, display_name) VALUES (1, '") +
                      kClientId + "', 'secret', 'https://app.example/cb', 'read', 'App')");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 6;
  if (seconds <= 0 || workers <= 0) {
    std::fprintf(stderr, "usage: %s [SECONDS] [WORKERS]\n", argv[0]);
    return 2;
  }
  Setup();
  const std::string db_path = keywarden::kDatabasePath;
  const std::string wal_path = db_path + "-wal";
  std::printf("soak_wal: %d s, %d workers + 1 admin lister, database %s\n", seconds, workers,
              db_path.c_str());
  std::printf("%8s %12s %12s %12s %10s %10s %10s\n", "t(s)", "wal(MB)", "wal max(MB)", "db(MB)",
              "ops", "lists", "failures");

  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back(Worker);
  threads.emplace_back(Admin);

  const auto start = std::chrono::steady_clock::now();
  int64_t wal_max = 0;
  for (int tick = 1;; ++tick) {
    // Sampled every 100 ms so that the maximum is seen; printed every 5 s.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t wal = FileSize(wal_path);
      if (wal > wal_max) wal_max = wal;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double t = std::chrono::duration<double>(elapsed).count();
    if (tick % 5 == 0 || t >= seconds) {
      std::printf("%8.0f %12.1f %12.1f %12.1f %10llu %10llu %10llu\n", t, Mb(FileSize(wal_path)),
                  Mb(wal_max), Mb(FileSize(db_path)),
                  static_cast<unsigned long long>(g_ops.load()),
                  static_cast<unsigned long long>(g_lists.load()),
                  static_cast<unsigned long long>(g_failures.load()));
      std::fflush(stdout);
    }
    if (t >= seconds) break;
  }
  g_phase.store(1);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("after the load, 5 s idle, connections open: wal %.1f MB, db %.1f MB\n",
              Mb(FileSize(wal_path)), Mb(FileSize(db_path)));
  g_phase.store(2);
  for (std::thread& t : threads) t.join();
  std::printf("after every connection closed: wal %.1f MB (%s)\n", Mb(FileSize(wal_path)),
              ::access(wal_path.c_str(), F_OK) == 0 ? "file present" : "file removed");
  std::printf("peak wal %.1f MB; %llu operations, %llu token lists, %llu failures\n", Mb(wal_max),
              static_cast<unsigned long long>(g_ops.load()),
              static_cast<unsigned long long>(g_lists.load()),
              static_cast<unsigned long long>(g_failures.load()));
  return 0;
}
