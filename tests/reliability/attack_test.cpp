// Attacks on the OAuth endpoints through the real HTTP front, each from
// loopback addresses of its own (127.0.0.0/8) as an attacker would try them:
// parallel bursts against the throttles, timing and lockout of accounts,
// forged CSRF pairs, one client's flood against token_max. The sign-in runs
// through real Linux-PAM with this test's own stack (pam_exec and a test-only
// checker that counts its runs and costs what a password hash costs).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <strings.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keywarden/paths.h"
#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"
#include "test_secret.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRedirect[] = "http://127.0.0.1:9999/cb";
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Runs `body(i)` for i in [0, n) on n threads at once.
template <typename Body>
void InParallel(int n, Body body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
  for (std::thread& t : threads) t.join();
}

// What a browser holds between the sign-in page and its post.
struct Browser {
  std::string source;   // its address
  std::string cookies;  // the Cookie header's value
  std::string csrf;     // the form's hidden field
};

class Attack : public HttpFrontTest {
 protected:
  void SetUp() override {
    HttpFrontTest::SetUp();
    const Result r = CallClientAdd("app", kRedirect, "read");
    ASSERT_TRUE(r.ok()) << r.reply.body;
    client_id_ = r.data()["client_id"].asString();
    client_secret_ = r.data()["client_secret"].asString();
  }

  // The package root's PAM stack: alice (and alice0 .. alice19) with
  // `password_`, carol (and carol0 .. carol19) without a password; every
  // check is counted in `pam_runs_`, and a check of a password costs
  // `iterations` rounds of PBKDF2.
  void InstallPam(int iterations = 0) {
    const fs::path dir = fs::path(kEtcDir).parent_path() / "attack-pam";
    fs::create_directories(dir);
    accounts_ = (dir / "accounts").string();
    pam_runs_ = (dir / "runs").string();
    fs::remove(pam_runs_);
    std::ofstream accounts(accounts_);
    accounts << "alice " << Sha256Hex(password_) << "\ncarol !\n";
    for (int i = 0; i < 20; ++i) {
      accounts << "alice" << i << " " << Sha256Hex(password_) << "\ncarol" << i << " !\n";
    }
    accounts.close();
    fs::create_directories(kPamConfDir);
    std::ofstream(fs::path(kPamConfDir) / "keywarden")
        << "auth required pam_exec.so expose_authtok quiet " << KEYWARDEN_PAM_CHECKER << " "
        << accounts_ << " " << pam_runs_ << " " << iterations << "\n"
        << "account required pam_permit.so\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(fs::path(kPamConfDir) / "keywarden", ec);
  }

