// The console with a thousand clients and a thousand tokens, at desktop and
// at phone width: paging, filter, sort and select-all over a filter, against
// the real server. Script time as Chromium counts it is printed, not judged.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { callOk, cli, launchBrowser, outputDir, resetRoot, startServer, targetDir } from './harness.mjs';

const run = promisify(execFile);

const kClients = 1000;
const kTokensPerClient = 10;  // for the first 100 clients
const kViewports = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

let server;
let browser;
let page;
let cdp;
const shotsDir = path.join(outputDir(), 'screenshots');
const pageFaults = [];
const timings = [];

const pad = (n) => String(n).padStart(4, '0');
// Client i (1-based): every third has the scope "profile email".
const clientName = (i) => `Client ${pad(i)}`;
const clientScope = (i) => (i % 3 === 0 ? 'profile email' : 'mail');

// Runs `fn` with at most `width` of them at a time.
async function pool(count, width, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < count) {
      const i = next;
      next += 1;
      await fn(i);
    }
  }));
}

async function post(key, body) {
  const response = await fetch(`${server.base}webapi`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ version: 1, ...body }),
  });
  const reply = await response.json();
  if (!reply.success) throw new Error(`${JSON.stringify(body)}: ${JSON.stringify(reply)}`);
  return reply.data;
}

// Chromium's own count of script time in this page, in milliseconds.
async function scriptMs() {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return 1000 * metrics.find((m) => m.name === 'ScriptDuration').value;
}

// Script time of `action` up to `settled` resolving. Chromium starts the
// count afresh with each document, so a load is measured from zero.
async function measure(label, action, settled, { load = false } = {}) {
  const before = load ? 0 : await scriptMs();
  await action();
  await settled();
  const ms = await scriptMs() - before;
  timings.push(`${label}: ${ms.toFixed(1)} ms`);
  return ms;
}

async function waitText(selector, pattern, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let text = '';
  for (;;) {
    const node = page.locator(selector).first();
    text = (await node.count()) > 0 && (await node.isVisible()) ? await node.innerText() : '(not shown)';
    if (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text)) return text;
    if (Date.now() > deadline) throw new Error(`${selector} shows "${text}", expected ${pattern}`);
    await page.waitForTimeout(25);
  }
}

const rowNames = (prefix) => page.locator(`#${prefix}-body tr th`).allInnerTexts();

// No page of the console may be taller than two screens.
async function assertShort(what, viewport) {
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  timings.push(`height of ${what} at ${viewport.width}x${viewport.height}: ${height} px`);
  assert.ok(height <= 2 * viewport.height, `${what} at ${viewport.width} px is ${height} px tall`);
}

// The action bar is on screen even with the page scrolled to its end.
async function assertActionsInView(prefix) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const box = await page.locator(`#${prefix}-actions`).boundingBox();
  const height = page.viewportSize().height;
  assert.ok(box && box.y >= 0 && box.y + box.height <= height, `#${prefix}-actions out of view: ${JSON.stringify(box)}`);
}

async function filter(prefix, text) {
  await page.fill(`#${prefix}-filter`, text);
}

async function disabledIds() {
  return (await callOk('Client', 'list')).client.filter((c) => !c.enable).map((c) => c.id).sort((a, b) => a - b);
}

