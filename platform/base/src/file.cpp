#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/errno_text.h"
#include "base/fd.h"

namespace keywarden::base {
namespace {

// The folder of a path ("." for a bare name) and its last component.
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string("."), path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The temporary file until it has taken its final name: unlinked when it
// goes out of scope unless Keep() was called.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  ~TempPath() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;  // empty once kept
};

// Writes `text` into a new temporary file beside `path` with permission bits
// `mode`, synced and closed. On success `*temp` owns its name; on failure no
// such file is left and `*error` says why.
bool WriteTemp(const std::string& path, std::string_view text, mode_t mode, const FileOps& ops,
               std::unique_ptr<TempPath>* temp, std::string* error) {
  const PathParts parts = SplitPath(path);
  std::string name = parts.dir + "/." + parts.name + ".XXXXXX";
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    *error = ErrnoText("cannot create a temporary file beside " + path);
    return false;
  }
  auto owned = std::make_unique<TempPath>(name);
  if (!WriteAll(fd.get(), text, ops.write)) {
    *error = ErrnoText("cannot write " + name);
    return false;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    *error = ErrnoText("cannot set the mode of " + name);
    return false;
  }
  if (ops.fsync(fd.get()) != 0) {
    *error = ErrnoText("cannot sync " + name);
    return false;
  }
  if (!fd.Close()) {
    *error = ErrnoText("cannot close " + name);
    return false;
  }
  *temp = std::move(owned);
  return true;
}

}  // namespace

const FileOps kSystemFileOps = {::write, ::fsync, ::rename};

bool ReadFile(const std::string& path, std::string* text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string read;
  if (!ReadAll(fd.get(), &read)) return false;
  *text = std::move(read);
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view text, std::string* error,
                 const FileOps& ops) {
  // The old file's mode from the file itself, opened without following a
  // symbolic link: a link put in its place lends no other file's mode, and
  // the rename below replaces the link, never what it points to.
  mode_t mode = 0600;
  struct stat old {};
  UniqueFd existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (existing.valid() && ::fstat(existing.get(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  }
  existing.Close();

  std::unique_ptr<TempPath> temp;
  if (!WriteTemp(path, text, mode, ops, &temp, error)) return false;
  if (ops.rename(temp->path().c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot rename " + temp->path() + " over " + path);
    return false;
  }
  temp->Keep();

  const std::string dir = SplitPath(path).dir;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ops.fsync(folder.get()) != 0) {
    *error = ErrnoText("cannot sync the folder " + dir);
    return false;
  }
  return true;
}

bool CreateFileOnce(const std::string& path, std::string_view text, bool* created,
                    std::string* error) {
  *created = false;
  std::unique_ptr<TempPath> temp;
  if (!WriteTemp(path, text, 0600, kSystemFileOps, &temp, error)) return false;
  if (::link(temp->path().c_str(), path.c_str()) == 0) {
    *created = true;
  } else if (errno != EEXIST) {
    *error = ErrnoText("cannot create " + path);
    return false;
  }
  return true;  // the temporary name is removed either way
}

}  // namespace keywarden::base
