#!/bin/sh
# Runs inside fresh mount, PID and network namespaces (scripts/package-test):
# lays an overlay over / with its upper layer on a tmpfs, gives it /proc,
# /dev, an empty /tmp and a loopback interface, and runs in_root.sh
# chrooted into it. Afterwards checks the upper layer: no file whose name
# holds "keywarden" may be left in it.
# usage: overlay.sh OUT TESTDIR
set -eu
OUT=$1
TESTDIR=$2
W=$OUT/root
mkdir -p "$W"
mount -t tmpfs -o mode=0755 package-test "$W"
mkdir "$W/upper" "$W/work" "$W/merged"
mount -t overlay overlay -o "lowerdir=/,upperdir=$W/upper,workdir=$W/work" "$W/merged"
M=$W/merged
mount -t proc proc "$M/proc"
mount --rbind /dev "$M/dev"
mount --make-rslave "$M/dev"
mount -t tmpfs -o mode=1777 tmp "$M/tmp"
ip link set lo up

mkdir "$M/tmp/pkgtest"
cp "$OUT"/keywarden_*.deb "$M/tmp/pkgtest/"
cp -r "$OUT/client" "$M/tmp/pkgtest/client"
cp "$TESTDIR/in_root.sh" "$TESTDIR/flow.mjs" "$TESTDIR/reload.mjs" "$M/tmp/pkgtest/"

rc=0
chroot "$M" /bin/sh /tmp/pkgtest/in_root.sh || rc=$?

rm -rf "$OUT/root-logs"
mkdir -p "$OUT/root-logs"
cp "$M"/tmp/pkgtest/*.log "$OUT/root-logs/" 2>/dev/null || true

# Whiteouts (character devices 0/0) are the package's files deleted again.
left=$(cd "$W/upper" && find . -iname '*keywarden*' ! -type c)
if [ -n "$left" ]; then
  echo "package-test: FAILED: left behind after purge:" >&2
  printf '  %s\n' $left >&2
  rc=1
fi
exit "$rc"