before(async () => {
  fs.mkdirSync(shotsDir, { recursive: true });
  const key = await resetRoot();
  server = await startServer();
  const ids = new Array(kClients + 1);
  const clientIds = new Array(kClients + 1);
  await pool(kClients, 8, async (n) => {
    const i = n + 1;
    const added = await post(key, {
      api: 'KOVA.OAUTH.Client', method: 'add', display_name: clientName(i),
      redirect_uri: `https://app${pad(i)}.example/cb`, scope: clientScope(i),
    });
    ids[i] = added.id;
    clientIds[i] = added.client_id;
  });
  // Tokens of user0001..user1000, ten for each of the first 100 clients,
  // stored as `keywarden issue-token` stores one (digests of random tokens,
  // a day to live), in one transaction: the console is under test
  // here, and a thousand issuing processes would cost most of this test's
  // time. One token goes through issue-token itself, so that a row of the
  // real path is among them.
  const rows = [];
  const expires = String(Math.floor(Date.now() / 1000) + 86400);
  const digest = () => crypto.createHash('sha256').update(crypto.randomBytes(32)).digest('hex');
  for (let n = 1; n < kClients; n += 1) {
    const client = Math.floor(n / kTokensPerClient) + 1;
    rows.push([`user${pad(n + 1)}`, clientIds[client], clientScope(client), digest(), digest(), expires]);
  }
  const rowsFile = path.join(outputDir(), 'scale-tokens.json');
  fs.writeFileSync(rowsFile, JSON.stringify(rows));
  await run('/usr/bin/python3', ['-c', 'import json,sqlite3,sys\n'
    + 'db = sqlite3.connect(sys.argv[1], timeout=30)\n'
    + 'with db:\n'
    + '  db.executemany("INSERT INTO oauth_token (username, client_id, scope, refresh_token, access_token, '
    + 'expired_time, flow_type, state, ip) VALUES (?, ?, ?, ?, ?, ?, \'manual\', \'\', \'None\')", '
    + 'json.load(open(sys.argv[2])))\n',
  path.join(targetDir(), 'etc', 'oauth.db'), rowsFile]);
  fs.rmSync(rowsFile);
  const issued = await cli('issue-token', '--client-id', clientIds[1], '--username=user0001',
    '--scope', clientScope(1));
  if (issued.code !== 0) throw new Error(issued.stderr);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('pageerror', (error) => pageFaults.push(`page error: ${error.message}`));
  cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(server.base);
  await page.fill('#signin-key', key);
  await page.press('#signin-key', 'Enter');
  await waitText('#clients-page', 'Page 1 of 40');
});

after(async () => {
  console.log(`# script time as Chromium reports it, and page heights:\n# ${timings.join('\n# ')}`);
  if (browser) await browser.close();
  if (server) await server.stop();
});

