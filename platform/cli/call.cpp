// keywarden call: one request dispatched in-process, as the server would.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "oauthstore/request.h"
#include "webapi/host.h"

namespace keywarden::cli {
namespace {

constexpr char kCallUsage[] = "usage: keywarden call API VERSION METHOD [NAME=VALUE ...]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "call: %s\n%s", why.c_str(), kCallUsage);
  return kExitUsage;
}

bool ParseVersion(const char* text, int* version) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *version);
  return ec == std::errc() && ptr == end && ptr != text;
}

}  // namespace

int RunCall(int argc, char** argv) {
  if (argc < 3) return Usage("API, VERSION and METHOD are required");
  std::string api = argv[0];
  int version = 0;
  if (!ParseVersion(argv[1], &version)) return Usage(std::string("bad VERSION '") + argv[1] + "'");
  std::string method = argv[2];

  Json::Value params(Json::objectValue);
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr || eq == argv[i]) {
      return Usage(std::string("parameter '") + argv[i] + "' is not NAME=VALUE");
    }
    std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
    if (params.isMember(name)) return Usage("parameter '" + name + "' given twice");
    params[name] = webapi::DecodeParam(eq + 1);
  }

  webapi::PluginHost host;
  std::string error;
  if (!host.Load(webapi::DefaultPluginDirs(), &error)) {
    std::fprintf(stderr, "call: %s\n", error.c_str());
    return kExitUsage;
  }
  host.SetRequestHooks({KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest});
  webapi::Reply reply = host.Dispatch(api, version, method, params);
  // A raw reply is the handler's bytes exactly; an envelope is one line.
  std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
  if (!reply.raw) std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) return kExitError;
  if (reply.http_status == 404) return kExitUsage;
  return reply.success ? kExitOk : kExitError;
}

}  // namespace keywarden::cli
