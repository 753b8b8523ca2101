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
# usage: bench/wrk/postgres.sh   (env: CONNECTIONS=32 DURATION=10s THREADS=4 WORKERS=4)
set -eu

TOP=$(cd "$(dirname "$0")/../.." && pwd)
B="$TOP/build/bench-pg"
ROOT="$B/target"
ROOT2="$B/target-second"
PG="$B/pg"
CONNECTIONS=${CONNECTIONS:-32}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
WORKERS=${WORKERS:-4}
PORT1=18281
PORT2=18282

cmake -S "$TOP" -B "$B" -DKEYWARDEN_TARGET_DIR="$ROOT" -DKEYWARDEN_TESTS=OFF \
  -DKEYWARDEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$B" -j "$(nproc)" >/dev/null
KW="$B/bin/keywarden"
PG_FSYNC=on sh "$TOP/tests/postgres/pg_cluster.sh" start "$PG" >/dev/null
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
  APP_AUTH="Basic $(printf '%s:%s' "$(echo "$APP" | json_field client_id)" "$(echo "$APP" | json_field client_secret)" | base64 -w0)"
  RS_AUTH="Basic $(printf '%s:%s' "$(echo "$RS" | json_field client_id)" "$(echo "$RS" | json_field client_secret)" | base64 -w0)"
  sed -i -E 's/"token_max"[[:space:]]*:[[:space:]]*[0-9]+/"token_max" : 100000000/' "$ROOT/etc/oauth.cfg"
  # One client issues the whole run: its share and rate are lifted with the limit.
  sed -i -E '0,/\{/s//{ "token_client_share" : 100, "token_client_rate" : 1000000000,/' "$ROOT/etc/oauth.cfg"
}

start_serve() {  # port [wrapper...]
  port=$1; shift
  # The OAuth endpoints on $port; the admin listener 100 ports above it.
  "$@" "$KW" serve --listen "127.0.0.1:$port" --admin-listen "127.0.0.1:$((port + 100))" \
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
    AUTH=$auth BODY=$body wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency \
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
for engine in sqlite postgres; do
  if [ $engine = sqlite ]; then setup_root sqlite; on_pg=0; else setup_root "$TARGET"; on_pg=1; fi
  start_serve $PORT1
  TOKEN=$(token_of $PORT1)
  run "$engine, 1 server: introspect live token" $on_pg "$RS_AUTH" "token=$TOKEN" /oauth/introspect $PORT1
  tokens_before=$(stored_tokens)
  run "$engine, 1 server: token client_credentials" $on_pg "$APP_AUTH" grant_type=client_credentials /oauth/token $PORT1
  sleep 1  # requests wrk left in flight
  echo "  tokens stored: $(( $(stored_tokens) - tokens_before )), requests answered: $reqs"
done
# The second server: its own root (a copy of etc/), the same database.
mkdir -p "$ROOT2/etc" && chmod 0700 "$ROOT2/etc"
cp "$ROOT/etc/oauth.cfg" "$ROOT/etc/webapi.json" "$ROOT/etc/oauth.database" "$ROOT2/etc/"
start_serve $PORT2 sh "$TOP/tests/postgres/in_root.sh" "$ROOT2" "$ROOT"
TOKEN=$(token_of $PORT1)
run "postgres, 2 servers: introspect live token" 1 "$RS_AUTH" "token=$TOKEN" /oauth/introspect $PORT1 $PORT2
tokens_before=$(stored_tokens)
run "postgres, 2 servers: token client_credentials" 1 "$APP_AUTH" grant_type=client_credentials /oauth/token $PORT1 $PORT2
sleep 1
echo "  tokens stored: $(( $(stored_tokens) - tokens_before )), requests answered: $reqs"
echo "cores: $(nproc); workers per server: $WORKERS; wrk: $THREADS threads, $CONNECTIONS connections per server, $DURATION"
