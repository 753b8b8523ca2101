// The HTTP front's supervisor.
#include "supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include "authserver/authserver.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/file.h"
#include "keywarden/paths.h"
#include "lighttpd_conf.h"
#include "log_line.h"
#include "request.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"
#include "worker.h"

namespace webapi::front {
namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "keywarden-serve";
// A worker that keeps dying this soon after its start is broken, not unlucky.
constexpr double kQuickDeathSeconds = 1.0;
constexpr int kQuickDeathsAllowed = 10;

volatile sig_atomic_t gStopSignal = 0;

void OnStop(int signo) { gStopSignal = signo; }
// Its arrival is what ends the supervisor's wait; the children are then reaped.
void OnChild(int) {}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using keywarden::base::ErrnoText;
using keywarden::base::UniqueFd;


// The account that lighttpd and the workers run as and that owns etc/,
// run/ and log/: the running user, or the user of `serve --user`.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string group;
};

// The first executable "lighttpd" on PATH or in the usual sbin folders
// (which an ordinary user's PATH often lacks); empty when there is none.
std::string FindLighttpd() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  size_t at = 0;
  while (at <= rest.size()) {
    size_t colon = rest.find(':', at);
    if (colon == std::string::npos) colon = rest.size();
    if (colon > at) dirs.push_back(rest.substr(at, colon - at));
    at = colon + 1;
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.emplace_back(dir);
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/lighttpd";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// At most this many connections from one peer address are open in lighttpd
// at once; more are closed as they arrive. A browser uses a handful, so this
// leaves room for several administrators behind one address, while one
// address can hold only a small share of server.max-connections (1024).
// Each lighttpd process counts only its own connections, so with several
// each takes its part of the cap (rounded down): one address never holds
// more than this many in all, however the processes share them.
constexpr int kConnectionsPerAddress = 64;
constexpr char kConnectionCapVariable[] = "KEYWARDEN_CONNECTIONS_PER_ADDRESS";
constexpr char kConnectionCapFile[] = "keywarden-conn-cap.so";

// The connection cap library: in the build tree beside this program, or in
// the package root's lib/; empty when neither has it.
std::string FindConnectionCap(const std::string& self) {
  std::vector<std::string> candidates = {
      fs::path(self).parent_path().parent_path() / "lib" / "lighttpd" / kConnectionCapFile,
      std::string(keywarden::kTargetLibDir) + "/lighttpd/" + kConnectionCapFile,
  };
  for (const std::string& path : candidates) {
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

std::string UserName(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

// Makes `dir` a folder of mode 0700 that `account` owns: creates it, or
// tightens one that exists and hands it over from the running user (root,
// when `account` is another user) to `account`, with the entries directly
// in it. Refuses anything but a real folder (a symbolic link too), and a
// folder that belongs to some other user, who could change what the server
// reads or put a socket of its own in its place.
bool MakePrivateDir(const std::string& dir, const Account& account, std::string* error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = ErrnoText("cannot create " + dir);
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    *error = ErrnoText("cannot look at " + dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a folder (a symbolic link or another file is in its place); "
                   "remove it and start again";
    return false;
  }
  if (st.st_uid != account.uid && st.st_uid != geteuid()) {
    *error = dir + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(account.uid) +
             "; another user must not own the server's files (chown it, or remove it)";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    *error = ErrnoText("cannot make " + dir + " private (mode 0700)");
    return false;
  }
  if (account.uid == geteuid()) return true;
  if (lchown(dir.c_str(), account.uid, account.gid) != 0) {
    *error = ErrnoText("cannot give " + dir + " to " + account.name);
    return false;
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (lchown(entry.path().c_str(), account.uid, account.gid) != 0) {
      *error = ErrnoText("cannot give " + entry.path().string() + " to " + account.name);
      return false;
    }
  }
  if (ec) {
    *error = "cannot list " + dir + ": " + ec.message();
    return false;
  }
  return true;
}

// Binds the FastCGI socket at `path`, replacing a stale one; refuses when
// another server still answers on it.
int BindUnixSocket(const std::string& path, const Account& account, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path " + path + " is too long for a Unix socket";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ErrnoText("cannot create a Unix socket");
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    close(fd);
    *error = "another keywarden serve is running on this package root (" + path + " answers)";
    return -1;
  }
  unlink(path.c_str());
  // Only the server's own account may connect: the socket is 0600 (and
  // handed to that account) before anything can accept on it, whatever the
  // umask.
  mode_t old_mask = umask(0177);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old_mask);
  if (!bound || chmod(path.c_str(), 0600) != 0 ||
      (account.uid != geteuid() && lchown(path.c_str(), account.uid, account.gid) != 0) ||
      listen(fd, SOMAXCONN) != 0) {
    *error = ErrnoText("cannot listen on " + path);
    close(fd);
    return -1;
  }
  return fd;
}

bool MakeInetAddress(const std::string& bind_addr, int port, sockaddr_in* address) {
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, bind_addr.c_str(), &address->sin_addr) == 1;
}

// True when ADDR:PORT can be bound now (as lighttpd binds it, with
// SO_REUSEADDR); otherwise `*error` says why.
bool PortIsFree(const sockaddr_in& address, const std::string& shown, std::string* error) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  *error = errno == EADDRINUSE
               ? shown + " is already in use; choose another with --listen ADDR:PORT (with make "
                         "run: make run SERVE_FLAGS='--listen 127.0.0.1:9090')"
               : ErrnoText("cannot listen on " + shown);
  return false;
}

