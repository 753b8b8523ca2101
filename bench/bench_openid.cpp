// The OpenID provider's costs, in one run: signing one ID token (RS256 with
// the 2048-bit key `keywarden init` makes), and redeeming an authorization
// code at the token endpoint without openid (the floor: client
// authentication, the code's one durable transaction, the reply) and with
// it (the same, plus the ID token: subject lookup, claims, signature).
// Each redemption is the whole endpoint through authserver::Handle on the
// bench root's SQLite store; issuing the code it redeems is left out of the
// timing. The account is root, which every system has, so the claims come
// from a real passwd and group lookup (an unknown name costs a lookup that
// misses every NSS source instead).
//
// Run with `make bench`, or alone: build/bench/bin/bench_openid.

#include <benchmark/benchmark.h>

#include <string>

#include "authserver/authserver.h"
#include "authserver/signing_keys.h"
#include "base/base64.h"
#include "bench/scratch_db.h"
#include "id_token.h"
#include "jose.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/clock.h"
#include "oauthstore/openid.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "pkce.h"
#include "signing_keys.h"

namespace {

constexpr char kRedirect[] = "https://app.example/cb";
constexpr char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

struct App {
  std::string client_id;
  std::string secret;
};

// A fresh root with a signing key and one client.
App Setup() {
  bench::ResetScratchRoot();
  KOVAOAUTHSERVER::CloseThreadConnection();
  keywarden::authserver::ForgetKeys();
  std::string kid;
  std::string error;
  bool added = false;
  if (!keywarden::authserver::CreateSigningKey(false, &kid, &added, &error)) bench::Die(error);
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value client;
  if (!clients.Add(kRedirect, "openid profile read", "App", client)) bench::Die("client add");
  return App{client["client_id"].asString(), client["client_secret"].asString()};
}

std::string Code(const App& app, const std::string& scope) {
  KOVAOAUTHSERVER::GrantCodeBinding binding{
      app.client_id, "root", scope, kRedirect, true,
      keywarden::authserver::S256Challenge(kVerifier), "", "127.0.0.1",
      KOVAOAUTHSERVER::OpenIdLine{scope.find("openid") != std::string::npos, "n-0S6_WzA2Mj",
                                  KOVAOAUTHSERVER::Now()},
      true};
  std::string code;
  const KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::IssueGrantCode(binding, &code);
  if (!s.ok()) bench::Die(s.message);
  return code;
}

void BM_SignIdToken(benchmark::State& state) {
  Setup();
  const std::shared_ptr<const keywarden::authserver::KeySet> keys =
      keywarden::authserver::CurrentKeys();
  const keywarden::authserver::LoadedKey* signer = keys->signer();
  if (signer == nullptr) bench::Die("no signing key");
  keywarden::authserver::IdTokenFacts facts;
  facts.issuer = "https://appliance.example";
  facts.sub = "5b2b0c0e3c1e4b5c9a0f1e2d3c4b5a69";
  facts.client_id = "client00000000000000000000000000";
  facts.nonce = "n-0S6_WzA2Mj";
  facts.auth_time = 1'700'000'000;
  facts.now = 1'700'000'100;
  facts.access_token = std::string(64, 'a');
  facts.claims["preferred_username"] = "alice";
  for (auto _ : state) {
    const std::string jws = keywarden::authserver::SignJws(
        signer->key.get(), signer->stored.kid, keywarden::authserver::IdTokenPayload(facts));
    if (jws.empty()) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(jws.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignIdToken);

// Arg 0: scope "read" (no ID token); 1: scope "openid profile".
void BM_RedeemCode(benchmark::State& state) {
  const App app = Setup();
  const std::string scope = state.range(0) == 1 ? "openid profile" : "read";
  const keywarden::authserver::Options options{"https://appliance.example"};
  keywarden::authserver::Request request;
  request.method = "POST";
  request.path = "/oauth/token";
  request.content_type = "application/x-www-form-urlencoded";
  request.authorization = "Basic " + keywarden::base::Base64Encode(app.client_id + ":" + app.secret);
  request.peer = "127.0.0.1";
  for (auto _ : state) {
    state.PauseTiming();
    request.body = "grant_type=authorization_code&code=" + Code(app, scope) +
                   "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&code_verifier=" + kVerifier;
    state.ResumeTiming();
    const keywarden::authserver::Response reply = keywarden::authserver::Handle(options, request);
    if (reply.status != 200) state.SkipWithError(reply.body.c_str());
    if ((reply.body.find("\"id_token\"") != std::string::npos) != (state.range(0) == 1)) {
      state.SkipWithError("the reply's id_token does not follow the scope");
    }
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedeemCode)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
