// The access log: off unless `serve --access-log` turns it on. One line per
// answered request in the combined log format, written with one write() to
// a file opened for appending, so the lines of several workers never mix.
// Reopened on SIGUSR1 (after logrotate moved it away). A file that has
// grown past kMaxBytes takes no more lines until it is rotated, and says so
// once in the error log: the log never fills the disk by itself.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace webapi::front {

struct AccessEntry {
  std::string_view peer, host, method, target;
  unsigned version = 11;  // 10 or 11
  int status = 0;
  size_t bytes = 0;  // of the body sent
  std::string_view referer, user_agent;
  time_t when = 0;
};

// PEER HOST - [dd/Mon/yyyy:HH:MM:SS +0000] "METHOD TARGET HTTP/1.x" STATUS
// BYTES "REFERER" "USER-AGENT", each value escaped so that it cannot end its
// field (quotes, backslashes and control bytes as \xHH), with a newline.
std::string AccessLogLine(const AccessEntry& entry);

class AccessLog {
 public:
  static constexpr off_t kMaxBytes = off_t{1} << 30;

  // Opens `path` for appending; an empty path leaves the log off.
  bool Open(const std::string& path, std::string* error);
  // Opens the path again (the old file was moved away). Logs its failure.
  void Reopen();
  bool on() const { return fd_.valid(); }
  void Write(const AccessEntry& entry);

 private:
  std::string path_;
  keywarden::base::UniqueFd fd_;  // valid iff the log is on and open
  unsigned lines_since_check_ = 0;
  bool full_ = false;  // past kMaxBytes: lines are dropped until reopened
};

// Points standard error (the error log) at `path` again, opened for
// appending without following a link. False when it cannot be opened;
// standard error is then left as it was.
bool ReopenErrorLog(const std::string& path);

}  // namespace webapi::front
