// The supervisor's listening sockets. Each worker slot gets a socket of its
// own per listener, all bound with SO_REUSEPORT to the same address: the
// kernel spreads new connections over them, a port below 1024 works once the
// workers have dropped root, and a worker that replaces a dead one inherits
// its slot's socket with the connections waiting in its backlog.
#pragma once

#include <string>

#include "listen_address.h"

namespace webapi::front {

// A listening socket (SO_REUSEPORT, close-on-exec, IPv6 sockets IPv6 only)
// bound to `address`; -1, with `*error` set, when it cannot be made.
int OpenListenSocket(const ListenAddress& address, std::string* error);

// True when nothing listens on `address` now. A socket without SO_REUSEPORT
// cannot share the port, so a running server (ours or another) shows here.
// Otherwise `*error` says why, ending with how to choose another address.
bool PortIsFree(const ListenAddress& address, const std::string& option, std::string* error);

}  // namespace webapi::front
