// The HTTP front's supervisor.
#include "supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "address_cap.h"
#include "authserver/authserver.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/steady_ms.h"
#include "keywarden/paths.h"
#include "listen_socket.h"
#include "log_line.h"
#include "package_dirs.h"
#include "pamhelper/pamhelper.h"
#include "tls_context.h"
#include "webapi/admin_key.h"
#include "worker.h"

namespace webapi::front {
namespace {

namespace fs = std::filesystem;
using keywarden::base::ErrnoText;
using keywarden::base::UniqueFd;

constexpr char kProgram[] = "keywarden-serve";
// A worker that keeps dying this soon after its start is broken, not unlucky.
constexpr double kQuickDeathSeconds = 1.0;
constexpr int kQuickDeathsAllowed = 10;
constexpr double kStartSeconds = 20;

volatile sig_atomic_t gStopSignal = 0;
volatile sig_atomic_t gHangups = 0;
volatile sig_atomic_t gReopens = 0;

void OnStop(int signo) { gStopSignal = signo; }
void OnHangup(int) { gHangups = gHangups + 1; }
void OnReopen(int) { gReopens = gReopens + 1; }
// Its arrival is what ends the supervisor's wait; the children are then reaped.
void OnChild(int) {}

using keywarden::base::SteadySeconds;

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "status " + std::to_string(status);
}

ListenAddress Loopback(int port) {
  ListenAddress address;
  std::string ignored;
  ParseListenAddress("127.0.0.1:" + std::to_string(port), &address, &ignored);
  return address;
}

// One listening socket of a worker slot, and what it serves.
struct SlotSocket {
  UniqueFd fd;
  Listener kind;
};

class Supervisor {
 public:
  explicit Supervisor(ServeOptions options) : options_(std::move(options)) {}
  ~Supervisor() { StopAll(); }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  int Run();

 private:
  bool FindAccount(std::string* error);
  bool CheckSetUp(std::string* error);
  bool CheckTls(std::string* error);
  bool PrepareFolders(std::string* error);
  bool OpenSockets(std::string* error);
  bool Prepare(std::string* error);
  std::vector<std::string> WorkerArguments(size_t slot, int ready_fd) const;
  // Forks a worker for `slot`; `ready_fd` (or -1) is written to once it has
  // loaded everything.
  bool StartWorker(size_t slot, int ready_fd);
  bool StartAll(std::string* error);
  // The root-side password helper, started before any worker.
  bool StartPamHelper(std::string* error);
  bool WaitReady(int ready_fd, std::string* error);
  // Reaps ended children; replaces workers. False when the front must stop.
  bool Reap();
  void Forward(int signo);
  void ReopenLog();
  void StopAll();
  void Pause(double seconds);
  void Announce();
  void Say(const std::string& text);
  void InstallSignals();

