/*
 * Makes TCP sockets for an address, either to listen on or just to try whether the address can be
 * bound. A UniqueFd holds the descriptor until it is handed out, and errno of the failed call
 * supplies the error text.
 */
#include "listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fd.h"

namespace webapi::front {
namespace {

using keywarden::base::ErrnoText;
using keywarden::base::UniqueFd;

// Linux cuts this down to net.core.somaxconn when that is lower.
constexpr int kBacklog = 4096;

bool SetFlag(int fd, int level, int name) {
  int one = 1;
  return setsockopt(fd, level, name, &one, sizeof one) == 0;
}

// A socket of the address's family; IPv6 ones never take IPv4 connections,
// so [::]:P and 0.0.0.0:P can both be listened on.
UniqueFd NewSocket(const ListenAddress& address) {
  UniqueFd fd(socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && address.ipv6() && !SetFlag(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY)) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace

int OpenListenSocket(const ListenAddress& address, std::string* error) {
  UniqueFd fd = NewSocket(address);
  // Both options must be set before bind, which is when the kernel decides whether the address can
  // be shared. The chain stops at the first failure, so errno is that call's.
  if (!fd.valid() || !SetFlag(fd.get(), SOL_SOCKET, SO_REUSEADDR) ||
      !SetFlag(fd.get(), SOL_SOCKET, SO_REUSEPORT) ||
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      listen(fd.get(), kBacklog) != 0) {
    *error = ErrnoText("cannot listen on " + address.Text());
    return -1;
  }
  // From here on the caller owns the descriptor and must close it.
  return fd.release();
}

bool PortIsFree(const ListenAddress& address, const std::string& option, std::string* error) {
  UniqueFd fd = NewSocket(address);
  // SO_REUSEADDR keeps old connections in TIME_WAIT from counting as use. Call this before
  // OpenListenSocket on the same address, or our own listener makes the bind fail.
  if (fd.valid() && SetFlag(fd.get(), SOL_SOCKET, SO_REUSEADDR) &&
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
    return true;
  }
  *error = errno == EADDRINUSE
               ? address.Text() + " is already in use; choose another with " + option +
                     " ADDR:PORT (with make run: make run SERVE_FLAGS='" + option +
                     " 127.0.0.1:9090')"
               : ErrnoText("cannot listen on " + address.Text());
  return false;
}

}  // namespace webapi::front
