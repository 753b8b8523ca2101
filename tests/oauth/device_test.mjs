// The device authorization grant end to end: oauth4webapi's device
// functions, unchanged, play the device against the real `keywarden serve`,
// polling as a device does, while Debian's Chromium (playwright-core) plays
// the user on a phone-sized page: signs in through this test's own PAM
// stack, types the code, and allows or denies. The PAM stack is pam_exec with
// a test-only checker and a password made at random for this run.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  callOk, group, launchBrowser, logMessages, required, resetRoot, serverCallOk, startServer, watchedPage,
} from '../browser/harness.mjs';
import { installPamStack, introspect } from './flow_harness.mjs';

const require = createRequire(path.join(required('KEYWARDEN_OAUTH_MODULES'), 'noop.js'));
const oauth = await import(require.resolve('oauth4webapi'));
const insecure = { [oauth.allowInsecureRequests]: true };
const kGrant = 'urn:ietf:params:oauth:grant-type:device_code';
const kUserCode = /^[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}$/;

let server;
let browser;
let page;
let as;
let tv;     // the device's client: scope "openid read write"
let other;  // another client
let rs;     // a client with the resource-server role, for introspection
const password = crypto.randomBytes(18).toString('base64url');
const pageFaults = [];

async function register(name, scope) {
  const data = await callOk('Client', 'add', 'redirect_uri="https://unused.example/cb"',
    `scope=${JSON.stringify(scope)}`, `display_name=${JSON.stringify(name)}`);
  return { id: data.id, client: { client_id: data.client_id }, secret: data.client_secret };
}

// The device asks for a code.
async function startDevice(c, scope = 'read') {
  const response = await oauth.deviceAuthorizationRequest(as, c.client, oauth.ClientSecretBasic(c.secret),
    { scope }, insecure);
  return oauth.processDeviceAuthorizationResponse(as, c.client, response);
}

// One poll; resolves with the tokens or rejects with the OAuth error.
async function poll(c, device) {
  const response = await oauth.deviceCodeGrantRequest(as, c.client, oauth.ClientSecretBasic(c.secret),
    device.device_code, insecure);
  return oauth.processDeviceCodeResponse(as, c.client, response);
}

async function pollError(c, device) {
  try {
    await poll(c, device);
  } catch (e) {
    assert.ok(e instanceof oauth.ResponseBodyError, `not an OAuth error body: ${e}`);
    assert.equal(e.status, 400);
    return e.error;
  }
  assert.fail('the poll got tokens');
}

// Polls as a device does: waits the interval, keeps waiting on
// authorization_pending, waits 5 s longer after each slow_down, and stops at
// tokens or at any other error.
async function pollUntilDone(c, device) {
  let interval = device.interval ?? 5;
  const seen = [];
  for (;;) {
    await new Promise((r) => setTimeout(r, interval * 1000));
    try {
      return { tokens: await poll(c, device), seen };
    } catch (e) {
      if (!(e instanceof oauth.ResponseBodyError)) throw e;
      seen.push(e.error);
      if (e.error === 'slow_down') interval += 5;
      else if (e.error !== 'authorization_pending') return { error: e.error, seen };
    }
  }
}

function nextDevicePage() {
  return page.waitForResponse((r) => new URL(r.url()).pathname === '/oauth/device' && r.request().isNavigationRequest());
}

// Saves a screenshot and checks that the page needs no sideways scrolling
// on a phone.
async function fitsAPhone(name) {
  fs.mkdirSync(path.join(required('KEYWARDEN_BROWSER_OUT'), 'screenshots'), { recursive: true });
  await page.screenshot({ path: path.join(required('KEYWARDEN_BROWSER_OUT'), 'screenshots', `device-${name}.png`), fullPage: true });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 360, `${name} is ${width} px wide on a 360 px screen`);
}

async function enterCode(code) {
  await page.fill('#user_code', code);
  const response = nextDevicePage();
  await page.click('button[value=code]');
  return response;
}

before(async () => {
  await resetRoot();
  installPamStack(password);
  server = await startServer();
  const issuer = new URL(server.oauthBase.replace(/\/$/, ''));
  as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, { ...insecure, algorithm: 'oauth2' }));
  tv = await register('Living-room TV', 'openid read write');
  other = await register('Other app', 'read');
  rs = await register('Resource server', '');
  await serverCallOk('Client', 'set', `id=${rs.id}`, 'resource_server=true');
  browser = await launchBrowser();
  page = await watchedPage(browser, pageFaults);
  await page.setViewportSize({ width: 360, height: 740 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  assert.deepEqual(pageFaults, [], 'no page may raise an error, a refused load or a dialog');
});

