/*
 * Runs the built `keywarden` binary as a child process for the tests, with its standard output and
 * error sent to a file that is read back as text. Start picks two ports, spawns the server and
 * polls until it is ready, while RunKeywarden waits for a run that ends by itself. Both go through
 * Spawn, and WaitFor bounds the waits for an exit. The child's pid ties the Server methods
 * together: Interrupt signals and reaps it, and Children looks it up as a parent in /proc.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"

namespace keywarden::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The wrapper's words come first in the argument list, so execvp looks up the wrapper when there
// is one, and the binary's path is just one of its arguments. A failed exec reaches the caller
// only as exit code 127; a failed fork comes back as -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output_path,
            const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(std::string(kBuildBinDir) + "/keywarden");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers refer into the strings of `argv`, which must not change from here on. The list
  // is built before the fork, so the child has nothing left to allocate.
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = open("/dev/null", O_RDONLY);
  // _exit, unlike exit, keeps the child from running the test process's exit handlers or flushing
  // its copied stdio buffers.
  if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
  execvp(raw[0], raw.data());
  _exit(127);
}

// Waits for `pid` up to `seconds`; its status, or -1 when it still runs.
int WaitFor(pid_t pid, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // This is the raw wait status, not the exit code: a process that exits with 1 gives 256.
    if (done == pid) return status;
    if (done < 0 || Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0 here, so the kernel picks a free one, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

Server::~Server() {
  if (pid_ > 0) Interrupt();
}

bool Server::Start(int workers, std::string* error, const std::vector<std::string>& extra_args,
                   const std::vector<std::string>& wrapper) {
  // A root that `keywarden init` made has a settings file, without which
  // serve refuses to start.
  if (!fs::exists(kSettingsPath) &&
      !scratch::WriteFileText(kSettingsPath,
                              scratch::SettingsText(KOVAOAUTHSERVER::DefaultSettings()), error)) {
    return false;
  }
  port_ = FreePort();
  admin_port_ = FreePort();
  while (admin_port_ == port_) admin_port_ = FreePort();
  // A wrapped server gets a file named after its port, such as e2e-serve-40001.out, so that it can
  // run beside an unwrapped one without sharing its output.
  output_path_ = std::string(kTargetDir) + (wrapper.empty() ? "/e2e-serve.out" : "/e2e-serve-" +
                                            std::to_string(port_) + ".out");
  std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:" + std::to_string(port_),
                                   "--admin-listen", "127.0.0.1:" + std::to_string(admin_port_),
                                   "--access-log", "--workers", std::to_string(workers), "--plugin-dir",
                                   KEYWARDEN_E2E_PLUGIN_DIR, "--plugin-dir",
                                   KEYWARDEN_HOST_TEST_PLUGIN_DIR};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // Gone before the child starts: a previous server's "Keywarden serves"
  // must not be read as this one's.
  std::remove(output_path_.c_str());
  pid_ = Spawn(args, output_path_, wrapper);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused; clearing it keeps the destructor
      // from signalling another process.
      pid_ = -1;
      *error = "keywarden serve ended at start: " + Output();
      return false;
    }
    // Ready when it says so (once every worker has loaded) and the static
    // files and the workers answer (over TLS, the test asks them itself).
    const bool tls = std::find(extra_args.begin(), extra_args.end(), "--tls-cert") != extra_args.end();
    if (Output().find("Keywarden serves") != std::string::npos && tls) return true;
    // The probes carry no credentials, so the 401 is the expected answer and shows that requests
    // to /webapi are handled.
    if (Output().find("Keywarden serves") != std::string::npos &&
        Send(admin_port_, {"GET", "/", {}, ""}).status == 200 &&
        Send(admin_port_, {"GET", "/webapi", {}, ""}).status == 401 &&
        Send(port_, {"GET", "/oauth/", {}, ""}).status == 404) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "keywarden serve did not answer within 20 s: " + Output();
  // `pid_` stays set after a timeout, so the destructor still stops the child.
  return false;
}

int Server::Interrupt() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGINT);
  int status = WaitFor(pid_, 20);
  if (status < 0) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it reaps the child, leaving no zombie.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status;
}

std::string Server::Output() const { return FileText(output_path_); }

std::vector<pid_t> Server::Children() const {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = FileText(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one ends it. From "42 (a) b) S 7", skipping two characters leaves "S 7": state S,
    // parent 7. A process that ended during the scan gives empty text and is skipped.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid_) children.push_back(std::stoi(name));
  }
  return children;
}

std::vector<pid_t> Server::Workers() const {
  std::vector<pid_t> workers;
  for (pid_t child : Children()) {
    std::string cmdline = FileText("/proc/" + std::to_string(child) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so this matches `worker` only as a whole
    // argument after the first. The length 8 is given because the literal would otherwise end at
    // its leading NUL.
    if (cmdline.find(std::string("\0worker\0", 8)) != std::string::npos) workers.push_back(child);
  }
  return workers;
}

int RunKeywarden(const std::vector<std::string>& args, std::string* output) {
  std::string path = std::string(kTargetDir) + "/e2e-run.out";
  pid_t pid = Spawn(args, path);
  int status = WaitFor(pid, 30);
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *output = FileText(path);
  // Decodes the wait status: 256 becomes 1, while a timeout or death by a signal gives -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NothingListensOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  close(fd);
  return refused;
}

// Signal 0 delivers nothing and only checks the pid. A failure such as EPERM still means that the
// process exists.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }


}  // namespace keywarden::e2e