  ServeOptions options_;
  Account account_;
  std::string self_;  // this program's executable
  std::string log_dir_, error_log_path_, web_dir_, issuer_;
  int workers_ = 0;
  UniqueFd log_fd_;
  UniqueFd null_fd_;
  UniqueFd lock_fd_;
  AddressCap cap_;
  keywarden::pamhelper::Helper pam_helper_;  // pid > 0 iff running
  UniqueFd pam_door_;                        // the workers' way to it
  sigset_t wait_mask_{};  // the signal mask while waiting
  struct Slot {
    pid_t pid = -1;
    double started = 0;
    std::vector<SlotSocket> sockets;
  };
  std::vector<Slot> slots_;
  int quick_deaths_ = 0;
};

void Supervisor::Say(const std::string& text) {
  std::fprintf(stderr, "keywarden serve: %s\n", text.c_str());
  if (log_fd_.valid()) WriteLogLine(log_fd_.get(), kProgram, text);
}

bool Supervisor::FindAccount(std::string* error) {
  if (options_.user.empty()) {
    account_ = Account{UserName(geteuid()), geteuid(), getegid()};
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
  account_ = Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
  return true;
}

bool Supervisor::CheckSetUp(std::string* error) {
  // The store is the SQLite file or, after `init --database`, the
  // PostgreSQL database that etc/oauth.database names. Read as the account,
  // which owns etc/ and reads these files itself.
  bool set_up = false;
  {
    ActingAs as(account_);
    if (!as.ok()) {
      *error = ErrnoText("cannot act as " + account_.name);
      return false;
    }
    set_up = AdminKeyExists(keywarden::kWebapiSettingsPath) &&
             (access(keywarden::kDatabasePath, F_OK) == 0 ||
              access(keywarden::kDatabaseConfigPath, F_OK) == 0);
  }
  if (!set_up) {
    *error = std::string("the package root ") + keywarden::kTargetDir +
             " is not set up; run `keywarden init` first (it prints a new admin key; "
             "`keywarden init --reset-admin-key` replaces a lost one)";
    return false;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *error = ErrnoText("cannot find this program's executable");
    return false;
  }
  self_.assign(self, static_cast<size_t>(n));
  return true;
}

// A certificate that cannot be used stops the start here, with the reason,
// rather than in every worker.
bool Supervisor::CheckTls(std::string* error) {
  if (options_.tls_cert.empty()) return true;
  // With the workers' rights: they read these files on every reload, and
  // root must not read through a link that the account put there.
  ActingAs as(account_);
  if (!as.ok()) {
    *error = ErrnoText("cannot act as " + account_.name);
    return false;
  }
  return MakeTlsContext(options_.tls_cert, options_.tls_key, error) != nullptr;
}

bool Supervisor::PrepareFolders(std::string* error) {
  const std::string root = keywarden::kTargetDir;
  log_dir_ = root + "/log";
  error_log_path_ = log_dir_ + "/error.log";
  // The log first, so that the hand-over below includes it.
  if (!MakePrivateDir(log_dir_, account_, error)) return false;
  ReopenLog();
  if (!log_fd_.valid()) {
    *error = ErrnoText("cannot open " + error_log_path_);
    return false;
  }
  if (!MakePrivateDir(root + "/etc", account_, error) ||
      !MakePrivateDir(root + "/run", account_, error) ||
      !MakePrivateDir(log_dir_, account_, error)) {
    return false;
  }
  null_fd_ = UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  // An installed build never looks into a source tree.
  web_dir_ = keywarden::kWebDir;
  std::error_code ec;
  if (!fs::is_directory(web_dir_, ec) && !keywarden::kInstalledBuild) {
    web_dir_ = std::string(keywarden::kSourceDir) + "/web";
  }
  return true;
}

bool Supervisor::OpenSockets(std::string* error) {
  workers_ = options_.workers > 0 ? options_.workers : DefaultWorkerCount();
  slots_.resize(static_cast<size_t>(workers_));
  for (Slot& slot : slots_) {
    for (Listener kind : {Listener::kPublic, Listener::kAdmin}) {
      const auto& addresses = kind == Listener::kPublic ? options_.listen : options_.admin_listen;
      for (const ListenAddress& address : addresses) {
        int fd = OpenListenSocket(address, error);
        if (fd < 0) return false;
        slot.sockets.push_back(SlotSocket{UniqueFd(fd), kind});
      }
    }
  }
  return cap_.Create(options_.conn_per_address, error);
}

bool Supervisor::Prepare(std::string* error) {
  if (!FindAccount(error)) return false;
  for (const ListenAddress& address : options_.listen) {
    if (!PortIsFree(address, "--listen", error)) return false;
  }
  // The folders first, so that what root made in them is the account's
  // before the checks below read it with the account's rights.
  if (!PrepareFolders(error) || !CheckSetUp(error) || !CheckTls(error)) return false;
  // A second server on the same root stops here, before it binds anything.
  lock_fd_ = UniqueFd(LockPackageRoot(std::string(keywarden::kTargetDir) + "/run", account_, error));
  if (!lock_fd_.valid()) return false;
  for (const ListenAddress& address : options_.admin_listen) {
    if (!PortIsFree(address, "--admin-listen", error)) return false;
  }
  const ListenAddress& first = options_.listen.front();
  issuer_ = !options_.issuer.empty() ? options_.issuer
                                     : (options_.tls_cert.empty() ? "http://" : "https://") +
                                           first.UrlHost() + ":" + std::to_string(first.port);
  return OpenSockets(error);
}

std::vector<std::string> Supervisor::WorkerArguments(size_t slot, int ready_fd) const {
  std::vector<std::string> argv = {self_, "worker", "--slot", std::to_string(slot),
                                   "--cap-fd", std::to_string(cap_.fd()), "--issuer", issuer_,
                                   "--web-dir", web_dir_, "--error-log", error_log_path_,
                                   "--head-seconds", std::to_string(options_.head_seconds),
                                   "--body-seconds", std::to_string(options_.body_seconds),
                                   "--admin-budget", std::to_string(options_.admin_connections)};
  for (const SlotSocket& socket : slots_[slot].sockets) {
    argv.push_back("--listen-fd");
    argv.push_back(std::to_string(socket.fd.get()) +
                   (socket.kind == Listener::kPublic ? ":public" : ":admin"));
  }
  if (ready_fd >= 0) {
    argv.push_back("--ready-fd");
    argv.push_back(std::to_string(ready_fd));
  }
  if (!options_.tls_cert.empty()) {
    argv.insert(argv.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
  }
  if (options_.access_log) argv.insert(argv.end(), {"--access-log", log_dir_ + "/access.log"});
  argv.insert(argv.end(), {"--pam-door", std::to_string(pam_door_.get())});
  for (const std::string& dir : options_.extra_plugin_dirs) {
    argv.insert(argv.end(), {"--plugin-dir", dir});
  }
  return argv;
}

bool Supervisor::StartWorker(size_t slot, int ready_fd) {
  std::vector<std::string> argv = WorkerArguments(slot, ready_fd);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<int> inherited = {cap_.fd(), pam_door_.get()};
  for (const SlotSocket& socket : slots_[slot].sockets) inherited.push_back(socket.fd.get());
  if (ready_fd >= 0) inherited.push_back(ready_fd);
  const bool drop = account_.uid != geteuid();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    Say(ErrnoText("cannot start a worker"));
    return false;
  }
  if (pid > 0) {
    slots_[slot].pid = pid;
    slots_[slot].started = SteadySeconds();
    return true;
  }
  // Child: only async-signal-safe calls until exec. Its own session keeps
  // the terminal's Ctrl-C away: the supervisor stops it.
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
  for (int fd : inherited) fcntl(fd, F_SETFD, 0);
  if (dup2(null_fd_.get(), 0) < 0 || dup2(null_fd_.get(), 1) < 0 || dup2(log_fd_.get(), 2) < 0) {
    _exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signo : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP, SIGUSR1}) sigaction(signo, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Every worker writes one byte to the pipe once it has loaded the
// plug-ins, the key and the certificate; a worker that ends first failed.
bool Supervisor::WaitReady(int ready_fd, std::string* error) {
  const double deadline = SteadySeconds() + kStartSeconds;
  int ready = 0;
  while (ready < workers_) {
    if (gStopSignal != 0) return false;
    int status = 0;
    for (Slot& slot : slots_) {
      if (slot.pid > 0 && waitpid(slot.pid, &status, WNOHANG) == slot.pid) {
        slot.pid = -1;
        *error = "a worker could not start (" + DescribeStatus(status) + "); its reason is in " +
                 error_log_path_;
        return false;
      }
    }
    if (SteadySeconds() > deadline) {
      *error = "the workers did not start within " + std::to_string(int(kStartSeconds)) + " s";
      return false;
    }
    pollfd p{ready_fd, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      char byte;
      if (read(ready_fd, &byte, 1) == 1) ++ready;
    }
  }
  return true;
}

// Started while the supervisor is root and before the first worker, so
// that every worker inherits the door and nothing else of root's: the
// helper is the only root process that a worker can talk to.
bool Supervisor::StartPamHelper(std::string* error) {
  if (!keywarden::pamhelper::Start(keywarden::kPamConfDir, &pam_helper_, error)) return false;
  pam_door_ = UniqueFd(pam_helper_.door);
  return true;
}

bool Supervisor::StartAll(std::string* error) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = ErrnoText("cannot make a pipe");
    return false;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!StartWorker(i, write_end.get())) return false;
  }
  write_end = UniqueFd();
  return WaitReady(read_end.get(), error);
}