group('device authorization grant', () => {
  test('both metadata documents advertise the device endpoint and its grant', async () => {
    assert.equal(as.device_authorization_endpoint, `${as.issuer}/oauth/device_authorization`);
    assert.ok(as.grant_types_supported.includes(kGrant));
    const oidc = await oauth.processDiscoveryResponse(new URL(as.issuer),
      await oauth.discoveryRequest(new URL(as.issuer), insecure));
    assert.equal(oidc.device_authorization_endpoint, as.device_authorization_endpoint);
    assert.deepEqual(oidc.grant_types_supported, as.grant_types_supported);
  });

  test('the device polls while the user signs in, types the code in lower case without the dash and allows', async () => {
    const device = await startDevice(tv, 'openid read');
    assert.match(device.user_code, kUserCode);
    assert.equal(device.verification_uri, `${as.issuer}/oauth/device`);
    assert.equal(device.verification_uri_complete, `${device.verification_uri}?user_code=${device.user_code}`);
    assert.equal(device.expires_in, 600);
    assert.equal(device.interval, 5);
    const polling = pollUntilDone(tv, device);

    const first = nextDevicePage();
    await page.goto(device.verification_uri);
    const headers = (await first).headers();
    assert.equal(headers['cache-control'], 'no-store');
    assert.match(headers['content-security-policy'], /default-src 'none'/);
    assert.match(headers['content-security-policy'], /frame-ancestors 'none'/);
    assert.equal(headers['x-frame-options'], 'DENY');
    assert.equal(await page.locator('script').count(), 0);
    await fitsAPhone('signin');
    await page.fill('#username', 'alice');
    await page.fill('#password', password);
    await page.click('button[value=signin]');
    await page.locator('#user_code').waitFor();
    assert.equal(await page.locator('#user_code').inputValue(), '', 'nothing to prefill');
    await fitsAPhone('code');

    const consent = await enterCode(device.user_code.replace('-', '').toLowerCase());
    assert.equal(consent.status(), 200);
    assert.equal(await page.locator('.client-name').innerText(), 'Living-room TV');
    assert.deepEqual(await page.locator('code.scope').allInnerTexts(), ['openid', 'read']);
    assert.equal(await page.locator('.user-code').innerText(), device.user_code);
    assert.match(await page.locator('.warning-text').innerText(), /only a code that your own device shows/);
    await fitsAPhone('consent');
    await page.click('button[value=allow]');
    await page.locator('.done-text').waitFor();
    assert.match(await page.locator('main').innerText(), /Go back to your device/);
    await fitsAPhone('done');

    const { tokens, seen } = await polling;
    assert.ok(tokens, `the device got no tokens but ${JSON.stringify(seen)}`);
    assert.ok(seen.every((e) => e === 'authorization_pending'), JSON.stringify(seen));
    assert.equal(tokens.token_type, 'bearer');
    assert.equal(tokens.scope, 'openid read');
    assert.ok(tokens.refresh_token);
    // openid granted: an ID token, its claims checked by the library.
    const claims = oauth.getValidatedIdTokenClaims(tokens);
    assert.equal(claims.iss, as.issuer);
    assert.equal(claims.aud, tv.client.client_id);
    assert.ok(claims.sub);
    assert.ok(claims.auth_time > 0 && claims.auth_time <= Date.now() / 1000);
    assert.equal(claims.nonce, undefined);
    const info = await introspect(as, rs, tokens.access_token);
    assert.equal(info.active, true);
    assert.equal(info.username, 'alice');
    assert.equal(info.client_id, tv.client.client_id);
    assert.equal(info.scope, 'openid read');
    const messages = await logMessages();
    assert.ok(messages.some((m) => m.startsWith('OAuth Device Approved[') && m.includes('alice') &&
      m.includes(tv.client.client_id) && m.includes('openid read') && m.includes('127.0.0.1')), messages.slice(0, 5).join('\n'));

    assert.equal(await pollError(tv, device), 'invalid_grant', 'a second poll after success');
    assert.equal((await introspect(as, rs, tokens.access_token)).active, true, 'and the tokens stay');

    // The line refreshes with a new ID token for the same account.
    const refreshed = await oauth.processRefreshTokenResponse(as, tv.client,
      await oauth.refreshTokenGrantRequest(as, tv.client, oauth.ClientSecretBasic(tv.secret), tokens.refresh_token, insecure));
    assert.equal(oauth.getValidatedIdTokenClaims(refreshed).sub, claims.sub);
  });

  test('a client whose policy leaves out the device grant gets no code', async () => {
    const web = await register('Web app', 'read');
    await serverCallOk('Client', 'set', `id=${web.id}`, 'grant_types=["authorization_code","refresh_token"]');
    await assert.rejects(startDevice(web), (e) => e instanceof oauth.ResponseBodyError && e.error === 'unauthorized_client');
  });

  test('polling faster than the interval is slow_down', async () => {
    const device = await startDevice(tv);
    assert.equal(await pollError(tv, device), 'authorization_pending');
    assert.equal(await pollError(tv, device), 'slow_down');
    assert.equal(await pollError(tv, device), 'slow_down');
  });

  test('the complete URI prefills the code; Deny answers access_denied', async () => {
    const device = await startDevice(tv);
    await page.goto(device.verification_uri_complete);
    assert.equal(await page.locator('#user_code').inputValue(), device.user_code, 'prefilled, not yet confirmed');
    assert.equal(await page.locator('button[value=allow]').count(), 0);
    await page.click('button[value=code]');
    await page.click('button[value=deny]');
    await page.locator('.done-text').waitFor();
    assert.match(await page.locator('h1').innerText(), /refused/);
    assert.equal(await pollError(tv, device), 'access_denied');
    assert.ok((await logMessages()).includes(
      `OAuth Device Denied[user "alice", client "Living-room TV" ("${tv.client.client_id}"), from "127.0.0.1"]`));
  });

  test("another client's poll is invalid_grant and leaves the code to its own device", async () => {
    const device = await startDevice(tv);
    await page.goto(device.verification_uri_complete);
    await page.click('button[value=code]');
    await page.click('button[value=allow]');
    await page.locator('.done-text').waitFor();
    assert.equal(await pollError(other, device), 'invalid_grant');
    const tokens = await poll(tv, device);
    assert.equal((await introspect(as, rs, tokens.access_token)).client_id, tv.client.client_id);
  });

});

