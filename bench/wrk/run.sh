#!/bin/sh
# Load benchmark of the HTTP front: builds a Release tree with a scratch
# package root (build/bench-wrk, wiped on every run), registers 100 clients,
# starts `keywarden serve` and runs wrk against
#   - a static file of the same size as each API reply (lighttpd's ceiling),
#   - KOVA.OAUTH.Common 1 get over GET,
#   - KOVA.OAUTH.Client 1 list over GET (100 clients),
#   - KOVA.OAUTH.Client 1 get over POST,
#   - KOVA.OAUTH.Token 1 verify over POST (a token issued for the run),
#   - /oauth/introspect of a live token (Basic credentials of a resource server),
#   - /oauth/token client_credentials (each request issues a durable token),
# printing requests/s, p99 latency, the server's CPU time per request over
# the whole process tree of `serve` (the supervisor, every lighttpd process,
# every worker; then split into workers and lighttpd), each API run's
# requests/s as a share of the static run before it, and the published
# figure of another OAuth server on 2 cores that a run is compared with
# (ORY Hydra: 31,900 client gets/s, 32,224 client lists/s, 22,039
# introspections/s; a token verify is the admin API's nearest kind).
#
# PIN=2 pins the server (the whole tree of `serve`) to CPUs 0-1 with taskset
# and wrk to the CPUs after them, so the server's figures are those of 2
# cores, as the anchors are.
#
# usage: bench/wrk/run.sh
#   env: CONNECTIONS=32 DURATION=10s THREADS=4 PORT=18181 WORKERS= PIN=
set -eu

TOP=$(cd "$(dirname "$0")/../.." && pwd)
B="$TOP/build/bench-wrk"
ROOT="$B/target"
CONNECTIONS=${CONNECTIONS:-32}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
PORT=${PORT:-18181}
WORKERS=${WORKERS:-}
PIN=${PIN:-}
SERVER_PIN=""
LOAD_PIN=""
if [ -n "$PIN" ]; then
  cores=$(nproc)
  [ "$PIN" -lt "$cores" ] || { echo "PIN=$PIN leaves no CPU for wrk on $cores cores" >&2; exit 2; }
  SERVER_PIN="taskset -c 0-$((PIN - 1))"
  LOAD_PIN="taskset -c $PIN-$((cores - 1))"
fi

cmake -S "$TOP" -B "$B" -DKEYWARDEN_TARGET_DIR="$ROOT" -DKEYWARDEN_TESTS=OFF \
  -DKEYWARDEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$B" -j "$(nproc)" >/dev/null
KW="$B/bin/keywarden"

rm -rf "$ROOT"
KEY=$("$KW" init | grep -Ex '[0-9a-f]{64}')
# 100 clients in all: this one with a token for the verify run, 97 more,
# and the two OAuth clients below.
FIRST=$("$KW" call KOVA.OAUTH.Client 1 add display_name="client first" \
  redirect_uri="https://app.example/cb" scope=profile)
CLIENT_ID=$(printf '%s' "$FIRST" | grep -Eo '"client_id":"[0-9a-f]+"' | cut -d'"' -f4)
ACCESS=$("$KW" issue-token --client-id "$CLIENT_ID" --username bench --scope profile |
  grep -Eo '"access_token":"[0-9a-f]+"' | cut -d'"' -f4)
i=1
while [ $i -lt 98 ]; do
  "$KW" call KOVA.OAUTH.Client 1 add display_name="client $i" \
    redirect_uri="https://app$i.example/cb" >/dev/null
  i=$((i + 1))
done

