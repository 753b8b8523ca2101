// File descriptors: one owner that closes, whole writes and whole reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace keywarden::base {

// Owns one file descriptor and closes it on destruction (a close failure
// there is lost: use Close() where it matters). Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now and tells whether close succeeded (a deferred write error may
  // show only here); the object owns nothing afterwards. False, with errno
  // set, on a failed close or when nothing was owned (EBADF).
  bool Close();

 private:
  int fd_ = -1;  // owned iff >= 0
};

// The write(2) that WriteAll calls; a test may pass one that fails.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);

// Writes all of `text` to `fd`, writing the rest again after a short write
// and retrying after an interruption. False, with errno set, on a write error
// or a write that made no progress (EIO).
bool WriteAll(int fd, std::string_view text, WriteFn write_fn = nullptr);

// Appends everything `fd` yields until end of file to `*text`, retrying after
// an interruption. False, with errno set, on a read error (what was read
// before stays appended).
bool ReadAll(int fd, std::string* text);

}  // namespace keywarden::base
