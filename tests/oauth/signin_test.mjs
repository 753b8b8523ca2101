// The authorization code flow end to end: oauth4webapi builds the request
// with PKCE, Debian's Chromium (playwright-core) follows it to the real
// `keywarden serve`, signs in through a PAM stack of this test's own and
// approves, the test's loopback callback receives the code, and
// oauth4webapi trades, refreshes, introspects and revokes. The failure cases
// run the same way. The PAM stack is pam_exec with a test-only checker and a
// password made at random for this run; nothing in /etc is read or changed.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  callOk, consoleSignIn, group, launchBrowser, logMessages, required, resetRoot, serverCallOk, startServer,
  targetDir, watchedPage,
} from '../browser/harness.mjs';
import { installPamStack, introspect, startCallback } from './flow_harness.mjs';

const require = createRequire(path.join(required('KEYWARDEN_OAUTH_MODULES'), 'noop.js'));
const oauth = await import(require.resolve('oauth4webapi'));
const insecure = { [oauth.allowInsecureRequests]: true };

const kHostile = '<img src=x onerror=alert(1)>"\'&amp;{{csrf}}';
const kHostileScope = `<script>alert(1)</script>${'x'.repeat(80)}`;

let server;
let browser;
let page;
let as;
let app;       // the application: redirect to the test's callback, scope "read write"
let rs;        // a resource server: a client with the resource-server role
let callback;  // the test's loopback callback
let adminKey;
const password = crypto.randomBytes(18).toString('base64url');
const pageFaults = [];

function settingsPath() { return path.join(targetDir(), 'etc', 'oauth.cfg'); }

async function register(name, scope, redirect) {
  const data = await callOk('Client', 'add', `redirect_uri=${JSON.stringify(redirect)}`,
    `scope=${JSON.stringify(scope)}`, `display_name=${JSON.stringify(name)}`);
  return { id: data.id, client: { client_id: data.client_id }, secret: data.client_secret, redirect };
}

// An authorization request as oauth4webapi builds it, with its PKCE pair.
// It asks for the consent page every time (prompt=consent), since these
// tests are about that page; remembered consent has tests of its own
// (openid_test.mjs).
async function authorizationRequest(c, { scope = 'read', redirect = c.redirect, extra = {} } = {}) {
  const verifier = oauth.generateRandomCodeVerifier();
  const state = oauth.generateRandomState();
  const url = new URL(as.authorization_endpoint);
  url.searchParams.set('client_id', c.client.client_id);
  url.searchParams.set('redirect_uri', redirect);
  url.searchParams.set('response_type', 'code');
  url.searchParams.set('scope', scope);
  url.searchParams.set('state', state);
  url.searchParams.set('code_challenge', await oauth.calculatePKCECodeChallenge(verifier));
  url.searchParams.set('code_challenge_method', 'S256');
  url.searchParams.set('prompt', 'consent');
  for (const [name, value] of Object.entries(extra)) url.searchParams.set(name, value);
  return { url, verifier, state };
}

async function signIn(user, secret) {
  await page.fill('#username', user);
  await page.fill('#password', secret);
  await page.click('button[value=signin]');
}

// Follows the request to the consent page, signing in where asked.
async function toConsent(request, user = 'alice', secret = password) {
  await page.goto(request.url.href);
  if (await page.locator('#password').count() > 0) await signIn(user, secret);
  await page.locator('button[value=allow]').waitFor();
}

// The whole front channel: the browser approves and the callback gets the
// code, checked by oauth4webapi (state and iss included).
async function approve(c, options) {
  const request = await authorizationRequest(c, options);
  await toConsent(request);
  const arrived = callback.next();
  await page.click('button[value=allow]');
  const url = await arrived;
  const params = oauth.validateAuthResponse(as, c.client, url, request.state);
  return { ...request, params, url };
}

async function trade(c, approved, verifier = approved.verifier) {
  const response = await oauth.authorizationCodeGrantRequest(as, c.client, oauth.ClientSecretBasic(c.secret),
    approved.params, c.redirect, verifier, insecure);
  return oauth.processAuthorizationCodeResponse(as, c.client, response);
}

async function rejectsWithGrantError(promise, error = 'invalid_grant') {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof oauth.ResponseBodyError, `not an OAuth error body: ${e}`);
    assert.equal(e.error, error);
    assert.equal(e.status, 400);
    return true;
  });
}

