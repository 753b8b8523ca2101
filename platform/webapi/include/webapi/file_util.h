// File writing that the host and its tools share: whole writes, and new files
// written beside their final name so that they can appear there complete.
#pragma once

#include <string>
#include <string_view>

namespace webapi {

// Writes all of `text` to `fd`, writing again after a short write or an
// interruption. False, with errno set, on a write error.
bool WriteAll(int fd, std::string_view text);

enum class TempFileResult {
  kWritten,       // `*temp` names the file, for the caller to rename or link
  kCreateFailed,  // no file was made
  kWriteFailed,   // the file `*temp` named was made, then removed again
};

// Writes `text` into a new file beside `path` (named `path` + ".XXXXXX",
// mode 0600 whatever the umask), synced to disk and closed. On failure errno
// tells why and no such file is left.
TempFileResult WriteTempFile(const std::string& path, std::string_view text, std::string* temp);

// Replaces `path` with `text` in one step (temporary file in the same folder,
// synced, renamed over the old file, folder synced), mode 0600. On failure the
// old file is untouched, no temporary file is left and `*error` says why.
bool ReplaceFile(const std::string& path, std::string_view text, std::string* error);

}  // namespace webapi
