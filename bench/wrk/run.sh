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
#   - nginx (Debian's package, on a config this script writes into its build
#     folder: as many workers as `serve` has, on the same CPUs, keep-alive
#     without a request limit, no access log) serving the same static files,
# each at every connection count of CONNECTIONS, from one address, in
# ROUNDS rounds: every round runs every target once, so the servers
# alternate, and the table shows each figure's median over the rounds
# (every round's figures are kept in $B/rounds.tsv). Per target: replies/s
# with a 2xx status and all replies/s, p99 latency, the server's CPU time per
# request (the whole process tree of `serve`, of nginx, of the peer), wrk's
# non-2xx replies and its socket errors by kind (connect, read, write,
# timeout: a request still unanswered after wrk's 2 s), and the 2xx rate as
# a share of the static file of the same size from `serve` (/static) and
# from nginx (/nginx) and, with PEER=1, of node-oidc-provider (bench/peer,
# single process, memory adapter) run beside it on the same CPUs for
# introspection and issuance (/peer).
#
# PIN=a,b pins the server (nginx, the peer) to those CPUs with taskset, and
# wrk to every other CPU, so the server's figures are those of 2 cores.
#
# usage: bench/wrk/run.sh
#   env: CONNECTIONS="32 128 1000" DURATION=5s ROUNDS=3 THREADS=4 PORT=18181 WORKERS= PIN= PEER=
#        CMAKE_FLAGS= (passed to cmake, as in the Makefile)
set -eu

TOP=$(cd "$(dirname "$0")/../.." && pwd)
B="$TOP/build/bench-wrk"
ROOT="$B/target"
CONNECTIONS=${CONNECTIONS:-32 128 1000}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-4}
PORT=${PORT:-18181}
ADMIN_PORT=$((PORT + 1))
PEER_PORT=$((PORT + 2))
NGINX_PORT=$((PORT + 3))
WORKERS=${WORKERS:-}
PIN=${PIN:-}
PEER=${PEER:-}
# shellcheck source=bench/wrk/pin.sh
. "$TOP/bench/wrk/pin.sh"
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

# The per-address cap and the admin listener's budget are raised above the
# largest connection count, so that no request of the run is refused by them.
set -- --listen "127.0.0.1:$PORT" --admin-listen "127.0.0.1:$ADMIN_PORT" --conn-per-address 4096 \
  --admin-connections 4096
[ -n "$WORKERS" ] && set -- "$@" --workers "$WORKERS"
$SERVER_PIN "$KW" serve "$@" >"$B/serve.out" 2>&1 &
SERVE=$!
PEER_PID=""
NGINX_PID=""
trap 'kill -INT $SERVE 2>/dev/null; [ -z "$PEER_PID" ] || kill $PEER_PID 2>/dev/null; [ -z "$NGINX_PID" ] || kill -QUIT $NGINX_PID 2>/dev/null; wait 2>/dev/null || true' EXIT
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

# nginx on the same CPUs, with as many workers as `serve` has, serving the
# same folder.
SERVE_WORKERS=$(grep -Eo 'with [0-9]+ workers' "$B/serve.out" | grep -Eo '[0-9]+')
NG="$B/nginx"
rm -rf "$NG"
mkdir -p "$NG/temp"
NGINX_USER=""
[ "$(id -u)" -ne 0 ] || NGINX_USER="user root root;"
cat >"$NG/nginx.conf" <<EOF
$NGINX_USER
worker_processes $SERVE_WORKERS;
worker_rlimit_nofile 65536;
pid $NG/nginx.pid;
error_log $NG/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 75s;
  keepalive_requests 1000000000;
  default_type text/plain;
  client_body_temp_path $NG/temp/body;
  proxy_temp_path $NG/temp/proxy;
  fastcgi_temp_path $NG/temp/fastcgi;
  uwsgi_temp_path $NG/temp/uwsgi;
  scgi_temp_path $NG/temp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport backlog=4096;
    root $ROOT/web;
  }
}
EOF
$SERVER_PIN nginx -p "$NG" -c "$NG/nginx.conf" -g 'daemon off;' >"$NG/out" 2>&1 &
NGINX_PID=$!
NGINX="http://127.0.0.1:$NGINX_PORT"
n=0
until curl -sf -o /dev/null "$NGINX/css/get.txt"; do
  n=$((n + 1)); [ $n -lt 200 ] || { cat "$NG/out" "$NG/error.log"; exit 1; }; sleep 0.05
