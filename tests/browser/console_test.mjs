// The administrator's console in a real browser against the real server:
// sign-in, settings, clients, tokens and the activity log, end to end.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  callOk, cli, goToSection, launchBrowser, outputDir, resetRoot, startServer, watchedPage,
} from './harness.mjs';

const kMarkup = '<img src=x onerror=alert(1)>';
const kExportFirstLine = '<html><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8;"></head>';

let server;
let browser;
let page;
let adminKey;
const shotsDir = path.join(outputDir(), 'screenshots');
// Anything the page reports that a working console never does: script
// errors, refused content (a CSP violation), an alert box.
const pageFaults = [];

async function shot(name, viewport) {
  if (viewport) await page.setViewportSize(viewport);
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: true });
  if (viewport) await page.setViewportSize({ width: 1280, height: 800 });
}

const goTo = (section) => goToSection(page, section);

const visibleText = (selector) => page.locator(selector).innerText();

// Waits until the first element matching `selector` shows text matching
// `pattern`; a timeout names what it showed instead.
async function waitText(selector, pattern, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let text = '';
  for (;;) {
    const node = page.locator(selector).first();
    text = (await node.count()) > 0 && (await node.isVisible()) ? await node.innerText() : '(not shown)';
    if (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text)) return text;
    if (Date.now() > deadline) throw new Error(`${selector} shows "${text}", expected ${pattern}`);
    await page.waitForTimeout(50);
  }
}

before(async () => {
  fs.mkdirSync(shotsDir, { recursive: true });
  adminKey = await resetRoot();
  server = await startServer();
  browser = await launchBrowser();
  page = await watchedPage(browser, pageFaults);
  await page.goto(server.base);
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    const result = await server.stop();
    assert.equal(result.code, 0, `keywarden serve did not stop cleanly: ${JSON.stringify(result)}\n${server.output()}`);
  }
});

