// Log lines of the HTTP front, written to standard error (the supervisor
// points it at the package root's error log). The writer is the base
// library's one (base/log_line.h), which the OAuth endpoints use too.
#pragma once

#include "base/log_line.h"

namespace webapi::front {

using keywarden::base::LogSafe;
using keywarden::base::WriteLogLine;

}  // namespace webapi::front
