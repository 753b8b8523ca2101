// Fuzz target: the host's request path. The input picks a row of the API
// table and carries the parameters either as NAME=VALUE lines (each value
// decoded as the HTTP front decodes a form or query parameter) or as a JSON
// body. The request is dispatched into the real plug-in over the real store.
//
// Input layout: byte 0 picks the row (15 table rows, then an unknown method
// and an unsupported version, then the four OAuth endpoints); byte 1 even:
// the rest is NAME=VALUE lines, odd: the rest is a JSON body, which must be
// one object. For an OAuth endpoint the rest is its urlencoded body as sent,
// with the seeded first client's Basic credentials when byte 1 is even and
// none when it is odd.
//
// After every input: the reply is one well-formed envelope (or, for a
// successful export, the raw download); a plug-in row never answers with a
// host refusal or an internal error. An OAuth endpoint answers 200 or a 4xx,
// never a 5xx, with a JSON object body (an RFC 6749 error when not 200; the
// revocation's success is empty), and its token replies are never cached. Every kCheckEvery inputs the database
// passes integrity_check and the settings file still parses; every
// kResetEvery inputs the root is reset so that the database stays small.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

#include "authserver/authserver.h"
#include "base/strict_json.h"
#include "fuzz/fuzz_support.h"
#include "oauth_db.h"
#include "scratch_root.h"
#include "webapi/host.h"