describe('console', () => {
  test('a wrong key is refused plainly; the right one signs in', async () => {
    await page.locator('#page-signin').waitFor({ state: 'visible' });
    await shot('signin');
    await page.fill('#signin-key', 'not-the-admin-key');
    await page.press('#signin-key', 'Enter');
    await waitText('#signin-message', 'not right');
    assert.equal(await page.locator('#nav').isVisible(), false);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);

    await page.fill('#signin-key', adminKey);
    await page.press('#signin-key', 'Enter');
    await page.locator('#page-clients').waitFor({ state: 'visible' });
    assert.ok(await page.evaluate((key) => Object.values(sessionStorage).includes(key), adminKey));
  });

  test('settings: the lifetime is shown in units, checked before sending, and saved', async () => {
    await goTo('settings');
    await waitText('#lifetime-current', /\(\d+ s\)/);

    const requests = [];
    const listen = (request) => { if (request.url().endsWith('/webapi')) requests.push(request.postData()); };
    page.on('request', listen);
    await page.fill('#lifetime-value', '8');
    await page.selectOption('#lifetime-unit', { label: 'days' });
    await page.click('#lifetime-form button[type=submit]');
    await waitText('#lifetime-message', '7 days');
    page.off('request', listen);
    assert.deepEqual(requests, [], 'an out-of-range lifetime must not be sent');

    await page.fill('#lifetime-value', '2');
    await page.selectOption('#lifetime-unit', { label: 'hours' });
    await page.click('#lifetime-form button[type=submit]');
    await waitText('#lifetime-current', '2 hours (7200 s)');
    assert.equal((await callOk('Common', 'get')).token_expired, 7200);
    await shot('settings');
  });

  test('clients: register, read the secret once, disable and remove', async () => {
    await goTo('clients');
    await page.locator('#clients-body tr.empty').waitFor();
    // A refusal by the server reads as its detail and code.
    await page.fill('#client-name', 'Broken');
    await page.fill('#client-uri', 'not a uri');
    await page.click('#client-form button[type=submit]');
    await waitText('#error-text', /^Could not register the client: .+ \(code \d+\)\.$/);
    assert.equal((await callOk('Client', 'list')).total, 0);

    await page.fill('#client-name', 'Wiki <b>bold</b>');
    await page.fill('#client-uri', 'https://wiki.example/callback');
    await page.fill('#client-scope', 'profile email');
    await page.click('#client-form button[type=submit]');

    const dialog = page.locator('#secret');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#error').isVisible(), false, 'the earlier refusal must not linger');
    const shownId = await page.inputValue('#secret-field-0');
    const shownSecret = await page.inputValue('#secret-field-1');
    await shot('client-registered');
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base.replace(/\/$/, '') });
    await page.getByRole('button', { name: 'Copy Client secret' }).click();
    await waitText('#secret-field-1-status', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shownSecret);
    const stored = (await callOk('Client', 'get', `client_id=${JSON.stringify(shownId)}`)).client;
    assert.equal(shownSecret, stored.client_secret);
    assert.ok(shownSecret.length >= 32, `secret too short: ${shownSecret}`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });

    const row = page.locator('#clients-body tr', { hasText: 'Wiki <b>bold</b>' });
    await row.waitFor();
    assert.equal(await page.locator('#clients-body b').count(), 0, 'a display name must not become markup');
    await row.getByRole('button', { name: /Show credentials/ }).click();
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#secret-field-1'), stored.client_secret);
    await page.click('#secret button[value=close]');

    await row.locator('input[type=checkbox]').check();
    await page.click('#clients-disable');
    await row.locator('.state.off').waitFor();
    assert.equal(await visibleText('#clients-selected'), '0 selected');
    assert.ok(await page.locator('#clients-disable').isDisabled(), 'with nothing selected, Disable must not be pressable');
    assert.equal((await callOk('Client', 'list')).client[0].enable, false);
    await shot('clients');
    await shot('clients-narrow', { width: 400, height: 800 });

    await row.locator('input[type=checkbox]').check();
    await page.click('#clients-remove');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    assert.match(await visibleText('#confirm-list'), /Wiki <b>bold<\/b>/);
    await page.click('#confirm-ok');
    await page.locator('#clients-body tr.empty').waitFor();
    assert.equal((await callOk('Client', 'list')).total, 0);
  });

  test('tokens: a token issued by the server is listed, verified and revoked', async () => {
    const client = await callOk('Client', 'add', 'display_name=Mail app', 'redirect_uri=https://mail.example/cb', 'scope=mail');
    const issued = await cli('issue-token', '--client-id', client.client_id, '--username', 'alice', '--scope', 'mail');
    assert.equal(issued.code, 0, issued.stderr);
    const token = JSON.parse(issued.stdout);

    await goTo('tokens');
    const row = page.locator('#tokens-body tr', { hasText: 'alice' });
    await row.waitFor();
    assert.match(await row.innerText(), /Mail app/);
    assert.match(await row.innerText(), /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);

    await page.fill('#verify-token', token.access_token);
    await page.click('#verify-form button[type=submit]');
    await waitText('#verify-result.valid', 'alice');
    // The verdict names the client as the token list does, its id beside.
    const verdict = await visibleText('#verify-result');
    assert.match(verdict, /Client\s+Mail app/);
    assert.match(verdict, new RegExp(`Client id\\s+${client.client_id}`));
    await shot('tokens');

    await row.locator('input[type=checkbox]').check();
    await page.click('#tokens-revoke');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    assert.match(await visibleText('#confirm-list'), /alice/);
    await page.click('#confirm-ok');
    await page.locator('#tokens-body tr.empty').waitFor();
    assert.equal((await callOk('Token', 'list')).total, 0);

    await page.click('#verify-form button[type=submit]');
    await waitText('#verify-result.invalid', /code \d+/);
  });

  test('log: paged, searched without a request per keystroke, markup shown as text', async () => {
    await goTo('log');
    await page.click('#log-clear');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    await page.click('#confirm-ok');
    // The token test left one entry too, so "1 entry" alone could still be
    // the old log: wait for the clear's own entry to be the only one.
    await waitText('#log-body tr td.msg', /^Clear Logs$/);
    await waitText('#log-total', /^1 entry$/);

    for (let i = 1; i <= 60; i += 1) await callOk('Log', 'add', `msg=entry ${String(i).padStart(3, '0')}`);
    await page.fill('#log-add-msg', kMarkup);
    await page.click('#log-add-form button[type=submit]');
    await waitText('#log-total', /^62 entries$/);

    const firstCell = page.locator('#log-body tr').first().locator('td.msg');
    assert.equal(await firstCell.textContent(), kMarkup);
    assert.equal(await page.locator('#log-body img').count(), 0);
    assert.equal(await page.locator('#log-body tr').count(), 25);
    assert.equal(await visibleText('#log-page'), 'Page 1 of 3');

    await page.click('#log-next');
    await waitText('#log-page', 'Page 2 of 3');
    assert.equal(await page.locator('#log-body tr').count(), 25);
    await page.click('#log-last');
    await waitText('#log-page', 'Page 3 of 3');
    assert.equal(await page.locator('#log-body tr').count(), 12);
    assert.match(await visibleText('#log-body'), /Clear Logs/);
    await page.selectOption('#log-size', '50');
    await waitText('#log-page', 'Page 1 of 2');
    assert.equal(await page.locator('#log-body tr').count(), 50);

    const lists = [];
    const listen = (request) => {
      const body = request.postData() || '';
      if (request.url().endsWith('/webapi') && body.includes('"list"')) lists.push(body);
    };
    page.on('request', listen);
    await page.locator('#log-search').pressSequentially('entry 05', { delay: 40 });
    await waitText('#log-total', /10 entries match/);
    page.off('request', listen);
    assert.equal(lists.length, 1, `one search request expected, got ${lists.length}`);
    const messages = await page.locator('#log-body td.msg').allTextContents();
    assert.deepEqual(messages, Array.from({ length: 10 }, (_, i) => `entry 0${59 - i}`));
    await shot('log');
    await shot('log-narrow', { width: 400, height: 800 });
    // The emptied search runs after its delay and clears the page's
    // messages: wait for it, so that it cannot hide the next test's notice.
    await page.fill('#log-search', '');
    await waitText('#log-total', /^62 entries$/);
  });

  test('export downloads the log under the server\'s file name', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-export')]);
    const name = download.suggestedFilename();
    assert.match(name, /^Keywarden-\d{8}-\d{6}\.html$/);
    const downloads = path.join(outputDir(), 'downloads');
    fs.rmSync(downloads, { recursive: true, force: true });
    const saved = path.join(downloads, name);
    await download.saveAs(saved);
    const text = fs.readFileSync(saved, 'utf8');
    assert.equal(text.split('\n')[0], kExportFirstLine);
    assert.ok(text.includes('&lt;img src=x onerror=alert(1)&gt;'));
    await waitText('#notice', name);
    await waitText('#notice', 'the whole log, with no search applied');
    assert.match(await visibleText('#log-export-note'), /whole log.*search does not apply/);
  });

  test('the site has a favicon', async () => {
    const response = await fetch(`${server.base}favicon.ico`);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'image/x-icon');
    const bytes = new Uint8Array(await response.arrayBuffer());
    assert.deepEqual([...bytes.slice(0, 4)], [0, 0, 1, 0], 'an ICO header');
    assert.equal(await page.getAttribute('link[rel=icon]', 'href'), 'favicon.ico');
  });

  test('sign out forgets the key', async () => {
    await page.click('#sign-out');
    await page.locator('#page-signin').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await page.reload();
    await page.locator('#page-signin').waitFor({ state: 'visible' });
    assert.deepEqual(pageFaults, []);
  });
});
