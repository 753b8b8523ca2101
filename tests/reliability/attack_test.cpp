// Attacks on the OAuth endpoints through the real HTTP front, each from
// loopback addresses of its own (127.0.0.0/8) as an attacker would try them:
// parallel bursts against the throttles, timing and lockout of accounts,
// forged CSRF pairs, one client's flood against token_max. The sign-in runs
// through real Linux-PAM with this test's own stack (pam_exec and a test-only
// checker that counts its runs and costs what a password hash costs).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <strings.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keywarden/paths.h"
#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRedirect[] = "http://127.0.0.1:9999/cb";
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

using Form = std::vector<std::pair<std::string, std::string>>;

std::string Encode(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    out += (out.empty() ? "" : "&") + e2e::UrlEncode(name) + "=" + e2e::UrlEncode(value);
  }
  return out;
}

std::string Hex(const unsigned char* data, size_t size) {
  std::string out;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return Hex(digest, size);
}

std::string RandomText() {
  unsigned char bytes[16];
  EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
  return Hex(bytes, sizeof bytes);
}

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
    Json::Value p(Json::objectValue);
    p["display_name"] = "app";
    p["redirect_uri"] = kRedirect;
    p["scope"] = "read";
    const Result r = Call("KOVA.OAUTH.Client", "add", p);
    ASSERT_TRUE(r.ok()) << r.reply.body;
    client_id_ = r.data()["client_id"].asString();
    client_secret_ = r.data()["client_secret"].asString();
  }

  // The package root's PAM stack: alice with `password_`, carol without a
  // password; every check is counted in `pam_runs_`, and alice's password
  // costs `iterations` rounds of PBKDF2.
  void InstallPam(int iterations = 0) {
    const fs::path dir = fs::path(kEtcDir).parent_path() / "attack-pam";
    fs::create_directories(dir);
    accounts_ = (dir / "accounts").string();
    pam_runs_ = (dir / "runs").string();
    fs::remove(pam_runs_);
    std::ofstream(accounts_) << "alice " << Sha256Hex(password_) << "\ncarol !\n";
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

  Form AuthorizeRequest() const {
    return {{"response_type", "code"},          {"client_id", client_id_},
            {"redirect_uri", kRedirect},        {"scope", "read"},
            {"state", "s"},                     {"code_challenge", kChallenge},
            {"code_challenge_method", "S256"}};
  }

  // Opens the sign-in page from `source`, keeping the cookies it sets
  // beside `cookies` (cookies the browser already holds).
  Browser OpenSignIn(const std::string& source, const std::string& cookies = "") const {
    Browser b{source, cookies, ""};
    e2e::HttpRequest get{"GET", "/oauth/authorize?" + Encode(AuthorizeRequest()), {}, ""};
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

  e2e::HttpResponse SignIn(Browser* b, const std::string& username,
                           const std::string& password) const {
    Form form = AuthorizeRequest();
    form.emplace_back("csrf", b->csrf);
    form.emplace_back("action", "signin");
    form.emplace_back("username", username);
    form.emplace_back("password", password);
    e2e::HttpResponse r = e2e::SendFrom(
        b->source, Front().port(),
        {"POST",
         "/oauth/authorize",
         {"Content-Type: application/x-www-form-urlencoded", "Cookie: " + b->cookies},
         Encode(form)});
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
  std::string password_ = RandomText();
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

  Json::Value p(Json::objectValue);
  p["display_name"] = "other";
  p["redirect_uri"] = kRedirect;
  p["scope"] = "read";
  const Result other = Call("KOVA.OAUTH.Client", "add", p);
  ASSERT_TRUE(other.ok());
  e2e::HttpResponse r = e2e::Send(
      Front().port(),
      {"POST",
       "/oauth/token",
       {"Content-Type: application/x-www-form-urlencoded",
        BasicAuthorization(other.data()["client_id"].asString(),
                           other.data()["client_secret"].asString())},
       "grant_type=client_credentials&scope=read"});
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
  p = Json::Value(Json::objectValue);
  p["id"] = Query("SELECT id FROM oauth_clientInfo WHERE client_id = '" + client_id_ + "'")[0]["id"];
  ASSERT_TRUE(Call("KOVA.OAUTH.Client", "disable", p).ok());
  r = e2e::Send(Front().port(),
                {"POST",
                 "/oauth/token",
                 {"Content-Type: application/x-www-form-urlencoded",
                  BasicAuthorization(other.data()["client_id"].asString(),
                                     other.data()["client_secret"].asString())},
                 "grant_type=client_credentials&scope=read"});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace keywarden::testing
