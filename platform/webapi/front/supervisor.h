// `keywarden serve`: the supervisor of the HTTP front. It prepares the
// package root, creates every listening socket (one per worker slot and
// listener, SO_REUSEPORT), starts N workers (this program in worker mode)
// and replaces any that dies in its slot, on the same sockets. It forwards
// SIGHUP (certificate reload) and SIGUSR1 (log reopening, which it also does
// for its own error log) to the workers, and on SIGINT or SIGTERM stops them
// all and closes the sockets.
//
// Files in the package root: etc/, run/ and log/ are 0700 folders of the
// account the workers run as (refusing to start when another user owns
// one); run/serve.lock is held while the server runs; log/ has the error
// log (the workers' refusals and the supervisor's own events) and, with
// --access-log, the access log.
#pragma once

#include <string>
#include <vector>

#include "listen_address.h"
#include "worker.h"

namespace webapi::front {

// Connections one peer address may hold open on the public listeners,
// across all workers: room for a reverse proxy's or a NAT gateway's pool,
// while one address still holds a small share of what the workers take.
inline constexpr int kDefaultConnectionsPerAddress = 1024;

struct ServeOptions {
  std::vector<ListenAddress> listen;        // public; empty: 127.0.0.1:8080
  std::vector<ListenAddress> admin_listen;  // empty: 127.0.0.1:8081
  int workers = 0;  // 0: DefaultWorkerCount()
  // The OAuth issuer identifier; empty: http(s)://ADDR:PORT of the first
  // public listener.
  std::string issuer;
  // Plug-in folders searched after the default ones. For tests: a folder of
  // test plug-ins loaded beside the real plug-in.
  std::vector<std::string> extra_plugin_dirs;
  // When not empty: the unprivileged user that the workers run as, who is
  // given etc/, run/ and log/ (the supervisor must be root).
  std::string user;
  // The admin key when the caller has just made it, for the example curl
  // line; empty prints a placeholder instead.
  std::string shown_key;
  std::string tls_cert, tls_key;  // both or neither
  bool access_log = false;
  int conn_per_address = kDefaultConnectionsPerAddress;
  // Deadlines of a request's head (from the accept, or from the end of the
  // previous reply) and of its body (from the end of the head).
  int head_seconds = kHeadSeconds;
  int body_seconds = kBodySeconds;
  // Connections each worker takes on the admin listeners; past it, 503.
  int admin_connections = kAdminBudget;
};

// The number of cores this process may run on (its CPU affinity, which
// taskset or a container narrows), at least 2 and at most 8.
int DefaultWorkerCount();

// Runs the front until a stop signal. Returns 0 after a clean stop, 1 when
// the front cannot start (the reason printed to standard error).
int Serve(ServeOptions options);

}  // namespace webapi::front
