// One FastCGI worker of the HTTP front: a single-threaded loop that accepts
// requests on a listening socket shared with its sibling workers, answers
// each through the plug-in host and writes one line to standard error for
// every request it refuses.
#pragma once

#include <string>
#include <vector>

#include "webapi/host.h"

namespace webapi::front {

// Exit status of a worker that could not start (no plug-in, no admin key):
// restarting it would fail the same way.
inline constexpr int kWorkerStartFailed = 3;

struct WorkerOptions {
  int listen_fd = 0;                      // a listening stream socket
  std::vector<std::string> plugin_dirs;   // searched for plug-ins, in order
  std::string admin_key_path;             // the stored admin key digest
  std::string issuer;                     // the OAuth issuer identifier
  RequestHooks request_hooks;             // run around every handler call
};

// Loads the plug-ins and the admin key once, then serves until the process
// is signalled or the socket fails. Returns the process's exit status:
// kWorkerStartFailed when loading fails (the reason on standard error).
int RunFastCgiWorker(const WorkerOptions& options);

}  // namespace webapi::front
