/*
 * Counts open connections in a hash table in shared memory, per peer address and per worker slot.
 * Create or Attach must succeed first, since the other operations use the mapping unchecked.
 * Acquire, Release and Count look an address up with Find, and the entry it returns may be used
 * only until Unlock.
 */
#include "address_cap.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace webapi::front {

// One address's counts. An entry with total 0 is free for another address.
struct AddressCap::Entry {
  PeerAddress peer;
  // Equals the sum of per_slot; whoever changes one must change the other under the same lock.
  int32_t total;
  uint16_t per_slot[kMaxSlots];
};

namespace {

// Entries in the table, and how far from its hashed place an address may
// land. Pages of the memory file are only allocated as entries are used.
constexpr size_t kEntries = 1 << 16;
// Bounds the work done under the lock: a lookup reads at most 64 entries.
constexpr size_t kProbe = 64;

size_t Hash(const PeerAddress& peer) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (uint8_t byte : peer.bytes.s6_addr) h = (h ^ byte) * 1099511628211ULL;
  return static_cast<size_t>(h % kEntries);
}

}  // namespace

// This layout is shared by all processes that map the file, each possibly at another address, so
// it must not hold pointers.
struct AddressCap::Table {
  pthread_mutex_t mutex;
  int32_t per_address;
  Entry entries[kEntries];
};

// The port is left out, so all connections of one host share a count. The mapped form gives an
// IPv4 peer the same key on an IPv4 and on a dual-stack listener. Any other family yields the
// all-zero address.
PeerAddress PeerAddress::FromSockaddr(const sockaddr* address) {
  PeerAddress peer;
  if (address->sa_family == AF_INET6) {
    peer.bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else if (address->sa_family == AF_INET) {
    peer.bytes.s6_addr[10] = 0xff;
    peer.bytes.s6_addr[11] = 0xff;
    std::memcpy(&peer.bytes.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  }
  return peer;
}

bool PeerAddress::operator==(const PeerAddress& other) const {
  return std::memcmp(&bytes, &other.bytes, sizeof bytes) == 0;
}

AddressCap::~AddressCap() {
  if (table_ != nullptr) munmap(table_, sizeof(Table));
  if (fd_ >= 0) close(fd_);
}

bool AddressCap::Create(int per_address, std::string* error) {
  // Not close-on-exec: the workers inherit it.
  int fd = memfd_create("keywarden-address-cap", 0);
  // ftruncate fills the file with zero bytes, which makes each entry start out free.
  if (fd < 0 || ftruncate(fd, sizeof(Table)) != 0) {
    *error = keywarden::base::ErrnoText("cannot make the connection table");
    if (fd >= 0) close(fd);
    return false;
  }
  // Attach takes over `fd` and closes it on failure, so it must not be closed again here.
  if (!Attach(fd, error)) return false;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The mutex lives in the mapping, so it can only be set up after Attach, and only here: a worker
  // that attaches uses it as it finds it. By default a mutex serves a single process.
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&table_->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  table_->per_address = per_address;
  return true;
}

bool AddressCap::Attach(int fd, std::string* error) {
  void* mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    *error = keywarden::base::ErrnoText("cannot map the connection table");
    close(fd);
    return false;
  }
  fd_ = fd;
  table_ = static_cast<Table*>(mapped);
  return true;
}

// Read without the lock: it is written once, in Create, before a worker can map the table.
int AddressCap::per_address() const { return table_->per_address; }

void AddressCap::Lock() {
  // A worker that died holding the mutex leaves at worst one count off by
  // one; the table stays usable.
  if (pthread_mutex_lock(&table_->mutex) == EOWNERDEAD) pthread_mutex_consistent(&table_->mutex);
}

void AddressCap::Unlock() { pthread_mutex_unlock(&table_->mutex); }

// The caller holds the lock. The scan does not stop at a free entry, because a release can free
// one in the middle: with A at 10 and B at 11, once A is gone a search for B from 10 must still
// reach 11, or B would get a second entry and a second allowance.
AddressCap::Entry* AddressCap::Find(const PeerAddress& peer, bool insert) {
  Entry* free_entry = nullptr;
  const size_t start = Hash(peer);
  for (size_t i = 0; i < kProbe; ++i) {
    // Wraps at the end of the table: start 65530 with i = 10 gives entry 4.
    Entry& entry = table_->entries[(start + i) % kEntries];
    if (entry.total > 0 && entry.peer == peer) return &entry;
    if (entry.total <= 0 && free_entry == nullptr) free_entry = &entry;
  }
  if (!insert || free_entry == nullptr) return nullptr;
  *free_entry = Entry{};
  // The total is still 0, so the entry stays free until Acquire counts in it, and a refusal has
  // nothing to undo.
  free_entry->peer = peer;
  return free_entry;
}

bool AddressCap::Acquire(const PeerAddress& peer, int slot) {
  if (slot < 0 || slot >= kMaxSlots) return false;
  Lock();
  Entry* entry = Find(peer, true);
  // The last test keeps the 16-bit count from wrapping to 0, which would break its sum with total.
  const bool taken = entry != nullptr && entry->total < table_->per_address &&
                     entry->per_slot[slot] < UINT16_MAX;
  if (taken) {
    ++entry->total;
    ++entry->per_slot[slot];
  }
  Unlock();
  return taken;
}

void AddressCap::Release(const PeerAddress& peer, int slot) {
  if (slot < 0 || slot >= kMaxSlots) return;
  Lock();
  Entry* entry = Find(peer, false);
  // A release that was never counted changes nothing, so no count drops below zero. At total 0 the
  // entry is free again.
  if (entry != nullptr && entry->per_slot[slot] > 0) {
    --entry->per_slot[slot];
    --entry->total;
  }
  Unlock();
}

void AddressCap::ClearSlot(int slot) {
  if (slot < 0 || slot >= kMaxSlots) return;
  Lock();
  // Visits all 65536 entries under the lock, as nothing records which addresses a slot holds.
  for (Entry& entry : table_->entries) {
    if (entry.total <= 0 || entry.per_slot[slot] == 0) continue;
    entry.total -= entry.per_slot[slot];
    entry.per_slot[slot] = 0;
  }
  Unlock();
}

int AddressCap::Count(const PeerAddress& peer) {
  Lock();
  // Looks without inserting, so asking about an unknown address takes up no entry.
  Entry* entry = Find(peer, false);
  const int count = entry != nullptr ? entry->total : 0;
  Unlock();
  return count;
}

}  // namespace webapi::front
