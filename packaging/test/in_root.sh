#!/bin/sh
# The package's life in the throwaway root (chrooted, private namespaces;
# scripts/package-test sets it up): install with apt, the maintainer
# scripts' account, key and init; the unit's ExecStart line as written; a
# client, a PAM sign-in and a token; a certificate reload with a connection
# open across it; log rotation; purge, and nothing of the package left.
set -eu
T=/tmp/pkgtest
ROOT=/var/packages/Keywarden/target
UNIT=/lib/systemd/system/keywarden.service
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
step() { echo "package-test: $*"; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

step "install"
apt-get install -y --no-install-recommends "$T"/keywarden_*.deb > "$T/install.log" 2>&1 ||
  { cat "$T/install.log"; fail "apt-get install"; }
KEY_FILE=/var/packages/Keywarden/admin-key
grep -q "admin key is in $KEY_FILE" "$T/install.log" || fail "the installer did not say where the key is"
[ "$(stat -c '%a %U %G' "$KEY_FILE")" = "600 root root" ] || fail "the key file is not root's 0600"
KEY=$(cat "$KEY_FILE")
printf '%s' "$KEY" | grep -Eqx '[0-9a-f]{64}' || fail "no admin key in $KEY_FILE"
! grep -q "$KEY" "$T/install.log" || fail "the admin key was shown in the install output"
getent passwd keywarden >/dev/null || fail "no account keywarden"
[ "$(id -Gn keywarden)" = keywarden ] || fail "keywarden is in other groups: $(id -Gn keywarden)"
[ "$(stat -c '%U %a' "$ROOT/etc/pam.d/keywarden")" = "root 600" ] || fail "the PAM stack is not root's 0600"
SERVICE_UID=$(id -u keywarden)
SERVICE_GID=$(id -g keywarden)

step "a PAM account of this root"
PASSWORD=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
useradd --create-home --shell /bin/sh alice
printf 'alice:%s\n' "$PASSWORD" | chpasswd

step "start the unit's ExecStart line as written"
line=$(sed -n 's/^ExecStart=//p' "$UNIT")
[ -n "$line" ] || fail "no ExecStart in $UNIT"
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$UNIT")
# systemd splits an unbraced $VAR into words, as the shell does here.
# shellcheck disable=SC1090
set -a; . "$envfile"; set +a
eval "set -- $line"
"$@" > "$T/serve.log" 2>&1 &
SERVE=$!
stop_serve() {
  kill -TERM "$SERVE" 2>/dev/null || true
  wait "$SERVE" 2>/dev/null || true
}
trap stop_serve EXIT
PUBLIC=$(printf '%s\n' "$KEYWARDEN_OPTIONS" | sed -n 's/.*--listen \([^ ]*\).*/\1/p')
ADMIN=$(printf '%s\n' "$KEYWARDEN_OPTIONS" | sed -n 's/.*--admin-listen \([^ ]*\).*/\1/p')
[ -n "$PUBLIC" ] && [ -n "$ADMIN" ] || fail "no --listen or --admin-listen in $envfile"
CERT=$ROOT/etc/tls/cert.pem
ADMIN_BASE="https://$ADMIN/"
PUBLIC_BASE="https://$PUBLIC/"
# Every client below trusts exactly the certificate that init made.
export NODE_EXTRA_CA_CERTS="$CERT"
i=0
until node -e "fetch(process.argv[1]).then(r => process.exit(r.ok ? 0 : 1), () => process.exit(1))" \
    "${PUBLIC_BASE}.well-known/oauth-authorization-server" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$SERVE" 2>/dev/null; then cat "$T/serve.log"; fail "serve did not come up"; fi
  sleep 0.1
done
# The workers run as the service account; only the supervisor and the
# password helper stay root.
users=$(ps -o user= --ppid "$SERVE" | sort -u | tr '\n' ' ')
case " $users" in *" keywarden "*) ;; *) fail "no process of the service runs as keywarden ($users)" ;; esac

step "register a client, sign alice in, get a token"
node "$T/flow.mjs" "$ADMIN_BASE" "$PUBLIC_BASE" "$KEY" alice "$PASSWORD" \
  > "$T/flow.log" 2>&1 || { cat "$T/flow.log" "$T/serve.log"; fail "the flow"; }
cat "$T/flow.log"

step "plain HTTP on the TLS port is refused"
if node -e "fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))" \
    "http://$PUBLIC/.well-known/oauth-authorization-server" 2>/dev/null; then
  fail "plain HTTP was answered on $PUBLIC"
fi

step "reload with a new certificate, a connection open across it"
mkdir "$T/old-tls"
mv "$ROOT/etc/tls/cert.pem" "$ROOT/etc/tls/key.pem" "$T/old-tls/"
keywarden init > "$T/new-cert.log" 2>&1 || { cat "$T/new-cert.log"; fail "init for a new certificate"; }
reload=$(sed -n 's/^ExecReload=//p' "$UNIT" | sed "s/\\\$MAINPID/$SERVE/")
[ -n "$reload" ] || fail "no ExecReload in $UNIT"
NODE_EXTRA_CA_CERTS= node "$T/reload.mjs" "$PUBLIC_BASE" "$T/old-tls/cert.pem" "$CERT" "$reload" \
  > "$T/reload.log" 2>&1 || { cat "$T/reload.log" "$T/serve.log"; fail "the reload"; }
cat "$T/reload.log"

step "rotate the logs"
[ -s "$ROOT/log/access.log" ] || fail "no access log to rotate"
logrotate -f -s "$T/logrotate.state" /etc/logrotate.d/keywarden > "$T/logrotate.log" 2>&1 ||
  { cat "$T/logrotate.log"; fail "logrotate"; }
[ -s "$ROOT/log/access.log.1" ] || fail "access.log was not rotated"
[ -e "$ROOT/log/error.log.1" ] || fail "error.log was not rotated"
# Without systemd the rotation's signal goes to the main process as the
# unit's postrotate line has systemd send it (systemctl kill --kill-whom=main).
kill -USR1 "$SERVE"
i=0
until [ -s "$ROOT/log/access.log" ]; do
  node -e "fetch(process.argv[1]).catch(() => {})" "${PUBLIC_BASE}.well-known/oauth-authorization-server"
  i=$((i + 1))
  [ "$i" -le 50 ] || fail "the server did not write to the new access.log after SIGUSR1"
  sleep 0.1
done
[ "$(stat -c %U "$ROOT/log/access.log")" = keywarden ] || fail "the new access.log is not keywarden's"

step "stop, remove, purge"
stop_serve
trap - EXIT
apt-get remove -y keywarden > "$T/remove.log" 2>&1 || { cat "$T/remove.log"; fail "apt-get remove"; }
[ -e "$ROOT/etc/oauth.db" ] || fail "remove deleted the database"
[ -e "$KEY_FILE" ] || fail "remove deleted the admin key file"
apt-get purge -y keywarden > "$T/purge.log" 2>&1 || { cat "$T/purge.log"; fail "apt-get purge"; }
! dpkg -s keywarden >/dev/null 2>&1 || fail "dpkg still knows keywarden"
for path in /var/packages /usr/lib/keywarden /usr/share/keywarden /usr/bin/keywarden \
    /etc/default/keywarden /etc/logrotate.d/keywarden "$UNIT"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done
! getent passwd keywarden >/dev/null || fail "the account keywarden is left after purge"
left=$(find / -xdev \( -uid "$SERVICE_UID" -o -gid "$SERVICE_GID" \) -print 2>/dev/null | head -5)
[ -z "$left" ] || fail "files of the service account are left: $left"
step "done"