// Saves a screenshot at a phone's width into the build folder and checks
// that the page needs no sideways scrolling there.
async function fitsAPhone(name) {
  await page.setViewportSize({ width: 360, height: 740 });
  try {
    fs.mkdirSync(path.join(required('KEYWARDEN_BROWSER_OUT'), 'screenshots'), { recursive: true });
    await page.screenshot({ path: path.join(required('KEYWARDEN_BROWSER_OUT'), 'screenshots', `${name}.png`), fullPage: true });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `${name} is ${width} px wide on a 360 px screen`);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
}

// The response of the next navigation to the authorization endpoint.
function nextPageResponse() {
  return page.waitForResponse((r) => r.url().includes('/oauth/authorize') && r.request().isNavigationRequest());
}

before(async () => {
  adminKey = await resetRoot();
  installPamStack(password);
  callback = await startCallback();
  server = await startServer();
  const issuer = new URL(server.oauthBase.replace(/\/$/, ''));
  as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, { ...insecure, algorithm: 'oauth2' }));
  app = await register('Mail app', 'read write', callback.uri);
  rs = await register('Resource server', '', 'https://rs.example/unused');
  await serverCallOk('Client', 'set', `id=${rs.id}`, 'resource_server=true');
  browser = await launchBrowser();
  page = await watchedPage(browser, pageFaults);
});

after(async () => {
  if (browser) await browser.close();
  if (callback) await callback.close();
  if (server) await server.stop();
  assert.deepEqual(pageFaults, [], 'no page may raise an error, a refused load or a dialog');
});

