#!/bin/sh
# Load benchmark of the HTTP front: builds a Release tree with a scratch
# package root (build/bench-wrk, wiped on every run), registers 100 clients,
# starts `keywarden serve` and runs wrk against
#   - a static file of the same size as each reply (the front's own ceiling),
#   - KOVA.OAUTH.Client 1 get over POST (admin listener),
#   - KOVA.OAUTH.Client 1 list over GET, 100 clients (admin listener),
#   - /oauth/introspect of a live token (public listener),
#   - /oauth/token client_credentials (public listener; the token table is
#     emptied before each such run, so every run starts from the same table),
# each at every connection count of CONNECTIONS, from one address. It
# prints requests/s, p99 latency, the server's CPU time per request (the
# whole process tree of `serve`), non-2xx replies and socket errors, each
# API run's requests/s as a share of the static run just before it and,
# with PEER=1, of node-oidc-provider (bench/peer, single process, memory
# adapter) run beside it on the same CPUs for introspection and issuance.
#
# PIN=a,b pins the server (and the peer) to those CPUs with taskset, and wrk
# to every other CPU, so the server's figures are those of 2 cores.
#
# usage: bench/wrk/run.sh
#   env: CONNECTIONS="32 128 1000" DURATION=10s THREADS=4 PORT=18181 WORKERS= PIN= PEER=
#        CMAKE_FLAGS= (passed to cmake, as in the Makefile)
set -eu

TOP=$(cd "$(dirname "$0")/../.." && pwd)
B="$TOP/build/bench-wrk"
ROOT="$B/target"
CONNECTIONS=${CONNECTIONS:-32 128 1000}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
PORT=${PORT:-18181}
ADMIN_PORT=$((PORT + 1))
PEER_PORT=$((PORT + 2))
WORKERS=${WORKERS:-}
PIN=${PIN:-}
PEER=${PEER:-}
SERVER_PIN=""
LOAD_PIN=""
if [ -n "$PIN" ]; then
  rest=$(seq 0 $(($(nproc) - 1)) | grep -vxF "$(echo "$PIN" | tr ',' '\n')" | paste -sd, -)
  [ -n "$rest" ] || { echo "PIN=$PIN leaves no CPU for wrk" >&2; exit 2; }
  SERVER_PIN="taskset -c $PIN"
  LOAD_PIN="taskset -c $rest"
fi
# wrk's 1,000 connections and the server's need descriptors.
ulimit -n 65536 2>/dev/null || true

# shellcheck disable=SC2086
cmake -S "$TOP" -B "$B" -DKEYWARDEN_TARGET_DIR="$ROOT" -DKEYWARDEN_TESTS=OFF \
  -DKEYWARDEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$B" -j "$(nproc)" >/dev/null
KW="$B/bin/keywarden"

rm -rf "$ROOT"
KEY=$("$KW" init | grep -Ex '[0-9a-f]{64}')
i=1
while [ $i -lt 99 ]; do
  "$KW" call KOVA.OAUTH.Client 1 add display_name="client $i" \
    redirect_uri="https://app$i.example/cb" >/dev/null
  i=$((i + 1))
