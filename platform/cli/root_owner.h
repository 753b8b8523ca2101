// Commands that root runs on a package root that `serve --user` has handed
// over to the service account. The account owns etc/ then and could put a
// symbolic link anywhere in it, so root must not open paths there: the
// command acts as the account instead, with no more rights in the root
// than the server's own workers have.
#pragma once

#include <string>

namespace keywarden::cli {

// When running as root and etc/ belongs to another user, switches this
// process for good to that user (its group, no supplementary groups).
// Otherwise does nothing. True on success; false with `*error` when etc/
// is not a real folder or the switch fails.
bool ActAsRootOwner(std::string* error);

}  // namespace keywarden::cli