group('authorization code flow', () => {
  test('metadata advertises the endpoint, code with S256 only and iss', () => {
    assert.equal(as.authorization_endpoint, `${as.issuer}/oauth/authorize`);
    assert.deepEqual(as.response_types_supported, ['code']);
    assert.deepEqual(as.code_challenge_methods_supported, ['S256']);
    assert.equal(as.authorization_response_iss_parameter_supported, true);
    assert.ok(as.grant_types_supported.includes('authorization_code'));
  });

  test('sign in, approve, trade, refresh, introspect, revoke; the console shows the token', async () => {
    const request = await authorizationRequest(app, { scope: 'read write' });
    const first = nextPageResponse();
    await page.goto(request.url.href);
    const headers = (await first).headers();
    assert.equal(headers['cache-control'], 'no-store');
    assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
    assert.match(headers['content-security-policy'], /default-src 'none'/);
    assert.equal(await page.locator('script').count(), 0);
    assert.equal(await page.locator('.client-name').innerText(), 'Mail app');
    const cookies = await browser.context.cookies(as.authorization_endpoint);
    const csrf = cookies.find((c) => c.name === 'keywarden_csrf');
    assert.ok(csrf, 'the form has its CSRF cookie');
    assert.equal(csrf.httpOnly, true);
    assert.equal(csrf.sameSite, 'Strict');
    assert.equal(csrf.path, '/oauth/');
    await fitsAPhone('signin');

    await signIn('alice', password);
    await page.locator('button[value=allow]').waitFor();
    const session = (await browser.context.cookies(as.authorization_endpoint)).find((c) => c.name === 'keywarden_session');
    assert.ok(session && session.httpOnly, 'the sign-in session cookie is HttpOnly');
    assert.equal(await page.locator('.username').innerText(), 'alice');
    assert.equal(await page.locator('.redirect-host').innerText(), new URL(callback.uri).host);
    assert.deepEqual(await page.locator('code.scope').allInnerTexts(), ['read', 'write']);
    await fitsAPhone('consent');

    const arrived = callback.next();
    await page.click('button[value=allow]');
    const url = await arrived;
    assert.equal(url.searchParams.get('iss'), as.issuer);
    const params = oauth.validateAuthResponse(as, app.client, url, request.state);
    assert.match(params.get('code'), /^[0-9a-f]{64}$/);

    const tokens = await trade(app, { ...request, params });
    assert.equal(tokens.token_type, 'bearer');
    assert.equal(tokens.scope, 'read write');
    assert.ok(tokens.refresh_token);
    assert.ok(tokens.expires_in > 0);

    const refreshed = await oauth.processRefreshTokenResponse(as, app.client,
      await oauth.refreshTokenGrantRequest(as, app.client, oauth.ClientSecretBasic(app.secret), tokens.refresh_token, insecure));
    assert.notEqual(refreshed.access_token, tokens.access_token);
    const info = await introspect(as, rs, refreshed.access_token);
    assert.equal(info.active, true);
    assert.equal(info.username, 'alice');
    assert.equal(info.client_id, app.client.client_id);
    assert.equal(info.scope, 'read write');

    const listed = await callOk('Token', 'list');
    assert.equal(listed.token.length, 1);
    assert.equal(listed.token[0].username, 'alice');
    const messages = await logMessages();
    assert.ok(messages.includes('OAuth Sign-in[user "alice", from "127.0.0.1"]'), messages.join('\n'));
    assert.ok(messages.includes(`OAuth Authorization Approved[user "alice", client "Mail app" ("${app.client.client_id}"), scope "read write", from "127.0.0.1"]`),
      messages.join('\n'));

    // The console lists the token under alice's name.
    const console = await browser.context.newPage();
    try {
      await consoleSignIn(console, server.base, adminKey);
      await console.click('#nav a[data-page="tokens"]');
      const row = console.locator('#tokens-body tr', { hasText: 'alice' });
      await row.waitFor();
      assert.match(await row.innerText(), /Mail app/);
      assert.match(await row.innerText(), /read write/);
    } finally {
      await console.close();
    }

    await oauth.processRevocationResponse(await oauth.revocationRequest(as, app.client,
      oauth.ClientSecretBasic(app.secret), refreshed.refresh_token, insecure));
    assert.deepEqual(await introspect(as, rs, refreshed.access_token), { active: false });
  });

  test('a second authorization within the session asks for consent again, not the password', async () => {
    const request = await authorizationRequest(app);
    await page.goto(request.url.href);
    await page.locator('button[value=allow]').waitFor();
    assert.equal(await page.locator('#password').count(), 0);
  });

  test('Deny sends access_denied back with state and iss', async () => {
    const request = await authorizationRequest(app);
    await toConsent(request);
    const arrived = callback.next();
    await page.click('button[value=deny]');
    const url = await arrived;
    assert.equal(url.searchParams.get('iss'), as.issuer);
    assert.equal(url.searchParams.get('state'), request.state);
    assert.equal(url.searchParams.has('code'), false);
    assert.throws(() => oauth.validateAuthResponse(as, app.client, url, request.state),
      (e) => e instanceof oauth.AuthorizationResponseError && e.error === 'access_denied');
  });

  test('a redirect_uri one character off gets an error page and no redirect', async () => {
    const request = await authorizationRequest(app, { redirect: callback.uri.replace(/cb$/, 'cc') });
    const before = callback.seen.length;
    const response = nextPageResponse();
    await page.goto(request.url.href);
    assert.equal((await response).status(), 400);
    assert.equal(new URL(page.url()).pathname, '/oauth/authorize');
    assert.match(await page.locator('.error-text').innerText(), /not the one registered/);
    await fitsAPhone('error');
    assert.equal(callback.seen.length, before);
  });

  test('a request without PKCE, or with plain, goes back as invalid_request', async () => {
    for (const extra of [{ code_challenge_method: 'plain' }, { code_challenge: '' }]) {
      const request = await authorizationRequest(app, { extra });
      const arrived = callback.next();
      await page.goto(request.url.href);
      const url = await arrived;
      assert.equal(url.searchParams.get('error'), 'invalid_request', JSON.stringify(extra));
      assert.equal(url.searchParams.get('state'), request.state);
    }
  });

  test('a forged CSRF token is refused and nothing happens', async () => {
    await page.context().clearCookies();
    const request = await authorizationRequest(app);
    await page.goto(request.url.href);
    await page.locator('input[name=csrf]').evaluate((input) => { input.value = 'f'.repeat(64); });
    const before = callback.seen.length;
    const logged = (await logMessages()).length;
    const response = nextPageResponse();
    await signIn('alice', password);
    assert.equal((await response).status(), 403);
    assert.match(await page.locator('.error-text').innerText(), /did not come from this sign-in page/);
    assert.equal((await browser.context.cookies(as.authorization_endpoint)).some((c) => c.name === 'keywarden_session'), false);
    assert.equal((await logMessages()).length, logged, 'no sign-in happened');
    assert.equal(callback.seen.length, before);

    // A post from elsewhere has no cookie to match at all.
    const form = new URLSearchParams(request.url.search);
    form.set('action', 'allow');
    form.set('csrf', 'f'.repeat(64));
    const direct = await fetch(as.authorization_endpoint, { method: 'POST', body: form, redirect: 'manual' });
    assert.equal(direct.status, 403);
  });

  test('hostile display names and scopes appear as text', async () => {
    const hostile = await register(kHostile, `read ${kHostileScope}`, callback.uri);
    const request = await authorizationRequest(hostile, { scope: `read ${kHostileScope}`, extra: { state: kHostile } });
    await page.goto(request.url.href);
    assert.equal(await page.locator('.client-name').innerText(), kHostile);
    await toConsent(request);
    assert.equal(await page.locator('.client-name').innerText(), kHostile);
    assert.deepEqual(await page.locator('code.scope').allInnerTexts(), ['read', kHostileScope]);
    assert.equal(await page.locator('img, script').count(), 0);
    await fitsAPhone('consent-hostile');
    const arrived = callback.next();
    await page.click('button[value=allow]');
    assert.equal((await arrived).searchParams.get('state'), kHostile, 'state comes back verbatim');
  });

  // Last: it leaves this address refused for a while.
  test('the console ends a session (prompt=none then gets login_required), revokes a consent (asked again) and ends an account', async () => {
    // A silent request: no page, straight back to the callback.
    const silent = async () => {
      const request = await authorizationRequest(app, { extra: { prompt: 'none' } });
      const arrived = callback.next();
      await page.goto(request.url.href);
      const url = await arrived;
      assert.equal(url.searchParams.get('state'), request.state);
      return { request, url };
    };
    const approved = await approve(app);  // alice signed in, consent to "read" remembered
    const tokens = await trade(app, approved);
    let answer = await silent();
    assert.match(answer.url.searchParams.get('code') || '', /^[0-9a-f]{64}$/, answer.url.href);

    const console = await browser.context.newPage();
    try {
      await consoleSignIn(console, server.base, adminKey);
      await console.click('#nav a[data-page="sessions"]');
      const sessions = console.locator('#sessions-body tr', { hasText: 'alice' });
      await sessions.first().waitFor();
      assert.match(await sessions.first().innerText(), /127\.0\.0\.1/);
      assert.match(await sessions.first().innerText(), /Mail app/);
      const consent = console.locator('#consents-body tr', { hasText: 'Mail app' });
      await consent.waitFor();
      assert.match(await consent.innerText(), /alice/);
      // The hostile client approved above shows as text, in both tables.
      const hostile = console.locator('#consents-body tr', { hasText: kHostile });
      await hostile.waitFor();
      assert.ok((await hostile.innerText()).includes(kHostileScope));
      assert.ok((await sessions.first().innerText()).includes(kHostile));
      assert.equal(await console.locator('#page-sessions img, #page-sessions script').count(), 0);
      await console.setViewportSize({ width: 360, height: 740 });
      try {
        await console.screenshot({ path: path.join(required('KEYWARDEN_BROWSER_OUT'), 'screenshots', 'sessions-phone.png'), fullPage: true });
        const width = await console.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 360, `the Sessions page is ${width} px wide on a 360 px screen`);
      } finally {
        await console.setViewportSize({ width: 1280, height: 800 });
      }
      await console.screenshot({ path: path.join(required('KEYWARDEN_BROWSER_OUT'), 'screenshots', 'sessions.png'), fullPage: true });

      // Ending every session of the account: a silent request needs a sign-in.
      await sessions.first().getByRole('button', { name: 'End every session of alice' }).click();
      await console.locator('#notice', { hasText: /Ended \d+ sessions? of alice/ }).waitFor();
      answer = await silent();
      assert.equal(answer.url.searchParams.get('error'), 'login_required');
      assert.equal(answer.url.searchParams.get('code'), null);

      // Signed in again, and that one session ended on its own.
      // (The consent is remembered, so the sign-in goes straight back.)
      const signInAgain = async () => {
        const request = await authorizationRequest(app, { extra: { prompt: 'login' } });
        await page.goto(request.url.href);
        const back = callback.next();
        await signIn('alice', password);
        assert.ok((await back).searchParams.get('code'));
      };
      await signInAgain();
      await console.click('#sessions-refresh');
      await sessions.first().waitFor();
      assert.equal(await sessions.count(), 1);
      await sessions.first().getByRole('button', { name: /^End the session of alice/ }).click();
      await console.locator('#notice', { hasText: 'Ended the session of alice' }).waitFor();
      assert.equal((await silent()).url.searchParams.get('error'), 'login_required');

      // The consent is still remembered; revoked, it is asked again.
      await signInAgain();
      assert.ok((await silent()).url.searchParams.get('code'), 'the remembered consent serves a silent request');
      await console.click('#sessions-refresh');
      await consent.getByRole('button', { name: /^Revoke the consent of alice/ }).click();
      await console.locator('#notice', { hasText: 'is asked again' }).waitFor();
      answer = await silent();
      assert.equal(answer.url.searchParams.get('error'), 'consent_required');

      // The account's view and its end, in one step.
      await console.fill('#account-name', 'alice');
      await console.press('#account-name', 'Enter');
      await console.locator('#account-summary', { hasText: /alice: \d+ tokens?, 1 sign-in session/ }).waitFor();
      await console.click('#account-end');
      await console.locator('#confirm').waitFor({ state: 'visible' });
      await console.click('#confirm-ok');
      await console.locator('#notice', { hasText: 'Ended everything for alice' }).waitFor();
      await console.locator('#sessions-body tr.empty').waitFor();
    } finally {
      await console.close();
    }
    assert.deepEqual(await introspect(as, rs, tokens.access_token), { active: false });
    assert.equal((await silent()).url.searchParams.get('error'), 'login_required');
    const messages = await logMessages();
    assert.ok(messages.some((m) => /^OAuth Session Ended\[user "alice", session "?[0-9a-f]{16}"?\]$/.test(m)), messages.join('\n'));
    assert.ok(messages.includes(`OAuth Consent Revoked[user "alice", client "${app.client.client_id}"]`), messages.join('\n'));
    assert.ok(messages.some((m) => /^OAuth Account Ended\[user "alice", \d+ tokens, 1 sessions, \d+ consents, \d+ codes\]$/.test(m)),
      messages.join('\n'));
  });
});

