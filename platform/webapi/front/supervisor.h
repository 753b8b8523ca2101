// `keywarden serve`: the supervisor of the HTTP front. It binds the one
// FastCGI socket that every worker accepts on, runs N workers (this program
// in worker mode) and lighttpd in the foreground, restarts a worker that
// dies, and on SIGINT or SIGTERM stops them all and removes the socket.
// lighttpd serves the port with DefaultLighttpdProcesses() event loops: one
// process when that is 1, otherwise that many of lighttpd's own workers
// (server.max-worker) on its one listening socket, under the process the
// supervisor starts, which watches and restarts them. They form one process
// group that the supervisor signals whole, and as the subreaper of its tree
// it reaps any of them left behind, so none outlives the front. Each writes
// whole lines to the shared access and error logs (opened for appending), so
// lines of different processes never mix.
//
// Files in the package root: etc/, run/ and log/ are made 0700 folders of
// the account the front runs as (refusing to start when another user owns
// one); run/ holds the socket (0600) and the written lighttpd configuration,
// log/ the access log and the error log; refusals of the workers and the
// supervisor's own events go to the error log as well.
#pragma once

#include <string>
#include <vector>

namespace webapi::front {

struct ServeOptions {
  std::string bind = "127.0.0.1";  // an IPv4 address
  int port = 8080;
  int workers = 0;  // 0: DefaultWorkerCount()
  // The OAuth issuer identifier; empty: http://ADDR:PORT of bind and port.
  std::string issuer;
  // Plug-in folders searched after the default ones. For tests: a folder of
  // test plug-ins loaded beside the real plug-in.
  std::vector<std::string> extra_plugin_dirs;
  // When not empty: the unprivileged user that lighttpd and the workers run
  // as, who is given etc/, run/ and log/ (the supervisor must be root).
  std::string user;
  // The admin key when the caller has just made it, for the example curl
  // line; empty prints a placeholder instead.
  std::string shown_key;
};

// The number of cores this process may run on (its CPU affinity, which
// taskset or a container narrows), at least 2 and at most 8.
int DefaultWorkerCount();

// How many lighttpd processes serve the port: a quarter of the cores this
// process may run on, at least 1 and at most 4. One event loop is the front's
// ceiling for small calls well before the workers are; a process per four
// cores leaves the rest to the workers.
int DefaultLighttpdProcesses();

// Runs the front until a stop signal. Returns 0 after a clean stop, 1 when
// the front cannot start (the reason printed to standard error) or lighttpd
// ends by itself.
int Serve(const ServeOptions& options);

}  // namespace webapi::front
