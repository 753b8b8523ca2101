// Concurrent load through the real HTTP front: several client threads for a
// bounded time mix every mutating and reading method; afterwards every
// acknowledged write is present, everything removed is gone, the database is
// whole, no reply was a 5xx and no request waited past the busy timeout.
// Then the same writers while workers are killed with SIGKILL: the database
// stays whole and no acknowledged write is lost. Last, clients of the OAuth
// endpoints issue, introspect and revoke tokens at once: every acknowledged
// token introspects active, and a revoked one never does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oauth_db.h"
#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBusyTimeoutSeconds = 5.0;

// How long each load phase runs: 3 s by default, N seconds with
// KEYWARDEN_LOAD_SECONDS=N for a soak run (the README says so too).
double LoadSeconds() {
  const char* text = std::getenv("KEYWARDEN_LOAD_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 3.0;
}

// What one client thread saw acknowledged.
struct Ledger {
  std::map<long long, bool> clients;          // live client id -> last acknowledged enable
  std::map<long long, std::string> client_ids;  // id -> client_id
  std::set<long long> deleted_clients;
  std::map<long long, long long> tokens;      // live token id -> its client's id
  std::set<long long> revoked_tokens;
  // Rows a request with no known outcome may or may not have changed.
  std::set<long long> unknown_clients;
  std::set<long long> unknown_tokens;
  std::vector<std::pair<std::string, Clock::time_point>> log_adds;  // msg, when sent
  std::vector<int> settings;                  // acknowledged token_expired values
  long requests = 0;
  long errors_5xx = 0;
  long non_success = 0;
  double slowest = 0;
  std::map<std::string, long> per_method;
  std::map<std::string, long> per_method_refused;  // answered, but not a success
};

struct Shared {
  std::mutex mutex;
  std::vector<Clock::time_point> log_clears_acknowledged;
};

class Load : public HttpFrontTest {
 protected:
  // One request, timed and counted. The envelope, or null on a non-200.
  static Json::Value Do(Ledger& ledger, const std::string& api, const std::string& method,
                        const Params& params = {}) {
    const auto start = Clock::now();
    const e2e::HttpResponse r = PostForm(api, method, params);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ++ledger.requests;
    ++ledger.per_method[api.substr(11) + "." + method];
    ledger.slowest = std::max(ledger.slowest, seconds);
    if (r.status >= 500) ++ledger.errors_5xx;
    const Json::Value envelope = r.status == 200 ? Envelope(r) : Json::Value();
    if (!envelope["success"].asBool()) {
      ++ledger.non_success;
      ++ledger.per_method_refused[api.substr(11) + "." + method];
    }
    return envelope;
  }

  static long long IssueToken(const std::string& client_id, const std::string& user) {
    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value out;
    return tokens.Issue(client_id, user, "profile", "code", "", "127.0.0.1", out)
               ? out["id"].asInt64()
               : 0;
  }

  // Drops a client and its tokens from the ledger: neither is checked nor
  // named again.
  static void ForgetClient(Ledger& ledger, long long client) {
    ledger.clients.erase(client);
    ledger.unknown_clients.insert(client);
    for (auto it = ledger.tokens.begin(); it != ledger.tokens.end();) {
      if (it->second == client) {
        ledger.unknown_tokens.insert(it->first);
        it = ledger.tokens.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One client thread's mix until `until`.
  static void Client(int index, Clock::time_point until, bool writes_only, Shared& shared,
                     Ledger& ledger) {
    std::mt19937 rng(1000 + index);
    int serial = 0;
    while (Clock::now() < until) {
      const int pick = static_cast<int>(rng() % (writes_only ? 3 : 16));
      const std::string tag = "c" + std::to_string(index) + "-" + std::to_string(serial++);
      std::vector<long long> live;
      for (const auto& [id, on] : ledger.clients) live.push_back(id);
      const long long some_client = live.empty() ? 0 : live[rng() % live.size()];
      switch (pick) {
        case 0: {  // log add
          const auto sent = Clock::now();
          if (Do(ledger, "KOVA.OAUTH.Log", "add", {{"msg", Quote("load " + tag)}})["success"]
                  .asBool()) {
            ledger.log_adds.emplace_back("load " + tag, sent);
          }
          break;
        }
        case 1: {  // client add, and a token for it
          const Json::Value e =
              Do(ledger, "KOVA.OAUTH.Client", "add",
                 {{"display_name", Quote("App " + tag)},
                  {"redirect_uri", Quote("https://" + tag + ".example/cb")},
                  {"scope", Quote("profile")}});
          if (e["success"].asBool()) {
            const long long id = e["data"]["id"].asInt64();
            ledger.clients[id] = true;
            ledger.client_ids[id] = e["data"]["client_id"].asString();
            if (const long long token = IssueToken(ledger.client_ids[id], tag)) {
              ledger.tokens[token] = id;
            }
          }
          break;
        }
        case 2:  // token revoke
          if (!ledger.tokens.empty()) {
            const long long token = std::next(ledger.tokens.begin(), rng() % ledger.tokens.size())->first;
            // Ids are reused once the highest row is gone, so a token whose
            // revocation had no known outcome is never named again.
            const bool done = Do(ledger, "KOVA.OAUTH.Token", "revoke",
                                 {{"id", std::to_string(token)}})["success"].asBool();
            ledger.tokens.erase(token);
            (done ? ledger.revoked_tokens : ledger.unknown_tokens).insert(token);
          }
          break;
        case 3:
        case 4:  // client disable / enable
          if (some_client != 0) {
            const bool enable = pick == 4;
            if (Do(ledger, "KOVA.OAUTH.Client", enable ? "enable" : "disable",
                   {{"id", "[" + std::to_string(some_client) + "]"}})["success"]
                    .asBool()) {
              ledger.clients[some_client] = enable;
            } else {
              ForgetClient(ledger, some_client);  // outcome unknown
            }
          }
          break;
        case 5:  // client del, by client_id
          if (some_client != 0 && rng() % 3 == 0) {
            const bool done = Do(ledger, "KOVA.OAUTH.Client", "del",
                                 {{"client_id", Quote(ledger.client_ids[some_client])}})["success"]
                                  .asBool();
            ForgetClient(ledger, some_client);
            if (done) ledger.deleted_clients.insert(some_client);
          }
          break;
        case 6: {  // common set
          const int lifetime = 600 + static_cast<int>(rng() % 1000);
          if (Do(ledger, "KOVA.OAUTH.Common", "set",
                 {{"token_expired", std::to_string(lifetime)}})["success"]
                  .asBool()) {
            ledger.settings.push_back(lifetime);
          }
          break;
        }
        case 7:  // log del, rarely
          if (index == 0 && rng() % 20 == 0) {
            if (Do(ledger, "KOVA.OAUTH.Log", "del")["success"].asBool()) {
              std::lock_guard<std::mutex> lock(shared.mutex);
              shared.log_clears_acknowledged.push_back(Clock::now());
            }
          }
          break;
        case 8:
          Do(ledger, "KOVA.OAUTH.Client", "list");
          break;
        case 9:
          Do(ledger, "KOVA.OAUTH.Client", "get", {{"id", std::to_string(some_client)}});
          break;
        case 10:
          Do(ledger, "KOVA.OAUTH.Token", "list");
          break;
        case 11:
          Do(ledger, "KOVA.OAUTH.Token", "verify", {{"access_token", Quote("not-a-token")}});
          break;
        case 12:
          Do(ledger, "KOVA.OAUTH.Log", "list", {{"limit", "20"}, {"offset", "0"}, {"substr", Quote("load")}});
          break;
        case 13:
          Do(ledger, "KOVA.OAUTH.Common", "get");
          break;
        default:  // export, the largest reply (raw: counted, not parsed)
          if (rng() % 4 == 0) {
            const auto start = Clock::now();
            const e2e::HttpResponse r = PostForm("KOVA.OAUTH.Log", "export", {});
            ++ledger.requests;
            ++ledger.per_method["Log.export"];
            ledger.slowest = std::max(
                ledger.slowest, std::chrono::duration<double>(Clock::now() - start).count());
            if (r.status >= 500) ++ledger.errors_5xx;
            if (r.status != 200 || r.body.find("</table></body></html>") == std::string::npos) {
              ++ledger.non_success;
              ++ledger.per_method_refused["Log.export"];
            }
          }
          break;
      }
    }
  }

  // Everything the ledgers acknowledged is in the database.
  void ExpectAcknowledgedWritesPresent(const std::vector<Ledger>& ledgers, const Shared& shared) {
    const Json::Value clients = Query("SELECT id, enable FROM oauth_clientInfo");
    std::map<long long, std::string> stored;
    for (const Json::Value& row : clients) stored[row["id"].asInt64()] = row["enable"].asString();
    std::set<long long> tokens;
    for (const Json::Value& row : Query("SELECT id FROM oauth_token")) tokens.insert(row["id"].asInt64());
    std::set<std::string> messages;
    for (const Json::Value& row : Query("SELECT msg FROM oauth_log")) messages.insert(row["msg"].asString());
    Clock::time_point last_clear{};
    for (const Clock::time_point t : shared.log_clears_acknowledged) last_clear = std::max(last_clear, t);

    // A removed id may name a newer row by now (ids are reused once the
    // highest row is gone), or a row whose fate is unknown.
    std::set<long long> live_clients, live_tokens;
    for (const Ledger& l : ledgers) {
      for (const auto& [id, on] : l.clients) live_clients.insert(id);
      for (const auto& [id, client] : l.tokens) live_tokens.insert(id);
      live_clients.insert(l.unknown_clients.begin(), l.unknown_clients.end());
      live_tokens.insert(l.unknown_tokens.begin(), l.unknown_tokens.end());
    }
    long lost = 0;
    for (const Ledger& l : ledgers) {
      for (const auto& [id, on] : l.clients) {
        if (!stored.count(id) || stored[id] != (on ? "1" : "0")) ++lost;
        EXPECT_TRUE(stored.count(id)) << "client " << id << " acknowledged but missing";
        if (stored.count(id)) {
          EXPECT_EQ(stored[id], on ? "1" : "0") << "client " << id;
        }
      }
      for (const long long id : l.deleted_clients) {
        if (!live_clients.count(id)) {
          EXPECT_FALSE(stored.count(id)) << "client " << id;
        }
      }
      for (const auto& [id, client] : l.tokens) {
        if (!tokens.count(id)) ++lost;
        EXPECT_TRUE(tokens.count(id)) << "token " << id << " of client " << client;
      }
      for (const long long id : l.revoked_tokens) {
        if (!live_tokens.count(id)) {
          EXPECT_FALSE(tokens.count(id)) << "token " << id;
        }
      }
      for (const auto& [msg, sent] : l.log_adds) {
        if (sent > last_clear && !messages.count(msg)) {
          ++lost;
          ADD_FAILURE() << "log entry \"" << msg << "\" acknowledged but missing";
        }
      }
    }
    std::set<int> acknowledged;
    for (const Ledger& l : ledgers) acknowledged.insert(l.settings.begin(), l.settings.end());
    if (!acknowledged.empty()) {
      EXPECT_TRUE(acknowledged.count(ReadSettings()["token_expired"].asInt()))
          << "the settings hold a value no set acknowledged";
    }
    std::printf("[load] acknowledged writes lost: %ld\n", lost);
  }
};

TEST_F(Load, MixedClientsLoseNothing) {
  constexpr int kClients = 6;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(LoadSeconds()));
  Shared shared;
  std::vector<Ledger> ledgers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { Client(i, until, false, shared, ledgers[i]); });
  }
  for (std::thread& t : threads) t.join();

  long requests = 0, errors_5xx = 0, non_success = 0;
  double slowest = 0;
  std::map<std::string, long> per_method, per_method_refused;
  for (const Ledger& l : ledgers) {
    for (const auto& [m, n] : l.per_method_refused) per_method_refused[m] += n;
    requests += l.requests;
    errors_5xx += l.errors_5xx;
    non_success += l.non_success;
    slowest = std::max(slowest, l.slowest);
    for (const auto& [m, n] : l.per_method) per_method[m] += n;
  }
  std::printf("[load] %d clients, %.0f s: %ld requests, %ld 5xx, %ld non-success replies, "
              "slowest %.3f s\n",
              kClients, LoadSeconds(), requests, errors_5xx, non_success, slowest);
  for (const auto& [m, n] : per_method) {
    std::printf("[load]   %-16s %6ld, not a success %ld\n", m.c_str(), n, per_method_refused[m]);
  }
  EXPECT_GT(requests, 0);
  EXPECT_EQ(errors_5xx, 0);
  EXPECT_LT(slowest, kBusyTimeoutSeconds) << "a request waited past the busy timeout";
  EXPECT_EQ(IntegrityCheck(), "ok");
  ExpectAcknowledgedWritesPresent(ledgers, shared);
}

TEST_F(Load, KilledWorkersLoseNoAcknowledgedWrite) {
  constexpr int kClients = 4;
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(LoadSeconds()));
  Shared shared;
  std::vector<Ledger> ledgers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { Client(i, until, true, shared, ledgers[i]); });
  }
  int kills = 0;
  std::mt19937 rng(7);
  while (Clock::now() < until - std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::vector<pid_t> workers = Front().Workers();
    if (!workers.empty() && kill(workers[rng() % workers.size()], SIGKILL) == 0) ++kills;
  }
  for (std::thread& t : threads) t.join();

  long requests = 0, errors_5xx = 0;
  for (const Ledger& l : ledgers) {
    requests += l.requests;
    errors_5xx += l.errors_5xx;
  }
  std::printf("[kill] %d workers killed with SIGKILL during %ld write requests; %ld failed "
              "with a 5xx\n",
              kills, requests, errors_5xx);
  EXPECT_GT(kills, 0);
  // A kill fails at most the request that worker was serving.
  EXPECT_LE(errors_5xx, kills);
  EXPECT_EQ(IntegrityCheck(), "ok");
  ExpectAcknowledgedWritesPresent(ledgers, shared);
  // The front has replaced the workers and serves again: asked until it
  // answers (a request may still meet a worker killed last), within 10 s.
  int status = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);
       (status = PostForm("KOVA.OAUTH.Common", "get").status) != 200 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
}