describe('a thousand clients and tokens', () => {
  const disabled = new Set();

  for (const viewport of kViewports) {
    test(`clients at ${viewport.width} px`, async () => {
      await page.setViewportSize(viewport);
      // The floor beside the figures below: the first load of the settings
      // page, which lists nothing.
      await page.click('#nav a[data-page="settings"]');
      await measure(`floor: settings first load, ${viewport.name}`,
        () => page.reload(), () => waitText('#lifetime-current', /\(\d+ s\)/), { load: true });
      await page.click('#nav a[data-page="clients"]');
      // First load of the page: the whole list arrives and one page shows.
      await measure(`clients first load, ${viewport.name}`,
        () => page.reload(), () => waitText('#clients-page', 'Page 1 of 40'), { load: true });
      assert.equal(await page.locator('#clients-body tr').count(), 25);
      assert.equal(await page.innerText('#clients-total'), '1000 clients');
      // Unsorted, the rows come in the store's order.
      const stored = (await callOk('Client', 'list')).client.map((c) => c.display_name);
      assert.deepEqual(await rowNames('clients'), stored.slice(0, 25));
      await assertShort('the clients page', viewport);

      await measure(`clients next page, ${viewport.name}`,
        () => page.click('#clients-next'), () => waitText('#clients-page', 'Page 2 of 40'));
      assert.deepEqual(await rowNames('clients'), stored.slice(25, 50));
      await page.selectOption('#clients-size', '100');
      await waitText('#clients-page', 'Page 1 of 10');
      assert.equal(await page.locator('#clients-body tr').count(), 100);
      await assertShort('the clients page with 100 rows', viewport);
      await measure(`clients last page of 100, ${viewport.name}`,
        () => page.click('#clients-last'), () => waitText('#clients-page', 'Page 10 of 10'));
      await page.selectOption('#clients-size', '25');

      // Sort: a second click on a head reverses the order.
      await page.click('#clients-table button.sort[data-key="display_name"]');
      await page.click('#clients-table button.sort[data-key="display_name"]');
      await waitText('#clients-body tr th', clientName(1000));
      assert.equal(await page.getAttribute('#clients-table th:has(button[data-key="display_name"])', 'aria-sort'), 'descending');

      // Select all acts on the filtered rows only, and only on them.
      const needle = viewport.name === 'desktop' ? 'PROFILE' : 'client 09';
      const matching = viewport.name === 'desktop'
        ? Array.from({ length: kClients }, (_, k) => k + 1).filter((i) => i % 3 === 0)
        : Array.from({ length: 100 }, (_, k) => 900 + k);
      await filter('clients', needle);
      await waitText('#clients-total', `${matching.length} of 1000 clients match`);
      assert.ok(await page.locator('#clients-all').isVisible(), 'select all must be reachable');
      await page.check('#clients-all');
      await waitText('#clients-selected', `${matching.length} selected`);
      assert.equal(await page.innerText('#clients-all-label'), `Select all ${matching.length} matching`);
      await assertActionsInView('clients');
      await page.screenshot({ path: path.join(shotsDir, `scale-clients-${viewport.name}.png`), fullPage: true });
      await page.click('#clients-disable');
      await waitText('#notice', `Disabled ${matching.length} clients`);
      const list = (await callOk('Client', 'list')).client;
      const idByName = new Map(list.map((c) => [c.display_name, c.id]));
      for (const i of matching) disabled.add(idByName.get(clientName(i)));
      assert.deepEqual(await disabledIds(), [...disabled].sort((a, b) => a - b));
      await filter('clients', '');
      await waitText('#clients-total', /^1000 clients$/);
    });

    test(`tokens at ${viewport.width} px`, async () => {
      await page.setViewportSize(viewport);
      await page.click('#nav a[data-page="tokens"]');
      const before = (await callOk('Token', 'list')).token;
      const pages = Math.ceil(before.length / 25);
      await measure(`tokens first load, ${viewport.name}`,
        () => page.reload(), () => waitText('#tokens-page', `Page 1 of ${pages}`), { load: true });
      assert.equal(await page.locator('#tokens-body tr').count(), 25);
      await assertShort('the tokens page', viewport);
      await measure(`tokens next page, ${viewport.name}`,
        () => page.click('#tokens-next'), () => waitText('#tokens-page', `Page 2 of ${pages}`));

      await page.click('#tokens-table button.sort[data-key="username"]');
      await page.click('#tokens-table button.sort[data-key="username"]');
      await waitText('#tokens-body tr th', 'user1000');

      // Filter by user at desktop width, by the client's name at phone width.
      const needle = viewport.name === 'desktop' ? 'user00' : 'Client 0050';
      const matching = before.filter((t) => (viewport.name === 'desktop'
        ? t.username.includes('user00') : t.display_name === 'Client 0050'));
      assert.ok(matching.length > 0);
      await filter('tokens', needle);
      await waitText('#tokens-total', `${matching.length} of ${before.length} tokens match`);
      await page.check('#tokens-all');
      await waitText('#tokens-selected', `${matching.length} selected`);
      await assertActionsInView('tokens');
      await page.click('#tokens-revoke');
      await page.locator('#confirm').waitFor({ state: 'visible' });
      await page.click('#confirm-ok');
      await waitText('#notice', `Revoked ${matching.length} tokens`);
      const left = (await callOk('Token', 'list')).token.map((t) => t.id).sort((a, b) => a - b);
      const gone = new Set(matching.map((t) => t.id));
      assert.deepEqual(left, before.map((t) => t.id).filter((id) => !gone.has(id)).sort((a, b) => a - b));
      await filter('tokens', '');
      await waitText('#tokens-total', `${left.length} tokens`);
    });
  }

  test('no script error', () => {
    assert.deepEqual(pageFaults, []);
  });
});