// Redeeming codes: approve() signs in where the page asks, so these need
// nothing of the flow above and run beside it as a group of their own.
group('code redemption', () => {
  test('a PKCE verifier that does not match is invalid_grant and uses the code up', async () => {
    const approved = await approve(app);
    await rejectsWithGrantError(trade(app, approved, oauth.generateRandomCodeVerifier()));
    await rejectsWithGrantError(trade(app, approved));
  });

  test('a replayed code is invalid_grant and its tokens are revoked', async () => {
    const approved = await approve(app);
    const tokens = await trade(app, approved);
    assert.equal((await introspect(as, rs, tokens.access_token)).active, true);
    await rejectsWithGrantError(trade(app, approved));
    assert.deepEqual(await introspect(as, rs, tokens.access_token), { active: false });
    assert.deepEqual(await introspect(as, rs, tokens.refresh_token), { active: false });
  });

  test('an expired code is invalid_grant', async () => {
    const settings = JSON.parse(fs.readFileSync(settingsPath(), 'utf8'));
    fs.writeFileSync(settingsPath(), JSON.stringify({ ...settings, grantcode_expired: 1 }));
    try {
      const approved = await approve(app);
      await new Promise((r) => setTimeout(r, 2100));
      await rejectsWithGrantError(trade(app, approved));
    } finally {
      fs.writeFileSync(settingsPath(), JSON.stringify(settings));
    }
  });

  test('a public client: code flow with PKCE and no secret, refresh rotated as for any client', async () => {
    const pub = await register('Phone app', 'read', callback.uri);
    await serverCallOk('Client', 'set', `id=${pub.id}`, 'public=true',
      'grant_types=["authorization_code","refresh_token"]');
    const approved = await approve(pub);
    const tokens = await oauth.processAuthorizationCodeResponse(as, pub.client,
      await oauth.authorizationCodeGrantRequest(as, pub.client, oauth.None(), approved.params, pub.redirect,
        approved.verifier, insecure));
    assert.equal(tokens.scope, 'read');
    assert.ok(tokens.refresh_token);
    const info = await introspect(as, rs, tokens.access_token);
    assert.equal(info.client_id, pub.client.client_id);
    assert.equal(info.username, 'alice');

    const refresh = (token) => oauth.refreshTokenGrantRequest(as, pub.client, oauth.None(), token, insecure);
    const refreshed = await oauth.processRefreshTokenResponse(as, pub.client, await refresh(tokens.refresh_token));
    assert.notEqual(refreshed.refresh_token, tokens.refresh_token);
    // The rotated-away refresh token is a replay and ends the line.
    await rejectsWithGrantError(oauth.processRefreshTokenResponse(as, pub.client, await refresh(tokens.refresh_token)));
    assert.deepEqual(await introspect(as, rs, refreshed.access_token), { active: false });

    // The verifier is what binds the code to this client: without it, no token.
    const second = await approve(pub);
    const noVerifier = await oauth.genericTokenEndpointRequest(as, pub.client, oauth.None(), 'authorization_code',
      { code: second.params.get('code'), redirect_uri: pub.redirect }, insecure);
    assert.equal(noVerifier.status, 400);
    assert.equal((await noVerifier.json()).error, 'invalid_request');
  });

  test('a second redirect URI: the request picks it, and must name one once there are two', async () => {
    const second = `${callback.uri}?app=second`;
    await serverCallOk('Client', 'set', `id=${app.id}`, `redirect_uris=${JSON.stringify([second])}`);
    try {
      const there = { ...app, redirect: second };
      const approved = await approve(there);
      assert.equal(approved.url.searchParams.get('app'), 'second');
      const tokens = await trade(there, approved);
      assert.ok(tokens.access_token);
      // The code was sent to the second URI: the registered one does not redeem it.
      const other = await approve(there);
      await rejectsWithGrantError(trade(app, other));

      // Without redirect_uri the server cannot choose: an error page, no redirect.
      const request = await authorizationRequest(app);
      request.url.searchParams.delete('redirect_uri');
      const response = nextPageResponse();
      await page.goto(request.url.href);
      assert.equal((await response).status(), 400);
      assert.equal(await page.locator('button[value=allow]').count(), 0);
      assert.ok(!callback.seen.some((u) => u.searchParams.get('state') === request.state));
    } finally {
      await serverCallOk('Client', 'set', `id=${app.id}`, 'redirect_uris=[]');
    }
  });
});