// True when something accepts TCP connections at `address`.
bool Answers(sockaddr_in address) {
  if (address.sin_addr.s_addr == htonl(INADDR_ANY)) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return std::string("signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "status " + std::to_string(status);
}

class Supervisor {
 public:
  explicit Supervisor(const ServeOptions& options) : options_(options) {}
  ~Supervisor() {
    StopAll();
    if (own_socket_) unlink(socket_path_.c_str());
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  int Run();

 private:
  bool FindAccount(std::string* error);
  bool Prepare(std::string* error);
  // Forks a child that runs `argv` with the given descriptors as its 0, 1, 2;
  // with `drop`, as account_ (the supervisor runs as root then); with `env`,
  // with that environment instead of this process's.
  pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err, bool drop,
              const std::vector<std::string>* env = nullptr);
  bool StartWorker(size_t slot);
  bool StartLighttpd();
  bool WaitReady(std::string* error);
  // Reaps ended children; restarts workers. False when the front must stop.
  bool Reap();
  void StopAll();
  // Sleeps up to `seconds` while the stop and child signals can arrive.
  void Pause(double seconds);
  // A line to the terminal and to the error log.
  void Say(const std::string& text);

  const ServeOptions& options_;
  Account account_;
  std::string self_;  // this program's executable
  std::string lighttpd_;
  std::string conn_cap_;  // the connection cap library preloaded into lighttpd
  std::string run_dir_, log_dir_, socket_path_, conf_path_, error_log_path_;
  sockaddr_in address_{};
  std::string shown_address_;
  std::string issuer_;
  int workers_ = 0;
  UniqueFd listen_fd_;
  UniqueFd log_fd_;
  UniqueFd null_fd_;
  sigset_t wait_mask_{};  // the signal mask while waiting: stop and child signals let through
  pid_t lighttpd_pid_ = -1;
  struct Slot {
    pid_t pid = -1;
    double started = 0;
  };
  std::vector<Slot> slots_;
  int quick_deaths_ = 0;
  bool failed_ = false;
  bool own_socket_ = false;  // true iff socket_path_ is this supervisor's socket
};

void Supervisor::Say(const std::string& text) {
  std::fprintf(stderr, "keywarden serve: %s\n", text.c_str());
  if (log_fd_.get() >= 0) WriteLogLine(log_fd_.get(), kProgram, text);
}

bool Supervisor::FindAccount(std::string* error) {
  if (options_.user.empty()) {
    account_.uid = geteuid();
    account_.gid = getegid();
    account_.name = UserName(account_.uid);
    return true;
  }
  if (geteuid() != 0) {
    *error = "--user " + options_.user + " needs root: only root can run the server as another user";
    return false;
  }
  passwd* pw = getpwnam(options_.user.c_str());
  if (pw == nullptr) {
    *error = "--user " + options_.user + ": no such user";
    return false;
  }
  if (pw->pw_uid == 0) {
    *error = "--user " + options_.user + " is root; name an unprivileged user";
    return false;
  }
  account_.name = pw->pw_name;
  account_.uid = pw->pw_uid;
  account_.gid = pw->pw_gid;
  group* gr = getgrgid(pw->pw_gid);
  if (gr == nullptr) {
    *error = "--user " + options_.user + ": its group " + std::to_string(pw->pw_gid) + " has no name";
    return false;
  }
  account_.group = gr->gr_name;
  return true;
}

bool Supervisor::Prepare(std::string* error) {
  if (!FindAccount(error)) return false;
  // The store is the SQLite file or, after `init --database`, the
  // PostgreSQL database that etc/oauth.database names.
  if (!AdminKeyExists(keywarden::kWebapiSettingsPath) ||
      (access(keywarden::kDatabasePath, F_OK) != 0 &&
       access(keywarden::kDatabaseConfigPath, F_OK) != 0)) {
    *error = std::string("the package root ") + keywarden::kTargetDir +
             " is not set up; run `keywarden init` first (it prints a new admin key; "
             "`keywarden init --reset-admin-key` replaces a lost one)";
    return false;
  }
  lighttpd_ = FindLighttpd();
  if (lighttpd_.empty()) {
    *error = "lighttpd is not installed (scripts/install-deps installs it)";
    return false;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *error = ErrnoText("cannot find this program's executable");
    return false;
  }
  self_.assign(self, static_cast<size_t>(n));
  conn_cap_ = FindConnectionCap(self_);
  if (conn_cap_.empty()) {
    *error = std::string("the connection cap library ") + kConnectionCapFile +
             " is missing beside this program (in ../lib/lighttpd/) and in " +
             keywarden::kTargetLibDir + "/lighttpd/";
    return false;
  }

  if (!MakeInetAddress(options_.bind, options_.port, &address_)) {
    *error = "cannot listen on " + options_.bind + ": not an IPv4 address";
    return false;
  }
  shown_address_ = options_.bind + ":" + std::to_string(options_.port);
  issuer_ = options_.issuer.empty() ? keywarden::authserver::DefaultIssuer(options_.bind, options_.port)
                                    : options_.issuer;
  if (!PortIsFree(address_, shown_address_, error)) return false;

  std::string root = keywarden::kTargetDir;
  run_dir_ = root + "/run";
  log_dir_ = root + "/log";
  socket_path_ = run_dir_ + "/fcgi.sock";
  conf_path_ = run_dir_ + "/lighttpd.conf";
  error_log_path_ = log_dir_ + "/error.log";
  // The log first, so that the hand-over below includes it.
  if (!MakePrivateDir(log_dir_, account_, error)) return false;
  log_fd_ = UniqueFd(open(error_log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log_fd_.get() < 0) {
    *error = ErrnoText("cannot open " + error_log_path_);
    return false;
  }
  if (!MakePrivateDir(root + "/etc", account_, error) || !MakePrivateDir(run_dir_, account_, error) ||
      !MakePrivateDir(log_dir_, account_, error)) {
    return false;
  }
  null_fd_ = UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd_.get() < 0) {
    *error = ErrnoText("cannot open /dev/null");
    return false;
  }

  // The socket first: a second server on the same root stops here, before
  // it touches the running one's configuration.
  int fd = BindUnixSocket(socket_path_, account_, error);
  if (fd < 0) return false;
  listen_fd_ = UniqueFd(fd);
  own_socket_ = true;

  std::error_code ec;
  std::string web = keywarden::kWebDir;
  if (!fs::is_directory(web, ec) && !keywarden::kInstalledBuild) {
    web = std::string(keywarden::kSourceDir) + "/web";
  }
  std::string conf;
  const bool other_account = account_.uid != geteuid();
  std::map<std::string, std::string> values = {
      {"bind", options_.bind},
      {"port", std::to_string(options_.port)},
      {"document_root", web},
      {"log_dir", log_dir_},
      {"run_dir", run_dir_},
      {"socket", socket_path_},
      {"user", other_account ? account_.name : ""},
      {"group", other_account ? account_.group : ""},
      {"max_request_kib", std::to_string(kMaxBodyBytes / 1024)},
      // 0 keeps one process; N > 0 adds N of lighttpd's own workers, and the
      // first process only watches them.
      {"lighttpd_workers",
       std::to_string(DefaultLighttpdProcesses() > 1 ? DefaultLighttpdProcesses() : 0)},
  };
  // lighttpd's own refusal of a body over the limit, in the workers' form.
  const std::string refusal = webapi::Refusal(webapi::kHostTooLarge,
                                              "the body is larger than " +
                                                  std::to_string(kMaxBodyBytes) + " bytes")
                                  .body +
                              "\n";
  // The same refusal in the OAuth endpoints' form (RFC 6749 error body).
  const std::string oauth_refusal =
      R"({"error":"invalid_request","error_description":"the body is larger than )" +
      std::to_string(kMaxBodyBytes) + " bytes\"}\n";
  const std::string refusal_path = run_dir_ + "/refusal-413.html";
  const std::string oauth_refusal_path = run_dir_ + "/oauth-refusal-413.html";
  if (!RenderConf(kLighttpdTemplate, values, &conf, error) ||
      !keywarden::base::ReplaceFile(conf_path_, conf, error) ||
      !keywarden::base::ReplaceFile(refusal_path, refusal, error) ||
      !keywarden::base::ReplaceFile(oauth_refusal_path, oauth_refusal, error)) {
    return false;
  }
  for (const std::string& path : {conf_path_, refusal_path, oauth_refusal_path}) {
    if (other_account && lchown(path.c_str(), account_.uid, account_.gid) != 0) {
      *error = ErrnoText("cannot give " + path + " to " + account_.name);
      return false;
    }
  }

  workers_ = options_.workers > 0 ? options_.workers : DefaultWorkerCount();
  return true;
}

