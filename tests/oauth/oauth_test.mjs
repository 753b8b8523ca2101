// The OAuth endpoints end to end: the real `keywarden serve`,
// driven by oauth4webapi, a client library written elsewhere whose strict
// checks of every response are the point. Only plain http on loopback is
// allowed beyond its defaults.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  callOk, cli, logMessages, required, resetRoot, serverCallOk, startServer,
} from '../browser/harness.mjs';

const require = createRequire(path.join(required('KEYWARDEN_NODE_MODULES'), 'noop.js'));
const oauth = await import(require.resolve('oauth4webapi'));
const insecure = { [oauth.allowInsecureRequests]: true };

let server;
let issuer;
let as;
let app;  // a client with scope "read write"
let rs;   // the resource server: a client with the resource-server role

async function register(name, scope) {
  const data = await callOk('Client', 'add', 'redirect_uri=https://app.example/cb',
    `scope=${JSON.stringify(scope)}`, `display_name=${JSON.stringify(name)}`);
  return { id: data.id, client: { client_id: data.client_id }, secret: data.client_secret };
}

const basic = (c) => oauth.ClientSecretBasic(c.secret);
const post = (c) => oauth.ClientSecretPost(c.secret);

async function clientCredentials(c, auth, params = {}) {
  const response = await oauth.clientCredentialsGrantRequest(as, c.client, auth, params, insecure);
  return oauth.processClientCredentialsResponse(as, c.client, response);
}

async function introspect(token, hint) {
  const options = hint ? { ...insecure, additionalParameters: { token_type_hint: hint } } : insecure;
  const response = await oauth.introspectionRequest(as, rs.client, basic(rs), token, options);
  return oauth.processIntrospectionResponse(as, rs.client, response);
}

// Runs `promise`, which must fail with an OAuth error body of `error` and
// `status`; returns the thrown error.
async function rejectsWith(promise, error, status) {
  try {
    await promise;
  } catch (e) {
    if (e instanceof oauth.WWWAuthenticateChallengeError) {
      assert.equal(e.status, status);
      const body = await e.response.json();
      assert.equal(body.error, error);
      return e;
    }
    assert.ok(e instanceof oauth.ResponseBodyError, `not an OAuth error body: ${e}`);
    assert.equal(e.error, error);
    assert.equal(e.status, status);
    return e;
  }
  assert.fail(`expected ${error}`);
}

before(async () => {
  await resetRoot();
  server = await startServer();
  issuer = new URL(server.oauthBase.replace(/\/$/, ''));
  app = await register('App', 'read write');
  rs = await register('Resource server', '');
  await serverCallOk('Client', 'set', `id=${rs.id}`, 'resource_server=true');
});

after(async () => {
  if (server) await server.stop();
});

describe('discovery', () => {
  test('the metadata names this issuer byte for byte and its endpoints', async () => {
    const response = await oauth.discoveryRequest(issuer, { ...insecure, algorithm: 'oauth2' });
    as = await oauth.processDiscoveryResponse(issuer, response);
    assert.equal(as.issuer, issuer.href.replace(/\/$/, ''));
    assert.equal(as.token_endpoint, `${as.issuer}/oauth/token`);
    assert.equal(as.introspection_endpoint, `${as.issuer}/oauth/introspect`);
    assert.equal(as.revocation_endpoint, `${as.issuer}/oauth/revoke`);
    assert.deepEqual(as.grant_types_supported.slice(0, 2), ['client_credentials', 'refresh_token']);
    assert.deepEqual(as.token_endpoint_auth_methods_supported,
      ['client_secret_basic', 'client_secret_post', 'none']);
    assert.deepEqual(as.introspection_endpoint_auth_methods_supported,
      ['client_secret_basic', 'client_secret_post']);
  });
});

