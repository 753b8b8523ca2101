// `keywarden serve` and `keywarden worker`: the command lines of the HTTP
// front's supervisor and of its workers.
#include "serve.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "authserver/authserver.h"
#include "base/decimal.h"
#include "front/address_cap.h"
#include "front/supervisor.h"
#include "front/worker.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "options.h"
#include "pamhelper/pamhelper.h"
#include "webapi/host.h"

namespace keywarden::cli {
namespace {

constexpr char kServeUsage[] =
    "usage: keywarden serve [--listen ADDR:PORT]... [--admin-listen ADDR:PORT]... [--workers N]\n"
    "                       [--tls-cert FILE --tls-key FILE] [--user NAME] [--issuer URL]\n"
    "                       [--access-log] [--conn-per-address N]\n"
    "                       [--head-deadline SECONDS] [--body-deadline SECONDS]\n"
    "                       [--admin-connections N]\n"
    "  --listen ADDR:PORT        the OAuth endpoints, IPv4 or [IPv6]; may be repeated\n"
    "                            (default 127.0.0.1:8080)\n"
    "  --admin-listen ADDR:PORT  the console and the API, with limits of their own; may be\n"
    "                            repeated (default 127.0.0.1:8081)\n"
    "  --workers N               worker processes (default: the cores this process may use, 2 to 8)\n"
    "  --tls-cert FILE           PEM certificate chain: every listener serves TLS 1.2/1.3;\n"
    "  --tls-key FILE            its PEM private key (SIGHUP loads both again)\n"
    "  --user NAME               started as root: run the workers as NAME\n"
    "  --issuer URL              the OAuth issuer that clients use (default http(s)://ADDR:PORT\n"
    "                            of the first --listen), such as https://appliance.example\n"
    "  --access-log              write log/access.log (off by default; SIGUSR1 reopens the logs)\n"
    "  --conn-per-address N      connections one address may hold on the OAuth listeners\n"
    "                            (default 1024); past it: 503 with Retry-After\n"
    "  --head-deadline SECONDS   a request head must arrive whole within this time of the\n"
    "                            accept or of the previous reply (default 10); past it: 408\n"
    "  --body-deadline SECONDS   a request body must arrive within this time of its head\n"
    "                            (default 30); past it: 408 and the connection is closed\n"
    "  --admin-connections N     connections each worker takes on the admin listeners\n"
    "                            (default 256); past it: 503 with Retry-After\n"
    "  --plugin-dir DIR          for tests: also load the plug-ins in DIR\n"
    "  -h, --help                this text\n"
    "Runs in the foreground until Ctrl-C. Exit status: 0 stopped cleanly,\n"
    "1 could not start, 2 usage error.\n";

// Set by `make run` to the key that `keywarden init` has just made, so that
// the example curl line can show it. Read once and wiped from the
// environment before any child starts.
constexpr char kShownKeyVariable[] = "KEYWARDEN_NEW_ADMIN_KEY";

// Takes ready text and prints it above the full usage, so callers with a std::string pass c_str()
// of one that outlives the call.
int Usage(const char* problem) {
  std::fprintf(stderr, "serve: %s\n%s", problem, kServeUsage);
  return kExitUsage;
}

// getenv returns a pointer into the environment itself, so the value is copied before its bytes
// are overwritten. The result is empty when the variable is not set.
std::string TakeShownKey() {
  char* value = std::getenv(kShownKeyVariable);
  if (value == nullptr) return "";
  std::string key = value;
  // Overwrite the bytes too: unsetenv alone leaves them in /proc/PID/environ.
  std::memset(value, 'x', std::strlen(value));
  unsetenv(kShownKeyVariable);
  return key;
}

// Reads one option of `serve` at args[*i] (advancing *i past its value).
// Returns false with `*problem` set for a bad value or an unknown option.
bool ServeOption(const std::vector<std::string>& args, size_t* i,
                 webapi::front::ServeOptions* options, std::string* problem) {
  const std::string& arg = args[*i];
  // Options that need a value test this first. One that stands last without its value matches no
  // branch and ends in the "unknown or incomplete" message.
  const bool has_value = *i + 1 < args.size();
  // Shared by the two address options. It moves *i to the value and appends, so repeating an
  // option adds a listener; a bad address leaves the list as it was.
  auto address = [&](std::vector<webapi::front::ListenAddress>* into) {
    webapi::front::ListenAddress parsed;
    std::string why;
    if (!webapi::front::ParseListenAddress(args[++*i], &parsed, &why)) {
      *problem = arg + " " + why;
      return false;
    }
    into->push_back(parsed);
    return true;
  };
  if (arg == "--listen" && has_value) return address(&options->listen);
  if (arg == "--admin-listen" && has_value) return address(&options->admin_listen);
  if (arg == "--access-log") {
    options->access_log = true;
    return true;
  }
  if (arg == "--workers" && has_value) {
    // The message below spells the upper limit out as a number, so a change of kMaxSlots needs a
    // change there too.
    if (base::ParseDecimal(args[++*i], 1, webapi::front::AddressCap::kMaxSlots, &options->workers)) return true;
    *problem = "--workers takes a number from 1 to 64";
    return false;
  }
  // Picks the field that the option fills, so both deadlines share one range check and one
  // message. Null means that `arg` is neither of them.
  int* deadline = arg == "--head-deadline"   ? &options->head_seconds
                  : arg == "--body-deadline" ? &options->body_seconds
                                             : nullptr;
  if (deadline != nullptr && has_value) {
    if (base::ParseDecimal(args[++*i], 1, webapi::front::kMaxDeadlineSeconds, deadline)) return true;
    *problem = arg + " takes a number of seconds from 1 to " +
               std::to_string(webapi::front::kMaxDeadlineSeconds);
    return false;
  }
  if (arg == "--admin-connections" && has_value) {
    // 1 << 16 is the 65536 of the message; the two have to be changed together.
    if (base::ParseDecimal(args[++*i], 1, 1 << 16, &options->admin_connections)) return true;
    *problem = "--admin-connections takes a number from 1 to 65536";
    return false;
  }
  if (arg == "--conn-per-address" && has_value) {
    // Here the limit is 1 << 20, which the message gives as 1048576.
    if (base::ParseDecimal(args[++*i], 1, 1 << 20, &options->conn_per_address)) return true;
    *problem = "--conn-per-address takes a number from 1 to 1048576";
    return false;
  }
  // Plain text options are stored unchecked here, and the last one given wins. RunServe looks at
  // the issuer and the TLS pair after the loop, when all the options are known.
  std::string* text = arg == "--user"         ? &options->user
                      : arg == "--tls-cert"   ? &options->tls_cert
                      : arg == "--tls-key"    ? &options->tls_key
                      : arg == "--issuer"     ? &options->issuer
                                              : nullptr;
  if (text != nullptr && has_value) {
    *text = args[++*i];
    return true;
  }
  if (arg == "--plugin-dir" && has_value) {
    // Each use adds a folder rather than replacing the one before.
    options->extra_plugin_dirs.emplace_back(args[++*i]);
    return true;
  }
  *problem = "unknown or incomplete option '" + arg + "'";
  return false;
}

}  // namespace

// Checks run from the command line outwards: options, then how they fit together, then the stored
// settings. A mistake in the options is therefore reported as a usage error before the settings
// are looked at.
int RunServe(int argc, char** argv) {
  webapi::front::ServeOptions options;
  // Taken before any option is read, so the key leaves the environment even when the command only
  // prints its help or stops on an error.
  options.shown_key = TakeShownKey();
  std::vector<std::string> args = SplitOptions(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsHelp(args[i])) {
      std::fputs(kServeUsage, stdout);
      return kExitOk;
    }
    std::string problem;
    // ServeOption leaves `i` on the last argument it used, and the loop's own ++i then moves to
    // the next option.
    if (!ServeOption(args, &i, &options, &problem)) return Usage(problem.c_str());
  }
  std::string why;
  // An empty issuer is allowed and skips the check; the help text gives the default that applies
  // then.
  if (!options.issuer.empty() && !keywarden::authserver::ValidIssuer(options.issuer, &why)) {
    return Usage(("--issuer: " + why).c_str());
  }
  // True when exactly one of the two is set. Both together turn TLS on, and neither leaves it off.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return Usage("--tls-cert and --tls-key go together");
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
  // The supervisor's result becomes the exit status of the command. `options` is not used again
  // after the move.
  return webapi::front::Serve(std::move(options));
}

