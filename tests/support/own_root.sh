#!/bin/sh
# own_root.sh ROOT FRESH [--database SOCKET NAME] COMMAND [ARG...]
# Runs one test with a package root of its own, so that tests run in
# parallel: FRESH (made empty first) is bound over ROOT, the root compiled
# into the build, in a mount namespace private to COMMAND and its children
# (servers, tools). With --database, the tests' PostgreSQL server (its socket
# folder SOCKET) gets a fresh database NAME for the test first.
#
# Making a mount namespace needs root (CI runs the tests as root). Without
# that right the test runs on the shared ROOT itself, one such test at a
# time (an flock on ROOT.lock), and says so on standard error.
set -eu
root=$1
fresh=$2
shift 2
if [ "${1:-}" = "--database" ]; then
  socket=$2
  name=$3
  shift 3
  psql=$(ls /usr/lib/postgresql/*/bin/psql 2>/dev/null | sort -V | tail -n 1)
  [ -n "$psql" ] || psql=psql
  "$psql" -q -X -h "$socket" -U keywarden -d keywarden -v ON_ERROR_STOP=1 \
    -c "DROP DATABASE IF EXISTS \"$name\" WITH (FORCE)" -c "CREATE DATABASE \"$name\"" >/dev/null
fi
rm -rf "$fresh"
mkdir -p "$fresh" "$root"
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private -- \
    sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' own_root "$fresh" "$root" "$@"
fi
echo "own_root: no private mount namespace here (not root?): running on the shared root $root" >&2
exec flock "$root.lock" "$@"