describe('client_credentials', () => {
  test('both authentication methods give a bearer token without a refresh token', async () => {
    for (const auth of [basic(app), post(app)]) {
      const token = await clientCredentials(app, auth);
      assert.equal(token.token_type, 'bearer');
      assert.equal(token.expires_in, 3600);
      assert.equal(token.scope, 'read write');
      assert.equal(token.refresh_token, undefined);
      assert.match(token.access_token, /^[0-9a-f]{64}$/);
    }
  });

  test('a narrower scope is granted as asked, and the reply is never cached', async () => {
    const response = await oauth.clientCredentialsGrantRequest(as, app.client, basic(app),
      { scope: 'write' }, insecure);
    assert.equal(response.headers.get('cache-control'), 'no-store');
    assert.equal(response.headers.get('pragma'), 'no-cache');
    const token = await oauth.processClientCredentialsResponse(as, app.client, response);
    assert.equal(token.scope, 'write');
    const info = await introspect(token.access_token);
    assert.equal(info.active, true);
    assert.equal(info.scope, 'write');
    assert.equal(info.client_id, app.client.client_id);
    assert.equal(info.username, app.client.client_id);
    assert.equal(info.token_type, 'Bearer');
    assert.ok(info.exp > Date.now() / 1000);
    // The console's token list shows it with the client's display name.
    const listed = (await callOk('Token', 'list')).token;
    assert.ok(listed.some((t) => t.display_name === 'App' && t.scope === 'write'));
  });
});

describe('revocation', () => {
  test('a revoked token introspects as exactly {"active":false} and is logged', async () => {
    const token = await clientCredentials(app, basic(app), { scope: 'read' });
    const response = await oauth.revocationRequest(as, app.client, post(app), token.access_token, insecure);
    await oauth.processRevocationResponse(response);
    const raw = await oauth.introspectionRequest(as, rs.client, basic(rs), token.access_token, insecure);
    assert.deepEqual(await raw.json(), { active: false });
    assert.ok((await logMessages()).includes(
      `OAuth Token Revoked[by its client, user "${app.client.client_id}", ` +
      `client "${app.client.client_id}", scope "read"]`));
  });

  test("another client's token and an unknown one get 200 and stay as they were", async () => {
    const token = await clientCredentials(app, basic(app));
    for (const value of [token.access_token, 'f'.repeat(64)]) {
      const response = await oauth.revocationRequest(as, rs.client, basic(rs), value, insecure);
      await oauth.processRevocationResponse(response);
    }
    assert.equal((await introspect(token.access_token)).active, true);
  });
});

describe('refresh_token', () => {
  test('rotation replaces the pair; a replayed refresh token ends the line', async () => {
    const issued = await cli('issue-token', '--client-id', app.client.client_id,
      '--username', 'alice', '--scope', 'read write');
    assert.equal(issued.code, 0, issued.stderr);
    const first = JSON.parse(issued.stdout);

    let response = await oauth.refreshTokenGrantRequest(as, app.client, basic(app), first.refresh_token,
      { ...insecure, additionalParameters: { scope: 'read' } });
    const second = await oauth.processRefreshTokenResponse(as, app.client, response);
    assert.equal(second.scope, 'read');
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.equal((await introspect(first.access_token)).active, false);
    const info = await introspect(second.access_token);
    assert.equal(info.active, true);
    assert.equal(info.username, 'alice');
    assert.equal((await introspect(second.refresh_token, 'refresh_token')).token_type, 'refresh_token');

    // Widening back is refused; another client cannot use it.
    await rejectsWith(oauth.refreshTokenGrantRequest(as, app.client, basic(app), second.refresh_token,
      { ...insecure, additionalParameters: { scope: 'read write' } })
      .then((r) => oauth.processRefreshTokenResponse(as, app.client, r)), 'invalid_scope', 400);
    await rejectsWith(oauth.refreshTokenGrantRequest(as, rs.client, basic(rs), second.refresh_token, insecure)
      .then((r) => oauth.processRefreshTokenResponse(as, rs.client, r)), 'invalid_grant', 400);
    assert.equal((await introspect(second.access_token)).active, true);

    // The first refresh token again: a replay.
    response = await oauth.refreshTokenGrantRequest(as, app.client, post(app), first.refresh_token, insecure);
    await rejectsWith(oauth.processRefreshTokenResponse(as, app.client, response), 'invalid_grant', 400);
    assert.equal((await introspect(second.access_token)).active, false);
    response = await oauth.refreshTokenGrantRequest(as, app.client, post(app), second.refresh_token, insecure);
    await rejectsWith(oauth.processRefreshTokenResponse(as, app.client, response), 'invalid_grant', 400);
  });
});

