#!/bin/sh
# in_root.sh FOLDER ROOT COMMAND [ARG...]
# Runs COMMAND in a mount namespace of its own in which FOLDER is bound over
# ROOT, the package root compiled into the build. A second `keywarden serve`
# of the same build then has a package root of its own (settings, admin key,
# sockets, logs) while everything outside ROOT is shared. Needs the right to
# make mount namespaces (root, as the tests run in CI).
set -eu
folder=$1
root=$2
shift 2
exec unshare --mount --propagation private -- \
  sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' in_root "$folder" "$root" "$@"
