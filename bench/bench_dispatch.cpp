// Baseline costs of one request: a dispatched "KOVA.OAUTH.Common" get through
// the host, and one store read on its own. Runs on the bench build's
// compiled-in package root, which it resets.
#include <benchmark/benchmark.h>

#include <string>

#include "base/strict_json.h"
#include "bench/scratch_db.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace {

constexpr int kClients = 10;

using bench::Die;
using bench::Host;

// The shared known state of the package root, and kClients clients.
void PrepareRoot() {
  bench::ResetScratchRoot();
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  for (int i = 0; i < kClients; ++i) {
    Json::Value added;
    if (!clients.Add("https://bench.example/cb", "read", "Bench " + std::to_string(i), added)) {
      Die(clients.GetErrMsg());
    }
  }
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

// A small call that reads the store once: one client by id, in a request's
// read transaction as the server runs it.
void BM_DispatchClientGet(benchmark::State& state) {
  const webapi::PluginHost& host = Host();
  Json::Value params(Json::objectValue);
  params["id"] = 1;
  for (auto _ : state) {
    webapi::Reply reply = host.Dispatch("KOVA.OAUTH.Client", 1, "get", params);
    if (!reply.success) {
      state.SkipWithError(("Client get failed: " + reply.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.body.data());
  }
}
BENCHMARK(BM_DispatchClientGet);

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
    if (!keywarden::base::ParseStrictJson(text, &value, nullptr)) Die("the parameter did not parse");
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
