// The addresses that `keywarden serve` listens on: "ADDR:PORT" with an IPv4
// address, or "[ADDR]:PORT" with an IPv6 one. Pure functions, no I/O.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace webapi::front {

struct ListenAddress {
  std::string host;  // the address as written, without brackets
  int port = 0;      // 1..65535
  sockaddr_storage address{};
  socklen_t length = 0;  // of `address`: sockaddr_in or sockaddr_in6

  bool ipv6() const { return address.ss_family == AF_INET6; }
  // "127.0.0.1:8080", "[::1]:8080".
  std::string Text() const;
  // The host part of a URL that reaches this listener from this machine:
  // the loopback address for an unspecified one (0.0.0.0, ::), IPv6 in
  // brackets.
  std::string UrlHost() const;
};

// Reads "ADDR:PORT" or "[ADDR]:PORT". False, with `*error` saying what is
// wrong, for anything else (a host name, a missing or zero port).
bool ParseListenAddress(std::string_view text, ListenAddress* out, std::string* error);

}  // namespace webapi::front
