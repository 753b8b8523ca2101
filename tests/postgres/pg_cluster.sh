#!/bin/sh
# A PostgreSQL server of the tests' own, in a folder of the build tree:
#   pg_cluster.sh start DIR   initdb into DIR/data (made fresh), then start the
#                             server listening only on the Unix socket in
#                             DIR/socket (no TCP port at all)
#   pg_cluster.sh stop DIR    stop it (fast shutdown) and remove DIR/data
#   pg_cluster.sh pause DIR   stop it (fast shutdown), keeping its data
#   pg_cluster.sh resume DIR  start it again after a pause
#   pg_cluster.sh freeze DIR  stop every process of the server (SIGSTOP)
#   pg_cluster.sh thaw DIR    let them run again (SIGCONT)
# The server runs as the invoking user, or as "nobody" when that is root:
# PostgreSQL refuses to run as root. Its superuser is "keywarden", trusted on
# the socket, which only the socket's folder's owner and root can reach; the
# role "keywarden_pw" logs in with the password "test-password" only, for the
# tests of password files. The tests' database is "keywarden".
# PG_FSYNC=on makes commits durable (benchmarks beside SQLite's
# synchronous=FULL); the tests run without it.
set -eu
FSYNC=${PG_FSYNC:-off}

cmd=$1
dir=$2
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "pg_cluster: no PostgreSQL server found under /usr/lib/postgresql (scripts/install-deps test)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

# The server's own files (data/, socket/, pg_hba.conf, server.log) live in
# HOME: DIR itself, or, when "nobody" cannot reach DIR (a build folder below
# a private home such as /root), a private folder under /tmp whose path
# DIR/home records, with DIR/socket a link to its socket folder, so that the
# tests reach the server through DIR/socket either way.
home_of() { cat "$dir/home" 2>/dev/null || echo "$dir"; }

server_start() {
  home=$1
  as_owner "$bindir/pg_ctl" -D "$home/data" -l "$home/server.log" -w -t 60 \
    -o "-c listen_addresses= -c unix_socket_directories=$home/socket -c fsync=$FSYNC \
-c hba_file=$home/pg_hba.conf -c max_connections=200 -c max_pred_locks_per_transaction=256" \
    start >/dev/null || { cat "$home/server.log" >&2; exit 1; }
}

case "$cmd" in
  start)
    old=$(home_of)
    if [ -f "$old/data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$old/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    [ "$old" = "$dir" ] || rm -rf "$old"
    rm -rf "$dir"
    mkdir -p "$dir"
    home=$dir
    if [ "$(id -u)" -eq 0 ]; then
      chown nobody:nogroup "$dir"
      if ! as_owner test -w "$dir"; then
        home=$(mktemp -d /tmp/keywarden-pg.XXXXXX)
        chown nobody:nogroup "$home"
        echo "$home" >"$dir/home"
        ln -s "$home/socket" "$dir/socket"
      fi
    fi
    mkdir -p "$home/socket"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$home/socket"
    chmod 0700 "$home/socket"
    as_owner "$bindir/initdb" -D "$home/data" -U keywarden --auth=trust --encoding=UTF8 \
      --locale=C --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Password logins for the one role that has a password; trust for the rest.
    printf 'local all keywarden_pw scram-sha-256\nlocal all all trust\n' >"$home/pg_hba.conf"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$home/pg_hba.conf"
    server_start "$home"
    as_owner "$bindir/psql" -h "$home/socket" -U keywarden -d postgres -q -v ON_ERROR_STOP=1 \
      -c "CREATE DATABASE keywarden" \
      -c "CREATE ROLE keywarden_pw LOGIN PASSWORD 'test-password'" \
      -c "GRANT ALL ON DATABASE keywarden TO keywarden_pw" >/dev/null
    as_owner "$bindir/psql" -h "$home/socket" -U keywarden -d keywarden -q -v ON_ERROR_STOP=1 \
      -c "GRANT ALL ON SCHEMA public TO keywarden_pw" >/dev/null
    echo "pg_cluster: PostgreSQL ($bindir) on $dir/socket"
    ;;
  pause)
    as_owner "$bindir/pg_ctl" -D "$(home_of)/data" -m fast -w stop >/dev/null
    ;;
  resume)
    server_start "$(home_of)"
    ;;
  freeze|thaw)
    # The server stops answering without closing anything (SIGSTOP to the
    # postmaster and every process it started), or answers again (SIGCONT).
    signal=STOP
    [ "$cmd" = thaw ] && signal=CONT
    main=$(head -n 1 "$(home_of)/data/postmaster.pid")
    kill -$signal "$main" $(ps -o pid= --ppid "$main")
    ;;
  stop)
    home=$(home_of)
    if [ -f "$home/data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null
    fi
    if [ "$home" = "$dir" ]; then
      rm -rf "$dir/data"
    else
      rm -rf "$home" "$dir/home" "$dir/socket"
    fi
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop|pause|resume|freeze|thaw DIR" >&2
    exit 2
    ;;
esac
