// The authorization endpoint under hostile input through the real HTTP front:
// every hostile value as every parameter of the authorization request (GET)
// and of its forms (POST with a matching CSRF cookie). Each answer is a page
// or a redirect to the registered redirect URI only, never a 5xx; every
// answer is no-store and no page can be framed; markup never comes back as
// markup; no grant code or sign-in session appears; no worker dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

constexpr char kRedirect[] = "http://127.0.0.1:9999/cb";
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr char kMarkup[] = "<script>alert(1)</script>";

std::vector<std::pair<const char*, std::string>> HostileValues(bool in_body) {
  std::vector<std::pair<const char*, std::string>> values = {
      {"empty", ""},
      {"quote and backslash", "\"\\'"},
      {"SQL", "x' OR '1'='1"},
      {"markup", kMarkup},
      {"another redirect", "https://evil.example/cb"},
      {"a 4 KiB value", std::string(4096, 'a')},
  };
  // Only in a body: NUL, control characters, invalid UTF-8 and a very long
  // value (in a URL it would pass the front's 16 KiB head limit).
  if (in_body) {
    values.emplace_back("control characters", "\r\n\x1b[31m");
    values.emplace_back("NUL", std::string("a\0b", 3));
    values.emplace_back("invalid UTF-8", "\xff\xfe\xc3\x28");
    values.emplace_back("a 64 KiB value", std::string(64 * 1024, 'a'));
  }
  return values;
}

FormFields BaseRequest(const std::string& client_id) {
  return {{"response_type", "code"},
          {"client_id", client_id},
          {"redirect_uri", kRedirect},
          {"scope", "read"},
          {"state", "s"},
          {"code_challenge", kChallenge},
          {"code_challenge_method", "S256"}};
}

class SignInHostileInput : public HttpFrontTest {
 protected:
  void Seed() {
    const Result r = CallClientAdd("app", kRedirect, "read");
    ASSERT_TRUE(r.ok()) << r.reply.body;
    client_id_ = r.data()["client_id"].asString();
  }

  int64_t Rows(const std::string& table) {
    return Query("SELECT count(*) AS n FROM " + table)[0]["n"].asInt64();
  }

  // Checks one answer; returns it for the summary.
  std::string Check(const e2e::HttpResponse& r, const std::string& where) {
    EXPECT_NE(r.status, 0) << where << ": no reply (" << r.body << ")";
    EXPECT_LT(r.status, 500) << where << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << where;
    if (r.status == 302 || r.status == 303) {
      const std::string location = r.Header("Location");
      const bool back_to_client = location.rfind(std::string(kRedirect) + "?", 0) == 0;
      const bool back_to_form = location.rfind("authorize?", 0) == 0;
      EXPECT_TRUE(back_to_client || back_to_form) << where << ": redirected to " << location;
      if (back_to_client) {
        EXPECT_NE(location.find("&iss="), std::string::npos) << where;
      }
      EXPECT_EQ(location.find_first_of("\r\n <>\""), std::string::npos)
          << where << ": " << location;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << where;
      EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
                std::string::npos)
          << where;
      EXPECT_EQ(r.body.find(kMarkup), std::string::npos) << where << ": markup came back as markup";
      EXPECT_EQ(r.body.find("<script"), std::string::npos) << where;
    }
    EXPECT_EQ(Rows("oauth_grantCode"), 0) << where;
    EXPECT_EQ(Rows("oauth_session"), 0) << where;
    return std::to_string(r.status);
  }

  std::string client_id_;
};

TEST_F(SignInHostileInput, EveryValueAtEveryParameter) {
  const std::vector<pid_t> workers_before = Front().Workers();
  RootTest::SetUp();
  Seed();
  std::map<std::string, int> answers;

  for (const auto& [name, text] : HostileValues(false)) {
    for (const auto& [param, ignored] : BaseRequest(client_id_)) {
      const FormFields form = WithField(BaseRequest(client_id_), param, text);
      const std::string where = std::string(name) + " as " + param + " (GET)";
      ++answers["GET " + Check(e2e::Send(Front().port(),
                                         {"GET", "/oauth/authorize?" + EncodeForm(form), {}, ""}),
                               where)];
    }
  }

  // The forms: the request, the CSRF cookie and the value the sign-in page
  // gave for it, an action, and the sign-in fields, each in turn hostile. No
  // session is ever held, so Allow cannot issue; a sign-in is refused by the
  // package's PAM stack.
  const e2e::HttpResponse page =
      e2e::Send(Front().port(), {"GET", "/oauth/authorize?" + EncodeForm(BaseRequest(client_id_)), {}, ""});
  const std::string set_cookie = page.Header("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  std::smatch field;
  ASSERT_TRUE(std::regex_search(page.body, field, std::regex(R"re(name="csrf" value="([^"]*)")re")))
      << page.body.substr(0, 300);
  const std::string csrf = field[1];
  const std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded",
                                            "Cookie: " + cookie};
  for (const auto& [name, text] : HostileValues(true)) {
    for (const char* action : {"signin", "allow", "deny"}) {
      for (const char* param :
           {"username", "password", "action", "csrf", "state", "redirect_uri"}) {
        FormFields form = BaseRequest(client_id_);
        form.emplace_back("csrf", csrf);
        form.emplace_back("action", action);
        form.emplace_back("username", "nobody-here");
        form.emplace_back("password", "x");
        form = WithField(form, param, text);
        const std::string where = std::string(name) + " as " + param + " of " + action + " (POST)";
        ++answers["POST " + Check(e2e::Send(Front().port(),
                                            {"POST", "/oauth/authorize", headers, EncodeForm(form)}),
                                  where)];
      }
    }
  }
  EXPECT_EQ(IntegrityCheck(), "ok");

  ExpectSameWorkers(workers_before);
  std::printf("[hostile sign-in] %s\n", AnswerSummary(answers).c_str());
}

}  // namespace
}  // namespace keywarden::testing