# Two OAuth clients: an application and a resource server. The token limit
# is lifted so that the issuance run is never refused.
json_field() { sed -E 's/.*"'"$1"'":"([^"]*)".*/\1/'; }
APP=$("$KW" call KOVA.OAUTH.Client 1 add display_name=app redirect_uri=https://app.example/cb scope=read)
RS=$("$KW" call KOVA.OAUTH.Client 1 add display_name=rs redirect_uri=https://rs.example/cb scope=)
APP_AUTH="Basic $(printf '%s:%s' "$(echo "$APP" | json_field client_id)" "$(echo "$APP" | json_field client_secret)" | base64 -w0)"
RS_AUTH="Basic $(printf '%s:%s' "$(echo "$RS" | json_field client_id)" "$(echo "$RS" | json_field client_secret)" | base64 -w0)"
sed -i -E 's/"token_max"[[:space:]]*:[[:space:]]*[0-9]+/"token_max" : 100000000/' "$ROOT/etc/oauth.cfg"
# One client issues the whole run: its share and rate are lifted with the limit.
sed -i -E '0,/\{/s//{ "token_client_share" : 100, "token_client_rate" : 1000000000,/' "$ROOT/etc/oauth.cfg"

URL="http://127.0.0.1:$PORT"
API="$URL/webapi"
COMMON="$API?api=KOVA.OAUTH.Common&version=1&method=get"
LIST="$API?api=KOVA.OAUTH.Client&version=1&method=list"
GETBODY="api=KOVA.OAUTH.Client&version=1&method=get&id=1"
VERIFYBODY="api=KOVA.OAUTH.Token&version=1&method=verify&access_token=$ACCESS"

# The web root of an installed package root wins over the source tree's:
# files of the replies' sizes go there.
mkdir -p "$ROOT/web"
cp -r "$TOP/web/." "$ROOT/web/" 2>/dev/null || true

set -- --listen "127.0.0.1:$PORT"
[ -n "$WORKERS" ] && set -- "$@" --workers "$WORKERS"
$SERVER_PIN "$KW" serve "$@" >"$B/serve.out" 2>&1 &
SERVE=$!
trap 'kill -INT $SERVE 2>/dev/null; wait $SERVE 2>/dev/null || true' EXIT
n=0
until curl -sf -o /dev/null "$URL/" ; do
  n=$((n + 1)); [ $n -lt 200 ] || { cat "$B/serve.out"; exit 1; }; sleep 0.05
done

size_of() { curl -s -H "Authorization: Bearer $KEY" "$@" | wc -c; }
make_static() { head -c "$2" /dev/zero | tr '\0' x >"$ROOT/web/$1"; }
make_static common.txt "$(size_of "$COMMON")"
make_static list.txt "$(size_of "$LIST")"
make_static get.txt "$(size_of -d "$GETBODY" "$API")"
make_static verify.txt "$(size_of -d "$VERIFYBODY" "$API")"
TOKEN_BODY="grant_type=client_credentials"
TOKEN=$(curl -s -H "Authorization: $APP_AUTH" -d "$TOKEN_BODY" "$URL/oauth/token" | json_field access_token)
INTROSPECT_BODY="token=$TOKEN"
oauth_size() { curl -s -H "Authorization: $1" -d "$2" "$URL$3" | wc -c; }
make_static introspect.txt "$(oauth_size "$RS_AUTH" "$INTROSPECT_BODY" /oauth/introspect)"
make_static token.txt "$(oauth_size "$APP_AUTH" "$TOKEN_BODY" /oauth/token)"

TICKS=$(getconf CLK_TCK)
# `serve` and every process below it, however deep (lighttpd's own worker
# processes are its children, not serve's).
tree() {
  echo "$1"
  for child in $(pgrep -P "$1"); do tree "$child"; done
}
# CPU ticks (user + system, with those of reaped children) of the whole tree
# of serve, or of its lighttpd processes alone with the argument "lighttpd".
server_ticks() {
  total=0
  for p in $(tree "$SERVE"); do
    if [ -n "${1:-}" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" != "$1" ]; then continue; fi
    t=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo $total
}

printf '%-30s %6s %10s %9s %9s %9s %9s %9s %9s %8s\n' "target" "bytes" "req/s" "p99" "CPU us" \
  "workers" "lighttpd" "/static" "anchor" "/anchor"
STATIC_RPS=0
run() {
  name=$1; bytes=$2; anchor=$3; shift 3
  before=$(server_ticks); before_l=$(server_ticks lighttpd)
  out=$($LOAD_PIN wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$@")
  after=$(server_ticks); after_l=$(server_ticks lighttpd)
  reqs=$(echo "$out" | awk '/requests in/ { print $1 }')
  rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
  p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ { print }')
  cpu=$(awk -v t=$((after - before)) -v hz="$TICKS" -v n="$reqs" \
    'BEGIN { printf "%.1f", (n > 0) ? (t / hz * 1e6 / n) : 0 }')
  cpu_l=$(awk -v t=$((after_l - before_l)) -v hz="$TICKS" -v n="$reqs" \
    'BEGIN { printf "%.1f", (n > 0) ? (t / hz * 1e6 / n) : 0 }')
  cpu_w=$(awk -v a="$cpu" -v b="$cpu_l" 'BEGIN { printf "%.1f", a - b }')
  # A static run sets the ceiling that the API run after it is compared with.
  case $name in
    static*) STATIC_RPS=$rps; ratio=-;;
    *) ratio=$(awk -v a="$rps" -v b="$STATIC_RPS" 'BEGIN { printf "%.0f%%", (b > 0) ? 100 * a / b : 0 }');;
  esac
  if [ "$anchor" = - ]; then
    share=-
  else
    share=$(awk -v a="$rps" -v b="$anchor" 'BEGIN { printf "%.2fx", a / b }')
  fi
  printf '%-30s %6s %10s %9s %9s %9s %9s %9s %9s %8s\n' "$name" "$bytes" "$rps" "$p99" "$cpu" \
    "$cpu_w" "$cpu_l" "$ratio" "$anchor" "$share"
  [ -z "$errors" ] || echo "  $errors"
}
AUTH="Authorization: Bearer $KEY"
POST="$(dirname "$0")/post.lua"
run "static (Common get size)" "$(wc -c <"$ROOT/web/common.txt")" - "$URL/common.txt"
run "GET Common get" "$(size_of "$COMMON")" - -H "$AUTH" "$COMMON"
run "static (Client list size)" "$(wc -c <"$ROOT/web/list.txt")" - "$URL/list.txt"
run "GET Client list, 100 clients" "$(size_of "$LIST")" 32224 -H "$AUTH" "$LIST"
run "static (Client get size)" "$(wc -c <"$ROOT/web/get.txt")" - "$URL/get.txt"
KEY=$KEY BODY=$GETBODY run "POST Client get" "$(size_of -d "$GETBODY" "$API")" 31900 \
  -s "$POST" "$API"
run "static (Token verify size)" "$(wc -c <"$ROOT/web/verify.txt")" - "$URL/verify.txt"
KEY=$KEY BODY=$VERIFYBODY run "POST Token verify" "$(size_of -d "$VERIFYBODY" "$API")" 22039 \
  -s "$POST" "$API"
run "static (introspect size)" "$(wc -c <"$ROOT/web/introspect.txt")" - "$URL/introspect.txt"
AUTH=$RS_AUTH BODY=$INTROSPECT_BODY run "POST introspect, live token" \
  "$(oauth_size "$RS_AUTH" "$INTROSPECT_BODY" /oauth/introspect)" 22039 -s "$POST" \
  "$URL/oauth/introspect"
run "static (token reply size)" "$(wc -c <"$ROOT/web/token.txt")" - "$URL/token.txt"
tokens_before=$("$KW" call KOVA.OAUTH.Token 1 list | grep -o '"total":[0-9]*' | cut -d: -f2)
AUTH=$APP_AUTH BODY=$TOKEN_BODY run "POST token, client_credentials" \
  "$(oauth_size "$APP_AUTH" "$TOKEN_BODY" /oauth/token)" - -s "$POST" "$URL/oauth/token"
tokens_after=$("$KW" call KOVA.OAUTH.Token 1 list | grep -o '"total":[0-9]*' | cut -d: -f2)
echo "tokens stored during the issuance run: $((tokens_after - tokens_before))"
# Several lighttpd processes are that many serving ones and one that
# watches them.
LIGHTTPDS=$(for p in $(tree "$SERVE"); do cat "/proc/$p/comm" 2>/dev/null; done | grep -cx lighttpd)
[ "$LIGHTTPDS" -gt 1 ] && SERVING=$((LIGHTTPDS - 1)) || SERVING=$LIGHTTPDS
echo "cores: $(nproc)${PIN:+; server pinned to $PIN CPUs, wrk to the rest};" \
  "$(grep -Eo 'with [0-9]+ workers' "$B/serve.out")" \
  "and $SERVING lighttpd event loops ($LIGHTTPDS processes)"
echo "anchors: published figures of ORY Hydra on 2 cores; /anchor compares like with like only with PIN=2"