bool Supervisor::Reap() {
  while (true) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return true;
    if (pid == pam_helper_.pid) {
      pam_helper_.pid = -1;
      if (gStopSignal != 0) continue;
      // The workers hold the door to this helper only: without it nobody can
      // sign in, so the front stops (the service manager starts it again).
      Say("the password helper ended (" + DescribeStatus(status) + "); stopping");
      return false;
    }
    auto slot = std::find_if(slots_.begin(), slots_.end(), [pid](const Slot& s) { return s.pid == pid; });
    if (slot == slots_.end()) continue;
    slot->pid = -1;
    const size_t index = static_cast<size_t>(slot - slots_.begin());
    cap_.ClearSlot(static_cast<int>(index));  // its connections are gone with it
    if (gStopSignal != 0) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerStartFailed) {
      Say("a worker could not start (reason in " + error_log_path_ + "); stopping");
      return false;
    }
    quick_deaths_ = SteadySeconds() - slot->started < kQuickDeathSeconds ? quick_deaths_ + 1 : 0;
    if (quick_deaths_ > kQuickDeathsAllowed) {
      Say("workers keep dying at start; stopping");
      return false;
    }
    Say("worker " + std::to_string(pid) + " ended (" + DescribeStatus(status) +
        "); starting a new one");
    if (!StartWorker(index, -1)) return false;
  }
}

