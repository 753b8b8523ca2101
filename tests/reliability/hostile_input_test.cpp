// Hostile input at the HTTP front, as one table: each hostile value given to
// every parameter of every method. Each request is answered either by the
// handler (HTTP 200 with a well-formed envelope, an error carrying one of the
// plug-in's or the store's codes) or refused by the host with a clear 4xx
// status; never a 5xx. A request that is not a success leaves the database
// and the settings file exactly as they were, and no worker dies.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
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
  int host_code = 0;            // nonzero: every request must get this host refusal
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
      {"invalid UTF-8", Form::kParam, "\"\xff\xfe\xc3\x28\"", "", false, 4000},
      {"invalid UTF-8 in a JSON body", Form::kJsonBody, "\"\xff\xfe\"", "", false, 4000},
      {"a lone surrogate in a JSON body", Form::kJsonBody, "\"a\\udc00\"", "", false, 4000},
      {"a 1 MiB string", Form::kParam, "\"" + std::string(kMiB, 'a') + "\""},
      {"a string just under the body limit", Form::kParam,
       "\"" + std::string(kMiB - 4096, 'b') + "\""},
      {"duplicate keys", Form::kJsonBody, "1", "", true},
      {"trailing garbage", Form::kJsonBody, "1", " x"},
  };
}

bool PluginOrStoreCode(int code) {
  return code == 114 || code == 117 || code == -2 || KOVAOAUTHSERVER::IsStoreError(code);
}

