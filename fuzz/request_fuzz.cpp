// Fuzz target: the host's request path. The input picks a row of the API
// table and carries the parameters either as NAME=VALUE lines (each value
// decoded as the HTTP front decodes a form or query parameter) or as a JSON
// body. The request is dispatched into the real plug-in over the real store.
//
// Input layout: byte 0 picks the row (15 table rows, then an unknown method
// and an unsupported version); byte 1 even: the rest is NAME=VALUE lines,
// odd: the rest is a JSON body, which must be one object.
//
// After every input: the reply is one well-formed envelope (or, for a
// successful export, the raw download); a plug-in row never answers with a
// host refusal or an internal error. Every kCheckEvery inputs the database
// passes integrity_check and the settings file still parses; every
// kResetEvery inputs the root is reset so that the database stays small.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

#include "base/strict_json.h"
#include "fuzz/fuzz_support.h"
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
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

constexpr unsigned kCheckEvery = 64;
constexpr unsigned kResetEvery = 512;

const webapi::PluginHost* g_host = nullptr;
unsigned g_inputs = 0;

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host = &keywarden::fuzz::LoadHost();
  keywarden::fuzz::ResetRoot();
  std::atexit([] { std::fprintf(stderr, "fuzz_request: %u requests dispatched\n", g_inputs); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using keywarden::fuzz::Require;
  if (size < 2) return 0;
  const Row& row = kRows[data[0] % kRowCount];
  const bool json_body = (data[1] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  Json::Value params(Json::objectValue);
  if (json_body) {
    std::string error;
    // The front refuses a body that is not one strict JSON object before
    // anything is dispatched.
    if (!keywarden::base::ParseStrictJson(std::string(rest), &params, &error) || !params.isObject()) return 0;
    for (const char* name : {"api", "version", "method"}) params.removeMember(name);
  } else {
    params = FormParams(rest);
  }

  const webapi::Reply reply = g_host->Dispatch(row.api, row.version, row.method, params);
  const bool table_row = static_cast<size_t>(&row - kRows) < kTableRows;
  if (table_row) {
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

  ++g_inputs;
  if (g_inputs % kCheckEvery == 0) {
    const std::string report = keywarden::scratch::IntegrityCheck();
    Require(report == "ok", "integrity_check", report);
    Json::Value settings;
    Require(keywarden::fuzz::SettingsReadable(&settings), "settings file parses");
  }
  if (g_inputs % kResetEvery == 0) keywarden::fuzz::ResetRoot();
  return 0;
}