done
# Two OAuth clients: an application and a resource server (100 in all). The
# token limit is lifted so that the issuance run is never refused.
json_field() { sed -E 's/.*"'"$1"'":"([^"]*)".*/\1/'; }
APP=$("$KW" call KOVA.OAUTH.Client 1 add display_name=app redirect_uri=https://app.example/cb scope=read)
RS=$("$KW" call KOVA.OAUTH.Client 1 add display_name=rs redirect_uri=https://rs.example/cb scope=)
APP_ID=$(echo "$APP" | json_field client_id); APP_SECRET=$(echo "$APP" | json_field client_secret)
RS_ID=$(echo "$RS" | json_field client_id); RS_SECRET=$(echo "$RS" | json_field client_secret)
APP_AUTH="Basic $(printf '%s:%s' "$APP_ID" "$APP_SECRET" | base64 -w0)"
RS_AUTH="Basic $(printf '%s:%s' "$RS_ID" "$RS_SECRET" | base64 -w0)"
# Only a resource server may introspect.
RS_NUM=$(echo "$RS" | grep -Eo '"id":[0-9]+' | head -1 | cut -d: -f2)
"$KW" call KEYWARDEN.Server.Client 1 set id="$RS_NUM" resource_server=true >/dev/null
sed -i -E 's/"token_max"[[:space:]]*:[[:space:]]*[0-9]+/"token_max" : 100000000/' "$ROOT/etc/oauth.cfg"
# One client issues the whole run: its share and rate are lifted with the limit.
sed -i -E '0,/\{/s//{ "token_client_share" : 100, "token_client_rate" : 1000000000,/' "$ROOT/etc/oauth.cfg"

URL="http://127.0.0.1:$PORT"
ADMIN="http://127.0.0.1:$ADMIN_PORT"
API="$ADMIN/webapi"
LIST="$API?api=KOVA.OAUTH.Client&version=1&method=list"
GETBODY="api=KOVA.OAUTH.Client&version=1&method=get&id=1"

# Static files of the replies' sizes, in the console's css/ folder, which
# both listeners serve.
mkdir -p "$ROOT/web"
cp -r "$TOP/web/." "$ROOT/web/"

set -- --listen "127.0.0.1:$PORT" --admin-listen "127.0.0.1:$ADMIN_PORT" --conn-per-address 4096
[ -n "$WORKERS" ] && set -- "$@" --workers "$WORKERS"
$SERVER_PIN "$KW" serve "$@" >"$B/serve.out" 2>&1 &
SERVE=$!
PEER_PID=""
trap 'kill -INT $SERVE 2>/dev/null; [ -z "$PEER_PID" ] || kill $PEER_PID 2>/dev/null; wait 2>/dev/null || true' EXIT
n=0
until curl -sf -o /dev/null "$ADMIN/"; do
  n=$((n + 1)); [ $n -lt 200 ] || { cat "$B/serve.out"; exit 1; }; sleep 0.05
done

size_of() { curl -s -H "Authorization: Bearer $KEY" "$@" | wc -c; }
make_static() { head -c "$2" /dev/zero | tr '\0' x >"$ROOT/web/css/$1"; }
make_static list.txt "$(size_of "$LIST")"
make_static get.txt "$(size_of -d "$GETBODY" "$API")"
TOKEN_BODY="grant_type=client_credentials"
new_token() { curl -s -H "Authorization: $APP_AUTH" -d "$TOKEN_BODY" "$URL/oauth/token" | json_field access_token; }
INTROSPECT_BODY="token=$(new_token)"
oauth_size() { curl -s -H "Authorization: $1" -d "$2" "$3" | wc -c; }
make_static introspect.txt "$(oauth_size "$RS_AUTH" "$INTROSPECT_BODY" "$URL/oauth/introspect")"
make_static token.txt "$(oauth_size "$APP_AUTH" "$TOKEN_BODY" "$URL/oauth/token")"

if [ -n "$PEER" ]; then
  PEER_DIR="$TOP/bench/peer"
  # Installed from the lock file beside the server, which resolves its
  # import there.
  mkdir -p "$B/peer"
  cp "$PEER_DIR/package.json" "$PEER_DIR/package-lock.json" "$PEER_DIR/server.mjs" "$B/peer/"
  [ -d "$B/peer/node_modules" ] || (cd "$B/peer" && npm ci --no-audit --no-fund >/dev/null)
  PEER_PORT=$PEER_PORT APP_ID=$APP_ID APP_SECRET=$APP_SECRET \
    RS_ID=$RS_ID RS_SECRET=$RS_SECRET $SERVER_PIN node "$B/peer/server.mjs" >"$B/peer.out" 2>&1 &
  PEER_PID=$!
  n=0
  until curl -sf -o /dev/null "http://127.0.0.1:$PEER_PORT/.well-known/openid-configuration"; do
    n=$((n + 1)); [ $n -lt 200 ] || { cat "$B/peer.out"; exit 1; }; sleep 0.05
  done
  PEER_TOKEN=$(curl -s -u "$APP_ID:$APP_SECRET" -d "$TOKEN_BODY&scope=read" \
    "http://127.0.0.1:$PEER_PORT/token" | json_field access_token)
fi

TICKS=$(getconf CLK_TCK)
tree() {
  echo "$1"
  for child in $(pgrep -P "$1"); do tree "$child"; done
}
# CPU ticks (user + system, with those of reaped children) of the whole tree
# below process $1.
ticks_of() {
  total=0
  for p in $(tree "$1"); do
    t=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo $total
}

printf '%-34s %5s %6s %9s %9s %8s %8s %8s %8s\n' "target" "conns" "bytes" "req/s" "p99" \
  "CPU us" "errors" "/static" "/peer"
STATIC_RPS=0
PEER_RPS=0
# run NAME PID CONNS BYTES WRK-ARGS...: one wrk run against the server
# whose process tree is PID.
run() {
  name=$1; pid=$2; conns=$3; bytes=$4; shift 4
  before=$(ticks_of "$pid")
  out=$($LOAD_PIN wrk -t "$THREADS" -c "$conns" -d "$DURATION" --latency "$@")
  after=$(ticks_of "$pid")
  reqs=$(echo "$out" | awk '/requests in/ { print $1 }')
  rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
  p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
  errors=$(echo "$out" | awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }')
  cpu=$(awk -v t=$((after - before)) -v hz="$TICKS" -v n="$reqs" \
    'BEGIN { printf "%.1f", (n > 0) ? (t / hz * 1e6 / n) : 0 }')
  share() { awk -v a="$rps" -v b="$1" 'BEGIN { printf "%.2fx", (b > 0) ? a / b : 0 }'; }
  case $name in
    static*) STATIC_RPS=$rps; vs_static=-; vs_peer=-;;
    peer*) PEER_RPS=$rps; vs_static=$(share "$STATIC_RPS"); vs_peer=-;;
    *) vs_static=$(share "$STATIC_RPS"); vs_peer=-
       case $name in *introspect*|*client_credentials*) [ -z "$PEER" ] || vs_peer=$(share "$PEER_RPS");; esac;;
  esac
  printf '%-34s %5s %6s %9s %9s %8s %8s %8s %8s\n' "$name" "$conns" "$bytes" "$rps" "$p99" \
    "$cpu" "$errors" "$vs_static" "$vs_peer"
}
reset_tokens() { sqlite3 "$ROOT/etc/oauth.db" "PRAGMA busy_timeout=5000; DELETE FROM oauth_token;" >/dev/null; }
POST="$(dirname "$0")/post.lua"
for c in $CONNECTIONS; do
  # Each round starts from an empty token table but for the one token that
  # is introspected.
  reset_tokens
  INTROSPECT_BODY="token=$(new_token)"
  run "static (Client get size)" $SERVE "$c" "$(wc -c <"$ROOT/web/css/get.txt")" "$ADMIN/css/get.txt"
  KEY=$KEY BODY=$GETBODY run "POST Client get" $SERVE "$c" "$(size_of -d "$GETBODY" "$API")" \
    -s "$POST" "$API"
  run "static (Client list size)" $SERVE "$c" "$(wc -c <"$ROOT/web/css/list.txt")" "$ADMIN/css/list.txt"
  run "GET Client list, 100 clients" $SERVE "$c" "$(size_of "$LIST")" -H "Authorization: Bearer $KEY" "$LIST"
  run "static (introspect size)" $SERVE "$c" "$(wc -c <"$ROOT/web/css/introspect.txt")" "$URL/css/introspect.txt"
  if [ -n "$PEER" ]; then
    AUTH="Basic $(printf '%s:%s' "$RS_ID" "$RS_SECRET" | base64 -w0)" BODY="token=$PEER_TOKEN" \
      run "peer introspect" $PEER_PID "$c" - -s "$POST" "http://127.0.0.1:$PEER_PORT/token/introspection"
  fi
  AUTH=$RS_AUTH BODY=$INTROSPECT_BODY run "POST introspect, live token" $SERVE "$c" \
    "$(oauth_size "$RS_AUTH" "$INTROSPECT_BODY" "$URL/oauth/introspect")" -s "$POST" "$URL/oauth/introspect"
  run "static (token reply size)" $SERVE "$c" "$(wc -c <"$ROOT/web/css/token.txt")" "$URL/css/token.txt"
  if [ -n "$PEER" ]; then
    AUTH=$APP_AUTH BODY="$TOKEN_BODY&scope=read" run "peer client_credentials" $PEER_PID "$c" - \
      -s "$POST" "http://127.0.0.1:$PEER_PORT/token"
  fi
  AUTH=$APP_AUTH BODY=$TOKEN_BODY run "POST token, client_credentials" $SERVE "$c" \
    "$(oauth_size "$APP_AUTH" "$TOKEN_BODY" "$URL/oauth/token")" -s "$POST" "$URL/oauth/token"
done
echo "cores: $(nproc)${PIN:+; server${PEER:+ and peer} pinned to CPUs $PIN, wrk to the rest};" \
  "$(grep -Eo 'with [0-9]+ workers' "$B/serve.out")"
