// `keywarden serve`: the supervisor of the HTTP front. It binds the one
// FastCGI socket that every worker accepts on, runs N workers (this program
// in worker mode) and lighttpd in the foreground, restarts a worker that
// dies, and on SIGINT or SIGTERM stops them all and removes the socket.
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

// The number of cores, at least 2 and at most 8.
int DefaultWorkerCount();

// Runs the front until a stop signal. Returns 0 after a clean stop, 1 when
// the front cannot start (the reason printed to standard error) or lighttpd
// ends by itself.
int Serve(const ServeOptions& options);

}  // namespace webapi::front
