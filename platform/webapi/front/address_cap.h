// The per-address connection cap, shared by every worker of one server.
//
// The table lives in one memory file that the supervisor makes before it
// starts the workers; each worker maps it (its descriptor is inherited).
// Every open connection of a public listener is counted under its peer
// address and under the worker slot that holds it, so that the supervisor
// can drop a dead worker's connections (ClearSlot) before it starts the
// replacement in that slot. A process-shared robust mutex guards the table:
// a worker that dies holding it leaves it usable.
//
// Threads: every member may be called from any process that mapped the
// table; calls are serialised by the mutex.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace webapi::front {

// An IPv4 or IPv6 peer address, IPv4 held as an IPv4-mapped IPv6 address.
struct PeerAddress {
  in6_addr bytes{};
  static PeerAddress FromSockaddr(const sockaddr* address);
  bool operator==(const PeerAddress& other) const;
};

class AddressCap {
 public:
  // Most worker slots a table counts for.
  static constexpr int kMaxSlots = 64;

  AddressCap() = default;
  ~AddressCap();
  AddressCap(const AddressCap&) = delete;
  AddressCap& operator=(const AddressCap&) = delete;

  // Makes a new, empty table (supervisor). False, with `*error` set, when
  // the memory file cannot be made or mapped.
  bool Create(int per_address, std::string* error);
  // Maps the table behind `fd`, made by Create in another process (worker).
  bool Attach(int fd, std::string* error);

  // The memory file's descriptor (for the workers to inherit).
  int fd() const { return fd_; }
  int per_address() const;

  // Counts one more connection of `peer`, held by `slot`, unless `peer`
  // already holds per_address() connections across all workers (or the
  // table has no room left near its place): false then, nothing counted.
  bool Acquire(const PeerAddress& peer, int slot);
  // Takes back one connection that Acquire counted.
  void Release(const PeerAddress& peer, int slot);
  // Takes back every connection counted for `slot`: its worker is gone.
  void ClearSlot(int slot);
  // The connections `peer` holds now, across all workers.
  int Count(const PeerAddress& peer);

 private:
  struct Table;
  struct Entry;
  Entry* Find(const PeerAddress& peer, bool insert);
  void Lock();
  void Unlock();

  int fd_ = -1;             // the memory file, >= 0 iff mapped
  Table* table_ = nullptr;  // non-null iff mapped
};

}  // namespace webapi::front
