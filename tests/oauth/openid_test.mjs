// The OpenID provider end to end through openid-client 6 (from npm, pinned),
// a relying-party library written elsewhere, in its documented way:
// discovery, code + PKCE + nonce, the ID token that it validates itself
// (signature against the JWKS with non-repudiation checks on, iss, aud,
// exp, nonce, auth_time against max_age), UserInfo, refresh with a new ID
// token, silent sign-in with prompt=none, remembered consent, key rotation
// and logout. Debian's Chromium is the user's browser; the PAM stack is the
// test's own, as in signin_test.mjs.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import {
  callOk, cli, launchBrowser, logMessages, required, resetRoot, startServer, targetDir,
} from '../browser/harness.mjs';
import { installPamStack, startCallback } from './flow_harness.mjs';

const require = createRequire(path.join(required('KEYWARDEN_OAUTH_MODULES'), 'noop.js'));
const client = await import(require.resolve('openid-client'));
const jose = await import(require.resolve('jose'));
const run = promisify(execFile);

let server;
let browser;
let page;
let callback;
let issuer;
const password = crypto.randomBytes(18).toString('base64url');

// A relying party: a registered client and openid-client's configuration
// for it, found by discovery, ID token signatures checked against the JWKS.
async function relyingParty(name, scope) {
  const data = await callOk('Client', 'add', `redirect_uri=${JSON.stringify(`${callback.base}/cb`)}`,
    `scope=${JSON.stringify(scope)}`, `display_name=${JSON.stringify(name)}`);
  const rp = { id: data.id, clientId: data.client_id, secret: data.client_secret };
  await discover(rp);
  return rp;
}

// (Re)reads the discovery document, as a relying party does on start; its
// key set is fetched afresh on first use.
async function discover(rp) {
  rp.config = await client.discovery(issuer, rp.clientId, rp.secret, undefined,
    { execute: [client.allowInsecureRequests] });
  client.enableNonRepudiationChecks(rp.config);
}

// Starts an authentication request as openid-client builds it; `go` sends
// the browser there.
async function authenticationRequest(rp, { scope = 'openid profile', extra = {} } = {}) {
  const verifier = client.randomPKCECodeVerifier();
  const nonce = client.randomNonce();
  const state = client.randomState();
  const url = client.buildAuthorizationUrl(rp.config, {
    redirect_uri: `${callback.base}/cb`, scope, state, nonce,
    code_challenge: await client.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
    ...extra,
  });
  return { url, verifier, nonce, state };
}

// Where the browser stands after a navigation: at the callback (which has
// received `arrived`), or on one of the server's pages.
async function where(arrived) {
  if (page.url().startsWith(callback.base)) return { callback: await arrived, arrived };
  if (await page.locator('#password').count() > 0) return { page: 'signin', arrived };
  if (await page.locator('button[value=allow]').count() > 0) return { page: 'consent', arrived };
  return { page: 'other', arrived };
}

// What the browser meets at `url`, redirects followed: the callback's URL
// when the server sent it straight back, or the name of the page it shows.
async function visit(url) {
  const arrived = callback.next();
  await page.goto(url.href);
  return where(arrived);
}

// Clicks a form's button and waits until the browser has followed where
// the answer sends it.
async function submit(selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

// The whole front channel until the callback gets its answer; says which
// pages the user saw on the way.
async function authenticate(rp, options) {
  const request = await authenticationRequest(rp, options);
  const seen = [];
  let step = await visit(request.url);
  if (step.page === 'signin') {
    seen.push('signin');
    await page.fill('#username', 'alice');
    await page.fill('#password', password);
    await submit('button[value=signin]');
    step = await where(step.arrived);
  }
  if (step.page === 'consent') {
    seen.push('consent');
    assert.match(await page.locator('.remembered').innerText(), /remembered/);
    await submit('button[value=allow]');
    step = await where(step.arrived);
  }
  assert.ok(step.callback, `the browser stopped on a ${step.page} page`);
  return { ...request, seen, callbackUrl: step.callback };
}

async function tokensFor(rp, flow, checks = {}) {
  return client.authorizationCodeGrant(rp.config, flow.callbackUrl, {
    pkceCodeVerifier: flow.verifier, expectedState: flow.state, expectedNonce: flow.nonce,
    idTokenExpected: true, ...checks,
  });
}

async function jwks() {
  const response = await fetch(`${issuer.href.replace(/\/$/, '')}/oauth/jwks`);
  assert.equal(response.status, 200);
  return { cacheControl: response.headers.get('cache-control'), set: await response.json() };
}

// The key set once `done(set)` holds for it; the server follows a change of
// its keys by itself (within about a second), so the test asks until it has,
// for at most 15 s.
async function jwksOnce(done) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const answer = await jwks();
    if (done(answer.set) || Date.now() > deadline) return answer;
    await new Promise((r) => setTimeout(r, 50));
  }
}