// Each refused authentication here counts against 127.0.0.1's free failures,
// which the tests of errors below need too: three at most.
describe('client policy', () => {
  test('a grant the policy does not allow is unauthorized_client', async () => {
    const signin = await register('Sign-in only', 'read');
    await serverCallOk('Client', 'set', `id=${signin.id}`, 'grant_types=["authorization_code","refresh_token"]');
    await rejectsWith(clientCredentials(signin, basic(signin)), 'unauthorized_client', 400);
    // Allowed again, it works: the refusal was the policy's, not the client's.
    await serverCallOk('Client', 'set', `id=${signin.id}`, 'grant_types=["client_credentials"]');
    assert.match((await clientCredentials(signin, basic(signin))).access_token, /^[0-9a-f]{64}$/);
  });

  test("another client's token introspects inactive without the role and active with it", async () => {
    const other = await register('Other app', 'read');
    const token = await clientCredentials(other, basic(other));
    const ask = async (caller) => {
      const response = await oauth.introspectionRequest(as, caller.client, basic(caller), token.access_token, insecure);
      return oauth.processIntrospectionResponse(as, caller.client, response);
    };
    assert.deepEqual(await ask(app), { active: false });
    assert.equal((await ask(other)).active, true, 'its own token');
    const info = await ask(rs);
    assert.equal(info.active, true);
    assert.equal(info.client_id, other.client.client_id);
    await serverCallOk('Client', 'set', `id=${rs.id}`, 'resource_server=false');
    try {
      assert.deepEqual(await ask(rs), { active: false }, 'the role taken away');
    } finally {
      await serverCallOk('Client', 'set', `id=${rs.id}`, 'resource_server=true');
    }
  });

  test('a public client names itself, never gets client_credentials and cannot introspect', async () => {
    const pub = await register('Phone app', 'read');
    await serverCallOk('Client', 'set', `id=${pub.id}`, 'public=true', 'grant_types=["authorization_code","refresh_token"]');
    // Named without a secret it is authenticated, and then refused the grant.
    await rejectsWith(clientCredentials(pub, oauth.None()), 'unauthorized_client', 400);
    // Its stored secret opens nothing.
    await rejectsWith(clientCredentials(pub, basic(pub)), 'invalid_client', 401);
    const response = await oauth.introspectionRequest(as, pub.client, oauth.None(), 'x', insecure);
    await rejectsWith(oauth.processIntrospectionResponse(as, pub.client, response), 'invalid_client', 401);
  });

  test('secret rotation: both secrets work during the grace, only the new one after it', async () => {
    const c = await register('Rotated', 'read');
    const rotated = await serverCallOk('Client', 'rotate_secret', `id=${c.id}`, 'grace=3600');
    assert.match(rotated.client_secret, /^[0-9a-f]{64}$/);
    const fresh = { ...c, secret: rotated.client_secret };
    assert.ok(await clientCredentials(c, basic(c)), 'the old secret within its grace');
    assert.ok(await clientCredentials(fresh, post(fresh)), 'the new secret');

    // A grace of three seconds (the end is a whole second, so at least two
    // are left for the request within it): the old secret stops once the
    // server's clock has passed its end, which the reply names.
    const again = await serverCallOk('Client', 'rotate_secret', `id=${c.id}`, 'grace=3');
    const newest = { ...c, secret: again.client_secret };
    assert.ok(await clientCredentials(fresh, basic(fresh)), 'the previous secret within its grace');
    while (Date.now() / 1000 < again.previous_secret_until + 0.05) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await rejectsWith(clientCredentials(fresh, basic(fresh)), 'invalid_client', 401);
    assert.ok(await clientCredentials(newest, basic(newest)));

    const messages = await logMessages();
    const name = `client "Rotated" ("${c.client.client_id}")`;
    assert.ok(messages.includes(`OAuth Client Secret Rotated[${name}, previous secret accepted for 3600 s]`));
    assert.ok(messages.includes(`OAuth Client Secret Rotated[${name}, previous secret accepted for 3 s]`));
    assert.ok(messages.includes(`OAuth Client Previous Secret Ended[${name}]`));
    assert.ok(!messages.some((m) => m.includes(rotated.client_secret) || m.includes(c.secret)));
  });
});