pid_t Supervisor::Spawn(const std::vector<std::string>& argv, int in, int out, int err,
                        bool drop, const std::vector<std::string>* env) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  // Its own session keeps the terminal's Ctrl-C away: the supervisor stops it.
  setsid();
  if (drop) {
    gid_t group = account_.gid;
    if (setgroups(1, &group) != 0 || setgid(account_.gid) != 0 || setuid(account_.uid) != 0) {
      _exit(127);
    }
  }
  // It dies with the supervisor, however the supervisor ends (set after the
  // change of user, which clears it).
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigaction(SIGCHLD, &dfl, nullptr);
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (env != nullptr) {
    execve(args[0], args.data(), envp.data());
  } else {
    execv(args[0], args.data());
  }
  _exit(127);
}

bool Supervisor::StartWorker(size_t slot) {
  std::vector<std::string> argv = {self_, "worker", "--issuer", issuer_};
  for (const std::string& dir : options_.extra_plugin_dirs) {
    argv.push_back("--plugin-dir");
    argv.push_back(dir);
  }
  pid_t pid = Spawn(argv, listen_fd_.get(), null_fd_.get(), log_fd_.get(),
                    account_.uid != geteuid());
  if (pid < 0) {
    Say(ErrnoText("cannot start a worker"));
    return false;
  }
  slots_[slot] = Slot{pid, Now()};
  return true;
}

