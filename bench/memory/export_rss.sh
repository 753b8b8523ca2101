#!/bin/sh
# Resident memory of one FastCGI worker around a log export: fills the log of
# a scratch package root with N short entries (direct SQL), starts
# `keywarden serve` with one worker, and prints the worker's resident size
# idle, its peak during the export and what it keeps after it.
#
#   bench/memory/export_rss.sh BUILD_DIR N [N ...]
#
# BUILD_DIR is a configured build (its package root is used and reset).
# MSG_BYTES=B makes every message B bytes long instead of "entry number I".
set -eu
build=$1; shift
bin=$build/bin/keywarden
root=$(sed -n 's/^KEYWARDEN_TARGET_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
for n in "$@"; do
  rm -rf "$root/etc" "$root/run" "$root/log"
  key=$("$bin" init | grep -Ex '[0-9a-f]{64}')
  printf '{"log_max": %s}\n' "$n" > "$root/etc/oauth.cfg"
  sqlite3 "$root/etc/oauth.db" "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i < $n)
    INSERT INTO oauth_log(msg, timestamp)
    SELECT CASE WHEN ${MSG_BYTES:-0} > 0 THEN hex(zeroblob(${MSG_BYTES:-0} / 2)) ELSE 'entry number ' || i END,
           1700000000 + i FROM c;"
  # The API and the console are on the admin listener ($port).
  "$bin" serve --admin-listen 127.0.0.1:$port --listen 127.0.0.1:$((port + 1)) --workers 1 \
    > "$root/bench-serve.out" 2>&1 &
  serve=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  worker=$(pgrep -P $serve -f 'keywarden worker')
  curl -s -o /dev/null -H "Authorization: Bearer $key" "http://127.0.0.1:$port/webapi?api=KOVA.OAUTH.Common&version=1&method=get"
  idle=$(awk '/VmRSS/ {print $2}' /proc/$worker/status)
  bytes=$(curl -s -H "Authorization: Bearer $key" "http://127.0.0.1:$port/webapi?api=KOVA.OAUTH.Log&version=1&method=export" | wc -c)
  sleep 0.2
  peak=$(awk '/VmHWM/ {print $2}' /proc/$worker/status)
  kept=$(awk '/VmRSS/ {print $2}' /proc/$worker/status)
  printf '%8s entries: export %6.1f MB; worker RSS idle %6.1f MB, peak %7.1f MB, kept after %7.1f MB\n' \
    "$n" "$(echo "$bytes/1000000" | bc -l)" "$(echo "$idle/1024" | bc -l)" \
    "$(echo "$peak/1024" | bc -l)" "$(echo "$kept/1024" | bc -l)"
  kill -INT $serve; wait $serve || true
done
