// The device authorization grant under hostile input through the real HTTP
// front: every hostile value as every parameter of the device authorization
// request, of the device's poll, and of the user's page (GET, and the POST
// forms with the values the server gave for them and a live sign-in
// session). Never a
// 5xx, never a worker lost, every answer no-store, markup never back as
// markup; and nothing is created or decided: the one pending code stays
// pending, no other code, token, session or approval appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "oauthstore/admin.h"
#include "oauthstore/device.h"
#include "oauthstore/signin.h"
#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

constexpr char kMarkup[] = "<script>alert(1)</script>";
constexpr char kCsrf[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The csrf field of a page's form ("" when it has none).
std::string FormValue(const e2e::HttpResponse& page) {
  std::smatch m;
  if (!std::regex_search(page.body, m, std::regex(R"re(name="csrf" value="([^"]*)")re"))) return "";
  return m[1];
}

// Values no legitimate request carries. In a URL the front itself refuses
// escaped NUL, control characters and invalid UTF-8, so those go in bodies.
std::vector<std::pair<const char*, std::string>> HostileValues(bool in_body) {
  std::vector<std::pair<const char*, std::string>> values = {
      {"quote and backslash", "\"\\'"},
      {"SQL", "x' OR '1'='1"},
      {"markup", kMarkup},
      {"a code of the wrong alphabet", "AEIO-UY01"},
      {"a code one letter long", "BCDF-GHJKL"},
      {"a 4 KiB value", std::string(4096, 'b')},
  };
  if (in_body) {
    values.emplace_back("control characters", "\r\n\x1b[31m");
    values.emplace_back("NUL inside a code", std::string("BCDF\0GHJK", 9));
    values.emplace_back("invalid UTF-8", "\xff\xfe\xc3\x28");
    values.emplace_back("a 64 KiB value", std::string(64 * 1024, 'b'));
  }
  return values;
}

class DeviceHostileInput : public HttpFrontTest {
 protected:
  void Seed() {
    const Result r = CallClientAdd("tv", "https://tv.example/unused", "read");
    ASSERT_TRUE(r.ok()) << r.reply.body;
    client_id_ = r.data()["client_id"].asString();
    basic_ = BasicAuthorization(client_id_, r.data()["client_secret"].asString());
    KOVAOAUTHSERVER::CloseThreadConnection();
    KOVAOAUTHSERVER::ServerStatus s =
        KOVAOAUTHSERVER::StartDeviceAuthorization(client_id_, "", &pending_);
    ASSERT_TRUE(s.ok()) << s.message;
    KOVAOAUTHSERVER::SignInSession started;
    s = KOVAOAUTHSERVER::StartSignInSession({"alice", "127.0.0.1", -1, ""}, &session_, &started);
    ASSERT_TRUE(s.ok()) << s.message;
    KOVAOAUTHSERVER::CloseThreadConnection();
  }

  int64_t Rows(const std::string& sql) { return Query(sql)[0]["n"].asInt64(); }

  // Checks one answer; returns its status for the summary.
  std::string Check(const e2e::HttpResponse& r, const std::string& where, bool page) {
    EXPECT_NE(r.status, 0) << where << ": no reply (" << r.body << ")";
    EXPECT_LT(r.status, 500) << where << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << where;
    EXPECT_EQ(r.body.find(kMarkup), std::string::npos) << where << ": markup came back";
    if (page && r.status != 303 && r.status != 302) {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << where;
      EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
                std::string::npos)
          << where;
      EXPECT_EQ(r.body.find("<script"), std::string::npos) << where;
    }
    if (page && (r.status == 303 || r.status == 302)) {
      EXPECT_EQ(r.Header("Location").rfind("device", 0), 0u)
          << where << ": " << r.Header("Location");
    }
    if (!page) {
      EXPECT_EQ(r.Header("Content-Type").rfind("application/json", 0), 0u) << where;
    }
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM oauth_device_code"), 1) << where;
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM oauth_device_code WHERE status = 'pending' AND "
                   "username = ''"),
              1)
        << where;
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM oauth_token"), 0) << where;
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM oauth_session"), 1) << where;
    EXPECT_EQ(Rows("SELECT count(*) AS n FROM oauth_log WHERE msg LIKE 'OAuth Device %ed[%'"), 0)
        << where;
    return std::to_string(r.status);
  }

  std::string client_id_;
  std::string basic_;
  std::string session_;
  KOVAOAUTHSERVER::DeviceAuthorization pending_;
};

TEST_F(DeviceHostileInput, EveryValueAtEveryParameter) {
  const std::vector<pid_t> workers_before = Front().Workers();
  RootTest::SetUp();
  Seed();
  std::map<std::string, int> answers;
  auto count = [&](const std::string& what, const std::string& status) {
    ++answers[what + " " + status];
  };

  // The device's side, with the client's right credentials: the request for
  // a code and the poll.
  const FormFields poll = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                     {"device_code", std::string(64, 'f')}};
  for (const auto& [name, text] : HostileValues(true)) {
    const std::string where = std::string(name);
    count("authorization",
          Check(PostOAuth("/oauth/device_authorization", basic_, EncodeForm({{"scope", text}})),
                where + " as scope", false));
    count("authorization",
          Check(PostOAuth("/oauth/device_authorization", basic_, EncodeForm({{"client_id", text}})),
                where + " as client_id", false));
    for (const auto& [param, ignored] : poll) {
      count("poll", Check(PostOAuth("/oauth/token", basic_, EncodeForm(WithField(poll, param, text))),
                          where + " as " + param + " of the poll", false));
    }
  }

  // The user's page, signed in: the query of a GET, then every field of
  // every form.
  const std::string cookies =
      std::string("Cookie: keywarden_csrf=") + kCsrf + "; keywarden_session=" + session_;
  for (const auto& [name, text] : HostileValues(false)) {
    for (const char* param : {"user_code", "done", "action"}) {
      const std::string where = std::string(name) + " as " + param + " (GET)";
      count("page GET",
            Check(e2e::Send(Front().port(),
                            {"GET", "/oauth/device?" + EncodeForm({{param, text}}), {cookies}, ""}),
                  where, true));
    }
  }
  const std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded",
                                            cookies};
  // Each form's value as the server gave it to this browser: the code form
  // on the page, the decision form once the pending code is entered. Signed
  // in, the page shows no sign-in form, so a sign-in post carries the code
  // form's value and is refused.
  const std::string code_value =
      FormValue(e2e::Send(Front().port(), {"GET", "/oauth/device", {cookies}, ""}));
  ASSERT_FALSE(code_value.empty());
  const std::string consent_value = FormValue(e2e::Send(
      Front().port(),
      {"POST", "/oauth/device", headers,
       EncodeForm({{"csrf", code_value}, {"action", "code"}, {"user_code", pending_.user_code}})}));
  ASSERT_FALSE(consent_value.empty());
  for (const auto& [name, text] : HostileValues(true)) {
    for (const char* action : {"code", "allow", "deny", "signin"}) {
      const std::string value =
          std::string(action) == "allow" || std::string(action) == "deny" ? consent_value
                                                                          : code_value;
      const FormFields form = {{"csrf", value},
                         {"action", action},
                         {"user_code", "BBBB-BBBB"},
                         {"username", "nobody-here"},
                         {"password", "x"}};
      for (const auto& [param, ignored] : form) {
        const std::string where = std::string(name) + " as " + param + " of " + action + " (POST)";
        count("page POST", Check(e2e::Send(Front().port(), {"POST", "/oauth/device", headers,
                                                            EncodeForm(WithField(form, param, text))}),
                                 where, true));
      }
    }
  }

  // Last, since failed client authentications make the address wait:
  // hostile credentials at the device authorization endpoint.
  for (const auto& [name, text] : HostileValues(true)) {
    count("credentials", Check(PostOAuth("/oauth/device_authorization", "",
                                         EncodeForm({{"client_id", text}, {"client_secret", text}})),
                               std::string(name) + " as the credentials", false));
  }
  EXPECT_EQ(IntegrityCheck(), "ok");

  ExpectSameWorkers(workers_before);
  std::printf("[hostile device] %s\n", AnswerSummary(answers).c_str());
}

}  // namespace
}  // namespace keywarden::testing