// One OAuth client thread's view: the tokens issued to it and those it saw
// revoked, and anything that contradicts them.
struct OAuthLedger {
  std::vector<std::string> live;
  std::vector<std::string> revoked;
  long requests = 0;
  long errors_5xx = 0;
  long refused = 0;
  long contradictions = 0;
  std::string first_contradiction;
};

class OAuthLoad : public HttpFrontTest {
 protected:
  // {"active":...} of `token`, or null when the reply is not a 200 object.
  static Json::Value Introspect(const std::string& rs, const std::string& token, OAuthLedger& l) {
    const e2e::HttpResponse r = PostOAuth("/oauth/introspect", rs, "token=" + e2e::UrlEncode(token));
    ++l.requests;
    if (r.status >= 500) ++l.errors_5xx;
    Json::Value body = r.status == 200 ? Envelope(r) : Json::Value();
    if (!body.isObject()) ++l.refused;
    return body;
  }

  static void Contradiction(OAuthLedger& l, const std::string& what) {
    if (l.contradictions++ == 0) l.first_contradiction = what;
  }

  static void Client(int index, Clock::time_point until, const std::string& app,
                     const std::string& rs, OAuthLedger& l) {
    std::mt19937 rng(2000 + index);
    while (Clock::now() < until) {
      const unsigned pick = rng() % 4;
      if (pick == 0 || l.live.empty()) {
        const e2e::HttpResponse r =
            PostOAuth("/oauth/token", app, "grant_type=client_credentials&scope=profile");
        ++l.requests;
        if (r.status >= 500) ++l.errors_5xx;
        const Json::Value body = r.status == 200 ? Envelope(r) : Json::Value();
        if (body["access_token"].isString()) {
          l.live.push_back(body["access_token"].asString());
        } else {
          ++l.refused;
        }
      } else if (pick == 1) {
        const size_t at = rng() % l.live.size();
        const e2e::HttpResponse r =
            PostOAuth("/oauth/revoke", app, "token=" + e2e::UrlEncode(l.live[at]));
        ++l.requests;
        if (r.status >= 500) ++l.errors_5xx;
        if (r.status == 200) {
          l.revoked.push_back(l.live[at]);
          l.live.erase(l.live.begin() + static_cast<long>(at));
        } else {
          ++l.refused;  // outcome unknown: the token is checked no more
          l.live.erase(l.live.begin() + static_cast<long>(at));
        }
      } else {
        const bool of_revoked = pick == 3 && !l.revoked.empty();
        const std::string& token = of_revoked ? l.revoked[rng() % l.revoked.size()]
                                              : l.live[rng() % l.live.size()];
        const Json::Value body = Introspect(rs, token, l);
        if (body.isObject() && body["active"].asBool() == of_revoked) {
          Contradiction(l, std::string(of_revoked ? "a revoked" : "an acknowledged") +
                               " token introspected as " + (of_revoked ? "active" : "inactive"));
        }
      }
    }
  }
};

