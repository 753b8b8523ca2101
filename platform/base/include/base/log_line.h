// Lines of the package's error log, written once for every program that
// writes one (the HTTP front's supervisor and workers, the OAuth endpoints).
// Each line goes out with one write(), so lines of several processes
// appending to the same file never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keywarden::base {

// `text` made safe for one log line: control characters, backslashes and
// bytes above 0x7e become \xHH escapes, and at most `limit` bytes of it are
// kept ("..." marks a cut).
std::string LogSafe(std::string_view text, size_t limit = 120);

// Writes "TIME PROGRAM[PID]: TEXT\n" to `fd`. TIME is local time. A failed
// write is lost: there is nowhere left to report it.
void WriteLogLine(int fd, std::string_view program, std::string_view text);

}  // namespace keywarden::base
