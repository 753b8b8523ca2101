// Captures what the process writes to file descriptor 1 while one handler
// runs. Internal to the host.
#pragma once

#include <string>

namespace webapi {

// On construction: flushes stdout and std::cout, then points fd 1 at a fresh
// anonymous memory file. On Finish() or destruction, whichever comes first:
// flushes both again and puts the original fd 1 back. fd 1 is restored on
// every path out of the owning scope, exceptions included.
class FdCapture {
 public:
  FdCapture();
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // True when fd 1 is being captured; false (with error() set) when the
  // memory file or the redirection could not be set up, fd 1 untouched.
  bool active() const { return redirected_; }
  const std::string& error() const { return error_; }

  // Restores fd 1 and returns every byte written to it since construction.
  // False, with `*error` set, when the captured bytes cannot be read back.
  bool Finish(std::string* bytes, std::string* error);

 private:
  void Restore();

  int memfd_ = -1;     // >= 0 iff the memory file is open
  bool redirected_ = false;  // fd 1 points at the memory file
  int saved_fd_ = -1;  // while redirected: the original fd 1, or -1 when it was closed
  std::string error_;
};

}  // namespace webapi