  int PamRuns() const {
    std::ifstream in(pam_runs_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>(), '\n'));
  }

  FormFields AuthorizeRequest() const {
    return {{"response_type", "code"},          {"client_id", client_id_},
            {"redirect_uri", kRedirect},        {"scope", "read"},
            {"state", "s"},                     {"code_challenge", kChallenge},
            {"code_challenge_method", "S256"}};
  }

  // Opens the sign-in page from `source`, keeping the cookies it sets
  // beside `cookies` (cookies the browser already holds).
  Browser OpenSignIn(const std::string& source, const std::string& cookies = "") const {
    Browser b{source, cookies, ""};
    e2e::HttpRequest get{"GET", "/oauth/authorize?" + EncodeForm(AuthorizeRequest()), {}, ""};
    if (!cookies.empty()) get.headers.push_back("Cookie: " + cookies);
    const e2e::HttpResponse r = e2e::SendFrom(source, Front().port(), get);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    Keep(r, &b);
    std::smatch m;
    if (std::regex_search(r.body, m, std::regex(R"re(name="csrf" value="([^"]*)")re"))) {
      b.csrf = m[1];
    }
    EXPECT_FALSE(b.csrf.empty());
    return b;
  }

  // Adds the cookies that `r` sets to the browser's.
  static void Keep(const e2e::HttpResponse& r, Browser* b) {
    for (const auto& [name, value] : r.headers) {
      if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
      const std::string pair = value.substr(0, value.find(';'));
      const std::string key = pair.substr(0, pair.find('='));
      // A cookie set again replaces the old one.
      std::string kept;
      size_t at = 0;
      while (at < b->cookies.size()) {
        size_t end = b->cookies.find("; ", at);
        if (end == std::string::npos) end = b->cookies.size();
        const std::string old = b->cookies.substr(at, end - at);
        if (old.substr(0, old.find('=')) != key) kept += (kept.empty() ? "" : "; ") + old;
        at = end + 2;
      }
      b->cookies = kept + (kept.empty() ? "" : "; ") + pair;
    }
  }

  e2e::HttpRequest SignInRequest(const Browser& b, const std::string& username,
                                 const std::string& password) const {
    FormFields form = AuthorizeRequest();
    form.emplace_back("csrf", b.csrf);
    form.emplace_back("action", "signin");
    form.emplace_back("username", username);
    form.emplace_back("password", password);
    return {"POST",
            "/oauth/authorize",
            {"Content-Type: application/x-www-form-urlencoded", "Cookie: " + b.cookies},
            EncodeForm(form)};
  }

  e2e::HttpResponse SignIn(Browser* b, const std::string& username,
                           const std::string& password) const {
    e2e::HttpResponse r =
        e2e::SendFrom(b->source, Front().port(), SignInRequest(*b, username, password));
    Keep(r, b);
    return r;
  }

  e2e::HttpResponse TokenRequest(const std::string& secret, const std::string& source) const {
    e2e::HttpRequest post{"POST",
                          "/oauth/token",
                          {"Content-Type: application/x-www-form-urlencoded",
                           BasicAuthorization(client_id_, secret)},
                          "grant_type=client_credentials&scope=read"};
    return e2e::SendFrom(source, Front().port(), post);
  }

  std::string client_id_;
  std::string client_secret_;
  std::string password_ = RandomPassword();
  std::string accounts_;
  std::string pam_runs_;
};

// 60 wrong secrets at once from one new address: only the throttle's
// allowance of them are answered as failures, the rest are refused.
TEST_F(Attack, ParallelWrongSecretsGetOnlyTheAllowedFailures) {
  std::atomic<int> failed{0};
  std::atomic<int> refused{0};
  InParallel(60, [&](int) {
    const e2e::HttpResponse r = TokenRequest("wrong", "127.0.5.1");
    if (r.status == 401) ++failed;
    if (r.status == 429 && !r.Header("Retry-After").empty()) ++refused;
  });
  // Requests that the front itself sheds under the burst (no reply, 503)
  // never reach the endpoint; enough of them must, for the race to be run.
  ASSERT_GE(failed + refused, 30);
  EXPECT_EQ(failed.load(), 6);
  EXPECT_EQ(TokenRequest(client_secret_, "127.0.5.2").status, 200) << "another address";
}

// 60 wrong passwords at once from one new address reach PAM only as often
// as the throttle allows.
TEST_F(Attack, ParallelWrongPasswordsReachPamOnlyTheAllowedTimes) {
  InstallPam();
  std::vector<Browser> browsers;
  for (int i = 0; i < 60; ++i) browsers.push_back(OpenSignIn("127.0.5.3"));
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  InParallel(60, [&](int i) {
    const e2e::HttpResponse r = SignIn(&browsers[i], "alice", "wrong");
    if (r.status == 200 && r.body.find("wrong") != std::string::npos) ++wrong;
    if (r.status == 429) ++refused;
  });
  ASSERT_GE(wrong + refused, 30) << "requests the front shed never reached the endpoint";
  EXPECT_EQ(PamRuns(), 6);
  EXPECT_EQ(wrong.load(), 6);
}

// One client floods client_credentials from 16 threads: it stops at its
// share of token_max with temporarily_unavailable and Retry-After, while
// another client, `keywarden issue-token` and the administrator are served;
// once it is disabled its tokens stop counting.
TEST_F(Attack, OneClientsFloodLeavesTheOthersTheirTokens) {
  Json::Value settings = DefaultSettings();
  settings["token_max"] = 100;  // a share of 10 tokens at the default 10 %
  WriteSettings(settings);
  std::atomic<int> issued{0};
  std::atomic<int> unavailable{0};
  InParallel(16, [&](int i) {
    for (int k = 0; k < 10; ++k) {
      const e2e::HttpResponse r = TokenRequest(client_secret_, "127.0.6." + std::to_string(i + 1));
      if (r.status == 200) ++issued;
      if (r.status == 503 && r.body.find("temporarily_unavailable") != std::string::npos &&
          std::atoi(r.Header("Retry-After").c_str()) > 0) {
        ++unavailable;
      }
    }
  });
  EXPECT_EQ(issued.load(), 10);
  EXPECT_GE(unavailable.load(), 50) << "the rest are refused as unavailable (the front may shed some)";

  const Result other = CallClientAdd("other", kRedirect, "read");
  ASSERT_TRUE(other.ok());
  // A client_credentials token for the other client.
  const auto other_token = [&] {
    return e2e::Send(Front().port(),
                     {"POST",
                      "/oauth/token",
                      {"Content-Type: application/x-www-form-urlencoded",
                       BasicAuthorization(other.data()["client_id"].asString(),
                                          other.data()["client_secret"].asString())},
                      "grant_type=client_credentials&scope=read"});
  };
  e2e::HttpResponse r = other_token();
  EXPECT_EQ(r.status, 200) << r.body;
  for (const std::string& client : {client_id_, other.data()["client_id"].asString()}) {
    std::string output;
    EXPECT_EQ(e2e::RunKeywarden({"issue-token", "--client-id", client, "--username", "admin",
                                 "--scope", "read"},
                                &output),
              0)
        << output;
  }
  EXPECT_TRUE(Call("KOVA.OAUTH.Token", "list").ok());

  // Disabled, the flooding client's tokens no longer hold the limit.
  settings["token_max"] = 12;
  settings["token_client_share"] = 100;
  WriteSettings(settings);
  EXPECT_EQ(TokenRequest(client_secret_, "127.0.6.99").status, 503);
  Json::Value p(Json::objectValue);
  p["id"] = Query("SELECT id FROM oauth_clientInfo WHERE client_id = '" + client_id_ + "'")[0]["id"];
  ASSERT_TRUE(Call("KOVA.OAUTH.Client", "disable", p).ok());
  r = other_token();
  EXPECT_EQ(r.status, 200) << r.body;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A wrong password for a real account, any password for an unknown account
// and for one without a password: PAM takes longer for the first (its
// password hash), but the answers come alike. One attempt per fresh address
// and account, so that no throttle takes part. Medians are recorded; only
// their relation is asserted.
//
// The floor can hide only a check that takes less than the floor. Each
// round therefore also times a right password for a real account, which is
// answered as soon as PAM has checked it: that is what a check costs on
// this machine at this moment (a sanitiser or a loaded machine makes it
// slower). When that cost comes near the floor, the machine cannot show
// whether the floor hides it, and the test says so and skips instead of
// reporting the machine's speed as a leak.
TEST_F(Attack, RefusedSignInsTakeAsLongWhateverTheAccount) {
  // A password check that costs about 60 ms on this machine now: well apart
  // from an unknown account's at once, and well below the floor.
  constexpr int kProbe = 20000;
  unsigned char out[32];
  const auto probe_start = std::chrono::steady_clock::now();
  PKCS5_PBKDF2_HMAC("p", 1, reinterpret_cast<const unsigned char*>("s"), 1, kProbe, EVP_sha256(),
                    sizeof out, out);
  const std::chrono::duration<double, std::milli> probe =
      std::chrono::steady_clock::now() - probe_start;
  InstallPam(std::max(1000, static_cast<int>(kProbe * 60.0 / std::max(probe.count(), 0.01))));
  struct Kind {
    const char* name;
    std::string username;
    std::vector<double> ms;
  } kinds[] = {{"real account", "alice", {}},
               {"unknown account", "nobody", {}},
               {"passwordless account", "carol", {}}};
  std::vector<double> right_ms;  // the right password: what a check costs now
  constexpr int kRounds = 15;
  const auto timed = [](const auto& request) {
    const auto start = std::chrono::steady_clock::now();
    const e2e::HttpResponse r = request();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return std::make_pair(r, took.count());
  };
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < std::size(kinds); ++k) {
      Browser b = OpenSignIn("127.0.9." + std::to_string(1 + round * 4 + static_cast<int>(k)));
      const auto [r, ms] = timed([&] {
        return SignIn(&b, kinds[k].username + std::to_string(round), "wrong-" + RandomPassword());
      });
      ASSERT_EQ(r.status, 200) << kinds[k].name;
      ASSERT_NE(r.body.find("The user name or password is wrong."), std::string::npos);
      kinds[k].ms.push_back(ms);
    }
    Browser b = OpenSignIn("127.0.9." + std::to_string(4 + round * 4));
    const auto [r, ms] = timed([&] { return SignIn(&b, "alice" + std::to_string(round), password_); });
    ASSERT_EQ(r.status, 303) << "the right password";
    right_ms.push_back(ms);
  }
  EXPECT_EQ(PamRuns(), kRounds * 4);
  const double floor_ms = 300;  // the server's floor for a refused sign-in
  const double check = Median(right_ms);
  std::printf("[sign-in timing] a right password (the check's cost): median %.1f ms of %d\n", check,
              kRounds);
  for (const Kind& kind : kinds) {
    std::printf("[sign-in timing] %s: median %.1f ms of %d\n", kind.name, Median(kind.ms), kRounds);
  }
  if (check > 0.8 * floor_ms) {
    GTEST_SKIP() << "a password check takes " << check << " ms on this machine now, too close to the "
                 << floor_ms << " ms floor for the comparison to say anything";
  }
  const double real = Median(kinds[0].ms);
  EXPECT_GE(real, floor_ms) << "a refusal came before the floor";
  for (const Kind& kind : kinds) {
    EXPECT_NEAR(Median(kind.ms), real, 10.0) << kind.name << " against the real account";
  }
}

// A refused sign-in's reply waits out the floor without holding its worker:
// on a server of one worker, a request sent while the refusal waits is
// answered before the floor has passed (a worker that slept through the
// floor would answer it only after the refusal). The refusal's kept-alive
// connection keeps its deadlines: once idle, it is closed at the head
// deadline.
TEST_F(Attack, ARefusalWaitingOutTheFloorHoldsNoWorker) {
  InstallPam();
  constexpr int kHeadDeadline = 1;
  ASSERT_TRUE(RestartFront(1, {"--head-deadline", std::to_string(kHeadDeadline)}));
  const Browser b = OpenSignIn("127.0.10.1");
  const e2e::HttpRequest post = SignInRequest(b, "alice", "wrong-" + RandomPassword());
  std::string raw = "POST " + post.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : post.headers) raw += header + "\r\n";
  raw += "Content-Length: " + std::to_string(post.body.size()) + "\r\n\r\n" + post.body;
  const int fd = e2e::ConnectFrom(b.source.c_str(), Front().port());
  ASSERT_GE(fd, 0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  // PAM has checked the password: the refusal is now on its way to the floor.
  const auto give_up = sent + std::chrono::seconds(10);
  while (PamRuns() < 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const e2e::HttpResponse other = e2e::SendFrom(
      "127.0.10.2", Front().port(), {"GET", "/.well-known/openid-configuration", {}, ""});
  const auto other_done = std::chrono::steady_clock::now();
  // The refusal's reply, then the server's close of the idle connection.
  std::string reply;
  char chunk[4096];
  std::optional<std::chrono::steady_clock::time_point> refused_done, closed;
  pollfd p{fd, POLLIN, 0};
  while (!closed && poll(&p, 1, 10000) == 1) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = std::chrono::steady_clock::now();
      break;
    }
    reply.append(chunk, static_cast<size_t>(n));
    if (!refused_done && reply.find("The user name or password is wrong.") != std::string::npos) {
      refused_done = std::chrono::steady_clock::now();
    }
  }
  close(fd);
  EXPECT_EQ(PamRuns(), 1);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply.substr(0, 200);
  ASSERT_TRUE(refused_done) << reply.substr(0, 200);
  ASSERT_TRUE(closed) << "the idle connection was not closed";
  using Ms = std::chrono::duration<double, std::milli>;
  const double floor_ms = 300;
  EXPECT_LT(Ms(other_done - sent).count(), floor_ms)
      << "the other request waited for the refusal's floor";
  EXPECT_GE(Ms(*refused_done - sent).count(), floor_ms) << "the refusal came before the floor";
  EXPECT_LT(Ms(*closed - *refused_done).count(), (kHeadDeadline + 2) * 1000.0)
      << "the kept-alive connection outlived its head deadline";
  RestartFront(0);
}

