#include "fd_capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "base/errno_text.h"

namespace webapi {
namespace {

using keywarden::base::ErrnoText;

// The process's reused memory file, -1 until made (or after it had to be
// dropped). Only the capture that holds kSharedBusy touches it.
int gSharedFd = -1;
std::atomic<bool> gSharedBusy{false};
// Bumped in a forked child: a memory file made before the fork shares its
// offset and contents with the parent, so the child never reuses it.
std::atomic<unsigned> gGeneration{0};
std::once_flag gAtForkOnce;
// True once fd 1 points at gSharedFd for good (KeepStandardOutputCaptured);
// a forked child makes a file of its own and redirects per capture again.
bool gKept = false;

void ForgetSharedFileInChild() {
  // Not closed: a capture in flight in the child still writes to it; the
  // descriptor is close-on-exec.
  gSharedFd = -1;
  gSharedBusy.store(false);
  gKept = false;
  gGeneration.fetch_add(1);
}

void FlushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

// A new anonymous memory file numbered above the standard descriptors, or -1
// with `*error` set.
int NewMemoryFile(std::string* error) {
  int fd = memfd_create("webapi-stdout", MFD_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText("memfd_create");
    return -1;
  }
  if (fd <= STDERR_FILENO) {
    // A standard descriptor was closed and the memory file took its number;
    // move it out of the way so that fd 1 can be pointed at it.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) *error = ErrnoText("dup of the memory file");
    close(fd);
    fd = moved;
  }
  return fd;
}

}  // namespace

bool FdCapture::KeepStandardOutputCaptured(std::string* error) {
  FlushStandardOutput();
  if (gSharedBusy.exchange(true, std::memory_order_acquire)) {
    *error = "a capture is running";
    return false;
  }
  if (gSharedFd < 0) {
    std::call_once(gAtForkOnce, [] { pthread_atfork(nullptr, nullptr, ForgetSharedFileInChild); });
    gSharedFd = NewMemoryFile(error);
  }
  const bool kept = gSharedFd >= 0 && dup2(gSharedFd, STDOUT_FILENO) >= 0;
  if (gSharedFd >= 0 && !kept) *error = ErrnoText("dup2 onto fd 1");
  gKept = kept;
  gSharedBusy.store(false, std::memory_order_release);
  return kept;
}

FdCapture::FdCapture() {
  FlushStandardOutput();
  if (!gSharedBusy.exchange(true, std::memory_order_acquire)) {
    if (gSharedFd < 0) {
      std::call_once(gAtForkOnce, [] { pthread_atfork(nullptr, nullptr, ForgetSharedFileInChild); });
      gSharedFd = NewMemoryFile(&error_);
    }
    if (gSharedFd < 0) {
      gSharedBusy.store(false, std::memory_order_release);
      return;
    }
    memfd_ = gSharedFd;
    shared_ = true;
    generation_ = gGeneration.load();
    if (gKept) {
      saved_fd_ = kKept;
      redirected_ = true;
      return;
    }
  } else {
    memfd_ = NewMemoryFile(&error_);
    if (memfd_ < 0) return;
  }
  // fd 1 may be closed (a daemon started without standard output); then it
  // is closed again afterwards.
  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 && errno != EBADF) {
    error_ = ErrnoText("dup of fd 1");
    return;
  }
  if (dup2(memfd_, STDOUT_FILENO) < 0) {
    error_ = ErrnoText("dup2 onto fd 1");
    if (saved >= 0) close(saved);
    return;
  }
  saved_fd_ = saved;
  redirected_ = true;
}

FdCapture::~FdCapture() {
  Restore();
  std::string ignored;
  Release(-1, &ignored);
}

void FdCapture::Restore() {
  if (!redirected_) return;
  FlushStandardOutput();
  // Clear an error or end-of-file state the handler's writes may have left,
  // so the restored stream writes normally again.
  std::clearerr(stdout);
  std::cout.clear();
  if (saved_fd_ == kKept) {
    saved_fd_ = -1;
  } else if (saved_fd_ >= 0) {
    while (dup2(saved_fd_, STDOUT_FILENO) < 0 && errno == EINTR) {
    }
    close(saved_fd_);
    saved_fd_ = -1;
  } else {
    close(STDOUT_FILENO);
  }
  redirected_ = false;
}

bool FdCapture::Release(off_t size, std::string* error) {
  if (memfd_ < 0) return true;
  int fd = memfd_;
  memfd_ = -1;
  if (!shared_) {
    close(fd);
    return true;
  }
  shared_ = false;
  if (generation_ != gGeneration.load()) {
    close(fd);  // made before a fork: the parent's to reuse, not ours
    return true;
  }
  struct stat st {};
  if (size < 0) size = fstat(fd, &st) == 0 ? st.st_size : 1;  // unknown: empty it
  bool ok = true;
  if (size > 0 && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
    // Leftover bytes would leak into the next capture: make a new file then.
    *error = ErrnoText("emptying the memory file");
    close(fd);
    gSharedFd = -1;
    gKept = false;  // fd 1 still names the old file: redirect per capture again
    ok = false;
  }
  gSharedBusy.store(false, std::memory_order_release);
  return ok;
}

bool FdCapture::Finish(std::string* bytes, std::string* error) {
  if (bytes == nullptr) return Finish(std::function<void(std::string_view)>(), error);
  bytes->clear();
  return Finish([bytes](std::string_view piece) { bytes->append(piece); }, error);
}

bool FdCapture::Finish(const std::function<void(std::string_view)>& sink, std::string* error) {
  Restore();
  if (memfd_ < 0) {
    *error = error_.empty() ? "no capture" : error_;
    return false;
  }
  struct stat st {};
  if (fstat(memfd_, &st) != 0) {
    *error = ErrnoText("fstat of the memory file");
    std::string ignored;
    Release(-1, &ignored);
    return false;
  }
  bool ok = true;
  char chunk[64 * 1024];
  off_t done = 0;
  while (sink && done < st.st_size) {
    ssize_t n = pread(memfd_, chunk, sizeof chunk, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("read of captured output");
      ok = false;
      break;
    }
    if (n == 0) break;
    sink(std::string_view(chunk, static_cast<size_t>(n)));
    done += n;
  }
  std::string release_error;
  if (!Release(st.st_size, &release_error) && ok) {
    *error = release_error;
    ok = false;
  }
  return ok;
}

}  // namespace webapi
