/*
 * Formats one line per answered request and appends it to a file whose size is looked at only now
 * and then. Open and Reopen set the descriptor; Write goes through it and does nothing while it is
 * invalid.
 */
#include "access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/errno_text.h"
#include "log_line.h"

namespace webapi::front {
namespace {

constexpr char kProgram[] = "keywarden-worker";
// How many lines go by between two looks at the file's size.
constexpr unsigned kLinesPerSizeCheck = 1000;

// The limit counts input bytes and is applied before escaping, so no escape is cut in half; 4096
// bytes can grow to 16384 characters.
std::string Escaped(std::string_view text, size_t limit = 4096) {
  if (text.empty()) return "-";
  std::string out;
  for (char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      // Room for the backslash, the x, two digits and the terminator. The unsigned byte keeps it
      // to two digits: a negative char such as 0xe9 would print as ffffffe9.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int OpenForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::string AccessLogLine(const AccessEntry& entry) {
  char stamp[40] = "-";
  struct tm utc {};
  if (gmtime_r(&entry.when, &utc) != nullptr) {
    strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  }
  return Escaped(entry.peer, 64) + " " + Escaped(entry.host, 256) + " - [" + stamp + "] \"" +
         Escaped(entry.method, 16) + " " + Escaped(entry.target) + " HTTP/" +
         (entry.version == 10 ? "1.0" : "1.1") + "\" " + std::to_string(entry.status) + " " +
         std::to_string(entry.bytes) + " \"" + Escaped(entry.referer) + "\" \"" +
         Escaped(entry.user_agent, 512) + "\"\n";
}

bool AccessLog::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (path.empty()) return true;
  fd_ = keywarden::base::UniqueFd(OpenForAppending(path));
  if (!fd_.valid()) *error = keywarden::base::ErrnoText("cannot open the access log " + path);
  return fd_.valid();
}

void AccessLog::Reopen() {
  if (path_.empty()) return;
  // Opened before the old descriptor is given up: if this fails, lines keep going to the old file.
  keywarden::base::UniqueFd fd(OpenForAppending(path_));
  if (!fd.valid()) {
    WriteLogLine(2, kProgram, keywarden::base::ErrnoText("cannot reopen the access log " + path_));
    return;
  }
  fd_ = std::move(fd);
  full_ = false;
  // Makes the next Write check the size at once, since the path may still name a full file.
  lines_since_check_ = kLinesPerSizeCheck;
}

void AccessLog::Write(const AccessEntry& entry) {
  if (!fd_.valid()) return;
  if (++lines_since_check_ >= kLinesPerSizeCheck) {
    lines_since_check_ = 0;
    struct stat st {};
    const bool was_full = full_;
    // Computed afresh at each check, so a file truncated in place takes lines again without a
    // reopen. A failed fstat counts as not full.
    full_ = fstat(fd_.get(), &st) == 0 && st.st_size >= kMaxBytes;
    if (full_ && !was_full) {
      WriteLogLine(2, kProgram, "the access log " + path_ +
                                    " is full; lines are dropped until it is rotated (SIGUSR1)");
    }
  }
  // Comes after the counting, so dropped lines also bring the next check nearer.
  if (full_) return;
  keywarden::base::WriteAll(fd_.get(), AccessLogLine(entry));
}

bool ReopenErrorLog(const std::string& path) {
  keywarden::base::UniqueFd fd(OpenForAppending(path));
  // Standard error keeps its own copy of the descriptor when `fd` closes on return.
  return fd.valid() && dup2(fd.get(), STDERR_FILENO) >= 0;
}

}  // namespace webapi::front
