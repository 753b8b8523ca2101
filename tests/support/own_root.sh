#!/bin/sh
# own_root.sh ROOT FRESH [--database SOCKET NAME] COMMAND [ARG...]
# Runs one test with a package root of its own, so that tests run in
# parallel: an empty tmpfs is mounted over ROOT, the root compiled into the
# build, in a mount namespace private to COMMAND and its children (servers,
# tools). FRESH (made empty first) receives a copy of it when COMMAND fails.
# With --database, the tests' PostgreSQL server (its socket folder SOCKET)
# gets a fresh database NAME for the test first.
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
  # The root is a tmpfs of the test's own: its syncs cost nothing, so that
  # tests that write (and sync) thousands of times do not queue behind every
  # other build's disk writes, and it is gone with the namespace. A failed
  # test leaves a copy of it in FRESH to look at.
  exec unshare --mount --propagation private -- sh -c '
    fresh=$1 root=$2
    shift 2
    mount -t tmpfs -o mode=0755 keywarden-test-root "$root" || exit 1
    status=0
    "$@" || status=$?
    [ "$status" -eq 0 ] || cp -a "$root/." "$fresh/" 2>/dev/null || true
    exit "$status"' own_root "$fresh" "$root" "$@"
fi
echo "own_root: no private mount namespace here (not root?): running on the shared root $root" >&2
exec flock "$root.lock" "$@"
