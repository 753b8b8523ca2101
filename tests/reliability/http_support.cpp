/*
 * Runs one HTTP server for a whole test suite and builds the requests sent to it. Suite setup
 * creates the database and the admin key before it starts the server, and the key and server
 * pointer stay in file-level globals that the static helpers share. The helpers encode parameters
 * into bodies and headers, send them to the server's current port and parse replies, so they need
 * a suite setup that succeeded.
 */
#include "tests/reliability/http_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <json/writer.h>

#include "base/strict_json.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace keywarden::testing {
namespace {

// Written by CreateAdminKey during suite setup; PostJson always sends it, while PostForm sends
// whatever key its caller passes.
std::string g_key;
// Owned here: allocated in SetUpTestSuite and deleted in TearDownTestSuite. Null means that setup
// failed, which SetUp checks before each test.
e2e::Server* g_server = nullptr;

// Workers of the suite's server.
constexpr int kWorkers = 6;

}  // namespace

std::string EncodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The separator depends on `out` being empty, which holds only for the first field, since each
    // field adds at least "=". Fields a=1 and b with an empty value give "a=1&b=".
    out += (out.empty() ? "" : "&") + e2e::UrlEncode(name) + "=" + e2e::UrlEncode(value);
  }
  return out;
}

// Works on its own copy, so the caller's form is untouched. A name that is not in the form is not
// added.
FormFields WithField(FormFields form, const std::string& name, const std::string& value) {
  for (auto& field : form) {
    if (field.first == name) field.second = value;
  }
  return form;
}

std::string AnswerSummary(const std::map<std::string, int>& answers) {
  std::string line;
  for (const auto& [answer, n] : answers) {
    // Counts of 3 for "200 ok" and 2 for "400 4000" give "200 ok x3, 400 4000 x2".
    line += (line.empty() ? "" : ", ") + answer + " x" + std::to_string(n);
  }
  return line;
}

void HttpFrontTest::ExpectSameWorkers(std::vector<pid_t> before, const std::string& where) {
  std::vector<pid_t> after = Front().Workers();
  // Both lists are sorted because the comparison is by position and worker order carries no
  // meaning.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << where << (where.empty() ? "" : ": ")
                           << "a worker was replaced during the hostile input";
}

void HttpFrontTest::SetUpTestSuite() {
  std::filesystem::create_directories(kEtcDir);
  // Sets the mode even when the directory already existed.
  chmod(kEtcDir, 0700);
  std::string error;
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
  ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &g_key, &error)) << error;
  g_server = new e2e::Server;
  if (!g_server->Start(kWorkers, &error)) {
    // Resetting the pointer makes SetUp fail each test with a message instead of letting it
    // dereference a server that never started.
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

bool HttpFrontTest::RestartFront(int workers, const std::vector<std::string>& args) {
  // The same Server object is reused, so callers must read port() and Workers() again afterwards.
  g_server->Interrupt();
  std::string error;
  if (g_server->Start(workers > 0 ? workers : kWorkers, &error, args)) return true;
  ADD_FAILURE() << error;
  return false;
}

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

std::string HttpFrontTest::BasicAuthorization(const std::string& client_id,
                                              const std::string& secret) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each part is encoded before joining, so a colon inside the id is not taken for the separator.
  const std::string in = e2e::UrlEncode(client_id) + ":" + e2e::UrlEncode(secret);
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Packs three bytes into 24 bits, then emits four 6-bit indices from the top: "a:b" is
    // 0x613A62, giving 24, 19, 41, 34, or "YTpi". The uint8_t casts prevent sign extension where
    // char is signed.
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                       uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One or two bytes remain; missing bits are zero and "=" pads to four characters. "a:" becomes
  // "YTo=", and a lone ":" becomes "Og==".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Authorization: Basic " + out;
}

e2e::HttpResponse HttpFrontTest::PostOAuth(const std::string& path,
                                           const std::string& authorization,
                                           const std::string& form) {
  std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
  if (!authorization.empty()) headers.push_back(authorization);
  return e2e::Send(g_server->port(), {"POST", path, headers, form});
}

}  // namespace keywarden::testing
