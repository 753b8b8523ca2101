// The text of a failed system call, for error messages.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace keywarden::base {

// "`what`: " followed by the system's text for `errnum` (by default the
// calling thread's errno at the call), such as "cannot open x: No such file
// or directory". Leaves errno as it was.
std::string ErrnoText(std::string_view what, int errnum = errno);

}  // namespace keywarden::base
