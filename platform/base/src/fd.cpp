/*
 * Keeps a descriptor under one owner, with -1 marking that nothing is owned, and loops over read
 * and write until the whole text has passed.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace keywarden::base {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

bool UniqueFd::Close() {
  // Given up before closing, so the destructor cannot close the same number again, even after a
  // failed close.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return ::close(fd) == 0;
}

bool WriteAll(int fd, std::string_view text, WriteFn write_fn) {
  if (write_fn == nullptr) write_fn = ::write;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write_fn(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero bytes written would repeat the same call forever, so it ends as an error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string* text) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace keywarden::base
