#!/bin/sh
# The OAuth endpoints on SQLite and on PostgreSQL in one run: introspection
# of a live token and client_credentials issuance with wrk, against one
# server on the SQLite file, one server on PostgreSQL, and two servers on the
# same PostgreSQL database (the second in a mount namespace with a root of
# its own, tests/postgres/in_root.sh; needs root). PostgreSQL runs from the
# build folder with durable commits (fsync on), as SQLite's synchronous=FULL.
# Prints requests/s, p99 and CPU microseconds per request: the servers'
# (supervisor and workers) and, on PostgreSQL, its server processes'.
#
# usage: bench/wrk/postgres.sh
#   env: CONNECTIONS=32 DURATION=10s THREADS=4 WORKERS=4 PORT1=18281 PORT2=18282
#        ADMIN_OFFSET=100 (each server's admin listener is its port plus this)
#        PIN=a,b (the servers and PostgreSQL on those CPUs, wrk on the rest)
#        ROUNDS=1 (the one-server runs of both engines, alternating, this often)
#        OPS="introspect token" (which of the two requests to run)
#        SECOND=1 (0 leaves out the runs of two servers on one database)
#        SOURCE=tree BUILD=folder (measure the tree SOURCE, built in BUILD)
set -eu

TOP=$(cd "$(dirname "$0")/../.." && pwd)
# SOURCE and BUILD: another tree (an earlier commit's) built and measured by
# this script, for a comparison in one session.
SOURCE=${SOURCE:-$TOP}
B=${BUILD:-$TOP/build/bench-pg}
ROOT="$B/target"
ROOT2="$B/target-second"
PG="$B/pg"
CONNECTIONS=${CONNECTIONS:-32}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
WORKERS=${WORKERS:-4}
PORT1=${PORT1:-18281}
PORT2=${PORT2:-18282}
ADMIN_OFFSET=${ADMIN_OFFSET:-100}
PIN=${PIN:-}
ROUNDS=${ROUNDS:-1}
OPS=${OPS:-introspect token}
SECOND=${SECOND:-1}
# shellcheck source=bench/wrk/pin.sh
. "$TOP/bench/wrk/pin.sh"

cmake -S "$SOURCE" -B "$B" -DKEYWARDEN_TARGET_DIR="$ROOT" -DKEYWARDEN_TESTS=OFF \
  -DKEYWARDEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$B" -j "$(nproc)" >/dev/null
KW="$B/bin/keywarden"
PG_FSYNC=on $SERVER_PIN sh "$TOP/tests/postgres/pg_cluster.sh" start "$PG" >/dev/null
SERVES=""
cleanup() {
  for s in $SERVES; do kill -INT "$s" 2>/dev/null || true; done
  for s in $SERVES; do wait "$s" 2>/dev/null || true; done
  sh "$TOP/tests/postgres/pg_cluster.sh" stop "$PG" >/dev/null 2>&1 || true
}
trap cleanup EXIT
TICKS=$(getconf CLK_TCK)
json_field() { sed -E 's/.*"'"$1"'":"([^"]*)".*/\1/'; }

# CPU ticks of every process below each serve, and of PostgreSQL's server.
ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
descendants() {
  for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done
}
serve_ticks() {
  total=0
  for s in $SERVES; do
    for p in $(descendants "$s"); do total=$((total + $(ticks_of "$p"))); done
  done
  echo $total
}
pg_ticks() {
  master=$(head -n 1 "$PG/data/postmaster.pid")
  total=$(ticks_of "$master")
  for p in $(pgrep -P "$master"); do total=$((total + $(ticks_of "$p"))); done
  echo $total
}

