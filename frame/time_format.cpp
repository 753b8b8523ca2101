/*
 * Formats through the thread-safe localtime_r into a fixed stack buffer, so the process's time
 * zone shapes the text.
 */
#include "frame/time_format.h"

#include <ctime>

std::string FormatTime(uint32_t time, const std::string& pattern) {
  const time_t t = static_cast<time_t>(time);
  struct tm local {};
  if (localtime_r(&t, &local) != nullptr) {
    char buffer[32];
    const size_t length = strftime(buffer, sizeof buffer, pattern.c_str(), &local);
    // Zero means empty or too long for 32 bytes with the terminator.
    if (length != 0) return std::string(buffer, length);
  }
  return std::to_string(time);
}

std::string FormatTimestamp(uint32_t time) {
  static const std::string kPattern = "%Y-%m-%d %H:%M:%S";
  return FormatTime(time, kPattern);
}