namespace {

struct Row {
  const char* api;
  const char* method;
  int version;
};

constexpr Row kRows[] = {
    {"KOVA.OAUTH.Common", "get", 1},    {"KOVA.OAUTH.Common", "set", 1},
    {"KOVA.OAUTH.Client", "list", 1},   {"KOVA.OAUTH.Client", "get", 1},
    {"KOVA.OAUTH.Client", "add", 1},    {"KOVA.OAUTH.Client", "enable", 1},
    {"KOVA.OAUTH.Client", "disable", 1}, {"KOVA.OAUTH.Client", "del", 1},
    {"KOVA.OAUTH.Token", "list", 1},    {"KOVA.OAUTH.Token", "revoke", 1},
    {"KOVA.OAUTH.Token", "verify", 1},  {"KOVA.OAUTH.Log", "list", 1},
    {"KOVA.OAUTH.Log", "del", 1},       {"KOVA.OAUTH.Log", "add", 1},
    {"KOVA.OAUTH.Log", "export", 1},
    // Not served: the host's own refusal.
    {"KOVA.OAUTH.Log", "truncate", 1},  {"KOVA.OAUTH.Client", "list", 2},
};
constexpr size_t kTableRows = 15;
constexpr const char* kOAuthPaths[] = {"/oauth/token", "/oauth/introspect", "/oauth/revoke",
                                       "/.well-known/oauth-authorization-server"};
constexpr size_t kHostRows = sizeof kRows / sizeof kRows[0];
constexpr size_t kRowCount = kHostRows + sizeof kOAuthPaths / sizeof kOAuthPaths[0];

constexpr unsigned kCheckEvery = 64;
constexpr unsigned kResetEvery = 512;

const webapi::PluginHost* g_host = nullptr;
unsigned g_inputs = 0;
std::string g_basic;  // Authorization header value of the seeded first client

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void Reset() {
  keywarden::fuzz::ResetRoot();
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value all;
  keywarden::fuzz::Require(clients.Get(&all) && all.size() > 0, "seeded clients");
  g_basic = "Basic " + Base64(all[0]["client_id"].asString() + ":" +
                              all[0]["client_secret"].asString());
}

void OAuthRequest(const char* path, bool with_basic, std::string_view body) {
  using keywarden::fuzz::Require;
  keywarden::authserver::Request request;
  request.method = std::string_view(path).starts_with("/.well-known") ? "GET" : "POST";
  request.path = path;
  request.content_type = "application/x-www-form-urlencoded";
  if (with_basic) request.authorization = g_basic;
  request.peer = "127.0.0.1";
  request.body = std::string(body);
  const keywarden::authserver::Response reply =
      keywarden::authserver::Handle({"http://127.0.0.1:8080"}, request);
  Require(reply.status == 200 || (reply.status >= 400 && reply.status < 500),
          "an OAuth endpoint answers 200 or 4xx", reply.body);
  const bool metadata = request.method == "GET";
  bool no_store = false;
  for (const auto& [name, value] : reply.headers) no_store = no_store || (name == "Cache-Control" && value == "no-store");
  Require(metadata || no_store, "token replies are never cached", path);
  if (reply.status == 200 && std::string_view(path) == "/oauth/revoke") {
    Require(reply.body.empty(), "revocation answers an empty 200", reply.body);
    return;
  }
  Json::Value parsed;
  std::string error;
  Require(keywarden::base::ParseStrictJson(reply.body, &parsed, &error) && parsed.isObject(),
          "an OAuth reply is one JSON object", reply.body);
  if (reply.status != 200) Require(parsed["error"].isString(), "an OAuth error names its error", reply.body);
}

bool IsRoutingName(const std::string& name) {
  return name == "api" || name == "version" || name == "method";
}

// NAME=VALUE lines; a line without '=' is a name with an empty value.
Json::Value FormParams(std::string_view text) {
  Json::Value params(Json::objectValue);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    const std::string name(line.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    if (IsRoutingName(name)) continue;
    params[name] = webapi::DecodeParam(value);
  }
  return params;
}

// One request to a row of the host's API table; false when the front would
// have refused it before dispatch.
bool HostRequest(const Row& row, bool json_body, std::string_view rest) {
  using keywarden::fuzz::Require;

  Json::Value params(Json::objectValue);
  if (json_body) {
    std::string error;
    // The front refuses a body that is not one strict JSON object before
    // anything is dispatched.
    if (!keywarden::base::ParseStrictJson(std::string(rest), &params, &error) || !params.isObject()) return false;
    for (const char* name : {"api", "version", "method"}) params.removeMember(name);
  } else {
    params = FormParams(rest);
  }

  const webapi::Reply reply = g_host->Dispatch(row.api, row.version, row.method, params);
  const bool table_row = static_cast<size_t>(&row - kRows) < kTableRows;
  if (table_row && keywarden::base::HoldsNul(params)) {
    Require(reply.http_status == 400 && !reply.success,
            "a parameter with a NUL is refused with 400 before the handler", reply.body);
  } else if (table_row) {
    Require(reply.http_status == 200, "a plug-in row answers with HTTP 200", reply.body);
  } else {
    Require(reply.http_status == 404 && !reply.success, "an unserved row is refused with 404",
            reply.body);
  }
  if (reply.raw) {
    Require(std::string_view(row.method) == "export" && reply.success,
            "only a successful export answers raw", reply.body);
    Require(reply.body.starts_with("Content-Type:application/octet-stream\n"),
            "the export starts with its header block", reply.body);
    Require(reply.body.ends_with("</table></body></html>\n"), "the export is complete",
            reply.body);
  } else {
    keywarden::fuzz::RequireEnvelope(reply.body, reply.success);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host = &keywarden::fuzz::LoadHost();
  Reset();
  std::atexit([] { std::fprintf(stderr, "fuzz_request: %u requests dispatched\n", g_inputs); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using keywarden::fuzz::Require;
  if (size < 2) return 0;
  const size_t pick = data[0] % kRowCount;
  const bool json_body = (data[1] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (pick >= kHostRows) {
    OAuthRequest(kOAuthPaths[pick - kHostRows], !json_body, rest);
  } else if (!HostRequest(kRows[pick], json_body, rest)) {
    return 0;
  }

  ++g_inputs;
  if (g_inputs % kCheckEvery == 0) {
    const std::string report = keywarden::scratch::IntegrityCheck();
    Require(report == "ok", "integrity_check", report);
    Json::Value settings;
    Require(keywarden::fuzz::SettingsReadable(&settings), "settings file parses");
  }
  if (g_inputs % kResetEvery == 0) Reset();
  return 0;
}
