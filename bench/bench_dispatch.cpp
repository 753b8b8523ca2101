// Baseline costs of one request: a dispatched "KOVA.OAUTH.Common" get through
// the host, and one store read on its own. Runs on the compiled-in package
// root, which it sets up when needed; it adds clients there but removes
// nothing.
#include <benchmark/benchmark.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace {

constexpr int kClients = 10;

void Die(const std::string& why) {
  std::fprintf(stderr, "bench_dispatch: %s\n", why.c_str());
  std::exit(1);
}

// etc/, the settings file (defaults, only when missing), the database, and at
// least kClients clients.
void PrepareRoot() {
  std::error_code ec;
  std::filesystem::create_directories(keywarden::kEtcDir, ec);
  if (ec) Die("cannot create " + std::string(keywarden::kEtcDir));
  chmod(keywarden::kEtcDir, 0700);
  if (!std::filesystem::exists(keywarden::kSettingsPath)) {
    Json::StreamWriterBuilder builder;
    std::ofstream(keywarden::kSettingsPath)
        << Json::writeString(builder, KOVAOAUTHSERVER::DefaultSettings());
    chmod(keywarden::kSettingsPath, 0600);
  }
  std::string error;
  if (!KOVAOAUTHSERVER::CreateDatabase(keywarden::kDatabasePath, &error)) Die(error);

  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value all;
  if (!clients.Get(&all)) Die(clients.GetErrMsg());
  for (int i = static_cast<int>(all.size()); i < kClients; ++i) {
    Json::Value added;
    if (!clients.Add("https://bench.example/cb", "read", "Bench " + std::to_string(i), added)) {
      Die(clients.GetErrMsg());
    }
  }
}

const webapi::PluginHost& Host() {
  static const webapi::PluginHost* host = [] {
    auto* loaded = new webapi::PluginHost;
    std::string error;
    if (!loaded->Load(webapi::DefaultPluginDirs(), &error)) Die(error);
    return loaded;
  }();
  return *host;
}

void BM_DispatchCommonGet(benchmark::State& state) {
  const webapi::PluginHost& host = Host();
  const Json::Value params(Json::objectValue);
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Common", 1, "get", params);
    if (!reply.success) {
      state.SkipWithError(("Common get failed: " + reply.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.body.data());
  }
}
BENCHMARK(BM_DispatchCommonGet);

void BM_StoreClientGetAll(benchmark::State& state) {
  for (auto _ : state) {
    KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
    Json::Value out;
    if (!clients.Get(&out)) {
      state.SkipWithError(clients.GetErrMsg().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_StoreClientGetAll);

// The host's own per-request pieces on their own: the admin key check, the
// strict reading of a parameter, and the success envelope around a list of
// ten client records.
void BM_AdminKeyMatches(benchmark::State& state) {
  const std::string path = std::string(keywarden::kEtcDir) + "/bench-webapi.json";
  std::string key;
  std::string error;
  if (!webapi::CreateAdminKey(path, &key, &error)) Die(error);
  webapi::AdminKeyCheck check;
  if (!check.Load(path, &error)) Die(error);
  std::remove(path.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(check.Matches(key));
}
BENCHMARK(BM_AdminKeyMatches);

void BM_ParseStrictJson(benchmark::State& state) {
  const std::string text = R"({"id":[1,2,3],"display_name":"Bench client","enable":true})";
  for (auto _ : state) {
    Json::Value value;
    if (!webapi::ParseStrictJson(text, &value, nullptr)) Die("the parameter did not parse");
    benchmark::DoNotOptimize(value.size());
  }
}
BENCHMARK(BM_ParseStrictJson);

void BM_SuccessEnvelope(benchmark::State& state) {
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value data;
  if (!clients.Get(&data)) Die(clients.GetErrMsg());
  data.resize(kClients);
  for (auto _ : state) benchmark::DoNotOptimize(webapi::SuccessEnvelope(data).size());
}
BENCHMARK(BM_SuccessEnvelope);

}  // namespace

int main(int argc, char** argv) {
  PrepareRoot();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
