#include "fd_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace webapi {
namespace {

void FlushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

FdCapture::FdCapture() {
  FlushStandardOutput();
  memfd_ = memfd_create("webapi-stdout", MFD_CLOEXEC);
  if (memfd_ < 0) {
    error_ = ErrnoText("memfd_create");
    return;
  }
  if (memfd_ <= STDERR_FILENO) {
    // A standard descriptor was closed and the memory file took its number;
    // move it out of the way so that fd 1 can be pointed at it.
    int moved = fcntl(memfd_, F_DUPFD_CLOEXEC, 3);
    close(memfd_);
    memfd_ = moved;
    if (memfd_ < 0) {
      error_ = ErrnoText("dup of the memory file");
      return;
    }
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
  if (memfd_ >= 0) close(memfd_);
}

void FdCapture::Restore() {
  if (!redirected_) return;
  FlushStandardOutput();
  // Clear an error or end-of-file state the handler's writes may have left,
  // so the restored stream writes normally again.
  std::clearerr(stdout);
  std::cout.clear();
  if (saved_fd_ >= 0) {
    while (dup2(saved_fd_, STDOUT_FILENO) < 0 && errno == EINTR) {
    }
    close(saved_fd_);
    saved_fd_ = -1;
  } else {
    close(STDOUT_FILENO);
  }
  redirected_ = false;
}

bool FdCapture::Finish(std::string* bytes, std::string* error) {
  Restore();
  bytes->clear();
  if (memfd_ < 0) {
    *error = error_.empty() ? "no capture" : error_;
    return false;
  }
  if (lseek(memfd_, 0, SEEK_SET) < 0) {
    *error = ErrnoText("lseek");
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(memfd_, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText("read of captured output");
      return false;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace webapi
