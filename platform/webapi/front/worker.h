// One worker of the HTTP front: a single-threaded event loop that accepts
// connections on the listening sockets its supervisor handed it (shared
// through SO_REUSEPORT with its sibling workers), keeps many of them open
// at once with keep-alive, and answers each whole request synchronously,
// one at a time, through the router. A crash takes down only this worker's
// connections; the supervisor starts a new worker in its slot, on the same
// sockets.
//
// Limits it enforces, per connection:
// - the whole request head within its deadline (head_seconds, by default
//   kHeadSeconds) of the accept (of the end of the previous reply on a
//   kept-alive connection), however slowly it trickles in; the body within
//   its deadline (body_seconds, by default kBodySeconds) after the head;
// - a head of at most 16 KiB (431), a body of at most kMaxBodyBytes (413, on
//   its Content-Length before any of it is read);
// - per listener kind, a budget of open connections per worker; on the
//   public listener also the per-address cap shared by all workers. A
//   connection past either is answered 503 with Retry-After, never closed
//   unanswered.
// Signals: SIGTERM stops accepting and ends the worker once its open
// replies are sent (at most kStopSeconds); SIGHUP loads the TLS certificate
// again for new connections (open ones keep theirs); SIGUSR1 reopens the
// error and access logs.
#pragma once

#include <string>
#include <vector>

#include "http_types.h"
#include "webapi/host.h"

namespace webapi::front {

// Exit status of a worker that could not start (no plug-in, no admin key):
// restarting it would fail the same way.
inline constexpr int kWorkerStartFailed = 3;

inline constexpr int kHeadSeconds = 10;
inline constexpr int kBodySeconds = 30;
// The longest deadline either may be given.
inline constexpr int kMaxDeadlineSeconds = 3600;
inline constexpr int kStopSeconds = 3;
// Open connections one worker keeps per listener kind (the admin one's by
// default: WorkerOptions::admin_budget).
inline constexpr int kPublicBudget = 4096;
inline constexpr int kAdminBudget = 256;

struct WorkerListener {
  int fd = -1;  // a listening socket, inherited
  Listener kind = Listener::kPublic;
};

struct WorkerOptions {
  std::vector<WorkerListener> listeners;
  int slot = 0;      // this worker's slot (for the per-address cap)
  int cap_fd = -1;   // the shared per-address table; -1: no cap
  std::vector<std::string> plugin_dirs;  // searched for plug-ins, in order
  std::string admin_key_path;            // the stored admin key digest
  std::string issuer;                    // the OAuth issuer identifier
  std::string web_dir;                   // the console's files
  RequestHooks request_hooks;            // run around every handler call
  std::string tls_cert, tls_key;         // both empty: plain HTTP
  std::string access_log;                // empty: no access log
  std::string error_log;                 // reopened on SIGUSR1 onto fd 2
  int ready_fd = -1;  // written one byte (then closed) once serving; -1: none
  int head_seconds = kHeadSeconds;  // 1 to kMaxDeadlineSeconds
  int body_seconds = kBodySeconds;  // 1 to kMaxDeadlineSeconds
  int admin_budget = kAdminBudget;  // open admin connections, at least 1
};

// A reply that built something large (a log export reads the whole log)
// leaves that memory free inside the heap, where the allocator keeps it;
// this hands it back to the system once much of it lies free, so that the
// worker does not stay at its largest size for good.
void GiveBackFreedMemory();

// Loads the plug-ins, the admin key and the TLS certificate once, then
// serves until SIGTERM. Returns the process's exit status:
// kWorkerStartFailed when loading fails (the reason on standard error).
int RunHttpWorker(const WorkerOptions& options);

}  // namespace webapi::front