bool Supervisor::StartLighttpd() {
  // lighttpd changes its user itself (server.username), after binding. It
  // runs with the per-address connection cap preloaded.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("LD_PRELOAD=") && !text.starts_with(kConnectionCapVariable)) {
      env.emplace_back(text);
    }
  }
  env.push_back("LD_PRELOAD=" + conn_cap_);
  const int per_process = std::max(1, kConnectionsPerAddress / DefaultLighttpdProcesses());
  env.push_back(std::string(kConnectionCapVariable) + "=" + std::to_string(per_process));
  lighttpd_pid_ = Spawn({lighttpd_, "-D", "-f", conf_path_}, null_fd_.get(), 1, 2, false, &env);
  if (lighttpd_pid_ < 0) {
    Say(ErrnoText("cannot start lighttpd"));
    return false;
  }
  return true;
}

void Supervisor::Pause(double seconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  ppoll(nullptr, 0, &ts, &wait_mask_);
}

bool Supervisor::WaitReady(std::string* error) {
  double deadline = Now() + 10;
  while (Now() < deadline) {
    if (gStopSignal != 0) return false;
    int status = 0;
    if (waitpid(lighttpd_pid_, &status, WNOHANG) == lighttpd_pid_) {
      lighttpd_pid_ = -1;
      *error = "lighttpd stopped while starting (" + DescribeStatus(status) +
               "); its reasons are above and in " + error_log_path_;
      return false;
    }
    if (Answers(address_)) return true;
    Pause(0.02);
  }
  *error = "lighttpd did not start listening on " + shown_address_ + " within 10 s";
  return false;
}

