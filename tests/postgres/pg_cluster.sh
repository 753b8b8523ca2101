#!/bin/sh
# A PostgreSQL server of the tests' own, in a folder of the build tree:
#   pg_cluster.sh start DIR   initdb into DIR/data (made fresh), then start the
#                             server listening only on the Unix socket in
#                             DIR/socket (no TCP port at all)
#   pg_cluster.sh stop DIR    stop it (fast shutdown) and remove DIR/data
#   pg_cluster.sh pause DIR   stop it (fast shutdown), keeping its data
#   pg_cluster.sh resume DIR  start it again after a pause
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

case "$cmd" in
  start)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    mkdir -p "$dir/socket"
    if [ "$(id -u)" -eq 0 ]; then
      chown nobody:nogroup "$dir" "$dir/socket"
    fi
    chmod 0700 "$dir/socket"
    as_owner "$bindir/initdb" -D "$dir/data" -U keywarden --auth=trust --encoding=UTF8 \
      --locale=C --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Password logins for the one role that has a password; trust for the rest.
    printf 'local all keywarden_pw scram-sha-256\nlocal all all trust\n' >"$dir/pg_hba.conf"
    if [ "$(id -u)" -eq 0 ]; then chown nobody:nogroup "$dir/pg_hba.conf"; fi
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses= -c unix_socket_directories=$dir/socket -c fsync=$FSYNC \
-c hba_file=$dir/pg_hba.conf -c max_connections=200 -c max_pred_locks_per_transaction=256" \
      start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    as_owner "$bindir/psql" -h "$dir/socket" -U keywarden -d postgres -q -v ON_ERROR_STOP=1 \
      -c "CREATE DATABASE keywarden" \
      -c "CREATE ROLE keywarden_pw LOGIN PASSWORD 'test-password'" \
      -c "GRANT ALL ON DATABASE keywarden TO keywarden_pw" >/dev/null
    as_owner "$bindir/psql" -h "$dir/socket" -U keywarden -d keywarden -q -v ON_ERROR_STOP=1 \
      -c "GRANT ALL ON SCHEMA public TO keywarden_pw" >/dev/null
    echo "pg_cluster: PostgreSQL ($bindir) on $dir/socket"
    ;;
  pause)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
  resume)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses= -c unix_socket_directories=$dir/socket -c fsync=$FSYNC \
-c hba_file=$dir/pg_hba.conf -c max_connections=200 -c max_pred_locks_per_transaction=256" \
      start >/dev/null
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    fi
    rm -rf "$dir/data"
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop|pause|resume DIR" >&2
    exit 2
    ;;
esac