namespace {

// "FD:public" or "FD:admin", as the supervisor passes a listening socket.
bool ParseListenFd(const char* text, webapi::front::WorkerListener* out) {
  std::string_view value(text);
  const size_t colon = value.find(':');
  int fd = -1;
  // For "7:public" the colon is at index 1, the descriptor is 7 and the kind is "public". Numbers
  // below 3 are refused because they are the standard streams.
  if (colon == std::string_view::npos || !base::ParseDecimal(value.substr(0, colon), 3, 1 << 20, &fd)) {
    return false;
  }
  const std::string_view kind = value.substr(colon + 1);
  if (kind != "public" && kind != "admin") return false;
  out->fd = fd;
  out->kind = kind == "public" ? webapi::front::Listener::kPublic : webapi::front::Listener::kAdmin;
  // SO_ACCEPTCONN is nonzero only for a socket that is already listening. A closed descriptor or
  // one that is no socket makes getsockopt fail, so a wrong number is caught here and not at the
  // first accept. `out` is already filled by then, so the caller must drop it on false.
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// One option of `worker` at argv[*i]; false for an unknown or bad one.
bool WorkerOption(int argc, char** argv, int* i, webapi::front::WorkerOptions* options) {
  const std::string_view arg = argv[*i];
  // Every worker option takes a value, so a lone last argument is refused whatever its name. The
  // arguments are used as they come: "--slot=1" is not split here as it would be for `serve`.
  if (*i + 1 >= argc) return false;
  const char* value = argv[++*i];
  if (arg == "--listen-fd") {
    webapi::front::WorkerListener listener;
    if (!ParseListenFd(value, &listener)) return false;
    options->listeners.push_back(listener);
    return true;
  }
  if (arg == "--pam-door") {
    // The password helper's door (pamhelper/pamhelper.h), inherited.
    int door = -1;
    if (!base::ParseDecimal(value, 3, 1 << 20, &door)) return false;
    // The door is handed to the helper's client side at once and is not kept in `options`.
    keywarden::pamhelper::SetWorkerDoor(door);
    return true;
  }
  // Slot and descriptor numbers share one range that starts at 0, unlike the listening sockets and
  // the door, which start at 3.
  int* number = arg == "--slot" ? &options->slot
                : arg == "--cap-fd" ? &options->cap_fd
                : arg == "--ready-fd" ? &options->ready_fd
                                      : nullptr;
  if (number != nullptr) return base::ParseDecimal(value, 0, 1 << 20, number);
  int* seconds = arg == "--head-seconds"   ? &options->head_seconds
                 : arg == "--body-seconds" ? &options->body_seconds
                                           : nullptr;
  if (seconds != nullptr) {
    // Uses the same limits as the deadlines of `serve`, so a value accepted there is accepted here
    // too.
    return base::ParseDecimal(value, 1, webapi::front::kMaxDeadlineSeconds, seconds);
  }
  if (arg == "--admin-budget") return base::ParseDecimal(value, 1, 1 << 16, &options->admin_budget);
  if (arg == "--plugin-dir") {
    options->plugin_dirs.emplace_back(value);
    return true;
  }
  // The last group of names: an argument that matches none of them is unknown and ends the worker.
  std::string* text = arg == "--issuer"      ? &options->issuer
                      : arg == "--web-dir"   ? &options->web_dir
                      : arg == "--error-log" ? &options->error_log
                      : arg == "--access-log" ? &options->access_log
                      : arg == "--tls-cert"  ? &options->tls_cert
                      : arg == "--tls-key"   ? &options->tls_key
                                             : nullptr;
  if (text == nullptr) return false;
  *text = value;
  return true;
}

}  // namespace

// The defaults are set before the options are read, so a --plugin-dir adds to the default folders
// and does not replace them.
int RunWorker(int argc, char** argv) {
  webapi::front::WorkerOptions options;
  options.plugin_dirs = webapi::DefaultPluginDirs();
  options.admin_key_path = keywarden::kWebapiSettingsPath;
  // The store's begin and end functions are handed over as a pair, in that order, for the worker
  // to call around its requests.
  options.request_hooks = {KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest};
  for (int i = 0; i < argc; ++i) {
    if (!WorkerOption(argc, argv, &i, &options)) {
      std::fprintf(stderr, "worker: unknown or bad option '%s'\n", argv[i]);
      return kExitUsage;
    }
  }
  // A bad --listen-fd has already ended the loop, so this catches a worker that was given none, as
  // when it is started by hand.
  if (options.listeners.empty()) {
    std::fputs("worker: no listening socket; `keywarden serve` starts the workers\n", stderr);
    return kExitUsage;
  }
  return webapi::front::RunHttpWorker(options);
}

}  // namespace keywarden::cli