bool Supervisor::Reap() {
  while (true) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return true;
    if (pid == lighttpd_pid_) {
      kill(-lighttpd_pid_, SIGTERM);  // any of its own workers left behind
      lighttpd_pid_ = -1;
      Say("lighttpd ended by itself (" + DescribeStatus(status) + "); stopping");
      return false;
    }
    auto slot = std::find_if(slots_.begin(), slots_.end(), [pid](const Slot& s) { return s.pid == pid; });
    if (slot == slots_.end()) continue;
    slot->pid = -1;
    if (gStopSignal != 0) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerStartFailed) {
      Say("a worker could not start (reason in " + error_log_path_ + "); stopping");
      return false;
    }
    quick_deaths_ = Now() - slot->started < kQuickDeathSeconds ? quick_deaths_ + 1 : 0;
    if (quick_deaths_ > kQuickDeathsAllowed) {
      Say("workers keep dying at start; stopping");
      return false;
    }
    Say("worker " + std::to_string(pid) + " ended (" + DescribeStatus(status) +
        "); starting a new one");
    if (!StartWorker(static_cast<size_t>(slot - slots_.begin()))) return false;
  }
}

void Supervisor::StopAll() {
  // lighttpd first, so that no new request reaches a worker being stopped.
  std::vector<pid_t> pids;
  if (lighttpd_pid_ > 0) pids.push_back(lighttpd_pid_);
  for (const Slot& slot : slots_) {
    if (slot.pid > 0) pids.push_back(slot.pid);
  }
  // lighttpd leads a process group of its own (Spawn's setsid) with its own
  // workers in it: the group is signalled whole.
  const pid_t lighttpd_group = lighttpd_pid_;
  auto signal_all = [&](int signo) {
    if (lighttpd_group > 0) kill(-lighttpd_group, signo);
    for (pid_t pid : pids) kill(pid, signo);
  };
  signal_all(SIGTERM);
  double deadline = Now() + 5;
  bool killed = false;
  while (true) {
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
               pids.end());
    if (pids.empty()) break;
    if (!killed && Now() > deadline) {
      signal_all(SIGKILL);
      killed = true;
    }
    Pause(0.01);
  }
  // lighttpd's own workers are its children; once it is gone, those still
  // ending are this subreaper's. Nothing of the group may outlive the front.
  if (lighttpd_group > 0) {
    const double group_deadline = Now() + 5;
    bool group_killed = false;
    while (true) {
      pid_t pid = waitpid(-lighttpd_group, nullptr, WNOHANG);
      if (pid < 0) break;  // no member left
      if (pid > 0) continue;
      if (!group_killed && Now() > group_deadline) {
        kill(-lighttpd_group, SIGKILL);
        group_killed = true;
      }
      Pause(0.01);
    }
  }
  lighttpd_pid_ = -1;
  for (Slot& slot : slots_) slot.pid = -1;
}

