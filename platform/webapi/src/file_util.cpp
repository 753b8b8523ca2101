/*
 * Replaces a file's contents so that a reader sees either the old text or the new, not a part of
 * it. The text goes to a temporary file beside the target, is flushed to disk, and is then renamed
 * over it. Errors travel through errno until ReplaceFile turns them into a message.
 */
#include "webapi/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace webapi {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// "a.json" gives ".", "/a.json" gives "/" and "/etc/a.json" gives "/etc".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// mkstemp fills in the X's in place, so *temp names the real file afterwards. On kWritten the
// caller has to rename or remove it.
TempFileResult WriteTempFile(const std::string& path, std::string_view text, std::string* temp) {
  *temp = path + ".XXXXXX";
  int fd = mkstemp(temp->data());
  if (fd < 0) return TempFileResult::kCreateFailed;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // Saved because close and unlink may overwrite errno, which the caller reads for its message.
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) return TempFileResult::kWritten;
  unlink(temp->c_str());
  errno = error;
  return TempFileResult::kWriteFailed;
}

bool ReplaceFile(const std::string& path, std::string_view text, std::string* error) {
  std::string temp;
  switch (WriteTempFile(path, text, &temp)) {
    case TempFileResult::kWritten:
      break;
    case TempFileResult::kCreateFailed:
      *error = ErrnoText("cannot create a temporary file beside " + path);
      return false;
    case TempFileResult::kWriteFailed:
      *error = ErrnoText("cannot write " + path);
      return false;
  }
  // Works as one atomic step only within a file system, hence the temporary file in the same
  // directory.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot write " + path);
    unlink(temp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself last through a crash; the file's own fsync
  // covers only its contents.
  int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace webapi
