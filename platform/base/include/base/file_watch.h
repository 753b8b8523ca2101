// Noticing that a file changed without reading it, or even stat-ing it, on
// every call: for files a long-running process reads once and then again only
// when they change (the settings file, keys).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/fd.h"

namespace keywarden::base {

// Tells whether the file at a path may have changed since the last time it
// said so. Through inotify on the file's folder where the kernel offers it:
// a call that finds no event costs one non-blocking read of the inotify
// descriptor, and a change (written, replaced by rename, removed, created,
// its mode changed) shows at the very next call. Where inotify is not to be
// had (no folder yet, the kernel's limits), by the file's identity (device,
// inode, size, modification and change times, or its absence), looked at no
// more than once per second.
//
// Errs towards "changed": a lost watch, an overflowed event queue and a
// switch between the two ways all count as a change. Not safe across
// threads: one owner, or calls under the owner's lock. Movable, not copyable.
class FileWatch {
 public:
  explicit FileWatch(std::string path);
  FileWatch(FileWatch&&) noexcept = default;
  FileWatch& operator=(FileWatch&&) noexcept = default;

  // True on the first call and whenever the file may have changed since the
  // previous call that returned true. A caller that reads the file after a
  // true sees every later change reported by a later true.
  bool Changed();

 private:
  // The file's identity as stat shows it; `error` is stat's errno, 0 when found.
  struct Identity {
    int error = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& other) const;
  };
  Identity Look() const;
  // Tries to watch the folder; true when watching.
  bool Watch();

  std::string path_;
  std::string dir_;
  std::string name_;
  UniqueFd inotify_;        // valid iff the folder is being watched
  bool first_ = true;       // Changed() not yet called
  int64_t next_look_ms_ = 0;  // without a watch: the earliest next stat or watch attempt
  Identity seen_;           // without a watch: the identity last reported
};

}  // namespace keywarden::base
