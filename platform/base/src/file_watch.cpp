#include "base/file_watch.h"

#include "base/steady_ms.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace keywarden::base {
namespace {

constexpr int64_t kLookIntervalMs = 1000;
// Without IN_MODIFY: a file written in place is reported when its writer
// closes it (IN_CLOSE_WRITE), when it is whole, and the folder's other files
// that stay open and are written all the time (the database and its log
// beside the settings file) cost no event per write.
constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileWatch::Identity::operator==(const Identity& other) const {
  if (error != other.error) return false;
  if (error != 0) return true;
  return dev == other.dev && ino == other.ino && size == other.size &&
         SameTime(mtime, other.mtime) && SameTime(ctime, other.ctime);
}

FileWatch::FileWatch(std::string path) : path_(std::move(path)) {
  const size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

FileWatch::Identity FileWatch::Look() const {
  Identity id;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    id.error = errno;
    return id;
  }
  id.error = 0;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool FileWatch::Watch() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return false;
  if (::inotify_add_watch(fd.get(), dir_.c_str(), kFolderEvents) < 0) return false;
  inotify_ = std::move(fd);
  return true;
}

bool FileWatch::Changed() {
  if (first_) {
    first_ = false;
    // Watching starts before the caller's first read, so that no change
    // after that read goes unreported.
    if (!Watch()) {
      seen_ = Look();
      next_look_ms_ = SteadyMs() + kLookIntervalMs;
    }
    return true;
  }
  if (inotify_.valid()) {
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: no more events
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          changed = true;
          inotify_ = UniqueFd();  // the folder went away or events were lost
          break;
        }
        if (event->len > 0 && std::strcmp(event->name, name_.c_str()) == 0) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!inotify_.valid()) break;
    }
    if (!inotify_.valid()) {
      seen_ = Look();
      next_look_ms_ = SteadyMs() + kLookIntervalMs;
    }
    return changed;
  }
  const int64_t now = SteadyMs();
  if (now < next_look_ms_) return false;
  next_look_ms_ = now + kLookIntervalMs;
  if (Watch()) return true;  // watching again: what happened in between is unknown
  const Identity id = Look();
  if (id == seen_) return false;
  seen_ = id;
  return true;
}

}  // namespace keywarden::base