// Its own group: it waits out refusals of several seconds, and leaves this
// address refused for a while.
group('device code guessing', () => {
  test('a burst of wrong codes is throttled with the sign-ins and logged', async () => {
    const device = await startDevice(tv);
    await page.goto(device.verification_uri);
    // Signed in already when the grant's tests ran before in this browser.
    if (await page.locator('#username').count() > 0) {
      await page.fill('#username', 'alice');
      await page.fill('#password', password);
      await page.click('button[value=signin]');
    }
    await page.locator('#user_code').waitFor();
    let wrong = 0;
    let refused;
    for (let i = 0; i < 60 && !refused; i += 1) {
      const response = await enterCode('BBBB-BBBB');
      if (response.status() === 429) {
        refused = response;
      } else {
        assert.equal(response.status(), 200);
        assert.match(await page.locator('#code-message').innerText(), /not valid/);
        wrong += 1;
      }
    }
    assert.ok(refused, 'wrong codes were never refused');
    assert.ok(wrong >= 5, `refused after ${wrong} wrong codes`);
    assert.ok(Number(refused.headers()['retry-after']) > 0);
    assert.match(await page.locator('#code-message').innerText(), /^Too many failed attempts/);
    const messages = await logMessages();
    assert.ok(messages.some((m) => /^OAuth Device Code Guessing\[from "127\.0\.0\.1", \d+ failed entries\]$/.test(m)),
      messages.slice(0, 5).join('\n'));

    // Each wrong code after a refusal has passed makes the address wait
    // longer. Fail on until the wait is long enough to look at it unhurried.
    let wait = Number(refused.headers()['retry-after']);
    for (let i = 0; wait < 8 && i < 10; i += 1) {
      await new Promise((r) => setTimeout(r, wait * 1000 + 200));
      const again = await enterCode('BBBB-BBBB');
      assert.equal(again.status(), 429, 'a wrong code past the free ones makes the address wait');
      assert.ok(Number(again.headers()['retry-after']) > wait, 'and each wait is longer');
      wait = Number(again.headers()['retry-after']);
    }
    assert.ok(wait >= 8, `the address waits ${wait} s`);

    // While refused, the right code is not looked up either, and a sign-in
    // from the same address waits as well.
    assert.equal((await enterCode(device.user_code)).status(), 429);
    await page.context().clearCookies();
    await page.goto(device.verification_uri);
    await page.fill('#username', 'alice');
    await page.fill('#password', password);
    const signin = nextDevicePage();
    await page.click('button[value=signin]');
    assert.equal((await signin).status(), 429);
    assert.equal(await pollError(tv, device), 'authorization_pending');
  });
});
