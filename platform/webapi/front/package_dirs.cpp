#include "package_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/errno_text.h"
#include "base/fd.h"

namespace webapi::front {
namespace {

namespace fs = std::filesystem;
using keywarden::base::ErrnoText;

bool HandOver(const std::string& dir, const Account& account, std::string* error) {
  if (lchown(dir.c_str(), account.uid, account.gid) != 0) {
    *error = ErrnoText("cannot give " + dir + " to " + account.name);
    return false;
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (lchown(entry.path().c_str(), account.uid, account.gid) != 0) {
      *error = ErrnoText("cannot give " + entry.path().string() + " to " + account.name);
      return false;
    }
  }
  if (ec) {
    *error = "cannot list " + dir + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

std::string UserName(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

bool MakePrivateDir(const std::string& dir, const Account& account, std::string* error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = ErrnoText("cannot create " + dir);
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    *error = ErrnoText("cannot look at " + dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a folder (a symbolic link or another file is in its place); "
                   "remove it and start again";
    return false;
  }
  if (st.st_uid != account.uid && st.st_uid != geteuid()) {
    *error = dir + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(account.uid) +
             "; another user must not own the server's files (chown it, or remove it)";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    *error = ErrnoText("cannot make " + dir + " private (mode 0700)");
    return false;
  }
  return account.uid == geteuid() || HandOver(dir, account, error);
}

int LockPackageRoot(const std::string& dir, const Account& account, std::string* error) {
  const std::string path = dir + "/serve.lock";
  keywarden::base::UniqueFd fd(
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = ErrnoText("cannot open " + path);
    return -1;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "another keywarden serve is running on this package root (it holds " + path + ")"
                 : ErrnoText("cannot lock " + path);
    return -1;
  }
  if (account.uid != geteuid() && fchown(fd.get(), account.uid, account.gid) != 0) {
    *error = ErrnoText("cannot give " + path + " to " + account.name);
    return -1;
  }
  return fd.release();
}

}  // namespace webapi::front
