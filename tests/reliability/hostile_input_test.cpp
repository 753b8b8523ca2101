// Hostile input at the HTTP front, as one table: each hostile value given to
// every parameter of every method. Each request is answered either by the
// handler (HTTP 200 with a well-formed envelope, an error carrying one of the
// plug-in's or the store's codes) or refused by the host with a clear 4xx
// status; never a 5xx. A request that is not a success leaves the database
// and the settings file exactly as they were, and no worker dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oauth_db.h"
#include "tests/reliability/http_support.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

constexpr size_t kMiB = 1 << 20;

// How a row's value reaches the front.
enum class Form { kParam, kJsonBody };

struct Hostile {
  const char* name;
  Form form;
  std::string text;  // kParam: the parameter's text; kJsonBody: the value's JSON text
  std::string after_body = "";  // appended to a JSON body (trailing garbage)
  bool duplicate = false;       // the member given twice in the JSON body
};

struct Target {
  const char* api;
  const char* method;
  const char* param;
};

constexpr Target kTargets[] = {
    {"KOVA.OAUTH.Common", "set", "token_expired"},
    {"KOVA.OAUTH.Common", "get", "token_expired"},
    {"KOVA.OAUTH.Client", "list", "id"},
    {"KOVA.OAUTH.Client", "get", "id"},
    {"KOVA.OAUTH.Client", "get", "client_id"},
    {"KOVA.OAUTH.Client", "add", "display_name"},
    {"KOVA.OAUTH.Client", "add", "redirect_uri"},
    {"KOVA.OAUTH.Client", "add", "scope"},
    {"KOVA.OAUTH.Client", "enable", "id"},
    {"KOVA.OAUTH.Client", "enable", "client_id"},
    {"KOVA.OAUTH.Client", "disable", "id"},
    {"KOVA.OAUTH.Client", "del", "id"},
    {"KOVA.OAUTH.Client", "del", "client_id"},
    {"KOVA.OAUTH.Token", "list", "id"},
    {"KOVA.OAUTH.Token", "revoke", "id"},
    {"KOVA.OAUTH.Token", "verify", "access_token"},
    {"KOVA.OAUTH.Log", "list", "limit"},
    {"KOVA.OAUTH.Log", "list", "offset"},
    {"KOVA.OAUTH.Log", "list", "substr"},
    {"KOVA.OAUTH.Log", "add", "msg"},
    {"KOVA.OAUTH.Log", "del", "id"},
    {"KOVA.OAUTH.Log", "export", "id"},
};

std::vector<Hostile> HostileValues() {
  return {
      {"a string", Form::kParam, "\"7\""},
      {"2^31", Form::kParam, "2147483648"},
      {"2^63", Form::kParam, "9223372036854775808"},
      {"-1", Form::kParam, "-1"},
      {"1.5", Form::kParam, "1.5"},
      {"null", Form::kParam, "null"},
      {"an array", Form::kParam, "[\"x\",[]]"},
      {"an object", Form::kParam, "{\"a\":1}"},
      {"5000 levels of nesting", Form::kJsonBody, std::string(5000, '[') + std::string(5000, ']')},
      {"invalid UTF-8", Form::kParam, "\"\xff\xfe\xc3\x28\""},
      {"a 1 MiB string", Form::kParam, "\"" + std::string(kMiB, 'a') + "\""},
      {"a string just under the body limit", Form::kParam,
       "\"" + std::string(kMiB - 4096, 'b') + "\""},
      {"duplicate keys", Form::kJsonBody, "1", "", true},
      {"trailing garbage", Form::kJsonBody, "1", " x"},
  };
}

bool PluginOrStoreCode(int code) {
  return code == 114 || code == 117 || code == -2 || (code >= 1001 && code <= 1199);
}

