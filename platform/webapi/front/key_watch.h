// The admin key as a worker checks it: loaded once, loaded again only when
// its file has changed. An inotify watch on the key's folder tells of a
// change; each check reads the watch without blocking (one system call, no
// file access), so a reset key takes effect with the next request. Where
// inotify cannot be had, the file is looked at (one stat) once per second
// at most.
#pragma once

#include <string>

#include "base/fd.h"
#include "webapi/admin_key.h"

namespace webapi::front {

class KeyWatch {
 public:
  // Loads the key at `path` and starts watching its folder. False, with
  // `*error` set, when the key cannot be loaded.
  bool Load(const std::string& path, std::string* error);
  // True iff SHA-256(`presented`) equals the stored digest, after taking in
  // a change of the file. A failed reload is logged by the caller through
  // `*reload_error` (set, and no key matches until the file is good again).
  bool Matches(const std::string& presented, std::string* reload_error);

 private:
  bool Changed();

  AdminKeyCheck key_;
  std::string name_;             // the key file's name within its folder
  keywarden::base::UniqueFd inotify_;  // valid iff the folder is watched
  double next_stat_ = 0;         // without inotify: when to look again
};

}  // namespace webapi::front
