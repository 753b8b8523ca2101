#include "log_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace webapi::front {

std::string LogSafe(std::string_view text, size_t limit) {
  std::string safe;
  for (char c : text.substr(0, limit)) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      safe += escape;
    } else {
      safe.push_back(c);
    }
  }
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
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failed log write
    done += static_cast<size_t>(n);
  }
}

}  // namespace webapi::front