// Its own group: it waits out refusals of several seconds, and leaves the
// address and account refused for a while.
group('sign-in throttle', () => {
  test('a wrong password is refused and logged without it; repeated failures are throttled', async () => {
    await page.context().clearCookies();
    const request = await authorizationRequest(app);
    await page.goto(request.url.href);
    const wrong = `${password}-wrong`;
    await signIn('alice', wrong);
    await page.locator('#signin-message', { hasText: 'wrong' }).waitFor();
    assert.equal(await page.locator('#username').inputValue(), 'alice');
    let messages = await logMessages();
    assert.equal(messages[0], 'OAuth Sign-in Failed[user "alice", from "127.0.0.1"]');
    assert.ok(messages.every((m) => !m.includes(wrong) && !m.includes(password)), 'no password is ever logged');

    // Failures beyond the free ones refuse the sign-in for 2, 4, 8... seconds.
    // Fail on until the refusal is long enough to look at it unhurried.
    let attempts = 1;
    for (;;) {
      const shown = await page.locator('#signin-message').innerText();
      const wait = Number((/Try again in (\d+)/.exec(shown) || [0, 0])[1]);
      if (wait >= 8 || attempts >= 30) break;
      if (/^Too many/.test(shown)) await new Promise((r) => setTimeout(r, wait * 1000 + 200));
      await signIn('alice', wrong);
      await page.locator('#signin-message').waitFor();
      attempts += 1;
    }
    assert.ok(attempts > 5 && attempts < 30, `throttled after ${attempts} attempts`);

    // While refused, even the right password is not tried and nothing is written.
    messages = await logMessages();
    const response = nextPageResponse();
    await signIn('alice', password);
    assert.equal((await response).status(), 429);
    assert.match(await page.locator('#signin-message').innerText(), /^Too many failed sign-ins/);
    assert.deepEqual(await logMessages(), messages);
    assert.equal(await page.locator('button[value=allow]').count(), 0);
  });
});