void Supervisor::Forward(int signo) {
  for (const Slot& slot : slots_) {
    if (slot.pid > 0) kill(slot.pid, signo);
  }
}

// The error log again, opened without following a link (log/ belongs to
// the workers' account).
void Supervisor::ReopenLog() {
  UniqueFd fd;
  {
    // As the account: whatever the account put at that name, root writes
    // nothing there that the account could not write itself.
    ActingAs as(account_);
    if (!as.ok()) return;
    fd = UniqueFd(open(error_log_path_.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  }
  struct stat st {};
  if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) log_fd_ = std::move(fd);
}

void Supervisor::Pause(double seconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  ppoll(nullptr, 0, &ts, &wait_mask_);
}

void Supervisor::StopAll() {
  Forward(SIGTERM);
  if (pam_helper_.pid > 0) {
    // It ends once no copy of the door is left; this is for its children.
    kill(pam_helper_.pid, SIGTERM);
  }
  const double deadline = SteadySeconds() + kStopSeconds + 2;
  bool killed = false;
  while (std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid > 0; })) {
    for (Slot& slot : slots_) {
      if (slot.pid > 0 && waitpid(slot.pid, nullptr, WNOHANG) != 0) slot.pid = -1;
    }
    if (!killed && SteadySeconds() > deadline) {
      Forward(SIGKILL);
      killed = true;
    }
    Pause(0.01);
  }
  pam_door_ = UniqueFd();
  if (pam_helper_.pid > 0 && waitpid(pam_helper_.pid, nullptr, 0) == pam_helper_.pid) {
    pam_helper_.pid = -1;
  }
}

