// What the browser-driven OAuth tests share beside the console's harness:
// the package root's PAM stack for a password of the run's own, the
// client's loopback callback, and introspection by the resource server.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

import { freePort, required, targetDir } from '../browser/harness.mjs';

const require = createRequire(path.join(required('KEYWARDEN_OAUTH_MODULES'), 'noop.js'));
const oauth = await import(require.resolve('oauth4webapi'));

// The package root's PAM stack: pam_exec with the test-only checker, which
// accepts alice with `password` and nobody else. Nothing in /etc is read or
// changed.
export function installPamStack(password) {
  const dir = path.join(targetDir(), 'pam-test');
  fs.mkdirSync(dir, { recursive: true });
  const accounts = path.join(dir, 'accounts');
  const digest = crypto.createHash('sha256').update(password).digest('hex');
  fs.writeFileSync(accounts, `alice ${digest}\n`, { mode: 0o600 });
  fs.writeFileSync(path.join(targetDir(), 'etc', 'pam.d', 'keywarden'),
    `auth required pam_exec.so expose_authtok quiet ${required('KEYWARDEN_PAM_CHECKER')} ${accounts}\n` +
    'account required pam_permit.so\n');
}

// The loopback callback on a free port: a request to one of `paths` is
// answered 200, kept in `seen` and handed to whoever waits in next(); any
// other path (the browser's own asks, such as /favicon.ico) is a 404 and
// is neither kept nor handed on. `uri` is the callback's /cb.
export async function startCallback(paths = ['/cb']) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const waiting = [];
  const seen = [];
  const listener = http.createServer((request, response) => {
    const url = new URL(request.url, base);
    const ours = paths.includes(url.pathname);
    response.writeHead(ours ? 200 : 404, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end('You can close this window.');
    if (!ours) return;
    seen.push(url);
    const next = waiting.shift();
    if (next) next(url);
  });
  await new Promise((resolve) => listener.listen(port, '127.0.0.1', resolve));
  return {
    base,
    uri: `${base}/cb`,
    seen,
    next() {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the callback received nothing within 15 s')), 15000);
        waiting.push((url) => { clearTimeout(timer); resolve(url); });
      });
    },
    close: () => new Promise((resolve) => listener.close(resolve)),
  };
}

// `token` introspected at the server `as` (oauth4webapi's discovered
// metadata) by the resource server `rs` ({ client, secret }), with HTTP
// Basic credentials, through oauth4webapi's own checks of the response.
export async function introspect(as, rs, token) {
  const response = await oauth.introspectionRequest(as, rs.client, oauth.ClientSecretBasic(rs.secret), token,
    { [oauth.allowInsecureRequests]: true });
  return oauth.processIntrospectionResponse(as, rs.client, response);
}
