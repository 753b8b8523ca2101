// `keywarden serve` and `keywarden worker`: the command lines of the HTTP
// front's supervisor and of its FastCGI workers.
#include "serve.h"

#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "authserver/authserver.h"
#include "front/supervisor.h"
#include "front/worker.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "options.h"
#include "webapi/host.h"

namespace keywarden::cli {
namespace {

constexpr char kServeUsage[] =
    "usage: keywarden serve [--listen ADDR:PORT] [--workers N] [--user NAME] [--issuer URL]\n"
    "  --listen ADDR:PORT  IPv4 address and port to serve on (default 127.0.0.1:8080)\n"
    "  --workers N         FastCGI workers (default: the cores this process may use, 2 to 8)\n"
    "  --user NAME         started as root: run lighttpd and the workers as NAME\n"
    "  --issuer URL        the OAuth issuer that clients use (default http://ADDR:PORT),\n"
    "                      such as https://appliance.example behind a TLS proxy\n"
    "  --plugin-dir DIR    for tests: also load the plug-ins in DIR\n"
    "  -h, --help          this text\n"
    "Runs in the foreground until Ctrl-C. Exit status: 0 stopped cleanly,\n"
    "1 could not start or lighttpd ended, 2 usage error.\n";

// Set by `make run` to the key that `keywarden init` has just made, so that
// the example curl line can show it. Read once and wiped from the
// environment before any child starts.
constexpr char kShownKeyVariable[] = "KEYWARDEN_NEW_ADMIN_KEY";

bool ParseInt(std::string_view text, int min, int max, int* out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

int Usage(const char* problem) {
  std::fprintf(stderr, "serve: %s\n%s", problem, kServeUsage);
  return kExitUsage;
}

std::string TakeShownKey() {
  char* value = std::getenv(kShownKeyVariable);
  if (value == nullptr) return "";
  std::string key = value;
  // Overwrite the bytes too: unsetenv alone leaves them in /proc/PID/environ.
  std::memset(value, 'x', std::strlen(value));
  unsetenv(kShownKeyVariable);
  return key;
}

}  // namespace

int RunServe(int argc, char** argv) {
  webapi::front::ServeOptions options;
  options.shown_key = TakeShownKey();
  std::vector<std::string> args = SplitOptions(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    bool has_value = i + 1 < args.size();
    if (IsHelp(arg)) {
      std::fputs(kServeUsage, stdout);
      return kExitOk;
    } else if (arg == "--listen" && has_value) {
      std::string_view value = args[++i];
      size_t colon = value.rfind(':');
      if (colon == std::string_view::npos || colon == 0 ||
          !ParseInt(value.substr(colon + 1), 1, 65535, &options.port)) {
        return Usage("--listen takes ADDR:PORT, such as 127.0.0.1:8080");
      }
      options.bind = std::string(value.substr(0, colon));
    } else if (arg == "--workers" && has_value) {
      if (!ParseInt(args[++i], 1, 64, &options.workers)) {
        return Usage("--workers takes a number from 1 to 64");
      }
    } else if (arg == "--user" && has_value) {
      options.user = args[++i];
    } else if (arg == "--plugin-dir" && has_value) {
      options.extra_plugin_dirs.emplace_back(args[++i]);
    } else if (arg == "--issuer" && has_value) {
      options.issuer = args[++i];
      std::string why;
      if (!keywarden::authserver::ValidIssuer(options.issuer, &why)) {
        return Usage(("--issuer: " + why).c_str());
      }
    } else {
      return Usage(("unknown or incomplete option '" + std::string(arg) + "'").c_str());
    }
  }
  // Settings that cannot be read are no reason to issue by the defaults:
  // refuse to start instead.
  std::string settings_error;
  if (!KOVAOAUTHSERVER::CheckSettings(&settings_error)) {
    std::fprintf(stderr,
                 "keywarden serve: %s; repair the settings file (`keywarden init` writes the "
                 "defaults where it is missing)\n",
                 settings_error.c_str());
    return 1;
  }
  return webapi::front::Serve(options);
}

int RunWorker(int argc, char** argv) {
  webapi::front::WorkerOptions options;
  options.listen_fd = 0;
  options.plugin_dirs = webapi::DefaultPluginDirs();
  options.admin_key_path = keywarden::kWebapiSettingsPath;
  options.request_hooks = {KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest};
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plugin-dir") == 0 && i + 1 < argc) {
      options.plugin_dirs.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--issuer") == 0 && i + 1 < argc) {
      options.issuer = argv[++i];
    } else {
      std::fprintf(stderr, "worker: unknown option '%s'\n", argv[i]);
      return kExitUsage;
    }
  }
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(options.listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      listening == 0) {
    std::fputs("worker: standard input is not a listening socket; `keywarden serve` starts "
               "the workers\n",
               stderr);
    return kExitUsage;
  }
  return webapi::front::RunFastCgiWorker(options);
}

}  // namespace keywarden::cli