done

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

RESULTS="$B/rounds.tsv"
printf 'round\tconns\tgroup\tkind\tname\tbytes\trps\tok_rps\tp99_ms\tcpu_us\tnon2xx\tconnect\tread\twrite\ttimeout\n' >"$RESULTS"
# run ROUND GROUP KIND NAME PID CONNS BYTES WRK-ARGS...: one wrk run against
# the server whose process tree is PID, appended to $RESULTS. GROUP names
# the reply size the run is compared within; KIND is static, nginx, api or
# peer.
run() {
  round=$1; group=$2; kind=$3; name=$4; pid=$5; conns=$6; bytes=$7; shift 7
  before=$(ticks_of "$pid")
  out=$($LOAD_PIN wrk -t "$THREADS" -c "$conns" -d "$DURATION" --latency "$@")
  after=$(ticks_of "$pid")
  echo "$out" | awk -v round="$round" -v conns="$conns" -v group="$group" -v kind="$kind" \
    -v name="$name" -v bytes="$bytes" -v ticks=$((after - before)) -v hz="$TICKS" '
    # wrk prints latencies as 812.00us, 6.80ms, 1.07s or 2.00m.
    function ms(text) {
      if (text ~ /us$/) return text / 1000
      if (text ~ /ms$/) return text + 0
      if (text ~ /m$/) return text * 60000
      return text * 1000
    }
    /requests in/ { reqs = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { non2xx = $NF }
    /Socket errors/ { gsub(",", ""); connect = $4; read = $6; write = $8; timeout = $10 }
    END {
      cpu = reqs > 0 ? ticks / hz * 1e6 / reqs : 0
      ok = reqs > 0 ? rps * (reqs - non2xx) / reqs : 0
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%.1f\t%d\t%d\t%d\t%d\t%d\n", round, conns,
        group, kind, name, bytes, rps, ok, p99, cpu, non2xx, connect, read, write, timeout
    }' >>"$RESULTS"
}
reset_tokens() { sqlite3 "$ROOT/etc/oauth.db" "PRAGMA busy_timeout=5000; DELETE FROM oauth_token;" >/dev/null; }
POST="$(dirname "$0")/post.lua"
file_size() { wc -c <"$ROOT/web/css/$1"; }
# static GROUP FILE CONNS BASE: the file of GROUP's size from nginx, then
# from `serve` at BASE.
static() {
  run "$r" "$1" nginx "nginx static ($1 size)" $NGINX_PID "$3" "$(file_size "$2")" "$NGINX/css/$2"
  run "$r" "$1" static "static ($1 size)" $SERVE "$3" "$(file_size "$2")" "$4/css/$2"
}
for c in $CONNECTIONS; do
  r=1
  while [ $r -le "$ROUNDS" ]; do
    echo "connections $c, round $r of $ROUNDS" >&2
    # Each round starts from an empty token table but for the one token
    # that is introspected.
    reset_tokens
    INTROSPECT_BODY="token=$(new_token)"
    static get get.txt "$c" "$ADMIN"
    KEY=$KEY BODY=$GETBODY run "$r" get api "POST Client get" $SERVE "$c" \
      "$(size_of -d "$GETBODY" "$API")" -s "$POST" "$API"
    static list list.txt "$c" "$ADMIN"
    run "$r" list api "GET Client list, 100 clients" $SERVE "$c" "$(size_of "$LIST")" \
      -H "Authorization: Bearer $KEY" "$LIST"
    static introspect introspect.txt "$c" "$URL"
    if [ -n "$PEER" ]; then
      AUTH="Basic $(printf '%s:%s' "$RS_ID" "$RS_SECRET" | base64 -w0)" BODY="token=$PEER_TOKEN" \
        run "$r" introspect peer "peer introspect" $PEER_PID "$c" - -s "$POST" \
        "http://127.0.0.1:$PEER_PORT/token/introspection"
    fi
    AUTH=$RS_AUTH BODY=$INTROSPECT_BODY run "$r" introspect api "POST introspect, live token" \
      $SERVE "$c" "$(oauth_size "$RS_AUTH" "$INTROSPECT_BODY" "$URL/oauth/introspect")" \
      -s "$POST" "$URL/oauth/introspect"
    static token token.txt "$c" "$URL"
    if [ -n "$PEER" ]; then
      AUTH=$APP_AUTH BODY="$TOKEN_BODY&scope=read" run "$r" token peer "peer client_credentials" \
        $PEER_PID "$c" - -s "$POST" "http://127.0.0.1:$PEER_PORT/token"
    fi
    # Every issuance run starts from the same (empty) token table.
    reset_tokens
    AUTH=$APP_AUTH BODY=$TOKEN_BODY run "$r" token api "POST token, client_credentials" $SERVE "$c" \
      "$(oauth_size "$APP_AUTH" "$TOKEN_BODY" "$URL/oauth/token")" -s "$POST" "$URL/oauth/token"
    r=$((r + 1))
  done
done

# Medians over the rounds, in the order the targets ran; each ratio is one
# of medians of the same connection count, on replies with a 2xx status (a
# refusal is fast and would count as served otherwise).
awk -F'\t' '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(field, value) { values[key, field] = values[key, field] " " value }
  function share(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "-" }
  NR == 1 { next }
  {
    key = $2 SUBSEP $5
    if (!(key in seen)) {
      seen[key] = 1; order[++count] = key
      conns[key] = $2; group[key] = $3; kind[key] = $4; name[key] = $5; bytes[key] = $6
    }
    add("all", $7); add("rps", $8); add("p99", $9); add("cpu", $10); add("non2xx", $11)
    add("connect", $12); add("read", $13); add("write", $14); add("timeout", $15)
  }
  END {
    for (i = 1; i <= count; i++) {
      k = order[i]
      rps[k] = median(values[k, "rps"])
      if (kind[k] != "api") ref[conns[k], group[k], kind[k]] = rps[k]
    }
    printf "%-32s %5s %6s %9s %9s %9s %7s %6s %16s %7s %7s %7s\n", "target", "conns", "bytes",
      "2xx/s", "all/s", "p99 ms", "CPU us", "non2xx", "conn/rd/wr/tmo", "/static", "/nginx", "/peer"
    for (i = 1; i <= count; i++) {
      k = order[i]
      c = conns[k]; g = group[k]
      errors = sprintf("%d/%d/%d/%d", median(values[k, "connect"]), median(values[k, "read"]),
                       median(values[k, "write"]), median(values[k, "timeout"]))
      vs_static = "-"; vs_nginx = "-"; vs_peer = "-"
      if (kind[k] == "static") vs_nginx = share(rps[k], ref[c, g, "nginx"])
      if (kind[k] == "api" || kind[k] == "peer") {
        vs_static = share(rps[k], ref[c, g, "static"]); vs_nginx = share(rps[k], ref[c, g, "nginx"])
      }
      if (kind[k] == "api" && ((c, g, "peer") in ref)) vs_peer = share(rps[k], ref[c, g, "peer"])
      printf "%-32s %5s %6s %9.0f %9.0f %9.2f %7.1f %6d %16s %7s %7s %7s\n", name[k], c, bytes[k],
        rps[k], median(values[k, "all"]), median(values[k, "p99"]), median(values[k, "cpu"]),
        median(values[k, "non2xx"]), errors, vs_static, vs_nginx, vs_peer
    }
  }' "$RESULTS"
echo "medians of $ROUNDS rounds of $DURATION each; cores: $(nproc)${PIN:+; server, nginx${PEER:+ and peer} pinned to CPUs $PIN, wrk to the rest};" \
  "$(grep -Eo 'with [0-9]+ workers' "$B/serve.out"), nginx $SERVE_WORKERS workers; every round: $RESULTS"
