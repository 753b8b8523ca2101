#include "package_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errno_text.h"
#include "base/fd.h"

namespace webapi::front {
namespace {

using keywarden::base::ErrnoText;
using keywarden::base::UniqueFd;

constexpr char kRootsOnly[] = "pam.d";     // never handed over
constexpr char kHandedWhole[] = "tls";     // handed over with its entries

std::vector<std::string> EntryNames(int dir_fd, std::string* error) {
  std::vector<std::string> names;
  const int copy = dup(dir_fd);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) close(copy);
    *error = ErrnoText("cannot list a folder");
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return names;
}

bool HandOverFolder(int dir_fd, const std::string& shown, const Account& account, bool top,
                    std::string* error);

// Hands `name` in the folder `dir_fd` over when root made it: a symbolic
// link as the link itself, anything else through a descriptor of the entry
// opened without following a link and checked after opening, so that an
// entry swapped in meanwhile is judged as what was opened.
bool HandOverEntry(int dir_fd, const std::string& shown, const std::string& name,
                   const Account& account, bool top, std::string* error) {
  const std::string path = shown + "/" + name;
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;  // gone meanwhile
    *error = ErrnoText("cannot look at " + path);
    return false;
  }
  if (top && name == kRootsOnly) return true;
  if (st.st_uid != geteuid()) return true;  // the account's already, or another user's
  if (S_ISLNK(st.st_mode)) {
    if (fchownat(dir_fd, name.c_str(), account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = ErrnoText("cannot give " + path + " to " + account.name);
      return false;
    }
    return true;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;  // root made no such entry
  UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = ErrnoText("cannot open " + path);
    return false;
  }
  if (st.st_uid != geteuid()) return true;
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
    *error = path + " has other names (a hard link): it is not handed over; remove it and start "
                    "again";
    return false;
  }
  if (fchown(fd.get(), account.uid, account.gid) != 0) {
    *error = ErrnoText("cannot give " + path + " to " + account.name);
    return false;
  }
  if (top && S_ISDIR(st.st_mode) && name == kHandedWhole) {
    return HandOverFolder(fd.get(), path, account, false, error);
  }
  return true;
}

bool HandOverFolder(int dir_fd, const std::string& shown, const Account& account, bool top,
                    std::string* error) {
  std::string list_error;
  const std::vector<std::string> names = EntryNames(dir_fd, &list_error);
  if (!list_error.empty()) {
    *error = list_error + " (" + shown + ")";
    return false;
  }
  for (const std::string& name : names) {
    if (!HandOverEntry(dir_fd, shown, name, account, top, error)) return false;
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
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    *error = errno == ELOOP || errno == ENOTDIR
                 ? dir + " is not a folder (a symbolic link or another file is in its place); "
                         "remove it and start again"
                 : ErrnoText("cannot open " + dir);
    return false;
  }
  if (st.st_uid != account.uid && st.st_uid != geteuid()) {
    *error = dir + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(account.uid) +
             "; another user must not own the server's files (chown it, or remove it)";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
    *error = ErrnoText("cannot make " + dir + " private (mode 0700)");
    return false;
  }
  if (account.uid == geteuid()) return true;
  if (st.st_uid != account.uid && fchown(fd.get(), account.uid, account.gid) != 0) {
    *error = ErrnoText("cannot give " + dir + " to " + account.name);
    return false;
  }
  return HandOverFolder(fd.get(), dir, account, true, error);
}

int LockPackageRoot(const std::string& dir, const Account& account, std::string* error) {
  const std::string path = dir + "/serve.lock";
  UniqueFd fd;
  {
    ActingAs as(account);
    if (!as.ok()) {
      *error = ErrnoText("cannot act as " + account.name);
      return -1;
    }
    fd = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  }
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fd.valid() ? path + " is not a plain file; remove it and start again"
                        : ErrnoText("cannot open " + path);
    return -1;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "another keywarden serve is running on this package root (it holds " + path + ")"
                 : ErrnoText("cannot lock " + path);
    return -1;
  }
  return fd.release();
}

ActingAs::ActingAs(const Account& account) : uid_(geteuid()), gid_(getegid()) {
  if (account.uid == uid_) return;
  const int count = getgroups(0, nullptr);
  groups_.resize(count > 0 ? static_cast<size_t>(count) : 0);
  if (count < 0 || getgroups(count, groups_.data()) != count) {
    ok_ = false;
    return;
  }
  // Groups first, the user last: once the effective user is not root, the
  // process has no right left to change the others.
  const gid_t group = account.gid;
  switched_ = true;
  ok_ = setgroups(1, &group) == 0 && setegid(account.gid) == 0 && seteuid(account.uid) == 0;
}

ActingAs::~ActingAs() {
  if (!switched_) return;
  // Back to root: the saved user id allows it. A failure here would leave a
  // supervisor without the rights it manages its workers with, or with the
  // account's, so it must not go on.
  if (seteuid(uid_) != 0 || setegid(gid_) != 0 || setgroups(groups_.size(), groups_.data()) != 0) {
    _exit(1);
  }
}

}  // namespace webapi::front