int Supervisor::Run() {
  // Stop and child signals stay blocked except while the supervisor waits,
  // so none is lost between a check and the wait; no SA_RESTART, so the wait
  // returns when one arrives.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &wait_mask_);
  sigdelset(&wait_mask_, SIGINT);
  sigdelset(&wait_mask_, SIGTERM);
  sigdelset(&wait_mask_, SIGCHLD);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction child {};
  child.sa_handler = OnChild;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
  // A terminal that goes away must not kill the supervisor mid-write.
  signal(SIGPIPE, SIG_IGN);
  // Orphans of the tree (lighttpd's workers after lighttpd) come to the
  // supervisor, which reaps them, instead of to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::string error;
  if (!Prepare(&error)) {
    // The key that init has just shown is the one thing not to lose here.
    std::fprintf(stderr, "keywarden serve: %s\n%s\n", error.c_str(),
                 options_.shown_key.empty()
                     ? "A lost admin key is replaced with `keywarden init --reset-admin-key`."
                     : "The new admin key shown above stays valid: keep it for the next start "
                       "(`keywarden init --reset-admin-key` replaces it if it is lost).");
    return 1;
  }
  slots_.resize(static_cast<size_t>(workers_));
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!StartWorker(i)) return 1;
  }
  if (!StartLighttpd()) return 1;
  if (!WaitReady(&error)) {
    if (gStopSignal != 0) return 0;
    Say(error);
    return 1;
  }
  std::string host = options_.bind == "0.0.0.0" ? "127.0.0.1" : options_.bind;
  std::string url = "http://" + host + ":" + std::to_string(options_.port) + "/";
  WriteLogLine(log_fd_.get(), kProgram, "serving " + url + " with " + std::to_string(workers_) + " workers");
  std::printf("Keywarden serves %s with %d workers (Ctrl-C stops it).\n", url.c_str(), workers_);
  std::printf("Try:\n  curl -H 'Authorization: Bearer %s' '%swebapi?api=KOVA.OAUTH.Common&version=1&method=get'\n",
              options_.shown_key.empty() ? "KEY" : options_.shown_key.c_str(), url.c_str());
  if (options_.shown_key.empty()) {
    std::printf("KEY is the admin key that `keywarden init` printed when it made it\n"
                "(`keywarden init --reset-admin-key` makes a new one).\n");
  }
  std::printf("OAuth issuer: %s (metadata at %s/.well-known/oauth-authorization-server)\n",
              issuer_.c_str(), issuer_.c_str());
  std::printf("Logs: %s/access.log, %s\n", log_dir_.c_str(), error_log_path_.c_str());
  std::fflush(stdout);

  while (gStopSignal == 0) {
    if (!Reap()) {
      failed_ = true;
      break;
    }
    if (gStopSignal != 0) break;
    sigsuspend(&wait_mask_);
  }
  if (gStopSignal != 0) {
    Say(std::string("stopping on ") + strsignal(gStopSignal));
  }
  StopAll();
  unlink(socket_path_.c_str());
  own_socket_ = false;
  if (!failed_) std::printf("Keywarden stopped.\n");
  return failed_ ? 1 : 0;
}

}  // namespace

namespace {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace

int DefaultWorkerCount() { return std::clamp(UsableCores(), 2, 8); }

int DefaultLighttpdProcesses() { return std::clamp(UsableCores() / 4, 1, 4); }

int Serve(const ServeOptions& options) {
  Supervisor supervisor(options);
  return supervisor.Run();
}

}  // namespace webapi::front