# A fresh root on `1` (sqlite or a libpq target) with an application and a
# resource server; sets APP_AUTH, RS_AUTH.
setup_root() {
  for s in $SERVES; do kill -INT "$s" 2>/dev/null || true; done
  for s in $SERVES; do wait "$s" 2>/dev/null || true; done
  SERVES=""
  rm -rf "$ROOT" "$ROOT2"
  if [ "$1" = sqlite ]; then
    "$KW" init >/dev/null
  else
    psql -q -h "$PG/socket" -U keywarden -d postgres -c "SET client_min_messages = warning" \
      -c "DROP DATABASE IF EXISTS bench" \
      -c "CREATE DATABASE bench" >/dev/null
    "$KW" init --database "$1" >/dev/null
  fi
  APP=$("$KW" call KOVA.OAUTH.Client 1 add display_name=app redirect_uri=https://app.example/cb scope=read)
  RS=$("$KW" call KOVA.OAUTH.Client 1 add display_name=rs redirect_uri=https://rs.example/cb scope=)
  # A resource server is shown the other client's token, as in production.
  "$KW" call KEYWARDEN.Server.Client 1 set id="$(echo "$RS" | grep -Eo '"id":[0-9]+' | cut -d: -f2)" \
    resource_server=true >/dev/null
  APP_AUTH="Basic $(printf '%s:%s' "$(echo "$APP" | json_field client_id)" "$(echo "$APP" | json_field client_secret)" | base64 -w0)"
  RS_AUTH="Basic $(printf '%s:%s' "$(echo "$RS" | json_field client_id)" "$(echo "$RS" | json_field client_secret)" | base64 -w0)"
  sed -i -E 's/"token_max"[[:space:]]*:[[:space:]]*[0-9]+/"token_max" : 100000000/' "$ROOT/etc/oauth.cfg"
  # One client issues the whole run: its share and rate are lifted with the limit.
  sed -i -E '0,/\{/s//{ "token_client_share" : 100, "token_client_rate" : 1000000000,/' "$ROOT/etc/oauth.cfg"
}

start_serve() {  # port [wrapper...]
  port=$1; shift
  # Another program's server on either port would answer the readiness
  # check and the load in this one's place.
  for p in "$port" $((port + ADMIN_OFFSET)); do
    if [ -n "$(ss -Htln "sport = :$p")" ]; then
      echo "port $p is in use by another program; choose PORT1, PORT2, ADMIN_OFFSET" >&2; exit 1
    fi
  done
  # The OAuth endpoints on $port; the admin listener ADMIN_OFFSET ports above it.
  $SERVER_PIN "$@" "$KW" serve --listen "127.0.0.1:$port" \
    --admin-listen "127.0.0.1:$((port + ADMIN_OFFSET))" \
    --workers "$WORKERS" >"$B/serve-$port.out" 2>&1 &
  SERVES="$SERVES $!"
  n=0
  until curl -sf -o /dev/null "http://127.0.0.1:$port/.well-known/oauth-authorization-server"; do
    n=$((n + 1)); [ $n -lt 200 ] || { cat "$B/serve-$port.out"; exit 1; }; sleep 0.05
  done
}

# run NAME ENGINE-IS-PG AUTH BODY PATH PORT...: wrk on every port at once.
run() {
  name=$1; on_pg=$2; auth=$3; body=$4; path=$5; shift 5
  before=$(serve_ticks); before_pg=0; [ "$on_pg" = 1 ] && before_pg=$(pg_ticks)
  outs=""
  for port in "$@"; do
    AUTH=$auth BODY=$body $LOAD_PIN wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency \
      -s "$TOP/bench/wrk/post.lua" "http://127.0.0.1:$port$path" >"$B/wrk-$port.out" &
    outs="$outs $!"
  done
  for p in $outs; do wait "$p"; done
  after=$(serve_ticks); after_pg=0; [ "$on_pg" = 1 ] && after_pg=$(pg_ticks)
  reqs=0; rps=0; p99=""; errors=""
  for port in "$@"; do
    o="$B/wrk-$port.out"
    reqs=$((reqs + $(awk '/requests in/ { print $1 }' "$o")))
    rps=$(awk -v a="$rps" '/Requests\/sec/ { printf "%.0f", a + $2 }' "$o")
    p99="$p99$(awk '$1 == "99%" { print $2 }' "$o") "
    errors="$errors$(awk '/Non-2xx|Socket errors/ { print }' "$o")"
  done
  cpu_s=$(awk -v t=$((after - before)) -v hz="$TICKS" -v n="$reqs" 'BEGIN { printf "%.1f", (n > 0) ? t / hz * 1e6 / n : 0 }')
  cpu_pg=$(awk -v t=$((after_pg - before_pg)) -v hz="$TICKS" -v n="$reqs" 'BEGIN { printf "%.1f", (n > 0) ? t / hz * 1e6 / n : 0 }')
  cpu=$(awk -v a="$cpu_s" -v b="$cpu_pg" 'BEGIN { printf "%.1f", a + b }')
  printf '%-44s %9s %-16s %8s %8s %8s\n' "$name" "$rps" "$p99" "$cpu" "$cpu_s" "$cpu_pg"
  [ -z "$errors" ] || echo "  $errors"
}

token_of() {  # port
  curl -s -H "Authorization: $APP_AUTH" -d grant_type=client_credentials \
    "http://127.0.0.1:$1/oauth/token" | json_field access_token
}
# The token rows in the database itself.
stored_tokens() {
  if [ -f "$ROOT/etc/oauth.database" ]; then
    psql -Atq -h "$PG/socket" -U keywarden -d bench -c "SELECT count(*) FROM oauth_token"
  else
    sqlite3 "$ROOT/etc/oauth.db" "SELECT count(*) FROM oauth_token"
  fi
}

printf '%-44s %9s %-16s %8s %8s %8s\n' "run" "req/s" "p99 (per port)" "CPU us" "servers" "postgres"
TARGET="host=$PG/socket dbname=bench user=keywarden"
# introspect|token ENGINE-IS-PG LABEL PORT...: one of the two requests.
run_op() {
  op=$1; pg=$2; label=$3; shift 3
  if [ "$op" = introspect ]; then
    TOKEN=$(token_of "$1")
    run "$label: introspect live token" "$pg" "$RS_AUTH" "token=$TOKEN" /oauth/introspect "$@"
  else
    tokens_before=$(stored_tokens)
    run "$label: token client_credentials" "$pg" "$APP_AUTH" grant_type=client_credentials /oauth/token "$@"
    sleep 1  # requests wrk left in flight
    echo "  tokens stored: $(( $(stored_tokens) - tokens_before )), requests answered: $reqs"
  fi
}
round=0
while [ $round -lt "$ROUNDS" ]; do
  round=$((round + 1))
  for engine in sqlite postgres; do
    if [ $engine = sqlite ]; then setup_root sqlite; on_pg=0; else setup_root "$TARGET"; on_pg=1; fi
    start_serve $PORT1
    for op in $OPS; do run_op "$op" $on_pg "$engine, 1 server" $PORT1; done
  done
done
if [ "$SECOND" = 1 ]; then
  # The second server: its own root (a copy of etc/), the same database.
  mkdir -p "$ROOT2/etc" && chmod 0700 "$ROOT2/etc"
  cp "$ROOT/etc/oauth.cfg" "$ROOT/etc/webapi.json" "$ROOT/etc/oauth.database" "$ROOT2/etc/"
  start_serve $PORT2 sh "$TOP/tests/postgres/in_root.sh" "$ROOT2" "$ROOT"
  for op in $OPS; do run_op "$op" 1 "postgres, 2 servers" $PORT1 $PORT2; done
fi
echo "cores: $(nproc)${PIN:+; servers and PostgreSQL pinned to CPUs $PIN, wrk to the rest}; workers per server: $WORKERS; wrk: $THREADS threads, $CONNECTIONS connections per server, $DURATION"
