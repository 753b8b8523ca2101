// The package root's folders that the front writes in: etc/, run/ and log/,
// each a 0700 folder of the account the front runs as.
#pragma once

#include <sys/types.h>

#include <string>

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
// in it. Refuses anything but a real folder (a symbolic link too), and a
// folder that belongs to some other user, who could change what the server
// reads.
bool MakePrivateDir(const std::string& dir, const Account& account, std::string* error);

// Takes the exclusive lock of `dir`/serve.lock (made 0600 without following
// a link), held for as long as the returned descriptor stays open: one
// server per package root. -1, with `*error` set, when another holds it.
int LockPackageRoot(const std::string& dir, const Account& account, std::string* error);

}  // namespace webapi::front
