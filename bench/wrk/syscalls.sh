#!/bin/sh
# System calls per request of the HTTP front: starts `keywarden serve` (from
# the Release tree that bench/wrk/run.sh built) with one worker, traces the
# whole process tree with `strace -c -f` while wrk sends keep-alive requests
# for a few seconds, and prints the calls per request, by name, for
#   - the static file of the Client get reply's size that run.sh left,
#   - KOVA.OAUTH.Client 1 get over POST (admin listener),
#   - /oauth/introspect of a live token (public listener),
#   - /oauth/token client_credentials (public listener): one token issued
#     per request.
# strace slows the server down; the counts, not the rates, are the result.
#
# usage: bench/wrk/syscalls.sh   (after bench/wrk/run.sh)
#   env: DURATION=3s CONNECTIONS=8 PORT=18281
set -eu

TOP=$(cd "$(dirname "$0")/../.." && pwd)
B="$TOP/build/bench-wrk"
ROOT="$B/target"
KW="$B/bin/keywarden"
DURATION=${DURATION:-3s}
CONNECTIONS=${CONNECTIONS:-8}
PORT=${PORT:-18281}
ADMIN_PORT=$((PORT + 1))
[ -x "$KW" ] && [ -f "$ROOT/etc/webapi.json" ] || { echo "run bench/wrk/run.sh first" >&2; exit 2; }

KEY=$("$KW" init --reset-admin-key | grep -Ex '[0-9a-f]{64}')
json_field() { sed -E 's/.*"'"$1"'":"([^"]*)".*/\1/'; }
APP=$("$KW" call KOVA.OAUTH.Client 1 add display_name=sys-app redirect_uri=https://a.example/cb scope=read)
RS=$("$KW" call KOVA.OAUTH.Client 1 add display_name=sys-rs redirect_uri=https://r.example/cb scope=)
"$KW" call KEYWARDEN.Server.Client 1 set id="$(echo "$RS" | grep -Eo '"id":[0-9]+' | cut -d: -f2)" \
  resource_server=true >/dev/null
APP_AUTH="Basic $(printf '%s:%s' "$(echo "$APP" | json_field client_id)" "$(echo "$APP" | json_field client_secret)" | base64 -w0)"
RS_AUTH="Basic $(printf '%s:%s' "$(echo "$RS" | json_field client_id)" "$(echo "$RS" | json_field client_secret)" | base64 -w0)"

"$KW" serve --listen "127.0.0.1:$PORT" --admin-listen "127.0.0.1:$ADMIN_PORT" --workers 1 \
  >"$B/syscalls-serve.out" 2>&1 &
SERVE=$!
trap 'kill -INT $SERVE 2>/dev/null; wait $SERVE 2>/dev/null || true' EXIT
until curl -sf -o /dev/null "http://127.0.0.1:$ADMIN_PORT/"; do sleep 0.05; done
TOKEN=$(curl -s -H "Authorization: $APP_AUTH" -d grant_type=client_credentials \
  "http://127.0.0.1:$PORT/oauth/token" | json_field access_token)
POST="$(dirname "$0")/post.lua"

# trace NAME WRK-ARGS...: calls per request of the whole tree of serve.
trace() {
  name=$1; shift
  pids=""
  for p in $SERVE $(pgrep -P "$SERVE"); do pids="$pids -p $p"; done
  # shellcheck disable=SC2086
  strace -c -f -q -o "$B/syscalls.txt" $pids &
  tracer=$!
  sleep 1
  reqs=$(wrk -t 2 -c "$CONNECTIONS" -d "$DURATION" "$@" | awk '/requests in/ { print $1 }')
  kill -INT $tracer; wait $tracer 2>/dev/null || true
  total=$(awk '$NF == "total" { print $4 }' "$B/syscalls.txt")
  echo "$name: $reqs requests, $(awk -v t="$total" -v n="$reqs" 'BEGIN { printf "%.2f", t / n }') system calls each"
  awk -v n="$reqs" 'NR > 2 && $NF != "total" && $1 !~ /^-/ { printf "  %-16s %.2f\n", $NF, $4 / n }' \
    "$B/syscalls.txt" |
    sort -k2 -nr | awk '$2 >= 0.01'
}
[ -f "$ROOT/web/css/get.txt" ] && trace "GET static file (Client get size)" \
  "http://127.0.0.1:$ADMIN_PORT/css/get.txt"
KEY=$KEY BODY="api=KOVA.OAUTH.Client&version=1&method=get&id=1" trace "POST Client get" \
  -s "$POST" "http://127.0.0.1:$ADMIN_PORT/webapi"
AUTH=$RS_AUTH BODY="token=$TOKEN" trace "POST introspect" -s "$POST" "http://127.0.0.1:$PORT/oauth/introspect"
AUTH=$APP_AUTH BODY="grant_type=client_credentials" trace "POST token, client_credentials" \
  -s "$POST" "http://127.0.0.1:$PORT/oauth/token"
