/*
 * Formats log lines with local time, program name and process id, and makes text printable for
 * them. WriteLogLine adds its text unescaped, so callers pass doubtful parts through LogSafe
 * first.
 */
#include "base/log_line.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/fd.h"

namespace keywarden::base {

std::string LogSafe(std::string_view text, size_t limit) {
  std::string safe;
  for (char c : text.substr(0, limit)) {
    unsigned char byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a literal "\x0a" in the input cannot be mistaken for an
    // escaped newline.
    if (byte < 0x20 || byte > 0x7e || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      safe += escape;
    } else {
      safe.push_back(c);
    }
  }
  // The limit counts input bytes; escapes can make the result longer.
  if (text.size() > limit) safe += "...";
  return safe;
}

void WriteLogLine(int fd, std::string_view program, std::string_view text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) {
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  std::string line = std::string(stamp) + " " + std::string(program) + "[" +
                     std::to_string(getpid()) + "]: " + std::string(text) + "\n";
  WriteAll(fd, line);
}

}  // namespace keywarden::base