class HostileInput : public HttpFrontTest {
 protected:
  // Two clients (the second disabled), a token each, a log entry.
  void Seed() {
    for (const char* name : {"one", "two"}) {
      const Result r =
          CallClientAdd(name, std::string("https://") + name + ".example/cb", "profile");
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

// Each hostile value is a test of its own (its index in HostileValues() the
// parameter), so that the values run side by side.
class HostileValueAtEveryParameter : public HostileInput,
                                     public ::testing::WithParamInterface<size_t> {};
constexpr size_t kHostileValues = 16;
INSTANTIATE_TEST_SUITE_P(Value, HostileValueAtEveryParameter,
                         ::testing::Range<size_t>(0, kHostileValues));

TEST_P(HostileValueAtEveryParameter, EveryMethodAndParameter) {
  const std::vector<Hostile> values = HostileValues();
  ASSERT_EQ(values.size(), kHostileValues)
      << "a value added to HostileValues() needs kHostileValues raised, or it never runs";
  const Hostile& h = values.at(GetParam());
  const std::vector<pid_t> workers_before = Front().Workers();
  ASSERT_FALSE(workers_before.empty());
  std::map<std::string, int> answers;  // answer -> count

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
    if (h.host_code != 0) {
      EXPECT_EQ(r.status, 400) << where;
      EXPECT_EQ(Envelope(r)["error"]["code"], h.host_code) << where;
    }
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
    ++answers[answer];
  }

  // No worker died: the same processes serve, and serve correctly.
  ExpectSameWorkers(workers_before, h.name);
  EXPECT_EQ(PostForm("KOVA.OAUTH.Common", "get").status, 200);

  // Answers as HTTP status, then the error code or ok.
  std::printf("[hostile] %-36s at %zu methods x parameters: %s\n", h.name, std::size(kTargets),
              AnswerSummary(answers).c_str());
}


// The OAuth endpoints under the same kind of input: every hostile value as
// every parameter of every endpoint, sent by an authenticated client, plus
// hostile credentials, content types and bodies. Each gets 200 or a 4xx with
// an RFC 6749 error body, never a 5xx; a refusal issues, changes and revokes
// no token; no worker dies.
struct OAuthTarget {
  const char* path;
  const char* base;   // the form before the hostile parameter
  const char* param;
};

constexpr OAuthTarget kOAuthTargets[] = {
    {"/oauth/token", "", "grant_type"},
    {"/oauth/token", "grant_type=client_credentials", "scope"},
    {"/oauth/token", "grant_type=refresh_token", "refresh_token"},
    {"/oauth/token", "grant_type=refresh_token&refresh_token=x", "scope"},
    {"/oauth/token", "grant_type=client_credentials", "client_id"},
    {"/oauth/introspect", "", "token"},
    {"/oauth/introspect", "token=x", "token_type_hint"},
    {"/oauth/revoke", "", "token"},
    {"/oauth/revoke", "token=x", "token_type_hint"},
};

std::vector<std::pair<const char*, std::string>> OAuthHostileValues() {
  return {
      {"empty", ""},
      {"quote and backslash", "\"\\'"},
      {"SQL", "x' OR '1'='1"},
      {"NUL", std::string("a\0b", 3)},
      {"invalid UTF-8", "\xff\xfe\xc3\x28"},
      {"control characters", "\r\n\x1b[31m"},
      {"a live token's digest", "DIGEST"},
      {"a 64 KiB value", std::string(64 * 1024, 'a')},
      {"a value just under the body limit", std::string(kMiB - 4096, 'b')},
  };
}

class OAuthHostileInput : public HttpFrontTest {
 protected:
  // A client with a live token, and a second, disabled client.
  void Seed() {
    const Result r = CallClientAdd("app", "https://app.example/cb", "profile");
    ASSERT_TRUE(r.ok()) << r.reply.body;
    client_id_ = r.data()["client_id"].asString();
    secret_ = r.data()["client_secret"].asString();
    KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
    Json::Value out;
    ASSERT_TRUE(tokens.Issue(client_id_, "u", "profile", "code", "", "127.0.0.1", out));
    digest_ = Query("SELECT access_token FROM oauth_token")[0]["access_token"].asString();
  }
  std::string Basic() const { return BasicAuthorization(client_id_, secret_); }
  std::string TokenState() {
    return Json::Value(Query("SELECT * FROM oauth_token ORDER BY id")).toStyledString() +
           Json::Value(Query("SELECT * FROM oauth_revoked")).toStyledString() +
           Json::Value(Query("SELECT * FROM oauth_clientInfo")).toStyledString();
  }
  // Checks one reply; returns its answer for the summary.
  std::string Check(const e2e::HttpResponse& r, const std::string& where, const std::string& before,
                    bool revoke) {
    EXPECT_NE(r.status, 0) << where << ": no reply (" << r.body << ")";
    EXPECT_LT(r.status, 500) << where << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << where;
    std::string answer = std::to_string(r.status);
    if (r.status == 200 && revoke) {
      EXPECT_TRUE(r.body.empty()) << where;
    } else {
      Json::Value body;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(r.body);
      EXPECT_TRUE(Json::parseFromStream(builder, in, &body, &errors) && body.isObject())
          << where << ": " << r.body.substr(0, 300);
      if (r.status != 200) {
        EXPECT_TRUE(body["error"].isString()) << where << ": " << r.body.substr(0, 300);
        answer += " " + body["error"].asString();
        EXPECT_EQ(TokenState(), before) << where << ": a refused request changed the tokens";
      } else {
        answer += body.isMember("active") ? (body["active"].asBool() ? " active" : " inactive")
                                          : " issued";
      }
    }
    EXPECT_EQ(IntegrityCheck(), "ok") << where;
    return answer;
  }

  std::string client_id_, secret_, digest_;
};

TEST_F(OAuthHostileInput, EveryValueAtEveryParameterAndHostileRequests) {
  const std::vector<pid_t> workers_before = Front().Workers();
  std::map<std::string, int> answers;
  for (const auto& [name, text] : OAuthHostileValues()) {
    for (const OAuthTarget& t : kOAuthTargets) {
      const std::string where = std::string(name) + " as " + t.param + " of " + t.path;
      Reset();
      Seed();
      const std::string before = TokenState();
      std::string body = t.base;
      const std::string value = std::string(name) == "a live token's digest" ? digest_ : text;
      body += (body.empty() ? "" : "&") + std::string(t.param) + "=" + e2e::UrlEncode(value);
      const e2e::HttpResponse r = e2e::Send(
          Front().port(),
          {"POST", t.path, {"Content-Type: application/x-www-form-urlencoded", Basic()}, body});
      ++answers[Check(r, where, before, std::string(t.path) == "/oauth/revoke")];
    }
  }

  // Whole requests that are hostile in their form or their credentials.
  Reset();
  Seed();
  struct Raw {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::vector<Raw> raws = {
      {"JSON body", "POST", {"Content-Type: application/json", Basic()}, R"({"grant_type":"client_credentials"})"},
      {"no content type", "POST", {Basic()}, "grant_type=client_credentials"},
      {"GET with the parameters in the query", "GET", {Basic()}, ""},
      {"a bad percent-escape", "POST", {form, Basic()}, "grant_type=%zz"},
      {"a parameter without a name", "POST", {form, Basic()}, "=client_credentials"},
      {"two methods of authentication", "POST", {form, Basic()},
       "grant_type=client_credentials&client_id=" + client_id_ + "&client_secret=" + secret_},
      {"Basic that is not base64", "POST", {form, "Authorization: Basic ***"}, "grant_type=client_credentials"},
      {"Basic without a colon", "POST", {form, "Authorization: Basic YWJj"}, "grant_type=client_credentials"},
      {"a 1000-byte client_id in Basic", "POST", {form, "Authorization: Basic " + std::string(1000, 'Q') + "=="},
       "grant_type=client_credentials"},
      {"a body over the limit", "POST", {form, Basic()}, std::string(kMiB + 1, 'a')},
  };
  for (const Raw& raw : raws) {
    const std::string before = TokenState();
    const e2e::HttpResponse r = e2e::Send(Front().port(), {raw.method, "/oauth/token", raw.headers, raw.body});
    EXPECT_NE(r.status, 200) << raw.name;
    ++answers[Check(r, raw.name, before, false)];
  }

  ExpectSameWorkers(workers_before);
  std::printf("[hostile oauth] %s\n", AnswerSummary(answers).c_str());
}

}  // namespace
}  // namespace keywarden::testing
