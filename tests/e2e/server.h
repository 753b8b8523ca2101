// `keywarden serve` run by a test: started on free loopback ports (a public
// listener and an admin listener) with the test plug-ins loaded and the
// access log on, stopped (SIGINT) and waited for at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "scratch_root.h"

namespace keywarden::e2e {

// A port on 127.0.0.1 that nothing listens on at the time of the call.
int FreePort();

class Server {
 public:
  Server() = default;
  ~Server();  // interrupts a server that still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server with `workers` workers (and `extra_args` on its
  // command line) and returns once both listeners answer HTTP. A missing
  // settings file is first written with the defaults, as `keywarden init`
  // leaves a root. False, with `*error` set, when it does not answer within
  // 20 s. A non-empty `wrapper` is a command
  // that runs the server as the rest of its own command line, and execs it
  // (so that the server keeps the process the test started).
  bool Start(int workers, std::string* error, const std::vector<std::string>& extra_args = {},
             const std::vector<std::string>& wrapper = {});
  // Sends SIGINT and waits up to 20 s. The exit status, or -1 when the
  // server did not end (it is then killed).
  int Interrupt();

  // The admin listener: it serves everything (/webapi, the console, the
  // OAuth endpoints). The public listener serves only the OAuth endpoints,
  // under the public limits (head deadline, per-address cap).
  int port() const { return admin_port_; }
  int public_port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the server wrote to its standard output and error.
  std::string Output() const;
  // The server's child processes: all, and those running as workers.
  std::vector<pid_t> Children() const;
  std::vector<pid_t> Workers() const;

 private:
  pid_t pid_ = -1;  // running iff > 0
  int port_ = 0;        // the public listener
  int admin_port_ = 0;  // the admin listener
  std::string output_path_;
};

// Runs `keywarden` with `args` to its end; its exit status, and its standard
// output and error in `*output`.
int RunKeywarden(const std::vector<std::string>& args, std::string* output);

// True when nothing accepts connections on 127.0.0.1:`port`.
bool NothingListensOn(int port);

// Whether process `pid` exists (a zombie counts).
bool ProcessExists(pid_t pid);

// The whole text of a file; empty when it cannot be read.
using scratch::FileText;

}  // namespace keywarden::e2e
