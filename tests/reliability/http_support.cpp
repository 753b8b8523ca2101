#include "tests/reliability/http_support.h"

#include <sys/stat.h>

#include <filesystem>

#include <json/writer.h>

#include "base/strict_json.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace keywarden::testing {
namespace {

std::string g_key;
e2e::Server* g_server = nullptr;

}  // namespace

void HttpFrontTest::SetUpTestSuite() {
  std::filesystem::create_directories(kEtcDir);
  chmod(kEtcDir, 0700);
  std::string error;
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
  ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &g_key, &error)) << error;
  g_server = new e2e::Server;
  if (!g_server->Start(3, &error)) {
    delete g_server;
    g_server = nullptr;
    FAIL() << error;
  }
}

void HttpFrontTest::TearDownTestSuite() {
  delete g_server;
  g_server = nullptr;
}

void HttpFrontTest::SetUp() {
  ASSERT_NE(g_server, nullptr) << "the server did not start";
  RootTest::SetUp();
}

const std::string& HttpFrontTest::Key() { return g_key; }

e2e::Server& HttpFrontTest::Front() { return *g_server; }

e2e::HttpResponse HttpFrontTest::PostForm(const std::string& api, const std::string& method,
                                          const Params& params, const std::string& key) {
  std::string body = "api=" + e2e::UrlEncode(api) + "&version=1&method=" + e2e::UrlEncode(method);
  for (const auto& [name, value] : params) {
    body += "&" + e2e::UrlEncode(name) + "=" + e2e::UrlEncode(value);
  }
  std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
  if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
  return e2e::Send(g_server->port(), {"POST", "/webapi", headers, body});
}

e2e::HttpResponse HttpFrontTest::PostJson(const std::string& body) {
  return e2e::Send(g_server->port(),
                   {"POST", "/webapi",
                    {"Content-Type: application/json", "Authorization: Bearer " + g_key}, body});
}

Json::Value HttpFrontTest::Envelope(const e2e::HttpResponse& response) {
  Json::Value value;
  std::string error;
  if (!keywarden::base::ParseStrictJson(response.body, &value, &error)) return Json::Value();
  return value;
}

std::string HttpFrontTest::Quote(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}

}  // namespace keywarden::testing
