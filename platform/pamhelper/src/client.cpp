// The worker's side of the password helper: one request, one verdict.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "pamhelper/pamhelper.h"

namespace keywarden::pamhelper {
namespace {

using keywarden::base::UniqueFd;

// The monotonic clock keeps a deadline right when the wall clock is set. 2 s and 500000000 ns give
// 2500.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until `deadline_ms`; false on timeout or error.
bool WaitFor(int fd, short events, int64_t deadline_ms) {
  // The time left is computed anew on each pass, so interrupting signals cannot stretch the wait.
  for (;;) {
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    // Also true when poll reports a hang-up or an error, so the caller's next call must find out
    // which it was.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

Verdict Unavailable(std::string* detail, const std::string& why) {
  if (detail != nullptr) *detail = why;
  return Verdict::kUnavailable;
}

bool SendWithChannel(int door, const std::string& message, int channel, int64_t deadline_ms) {
  iovec iov{const_cast<char*>(message.data()), message.size()};
  // CMSG_SPACE counts the padding after the descriptor and sizes the buffer; CMSG_LEN below leaves
  // it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &channel, sizeof channel);
  for (;;) {
    // MSG_NOSIGNAL turns a vanished helper into an error instead of a SIGPIPE. MSG_DONTWAIT makes
    // a full door return EAGAIN, so that the wait for room obeys the deadline.
    if (sendmsg(door, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(message.size())) {
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !WaitFor(door, POLLOUT, deadline_ms)) return false;
  }
}

}  // namespace

Verdict Check(int door, const std::string& name, const std::string& password,
              std::string* detail) {
  std::string message = EncodeRequest(name, password);
  if (message.empty()) {
    if (detail != nullptr) *detail = "the name or the password is outside the helper's bounds";
    return Verdict::kRefused;
  }
  // One deadline covers both sending and waiting: 30 + 5 seconds, or 35000 ms from now.
  const int64_t deadline_ms = NowMs() + int64_t{kWaitSeconds} * 1000;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    explicit_bzero(message.data(), message.size());
    return Unavailable(detail, std::string("cannot make an answer channel: ") + std::strerror(errno));
  }
  UniqueFd mine(pair[0]);
  UniqueFd theirs(pair[1]);
  const bool sent = SendWithChannel(door, message, theirs.get(), deadline_ms);
  // Saved at once, because the calls before its use may change errno.
  const int send_errno = errno;
  // Wipes this copy of the password whether or not it was sent; explicit_bzero is not optimized
  // away.
  explicit_bzero(message.data(), message.size());
  // Only the helper holds the other end now: its exit or its close ends the
  // wait below.
  theirs.Close();
  if (!sent) {
    return Unavailable(detail, std::string("cannot reach the password helper: ") +
                                   std::strerror(send_errno));
  }
  // A channel closed without an answer also ends this wait, and recv then returns 0.
  if (!WaitFor(mine.get(), POLLIN, deadline_ms)) {
    return Unavailable(detail, "the password helper did not answer in time");
  }
  // The second byte exposes an overlong reply: two bytes give n == 2 and are refused, where a
  // one-byte buffer would cut the message unnoticed.
  unsigned char reply[2] = {};
  const ssize_t n = recv(mine.get(), reply, sizeof reply, MSG_DONTWAIT);
  if (n != 1) return Unavailable(detail, "the password helper ended the check without a verdict");
  // Any byte that is not a listed verdict leaves the switch and becomes kUnavailable, never an
  // acceptance.
  switch (static_cast<Verdict>(reply[0])) {
    case Verdict::kAccepted:
    case Verdict::kRefused:
    case Verdict::kUnusable:
    case Verdict::kUnavailable:
    case Verdict::kMalformed:
      if (detail != nullptr) *detail = VerdictName(static_cast<Verdict>(reply[0]));
      return static_cast<Verdict>(reply[0]);
  }
  return Unavailable(detail, "the password helper answered an unknown verdict");
}

}  // namespace keywarden::pamhelper