TEST_F(OAuthLoad, AcknowledgedTokensIntrospectActiveAndRevokedOnesNever) {
  constexpr int kClients = 6;
  // All load comes from one application: its issuance rate is lifted, as the
  // benchmarks lift it, so that every refusal counted below is a fault.
  Json::Value settings = DefaultSettings();
  settings["token_client_rate"] = 1000000000;
  WriteSettings(settings);
  const auto register_client = [this](const char* name, const char* scope, bool resource_server) {
    const Result r = CallClientAdd(name, "https://app.example/cb", scope);
    EXPECT_TRUE(r.ok()) << r.reply.body;
    if (resource_server) {
      Json::Value role(Json::objectValue);
      role["client_id"] = r.data()["client_id"];
      role["resource_server"] = true;
      const Result set = Call("KEYWARDEN.Server.Client", "set", role);
      EXPECT_TRUE(set.ok()) << set.reply.body;
    }
    return BasicAuthorization(r.data()["client_id"].asString(), r.data()["client_secret"].asString());
  };
  const std::string app = register_client("app", "profile", false);
  const std::string rs = register_client("resource server", "", true);
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(LoadSeconds()));
  std::vector<OAuthLedger> ledgers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { Client(i, until, app, rs, ledgers[i]); });
  }
  for (std::thread& t : threads) t.join();

  // Afterwards, every token once more.
  long requests = 0, errors_5xx = 0, refused = 0, contradictions = 0, live = 0, revoked = 0;
  for (OAuthLedger& l : ledgers) {
    for (const std::string& token : l.live) {
      if (!Introspect(rs, token, l)["active"].asBool()) Contradiction(l, "an acknowledged token is inactive at the end");
    }
    for (const std::string& token : l.revoked) {
      if (Introspect(rs, token, l)["active"].asBool()) Contradiction(l, "a revoked token is active at the end");
    }
    requests += l.requests;
    errors_5xx += l.errors_5xx;
    refused += l.refused;
    contradictions += l.contradictions;
    live += static_cast<long>(l.live.size());
    revoked += static_cast<long>(l.revoked.size());
    EXPECT_EQ(l.contradictions, 0) << l.first_contradiction;
  }
  std::printf("[oauth load] %d clients, %.0f s: %ld requests, %ld 5xx, %ld refused; %ld tokens "
              "live, %ld revoked; %ld contradictions\n",
              kClients, LoadSeconds(), requests, errors_5xx, refused, live, revoked, contradictions);
  EXPECT_GT(live, 0);
  EXPECT_GT(revoked, 0);
  EXPECT_EQ(errors_5xx, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(static_cast<long>(Query("SELECT id FROM oauth_token").size()), live);
  EXPECT_EQ(IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace keywarden::testing