class HostileInput : public HttpFrontTest {
 protected:
  // Two clients (the second disabled), a token each, a log entry.
  void Seed() {
    for (const char* name : {"one", "two"}) {
      Json::Value p(Json::objectValue);
      p["display_name"] = name;
      p["redirect_uri"] = std::string("https://") + name + ".example/cb";
      p["scope"] = "profile";
      const Result r = Call("KOVA.OAUTH.Client", "add", p);
      ASSERT_TRUE(r.ok()) << r.reply.body;
      KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
      Json::Value out;
      ASSERT_TRUE(tokens.Issue(r.data()["client_id"].asString(), name, "profile", "code", "",
                               "127.0.0.1", out));
    }
    Sql("UPDATE oauth_clientInfo SET enable = '0' WHERE display_name = 'two'");
    ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(R"({"msg":"seed"})")).ok());
  }

  static e2e::HttpResponse Send(const Target& t, const Hostile& h) {
    if (h.form == Form::kParam) return PostForm(t.api, t.method, {{t.param, h.text}});
    std::string body = std::string("{\"api\":\"") + t.api + "\",\"version\":1,\"method\":\"" +
                       t.method + "\",\"" + t.param + "\":" + h.text;
    if (h.duplicate) body += std::string(",\"") + t.param + "\":" + h.text;
    return PostJson(body + "}" + h.after_body);
  }
};

TEST_F(HostileInput, EveryValueAtEveryParameter) {
  const std::vector<pid_t> workers_before = Front().Workers();
  ASSERT_FALSE(workers_before.empty());
  std::map<std::string, std::map<std::string, int>> answers;  // row -> answer -> count

  for (const Hostile& h : HostileValues()) {
    for (const Target& t : kTargets) {
      const std::string where = std::string(h.name) + " as " + t.param + " of " + t.api + " " +
                                t.method;
      Reset();
      Seed();
      const std::string dump = DatabaseDump();
      const std::string settings = ReadSettingsBytes();

      const e2e::HttpResponse r = Send(t, h);
      std::string answer = std::to_string(r.status);
      ASSERT_NE(r.status, 0) << where << ": no reply (" << r.body << ")";
      EXPECT_LT(r.status, 500) << where << ": " << r.body.substr(0, 300);
      const bool raw = std::string(t.method) == "export" && r.status == 200;
      const Json::Value envelope = raw ? Json::Value() : Envelope(r);
      bool success = raw;
      if (!raw) {
        ASSERT_TRUE(envelope.isObject()) << where << ": not an envelope: " << r.body.substr(0, 300);
        success = envelope["success"].asBool();
        if (!success) {
          const Json::Value& error = envelope["error"];
          EXPECT_TRUE(error["code"].isInt() && error["detail"].isString()) << where;
          const int code = error["code"].asInt();
          answer += " " + std::to_string(code);
          if (r.status == 200) {
            EXPECT_TRUE(PluginOrStoreCode(code)) << where << ": code " << code;
          } else {
            EXPECT_TRUE(r.status == 400 || r.status == 413) << where << ": " << r.status;
            EXPECT_GE(code, 4000) << where;
          }
        } else {
          answer += " ok";
        }
      } else {
        answer += " download";
      }
      if (!success) {
        EXPECT_EQ(DatabaseDump(), dump) << where << ": a refused request changed the database";
        EXPECT_EQ(ReadSettingsBytes(), settings) << where << ": the settings file changed";
      }
      EXPECT_EQ(IntegrityCheck(), "ok") << where;
      ++answers[h.name][answer];
    }
  }

  // No worker died: the same processes serve, and serve correctly.
  std::vector<pid_t> workers_after = Front().Workers();
  std::vector<pid_t> before = workers_before;
  std::sort(before.begin(), before.end());
  std::sort(workers_after.begin(), workers_after.end());
  EXPECT_EQ(workers_after, before) << "a worker was replaced during the hostile input";
  EXPECT_EQ(PostForm("KOVA.OAUTH.Common", "get").status, 200);

  std::printf("[hostile] %zu methods x parameters per row; answers as HTTP status, then the "
              "error code or ok\n",
              std::size(kTargets));
  for (const Hostile& h : HostileValues()) {
    std::string line;
    for (const auto& [answer, n] : answers[h.name]) {
      line += (line.empty() ? "" : ", ") + answer + " x" + std::to_string(n);
    }
    std::printf("[hostile] %-36s %s\n", h.name, line.c_str());
  }
}

}  // namespace
}  // namespace keywarden::testing
