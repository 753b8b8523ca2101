/* A cap on the TCP connections that one peer address holds open in
 * lighttpd at once. lighttpd has no such limit of its own (its per-address
 * module is gone, and what replaced it sees a connection only once a whole
 * request head has arrived), so one address that opens many connections
 * and sends a byte now and then could fill all of server.max-connections.
 *
 * `keywarden serve` preloads this library into lighttpd (LD_PRELOAD) with
 * KEYWARDEN_CONNECTIONS_PER_ADDRESS=N. It wraps accept() and accept4(): a
 * new connection from an address that already holds N open ones is closed
 * at once, before lighttpd sees it, and the next pending one is taken. It
 * wraps close() to count a connection's end. Without the variable (or with
 * 0) it changes nothing. lighttpd is single-threaded, so the table needs no
 * lock; it is plain C with static storage, so preloading it adds no
 * allocation and no runtime library to lighttpd. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxTracked = 65536 };

/* The peer of every accepted connection still open, by its descriptor. */
struct Peer {
  unsigned char used;
  unsigned char address[16]; /* IPv4 as an IPv4-mapped IPv6 address */
};
static struct Peer peers[kMaxTracked];
static int highest = -1; /* no descriptor above this one is tracked */
static long cap = -1;    /* -1: not read yet; 0: no cap */

typedef int (*AcceptFn)(int, struct sockaddr*, socklen_t*);
typedef int (*Accept4Fn)(int, struct sockaddr*, socklen_t*, int);
typedef int (*CloseFn)(int);

static CloseFn RealClose(void) {
  static CloseFn fn;
  if (fn == NULL) fn = (CloseFn)dlsym(RTLD_NEXT, "close");
  return fn;
}

static long Cap(void) {
  if (cap < 0) {
    const char* text = getenv("KEYWARDEN_CONNECTIONS_PER_ADDRESS");
    cap = text != NULL ? strtol(text, NULL, 10) : 0;
    if (cap < 0) cap = 0;
  }
  return cap;
}

/* The peer's address in 16 bytes; 0 for a peer that is not IPv4 or IPv6. */
static int AddressOf(const struct sockaddr_storage* peer, unsigned char out[16]) {
  if (peer->ss_family == AF_INET) {
    const struct sockaddr_in* in4 = (const struct sockaddr_in*)peer;
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, &in4->sin_addr, 4);
    return 1;
  }
  if (peer->ss_family == AF_INET6) {
    memcpy(out, &((const struct sockaddr_in6*)peer)->sin6_addr, 16);
    return 1;
  }
  return 0;
}

static long OpenFrom(const unsigned char address[16]) {
  long n = 0;
  for (int fd = 0; fd <= highest; ++fd) {
    if (peers[fd].used && memcmp(peers[fd].address, address, 16) == 0) ++n;
  }
  return n;
}

/* Takes connections from `listen_fd` until one is within the cap. */
static int AcceptWithinCap(int listen_fd, struct sockaddr* addr, socklen_t* len, int flags,
                           int use4) {
  static AcceptFn real_accept;
  static Accept4Fn real_accept4;
  if (real_accept == NULL) real_accept = (AcceptFn)dlsym(RTLD_NEXT, "accept");
  if (real_accept4 == NULL) real_accept4 = (Accept4Fn)dlsym(RTLD_NEXT, "accept4");
  for (;;) {
    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    int fd = use4 ? real_accept4(listen_fd, (struct sockaddr*)&peer, &peer_len, flags)
                  : real_accept(listen_fd, (struct sockaddr*)&peer, &peer_len);
    if (fd < 0) return fd;
    unsigned char address[16];
    if (Cap() > 0 && fd < kMaxTracked && AddressOf(&peer, address)) {
      if (OpenFrom(address) >= Cap()) {
        RealClose()(fd);
        continue;
      }
      peers[fd].used = 1;
      memcpy(peers[fd].address, address, 16);
      if (fd > highest) highest = fd;
    }
    if (addr != NULL && len != NULL) {
      socklen_t n = *len < peer_len ? *len : peer_len;
      memcpy(addr, &peer, n);
      *len = peer_len;
    }
    return fd;
  }
}

int accept(int listen_fd, struct sockaddr* addr, socklen_t* len) {
  return AcceptWithinCap(listen_fd, addr, len, 0, 0);
}

int accept4(int listen_fd, struct sockaddr* addr, socklen_t* len, int flags) {
  return AcceptWithinCap(listen_fd, addr, len, flags, 1);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxTracked) peers[fd].used = 0;
  return RealClose()(fd);
}
