/*
 * Reads a settings file of limited size and parses it as strict JSON. Each check runs on the
 * descriptor opened at the start, and the first one that fails ends the read with a message naming
 * the path.
 */
#include "base/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/strict_json.h"

namespace keywarden::base {
namespace {

// Returns false so that a caller can report and leave in one statement; a null error drops the
// message.
bool Refuse(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

bool ReadSettingsFile(const std::string& path, Json::Value* out, std::string* error) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Refuse(error, ErrnoText("cannot open " + path));
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the file that is read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Refuse(error, ErrnoText("cannot stat " + path));
  if (S_ISDIR(st.st_mode)) return Refuse(error, path + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Refuse(error, path + " is not a regular file");
  if (static_cast<size_t>(st.st_size) > kMaxSettingsBytes) {
    return Refuse(error, path + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                             std::to_string(kMaxSettingsBytes) + " a settings file may have");
  }
  // Read to the end, at most one byte past the limit: a file that grew
  // after fstat is refused as well.
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt read before it delivers data; that is no failure, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse(error, ErrnoText("cannot read " + path));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxSettingsBytes) {
      return Refuse(error, path + " is more than the " + std::to_string(kMaxSettingsBytes) +
                               " bytes a settings file may have");
    }
  }
  if (text.empty()) return Refuse(error, path + " is empty");
  std::string why;
  // ParseStrictJson sets *out only on success, so a refused file leaves the caller's value
  // unchanged.
  if (!ParseStrictJson(text, out, &why)) return Refuse(error, path + " is not strict JSON: " + why);
  return true;
}

}  // namespace keywarden::base
