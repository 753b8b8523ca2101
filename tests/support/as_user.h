// Acting as another account from a test that runs as root: the service
// account planting links in the folders it owns, for tests that check that
// root's commands and the supervisor follow none of them.
#pragma once

#include <sys/types.h>

#include <functional>

namespace keywarden::testing {

// Runs `body` in a child process as `uid`:`gid` (with `gid` as its only
// group); true when the identity was taken and `body` returned true. The
// caller's stdio buffers are flushed first, so the child writes none of
// them again.
bool AsUser(uid_t uid, gid_t gid, const std::function<bool()>& body);

}  // namespace keywarden::testing