function header(jwt) {
  return JSON.parse(Buffer.from(jwt.split('.')[0], 'base64url').toString());
}

before(async () => {
  await resetRoot();
  installPamStack(password);
  callback = await startCallback(['/cb', '/bye']);
  server = await startServer();
  issuer = new URL(server.oauthBase.replace(/\/$/, ''));
  browser = await launchBrowser();
  page = browser.context.pages()[0] || await browser.context.newPage();
});

after(async () => {
  if (browser) await browser.close();
  if (callback) await callback.close();
  if (server) await server.stop();
});

describe('OpenID Connect through openid-client', () => {
  let wiki;      // scope "openid profile groups"
  let first;     // wiki's first tokens

  test('discovery finds every endpoint, and both metadata documents are the same', async () => {
    wiki = await relyingParty('Wiki', 'openid profile groups');
    const metadata = wiki.config.serverMetadata();
    assert.equal(metadata.issuer, issuer.href.replace(/\/$/, ''));
    for (const name of ['authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', 'jwks_uri', 'end_session_endpoint']) {
      assert.ok(metadata[name]?.startsWith(metadata.issuer), name);
    }
    assert.deepEqual(metadata.id_token_signing_alg_values_supported, ['RS256']);
    assert.deepEqual(metadata.scopes_supported, ['openid', 'profile', 'groups'], 'no email without a mail domain');
    assert.ok(!metadata.claims_supported.includes('email'));
    const rfc8414 = await (await fetch(`${metadata.issuer}/.well-known/oauth-authorization-server`)).json();
    assert.deepEqual(rfc8414, metadata);
    for (const unknown of ['/oauth/nothing', '/.well-known/nothing']) {
      const response = await fetch(`${metadata.issuer}${unknown}`);
      assert.equal(response.status, 404, unknown);
      assert.match(response.headers.get('content-type'), /^application\/json/, unknown);
      assert.ok((await response.json()).error, unknown);
    }
  });

  test('code + PKCE + nonce: a verified ID token, UserInfo agreeing with it', async () => {
    const flow = await authenticate(wiki, { extra: { max_age: '300' } });
    assert.deepEqual(flow.seen, ['signin', 'consent']);
    first = await tokensFor(wiki, flow, { maxAge: 300 });
    const claims = first.claims();
    assert.equal(claims.iss, wiki.config.serverMetadata().issuer);
    assert.equal(claims.aud, wiki.clientId);
    assert.equal(claims.nonce, flow.nonce);
    assert.match(claims.sub, /^[0-9a-f]{32}$/);
    assert.deepEqual(claims.amr, ['pwd']);
    assert.equal(claims.preferred_username, 'alice');
    assert.ok(Math.abs(claims.auth_time - Date.now() / 1000) < 60);
    assert.ok(claims.exp > claims.iat);
    const { set } = await jwks();
    assert.equal(header(first.id_token).kid, await jose.calculateJwkThumbprint(set.keys[0]),
      'the kid is the key\'s RFC 7638 thumbprint');
    assert.ok(set.keys.every((k) => k.d === undefined && k.p === undefined), 'public keys only');

    const info = await client.fetchUserInfo(wiki.config, first.access_token, claims.sub);
    assert.equal(info.sub, claims.sub);
    assert.equal(info.preferred_username, claims.preferred_username);
    assert.deepEqual(info.groups, claims.groups);
  });

  test('refresh gives a new ID token with the same sub and auth_time', async () => {
    const refreshed = await client.refreshTokenGrant(wiki.config, first.refresh_token);
    assert.notEqual(refreshed.id_token, first.id_token);
    assert.equal(refreshed.claims().sub, first.claims().sub);
    assert.equal(refreshed.claims().auth_time, first.claims().auth_time);
    first = refreshed;
  });

  test('a tampered ID token is refused by the library', async () => {
    const flow = await authenticate(wiki);
    assert.deepEqual(flow.seen, [], 'signed in and consent remembered: no page at all');
    await tokensFor(wiki, flow);

    // A relying party of its own whose token endpoint replies reach the
    // library with the ID token changed by `tamper`.
    const notes = await relyingParty('Notes', 'openid profile');
    let tamper = null;
    notes.config[client.customFetch] = async (url, options) => {
      const response = await fetch(url, options);
      if (tamper === null || !url.endsWith('/oauth/token')) return response;
      const body = await response.json();
      body.id_token = await tamper(body.id_token);
      return new Response(JSON.stringify(body), {
        status: response.status, headers: { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' },
      });
    };
    const foreign = await jose.generateKeyPair('RS256');
    const claimsOf = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString());
    const cases = {
      'nothing changed': null,
      'payload changed': (jwt) => {
        const [h, , s] = jwt.split('.');
        const claims = { ...claimsOf(jwt), sub: 'someone-else' };
        return [h, Buffer.from(JSON.stringify(claims)).toString('base64url'), s].join('.');
      },
      'signed with a foreign key': (jwt) => new jose.SignJWT(claimsOf(jwt))
        .setProtectedHeader({ alg: 'RS256', kid: header(jwt).kid }).sign(foreign.privateKey),
    };
    for (const [name, change] of Object.entries(cases)) {
      const attempt = await authenticate(notes);
      tamper = change;
      if (change === null) {
        await tokensFor(notes, attempt);  // the untouched reply passes: the refusals are the tampering's
      } else {
        await assert.rejects(tokensFor(notes, attempt), /invalid response/, name);
      }
    }
  });

  test('UserInfo refuses a revoked token and a token without openid', async () => {
    const revoke = await client.tokenRevocation(wiki.config, first.access_token);
    assert.equal(revoke, undefined);
    await assert.rejects(client.fetchUserInfo(wiki.config, first.access_token, first.claims().sub), (e) => {
      assert.equal(e.status, 401);
      assert.match(e.response.headers.get('www-authenticate'), /error="invalid_token"/);
      return true;
    });
    const plain = await relyingParty('Plain', 'read');
    const data = JSON.parse((await cli('issue-token', '--client-id', plain.clientId, '--username', 'alice', '--scope', 'read')).stdout);
    const response = await fetch(wiki.config.serverMetadata().userinfo_endpoint, { headers: { Authorization: `Bearer ${data.access_token}` } });
    assert.equal(response.status, 403);
    assert.match(response.headers.get('www-authenticate'), /error="insufficient_scope"/);
  });

  test('consent is remembered per client and scope: asked again for a new scope and after the administrator revokes', async () => {
    const wider = await authenticate(wiki, { scope: 'openid profile groups' });
    assert.deepEqual(wider.seen, ['consent'], 'a scope not yet allowed asks again');
    const tokens = await tokensFor(wiki, wider);
    assert.deepEqual((await authenticate(wiki, { scope: 'openid groups' })).seen, []);
    const listed = await callOk('Token', 'list');
    const row = listed.token.find((t) => t.display_name === 'Wiki' && t.scope === 'openid profile groups');
    assert.ok(row, JSON.stringify(listed));
    await callOk('Token', 'revoke', `id=${row.id}`);
    assert.deepEqual((await authenticate(wiki, { scope: 'openid' })).seen, ['consent'], 'forgotten after the revocation');
    assert.ok(tokens.claims().groups, 'the groups scope gives the groups claim');
  });

  test('a second application signs in without the password (single sign-on)', async () => {
    const chat = await relyingParty('Chat', 'openid profile');
    const flow = await authenticate(chat);
    assert.deepEqual(flow.seen, ['consent']);
    const tokens = await tokensFor(chat, flow);
    assert.equal(tokens.claims().sub, first.claims().sub, 'the same account, the same sub');
    const silent = await authenticate(chat, { extra: { prompt: 'none' } });
    assert.deepEqual(silent.seen, []);
    await tokensFor(chat, silent);
    const messages = await logMessages();
    assert.ok(messages.some((m) => m.startsWith('OAuth Authorization Approved by Remembered Consent[user "alice", client "Chat"')),
      messages.join('\n'));
  });

  test('prompt=login asks for the password again; max_age=0 too', async () => {
    const login = await authenticate(wiki, { scope: 'openid', extra: { prompt: 'login' } });
    assert.deepEqual(login.seen, ['signin'], login.callbackUrl.href);
    const fresh = await authenticate(wiki, { scope: 'openid', extra: { max_age: '0' } });
    assert.deepEqual(fresh.seen, ['signin'], fresh.callbackUrl.href);
    await tokensFor(wiki, fresh, { maxAge: 0 });
  });

  test('refusals come back to the application as errors', async () => {
    const control = await authenticationRequest(wiki, { extra: { nonce: 'a\u0001b' } });
    const url = (await visit(control.url)).callback;
    assert.equal(url.searchParams.get('error'), 'invalid_request');
    for (const [name, value, error] of [['request', 'eyJhbGciOiJub25lIn0.e30.', 'request_not_supported'],
      ['request_uri', 'https://app.example/r', 'request_uri_not_supported'], ['claims', '{}', 'invalid_request'],
      ['response_mode', 'fragment', 'invalid_request']]) {
      // Added to a complete request, as a relying party that uses them would.
      const refused = await authenticationRequest(wiki);
      refused.url.searchParams.set(name, value);
      const answer = (await visit(refused.url)).callback;
      assert.equal(answer.searchParams.get('error'), error, `${name}: ${answer.href}`);
    }
  });

  test('key rotation: old tokens still verify, new ones carry the new kid, the old key leaves after the overlap', async () => {
    const before = await authenticate(wiki);
    const old = await tokensFor(wiki, before);
    const oldKid = header(old.id_token).kid;
    const rotated = await cli('keys', 'rotate');
    assert.equal(rotated.code, 0, rotated.stderr);
    const { set, cacheControl } = await jwksOnce((keys) => keys.keys.length === 2);
    assert.equal(set.keys.length, 2);
    const maxAge = Number(/max-age=(\d+)/.exec(cacheControl)[1]);
    assert.ok(maxAge > 0 && maxAge < 660, `the JWKS is cached ${maxAge} s, less than the 660 s overlap`);
    const { payload } = await jose.jwtVerify(old.id_token, jose.createLocalJWKSet(set), {
      issuer: wiki.config.serverMetadata().issuer, audience: wiki.clientId,
    });
    assert.equal(payload.sub, old.claims().sub);
    // The library keeps a key set it fetched less than a minute ago; a
    // relying party started afresh reads the new one.
    await discover(wiki);
    const after = await tokensFor(wiki, await authenticate(wiki));
    assert.notEqual(header(after.id_token).kid, oldKid);
    const listed = (await cli('keys', 'list')).stdout;
    assert.match(listed, new RegExp(`${header(after.id_token).kid}  RS256  created \\S+  signing`));
    assert.match(listed, new RegExp(`${oldKid}  RS256  created \\S+  published until`));

    // Past the overlap (its retirement moved back in the store) the old key is gone.
    await run('/usr/bin/python3', ['-c', 'import sqlite3,sys; db=sqlite3.connect(sys.argv[1]); '
      + 'db.execute("UPDATE oauth_signing_key SET retired = retired - 700 WHERE kid = ?", (sys.argv[2],)); db.commit()',
    path.join(targetDir(), 'etc', 'oauth.db'), oldKid]);
    const left = await jwksOnce((keys) => keys.keys.length === 1);
    assert.deepEqual(left.set.keys.map((k) => k.kid), [header(after.id_token).kid]);
  });

  test('logout ends the session, goes back only to the application\'s origin, and leaves tokens valid', async () => {
    const flow = await authenticate(wiki);
    const tokens = await tokensFor(wiki, flow);
    // A foreign origin: signed out, but shown the page instead of sent away.
    await page.goto(client.buildEndSessionUrl(wiki.config, {
      id_token_hint: tokens.id_token, post_logout_redirect_uri: 'http://127.0.0.1:1/bye',
    }).href);
    assert.match(await page.locator('h1').innerText(), /Signed out/);
    const silent = await authenticate(wiki, { extra: { prompt: 'none' } });
    assert.equal(silent.callbackUrl.searchParams.get('error'), 'login_required', 'prompt=none without a session');

    const again = await tokensFor(wiki, await authenticate(wiki));
    const arrived = callback.next();
    await page.goto(client.buildEndSessionUrl(wiki.config, {
      id_token_hint: again.id_token, post_logout_redirect_uri: `${callback.base}/bye`, state: 's-1',
    }).href);
    const back = await arrived;
    assert.equal(back.pathname, '/bye');
    assert.equal(back.searchParams.get('state'), 's-1');
    const info = await client.fetchUserInfo(wiki.config, again.access_token, again.claims().sub);
    assert.equal(info.sub, again.claims().sub, 'tokens survive the logout');

    // Without a hint the user confirms first, on a page of this server.
    await tokensFor(wiki, await authenticate(wiki));
    await page.goto(`${wiki.config.serverMetadata().end_session_endpoint}?client_id=${wiki.clientId}`);
    await page.locator('button[value=logout]').waitFor();
    const forged = await fetch(wiki.config.serverMetadata().end_session_endpoint, {
      method: 'POST', body: new URLSearchParams({ action: 'logout', csrf: 'x'.repeat(64) }), redirect: 'manual',
    });
    assert.equal(forged.status, 403, 'a post without the page\'s CSRF token ends nothing');
    await submit('button[value=logout]');
    assert.match(await page.locator('h1').innerText(), /Signed out/);
    assert.equal((await authenticate(wiki, { extra: { prompt: 'none' } })).callbackUrl.searchParams.get('error'), 'login_required');

    const messages = await logMessages();
    assert.ok(messages.some((m) => m.startsWith(`OAuth Sign-out[user "alice", client "${wiki.clientId}"`)), messages.join('\n'));
    assert.ok(messages.includes('OAuth Sign-in[user "alice", from "127.0.0.1"]'));
  });
});
