// The password helper's process: the door loop, one child per check.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pamhelper/pamhelper.h"

namespace keywarden::pamhelper {
namespace {

// Checks running at once; a further request waits in the door's queue until
// one ends.
constexpr int kMaxRunning = 8;
constexpr size_t kMaxMessage = kHeaderSize + kMaxName + kMaxPassword;
// Descriptors one message may bring before the kernel cuts the rest
// (MSG_CTRUNC); more than one is malformed anyway.
constexpr size_t kMaxFds = 4;

int gDoor = -1;

void Say(const std::string& text) {
  std::fprintf(stderr, "keywarden pam-helper: %s\n", text.c_str());
  std::fflush(stderr);
}

// Where one check reads its stack.
struct Stack {
  int dir_fd = -1;     // the package's PAM folder, or -1
  std::string broken;  // not empty: why no check can run
};

bool PrivateTo(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Stack OpenStack(const std::string& confdir) {
  Stack stack;
  stack.dir_fd = open(confdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stack.dir_fd < 0) {
    if (errno != ENOENT) stack.broken = confdir + ": " + std::strerror(errno);
    return stack;
  }
  struct stat st {};
  if (fstat(stack.dir_fd, &st) != 0 || !PrivateTo(st)) {
    stack.broken = confdir + " must be a folder of the helper's own user that nobody else may "
                             "write";
  }
  return stack;
}

// The folder to hand to PAM for this check: the package's folder when it
// holds a stack file fit to run as root, -1 for the system's configuration
// when it holds none. False, with `*why`, when the file is not fit.
bool StackFor(const Stack& stack, int* dir_fd, std::string* why) {
  *dir_fd = -1;
  if (!stack.broken.empty()) {
    *why = stack.broken;
    return false;
  }
  if (stack.dir_fd < 0) return true;
  struct stat st {};
  if (fstatat(stack.dir_fd, kPamService, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *why = std::string("cannot look at the stack file: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || !PrivateTo(st)) {
    *why = std::string("the stack file ") + kPamService +
           " must be a plain file of the helper's own user that nobody else may write";
    return false;
  }
  *dir_fd = stack.dir_fd;
  return true;
}

bool IsAnswerChannel(int fd) {
  struct stat st {};
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof type;
  socklen_t domain_size = sizeof domain;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
         getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET &&
         getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_size) == 0 && domain == AF_UNIX;
}

void Answer(int channel, Verdict verdict) {
  const unsigned char byte = static_cast<unsigned char>(verdict);
  // Never blocks: a fresh pair has room for one byte, and a requester that
  // went away only makes this fail.
  (void)send(channel, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The check child: PAM once, the verdict, the end. A PAM run that hangs
// (a module waiting on the network) is ended by the alarm.
[[noreturn]] void RunCheck(const std::string& confdir, int channel, const Request& request) {
  alarm(kCheckSeconds);
  // Opened for this check, without following a link, and checked: a folder
  // that someone else could have put in its place is not used.
  const Stack stack = OpenStack(confdir);
  int dir_fd = -1;
  std::string why;
  Verdict verdict = Verdict::kUnavailable;
  if (StackFor(stack, &dir_fd, &why)) {
    verdict = RunPam(dir_fd, request.name, request.password, "", &why);
  }
  if (verdict == Verdict::kUnavailable) Say("sign-in cannot be checked: " + why);
  Answer(channel, verdict);
  _exit(0);
}

// A read of 0 bytes is either an empty message or the end of the door;
// only a hang-up is the end.
bool PeerGone(int door) {
  pollfd p{door, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

void Reap(int* running, bool block) {
  while (*running > 0) {
    const pid_t pid = waitpid(-1, nullptr, block ? 0 : WNOHANG);
    if (pid > 0) {
      --*running;
      block = false;
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0 && errno == ECHILD) *running = 0;
    return;
  }
}

// Closes every descriptor from 3 up except `keep_a` and `keep_b`.
void CloseAllExcept(int keep_a, int keep_b) {
  int low = 3;
  for (int keep : {std::min(keep_a, keep_b), std::max(keep_a, keep_b)}) {
    if (keep < low) continue;
    if (keep > low) close_range(static_cast<unsigned>(low), static_cast<unsigned>(keep - 1), 0);
    low = keep + 1;
  }
  close_range(static_cast<unsigned>(low), ~0U, 0);
}

// Serves the door until every other copy of it is closed. Never returns.
[[noreturn]] void Serve(int door, const std::string& confdir, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  prctl(PR_SET_NAME, kProcessName);  // what ps and /proc/PID/comm show
  // A clean slate: default dispositions, nothing blocked, nothing inherited
  // but the door and the standard descriptors (standard input empty).
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) signal(signo, SIG_DFL);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);   // the supervisor's reload is not for this process
  signal(SIGUSR1, SIG_IGN);  // nor its log reopening
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  CloseAllExcept(door, -1);
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
  {
    const Stack stack = OpenStack(confdir);
    if (!stack.broken.empty()) Say("sign-in will fail until this is mended: " + stack.broken);
    if (stack.dir_fd >= 0) close(stack.dir_fd);
  }

  int running = 0;
  std::vector<unsigned char> buffer(kMaxMessage + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
  for (;;) {
    Reap(&running, running >= kMaxRunning);
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(door, &msg, MSG_CMSG_CLOEXEC);
    if (n == 0 && PeerGone(door)) _exit(0);  // no worker and no supervisor hold the door
    if (n < 0) {
      if (errno == EINTR) continue;
      Say(std::string("the door failed: ") + std::strerror(errno));
      _exit(1);
    }
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    const int channel = fds.size() == 1 && IsAnswerChannel(fds[0]) ? fds[0] : -1;
    Request request;
    const bool whole = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    const bool good = channel >= 0 && whole &&
                      DecodeRequest(buffer.data(), static_cast<size_t>(n), &request);
    explicit_bzero(buffer.data(), buffer.size());
    if (!good) {
      if (channel >= 0) Answer(channel, Verdict::kMalformed);
      Say("refused a malformed request");
    } else {
      const pid_t pid = fork();
      if (pid == 0) {
        close(door);
        RunCheck(confdir, channel, request);
      }
      if (pid < 0) {
        Say(std::string("cannot fork a check: ") + std::strerror(errno));
        Answer(channel, Verdict::kUnavailable);
      } else {
        ++running;
      }
    }
    explicit_bzero(request.password.data(), request.password.size());
    for (int fd : fds) close(fd);
  }
}

}  // namespace

bool Start(const std::string& pam_confdir, Helper* helper, std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("cannot make the password helper's door: ") + std::strerror(errno);
    return false;
  }
  std::fflush(nullptr);  // nothing buffered is written twice by the child
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the password helper: ") + std::strerror(errno);
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    Serve(pair[1], pam_confdir, parent);
  }
  close(pair[1]);
  helper->door = pair[0];
  helper->pid = pid;
  gDoor = pair[0];
  return true;
}

int WorkerDoor() { return gDoor; }
void SetWorkerDoor(int door) { gDoor = door; }

}  // namespace keywarden::pamhelper
