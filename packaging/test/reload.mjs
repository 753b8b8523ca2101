// The certificate reload as package-test checks it: a keep-alive https
// connection verified against the old certificate is open when the unit's
// reload command runs; the same connection then carries another request,
// and new connections get the new certificate (verified against it, and
// refused by a client that trusts only the old one).
// usage: node reload.mjs URL OLD_CERT NEW_CERT RELOAD_COMMAND
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';

const [base, oldCertPath, newCertPath, reload] = process.argv.slice(2);
const oldCert = fs.readFileSync(oldCertPath);
const newCert = fs.readFileSync(newCertPath);
const path = '/.well-known/oauth-authorization-server';

function get(agent, ca) {
  return new Promise((resolve, reject) => {
    const request = https.get(new URL(path, base), { agent, ca }, (response) => {
      // Read now: a kept-alive socket goes back to its agent at the end.
      const fingerprint = response.socket.getPeerCertificate().fingerprint256;
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({
        status: response.statusCode, body, reused: request.reusedSocket, fingerprint,
      }));
    });
    request.on('error', reject);
  });
}

const held = new https.Agent({ keepAlive: true, maxSockets: 1, ca: oldCert });
const first = await get(held, oldCert);
assert.equal(first.status, 200);
assert.equal(first.reused, false);

execSync(reload, { stdio: 'inherit' });

// The workers take the new certificate when the signal reaches them.
const newFingerprint = new (await import('node:crypto')).X509Certificate(newCert).fingerprint256;
let fresh;
for (let i = 0; i < 100; i++) {
  try {
    fresh = await get(new https.Agent({ keepAlive: false, ca: newCert }), newCert);
    if (fresh.fingerprint === newFingerprint) break;
  } catch (e) {
    // still the old certificate: the new one does not verify yet
  }
  await new Promise((resolve) => setTimeout(resolve, 100));
}
assert.ok(fresh && fresh.fingerprint === newFingerprint, 'new connections never got the new certificate');
assert.equal(fresh.status, 200);

const again = await get(held, oldCert);
assert.equal(again.status, 200, 'the connection open across the reload stopped working');
assert.equal(again.reused, true, 'the connection open across the reload was not the one used');
assert.equal(again.fingerprint, first.fingerprint);
held.destroy();

await assert.rejects(get(new https.Agent({ keepAlive: false, ca: oldCert }), oldCert),
  /certificate|self.signed|verify/i, 'a client trusting only the old certificate still connects');
console.log('reloaded: the open connection served on, new connections get the new certificate');
