// The package root's folders that the front writes in: etc/, run/ and log/,
// each a 0700 folder of the account the front runs as.
//
// Under `serve --user` the account owns these folders and may put anything
// in them, a symbolic or hard link to a file of root's included. The
// supervisor, which stays root, therefore never opens a path in them with
// root's rights: it hands a folder over through a descriptor opened without
// following a link, hands over only what root itself made there, and does
// every other file access in them as the account (ActingAs).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace webapi::front {

// The account that the workers run as and that owns etc/, run/ and log/:
// the running user, or the user of `serve --user`.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::string UserName(uid_t uid);

// Makes `dir` a folder of mode 0700 that `account` owns: creates it, or
// tightens one that exists and hands it over from the running user (root,
// when `account` is another user) to `account`, with the entries directly
// in it and those of a "tls" folder in it (the workers read the certificate
// and its key). A "pam.d" folder stays root's: the password helper runs
// only a stack that nobody else can write. Refuses anything but a real
// folder (a symbolic link too), a folder that belongs to some other user,
// who could change what the server reads, and an entry that root would
// hand over although it has other names (a hard link to a file elsewhere).
// Entries of other users are left as they are.
bool MakePrivateDir(const std::string& dir, const Account& account, std::string* error);

// Takes the exclusive lock of `dir`/serve.lock (made 0600 without following
// a link, as the account), held for as long as the returned descriptor
// stays open: one server per package root. -1, with `*error` set, when
// another holds it.
int LockPackageRoot(const std::string& dir, const Account& account, std::string* error);

// While it lives, this process's effective user and group, and its only
// supplementary group, are `account`'s (nothing changes when that is the
// running user already), so that files in the account's folders are opened
// with the account's rights only. Root's own come back on destruction (the
// process ends if they cannot). Not for threads.
class ActingAs {
 public:
  explicit ActingAs(const Account& account);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  // False when the switch failed; the caller must not go on then.
  bool ok() const { return ok_; }

 private:
  bool switched_ = false;  // true iff the destructor must switch back
  bool ok_ = true;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;  // the supplementary groups to restore
};

}  // namespace webapi::front
