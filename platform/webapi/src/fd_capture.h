// Captures what the process writes to file descriptor 1 while one handler
// runs. Internal to the host.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace webapi {

// On construction: flushes stdout and std::cout, then points fd 1 at an
// empty anonymous memory file. On Finish() or destruction, whichever comes
// first: flushes both again and puts the original fd 1 back. fd 1 is
// restored on every path out of the owning scope, exceptions included.
//
// The memory file is made once per process and emptied after each capture,
// so a request costs no file creation. A capture started while another one
// is running (a handler calling the host again) gets a memory file of its
// own; a forked child makes its own on first use.
class FdCapture {
 public:
  // For a process that writes to fd 1 only inside handlers (an HTTP
  // worker): points fd 1 at the process's memory file once, for good. Each
  // capture after it only empties the file when the handler wrote to it,
  // instead of redirecting fd 1 and putting it back (four system calls).
  // Anything written to fd 1 between two captures would be taken into the
  // next one. False, with `*error` set, when the memory file cannot be made.
  static bool KeepStandardOutputCaptured(std::string* error);

  FdCapture();
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // True when fd 1 is being captured; false (with error() set) when the
  // memory file or the redirection could not be set up, fd 1 untouched.
  bool active() const { return redirected_; }
  const std::string& error() const { return error_; }

  // Restores fd 1. With `bytes`, returns every byte written to fd 1 since
  // construction; with null, the bytes are dropped unread. False, with
  // `*error` set, when the captured bytes cannot be read back or the memory
  // file cannot be emptied for the next capture.
  bool Finish(std::string* bytes, std::string* error);
  // Restores fd 1 and hands every captured byte to `sink`, in order, in
  // pieces of at most 64 KiB read from the memory file one at a time, so the
  // captured output is never held twice; an empty `sink` drops the bytes
  // unread. False, with `*error` set, as above.
  bool Finish(const std::function<void(std::string_view)>& sink, std::string* error);

 private:
  void Restore();
  // Empties the memory file (holding `size` bytes, or an unknown number when
  // negative) for the next capture and hands it back; drops it when it
  // cannot be emptied. False, with `*error` set, in that case.
  bool Release(off_t size, std::string* error);

  int memfd_ = -1;           // >= 0 iff a memory file is held
  bool shared_ = false;      // memfd_ is the process's reused memory file
  unsigned generation_ = 0;  // while shared_: the fork generation it was taken in
  bool redirected_ = false;  // fd 1 points at the memory file
  // While redirected: the original fd 1, -1 when it was closed, kKept when
  // fd 1 stays on the memory file for good.
  static constexpr int kKept = -2;
  int saved_fd_ = -1;
  std::string error_;
};

}  // namespace webapi