describe('errors', () => {
  test('bad scope, unsupported grant and a duplicate parameter', async () => {
    await rejectsWith(clientCredentials(app, basic(app), { scope: 'read admin' }), 'invalid_scope', 400);
    const unknown = await oauth.genericTokenEndpointRequest(as, app.client, basic(app),
      'urn:example:no-such-grant', {}, insecure);
    await rejectsWith(oauth.processGenericTokenEndpointResponse(as, app.client, unknown),
      'unsupported_grant_type', 400);
    const twice = await oauth.clientCredentialsGrantRequest(as, app.client, basic(app),
      [['scope', 'read'], ['scope', 'write']], insecure);
    assert.equal(twice.headers.get('cache-control'), 'no-store');
    await rejectsWith(oauth.processClientCredentialsResponse(as, app.client, twice), 'invalid_request', 400);
  });

  test('a wrong secret and a disabled client are invalid_client, logged without the secret', async () => {
    const wrong = { ...app, secret: '0'.repeat(64) };
    const basicFailure = await rejectsWith(clientCredentials(wrong, basic(wrong)), 'invalid_client', 401);
    assert.ok(basicFailure instanceof oauth.WWWAuthenticateChallengeError);
    assert.equal(basicFailure.cause[0].scheme, 'basic');
    assert.equal(basicFailure.cause[0].parameters.realm, 'keywarden');

    const off = await register('Switched off', 'read');
    await callOk('Client', 'disable', `id=${off.id}`);
    const postFailure = await rejectsWith(clientCredentials(off, post(off)), 'invalid_client', 401);
    assert.ok(postFailure instanceof oauth.ResponseBodyError);
    // Introspection needs an enabled client too.
    const response = await oauth.introspectionRequest(as, off.client, post(off), 'x', insecure);
    await rejectsWith(oauth.processIntrospectionResponse(as, off.client, response), 'invalid_client', 401);

    const messages = await logMessages();
    assert.ok(messages.includes(`OAuth Client Authentication Failed[client "${app.client.client_id}", from "127.0.0.1"]`));
    assert.ok(messages.includes(`OAuth Client Authentication Failed[client "${off.client.client_id}", from "127.0.0.1"]`));
    assert.ok(!messages.some((m) => m.includes(off.secret) || m.includes('0'.repeat(64))));
  });

  // Runs last: it leaves 127.0.0.1 refused for a while.
  test('repeated failures refuse the address, and a refused attempt writes nothing', async () => {
    const wrong = { ...app, secret: 'guess' };
    // Fails until refused. The right secret is then sent at once; when the
    // refusal (whole seconds, from Retry-After) could have ended before it
    // was answered (a slow machine, or a refusal of one second that had
    // begun before), the round proves nothing and is run again: each
    // failure past the free ones refuses for longer.
    let proved = false;
    for (let round = 0; round < 5 && !proved; ++round) {
      let refusal;
      for (let i = 0; i < 10 && !refusal; ++i) {
        try {
          await clientCredentials(wrong, post(wrong));
        } catch (e) {
          if (e.status === 429) refusal = e;
        }
      }
      assert.ok(refusal, 'never refused');
      const refusedAt = Date.now();
      const refusedFor = Number(refusal.response.headers.get('retry-after'));
      assert.ok(refusedFor >= 1, `Retry-After ${refusedFor}`);
      const before = await logMessages();
      // Even the right secret is refused while the address is throttled, at
      // the token endpoint and at introspection (which reads the throttle
      // with the client and the token).
      const right = await oauth.clientCredentialsGrantRequest(as, app.client, basic(app), {}, insecure);
      const peek = await oauth.introspectionRequest(as, rs.client, basic(rs), 'x', insecure);
      if (Date.now() > refusedAt + (refusedFor - 1) * 1000) {
        // The refusal may have ended: let it, so that the next failure
        // counts and refuses for longer.
        await new Promise((r) => setTimeout(r, refusedFor * 1000));
        continue;
      }
      assert.equal(right.status, 429);
      assert.ok(Number(right.headers.get('retry-after')) >= 1);
      assert.equal(peek.status, 429);
      assert.ok(Number(peek.headers.get('retry-after')) >= 1);
      assert.deepEqual(await logMessages(), before);
      proved = true;
    }
    assert.ok(proved, 'every refusal ended before the right secret was answered');
  });
});