void Supervisor::Announce() {
  const ListenAddress& front = options_.listen.front();
  const ListenAddress& admin = options_.admin_listen.front();
  const char* scheme = options_.tls_cert.empty() ? "http://" : "https://";
  const std::string admin_url = scheme + admin.UrlHost() + ":" + std::to_string(admin.port) + "/";
  const std::string public_url = scheme + front.UrlHost() + ":" + std::to_string(front.port) + "/";
  WriteLogLine(log_fd_.get(), kProgram,
               "serving " + public_url + " and " + admin_url + " with " + std::to_string(workers_) +
                   " workers");
  std::printf("Keywarden serves the OAuth endpoints on %s and the console and API on %s "
              "with %d workers (Ctrl-C stops it).\n",
              public_url.c_str(), admin_url.c_str(), workers_);
  std::printf("Try:\n  curl%s -H 'Authorization: Bearer %s' '%swebapi?api=KOVA.OAUTH.Common&version=1&method=get'\n",
              options_.tls_cert.empty() ? "" : " --cacert CERT",
              options_.shown_key.empty() ? "KEY" : options_.shown_key.c_str(), admin_url.c_str());
  if (options_.shown_key.empty()) {
    std::printf("KEY is the admin key that `keywarden init` printed when it made it\n"
                "(`keywarden init --reset-admin-key` makes a new one).\n");
  }
  std::printf("OAuth issuer: %s (metadata at %s)\n", issuer_.c_str(),
              keywarden::authserver::MetadataUrl(issuer_).c_str());
  std::printf("Logs: %s%s\n", error_log_path_.c_str(),
              options_.access_log ? (", " + log_dir_ + "/access.log").c_str() : " (access log off: --access-log)");
  std::fflush(stdout);
}

void Supervisor::InstallSignals() {
  // These signals stay blocked except while the supervisor waits, so none is
  // lost between a check and the wait; no SA_RESTART, so the wait returns
  // when one arrives.
  sigset_t blocked;
  sigemptyset(&blocked);
  const struct {
    int signo;
    void (*handler)(int);
  } kHandlers[] = {{SIGINT, OnStop}, {SIGTERM, OnStop}, {SIGCHLD, OnChild},
                   {SIGHUP, OnHangup}, {SIGUSR1, OnReopen}};
  for (const auto& h : kHandlers) sigaddset(&blocked, h.signo);
  sigprocmask(SIG_BLOCK, &blocked, &wait_mask_);
  for (const auto& h : kHandlers) {
    sigdelset(&wait_mask_, h.signo);
    struct sigaction action {};
    action.sa_handler = h.handler;
    sigemptyset(&action.sa_mask);
    sigaction(h.signo, &action, nullptr);
  }
  // A terminal that goes away must not kill the supervisor mid-write.
  signal(SIGPIPE, SIG_IGN);
}

int Supervisor::Run() {
  InstallSignals();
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
  if (!StartPamHelper(&error) || !StartAll(&error)) {
    if (gStopSignal != 0) return 0;
    Say(error);
    return 1;
  }
  Announce();
  bool failed = false;
  int hangups = 0, reopens = 0;
  while (gStopSignal == 0 && !failed) {
    failed = !Reap();
    if (gHangups != hangups) {
      hangups = gHangups;
      Forward(SIGHUP);
    }
    if (gReopens != reopens) {
      reopens = gReopens;
      ReopenLog();
      Forward(SIGUSR1);
    }
    if (gStopSignal == 0 && !failed) sigsuspend(&wait_mask_);
  }
  if (gStopSignal != 0) Say(std::string("stopping on ") + strsignal(gStopSignal));
  StopAll();
  if (!failed) std::printf("Keywarden stopped.\n");
  return failed ? 1 : 0;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace

int DefaultWorkerCount() { return std::clamp(UsableCores(), 2, 8); }

int Serve(ServeOptions options) {
  if (options.listen.empty()) options.listen.push_back(Loopback(8080));
  if (options.admin_listen.empty()) options.admin_listen.push_back(Loopback(8081));
  Supervisor supervisor(std::move(options));
  return supervisor.Run();
}

}  // namespace webapi::front
