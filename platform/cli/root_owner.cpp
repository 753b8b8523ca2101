/*
 * Compares the owner of etc/ with the effective user, and gives up root's identity when a
 * different user owns the folder.
 */
#include "root_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "keywarden/paths.h"

namespace keywarden::cli {

bool ActAsRootOwner(std::string* error) {
  if (geteuid() != 0) return true;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of etc/ fails the folder test below.
  if (lstat(kEtcDir, &st) != 0) {
    if (errno == ENOENT) return true;  // nothing handed over yet
    *error = base::ErrnoText(std::string("cannot look at ") + kEtcDir);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = std::string(kEtcDir) + " is not a folder (a symbolic link or another file is in its "
                                    "place); remove it and run keywarden init again";
    return false;
  }
  if (st.st_uid == 0) return true;
  const passwd* pw = getpwuid(st.st_uid);
  const gid_t gid = pw != nullptr ? pw->pw_gid : st.st_gid;
  // The user id goes last: once it has changed, the process may no longer set its groups. Setting
  // the real, effective and saved ids together leaves none to switch back to.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(st.st_uid, st.st_uid, st.st_uid) != 0) {
    *error = base::ErrnoText("cannot act as the owner of " + std::string(kEtcDir));
    return false;
  }
  return true;
}

}  // namespace keywarden::cli
