#include "webapi/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace webapi {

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

TempFileResult WriteTempFile(const std::string& path, std::string_view text, std::string* temp) {
  *temp = path + ".XXXXXX";
  int fd = mkstemp(temp->data());
  if (fd < 0) return TempFileResult::kCreateFailed;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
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

}  // namespace webapi
