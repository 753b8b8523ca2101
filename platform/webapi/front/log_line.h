// Log lines of the HTTP front, written to standard error (the supervisor
// points it at the package root's error log) with one write() each, so lines
// of several processes appending to the same file never interleave.
#pragma once

#include <string>
#include <string_view>

namespace webapi::front {

// `text` made safe for one log line: control characters and bytes above 0x7e
// become \xHH escapes, and at most `limit` bytes of it are kept.
std::string LogSafe(std::string_view text, size_t limit = 120);

// Writes "TIME PROGRAM[PID]: TEXT\n" to `fd`. TIME is local time.
void WriteLogLine(int fd, std::string_view program, std::string_view text);

}  // namespace webapi::front