// A stranger's wrong passwords do not lock the account for its user; many
// strangers together reach the account's ceiling, which then holds back new
// browsers, but not one that signed in to the account before.
TEST_F(Attack, StrangersCannotLockTheUserOut) {
  InstallPam();
  Browser known = OpenSignIn("127.0.10.1");
  ASSERT_EQ(SignIn(&known, "alice", password_).status, 303);
  EXPECT_NE(known.cookies.find("keywarden_device="), std::string::npos) << known.cookies;

  Browser stranger = OpenSignIn("127.0.10.2");
  int refused = 0;
  for (int i = 0; i < 25; ++i) refused += SignIn(&stranger, "alice", "guess").status == 429;
  EXPECT_EQ(refused, 25 - 6) << "the stranger's own address and account pair is throttled";
  Browser fresh = OpenSignIn("127.0.10.3");
  EXPECT_EQ(SignIn(&fresh, "alice", password_).status, 303)
      << "the user signs in from another address, without a device cookie";

  // Strangers from many addresses: the account's ceiling.
  std::atomic<int> failed{0};
  InParallel(20, [&](int i) {
    Browser b = OpenSignIn("127.0.11." + std::to_string(i + 1));
    for (int k = 0, shed = 0; k < 6 && shed < 20; ++k) {
      const int status = SignIn(&b, "alice", "guess").status;
      if (status == 0) ++shed, --k;  // shed by the front: not an attempt
      failed += status == 200;
    }
  });
  // With the stranger's six before, the account's ceiling of 100 failures.
  EXPECT_EQ(failed.load(), 94);
  Browser unknown_browser = OpenSignIn("127.0.10.4");
  EXPECT_EQ(SignIn(&unknown_browser, "alice", password_).status, 429)
      << "a browser unknown to the account waits out the ceiling";
  // Its sign-in session has ended since; its device cookie lives on.
  std::string kept = known.cookies;
  const size_t session = kept.find("keywarden_session=");
  ASSERT_NE(session, std::string::npos);
  const size_t end = kept.find("; ", session);
  kept.erase(session, end == std::string::npos ? std::string::npos : end + 2 - session);
  Browser moved = OpenSignIn("127.0.10.5", kept);
  EXPECT_EQ(SignIn(&moved, "alice", password_).status, 303)
      << "the browser that signed in before, now from another address";
}

// A cookie and a form field that someone else sets alike ("A" and "A"), or
// a field from another browser, are refused; the server's own pair passes.
TEST_F(Attack, ForgedCsrfPairsAreRefused) {
  InstallPam();
  Browser mine = OpenSignIn("127.0.12.1");
  Browser theirs = OpenSignIn("127.0.12.2");
  struct Case {
    const char* name;
    std::string cookies;
    std::string csrf;
    int status;
  } kCases[] = {
      {"forged pair", "keywarden_csrf=A", "A", 403},
      {"forged pair of the cookie's length", "keywarden_csrf=" + std::string(64, 'a'),
       std::string(64, 'a'), 403},
      {"another browser's field", mine.cookies, theirs.csrf, 403},
      {"no field", mine.cookies, "", 403},
      {"the server's pair", mine.cookies, mine.csrf, 200},
  };
  for (const Case& c : kCases) {
    Browser b{"127.0.12.3", c.cookies, c.csrf};
    const e2e::HttpResponse r = SignIn(&b, "alice", "wrong");
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(PamRuns(), 1) << "only the server's pair reached PAM";
}

}  // namespace
}  // namespace keywarden::testing
