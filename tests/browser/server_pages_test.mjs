// The console's pages of the server's own objects in a real browser against
// the real server: the policy panel of a client with its secret rotation,
// and the Keys page. (The Sessions page needs sign-ins: oauth/signin_test.mjs
// drives it.)
// Hostile values must show as text, refusals as the server's detail, and
// each page must fit a phone's width.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  callOk, cli, consoleSignIn, goToSection, launchBrowser, logMessages, outputDir, resetRoot, serverCallOk,
  startServer, watchedPage,
} from './harness.mjs';

const kMarkup = '<img src=x onerror=alert(1)>';

let server;
let browser;
let page;
let adminKey;
const shotsDir = path.join(outputDir(), 'screenshots');
const pageFaults = [];

// A screenshot at desktop width, and one at a phone's, where nothing may
// need sideways scrolling.
async function shots(name) {
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: true });
  await page.setViewportSize({ width: 360, height: 740 });
  try {
    await page.screenshot({ path: path.join(shotsDir, `${name}-phone.png`), fullPage: true });
    const width = await page.evaluate(() => Math.max(document.documentElement.scrollWidth,
      ...[...document.querySelectorAll('dialog[open]')].map((d) => d.scrollWidth)));
    assert.ok(width <= 360, `${name} is ${width} px wide on a 360 px screen`);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
}

async function goTo(section) {
  await goToSection(page, section);
  // A page already shown does not reload on its own link: ask for its rows.
  await page.click(`#${section}-refresh`);
}

before(async () => {
  fs.mkdirSync(shotsDir, { recursive: true });
  adminKey = await resetRoot();
  server = await startServer();
  browser = await launchBrowser();
  page = await watchedPage(browser, pageFaults);
  await consoleSignIn(page, server.base, adminKey);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  assert.deepEqual(pageFaults, [], 'no page may raise an error, a refused load or a dialog');
});

describe('policy panel', () => {
  test('shows the default policy, refuses what the server refuses, and saves a public client', async () => {
    const client = await callOk('Client', 'add', `display_name=${JSON.stringify(kMarkup)}`,
      'redirect_uri=https://app.example/cb', 'scope=read');
    await goTo('clients');
    const row = page.locator('#clients-body tr', { hasText: kMarkup });
    await row.getByRole('button', { name: /^Policy of/ }).click();
    const dialog = page.locator('#policy');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#policy-title').innerText(), `Policy of ${kMarkup}`);
    assert.equal(await dialog.locator('img').count(), 0, 'a display name must not become markup');
    assert.ok(await page.isChecked('#policy-confidential'));
    const grants = dialog.locator('input[name=grant]');
    assert.equal(await grants.count(), 4);
    for (const box of await grants.all()) assert.ok(await box.isChecked(), 'every grant is allowed by default');
    assert.equal(await page.isChecked('#policy-resource-server'), false);
    await shots('policy');

    // Public with client_credentials still ticked: the server's refusal is
    // shown in the panel, which keeps what was entered.
    await page.check('#policy-public');
    await page.fill('#policy-redirects', `http://127.0.0.1:9999/cb\n\n  ${kMarkup}  `);
    await page.click('#policy-save');
    await page.locator('#policy-message', { hasText: '1502' }).waitFor();
    assert.ok(await dialog.isVisible());
    assert.deepEqual((await serverCallOk('Client', 'get', `id=${client.id}`)).policy.public, false);

    await dialog.locator('input[value=client_credentials]').uncheck();
    await page.click('#policy-save');
    await page.locator('#policy-message', { hasText: '1009' }).waitFor();
    await page.fill('#policy-redirects', 'http://127.0.0.1:9999/cb\nhttps://test.example/cb');
    await page.fill('#policy-logouts', 'https://app.example/bye');
    await page.click('#policy-save');
    await dialog.waitFor({ state: 'hidden' });
    await page.locator('#notice', { hasText: 'Saved the policy' }).waitFor();
    const stored = (await serverCallOk('Client', 'get', `id=${client.id}`)).policy;
    assert.equal(stored.public, true);
    assert.deepEqual(stored.grant_types,
      ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code']);
    assert.deepEqual(stored.redirect_uris, ['http://127.0.0.1:9999/cb', 'https://test.example/cb']);
    assert.deepEqual(stored.post_logout_redirect_uris, ['https://app.example/bye']);

    // Opened again, it shows what is stored.
    await row.getByRole('button', { name: /^Policy of/ }).click();
    await dialog.waitFor({ state: 'visible' });
    assert.ok(await page.isChecked('#policy-public'));
    assert.equal(await page.inputValue('#policy-redirects'), 'http://127.0.0.1:9999/cb\nhttps://test.example/cb');
    await page.click('#policy-cancel');
  });

  test('rotating the secret shows the new one once and tells how long the old one lasts', async () => {
    const client = await callOk('Client', 'add', 'display_name=Mail', 'redirect_uri=https://mail.example/cb');
    await goTo('clients');
    const row = page.locator('#clients-body tr', { hasText: 'mail.example' });
    await row.getByRole('button', { name: /^Policy of/ }).click();
    await page.locator('#policy').waitFor({ state: 'visible' });
    assert.match(await page.locator('#policy-grace-state').innerText(), /No previous secret/);
    await page.selectOption('#policy-grace', '3600');
    await page.click('#policy-rotate');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    assert.match(await page.locator('#confirm-text').innerText(), /1 hour/);
    await page.click('#confirm-ok');
    await page.locator('#secret').waitFor({ state: 'visible' });
    const shownSecret = await page.inputValue('#secret-field-1');
    assert.match(shownSecret, /^[0-9a-f]{64}$/);
    assert.notEqual(shownSecret, client.client_secret);
    assert.equal((await callOk('Client', 'get', `id=${client.id}`)).client.client_secret, shownSecret);
    await page.click('#secret button[value=close]');
    await page.locator('#notice', { hasText: 'previous secret is accepted until' }).waitFor();
    assert.ok((await logMessages()).includes(
      `OAuth Client Secret Rotated[client "Mail" ("${client.client_id}"), previous secret accepted for 3600 s]`));

    await row.getByRole('button', { name: /^Policy of/ }).click();
    await page.locator('#policy').waitFor({ state: 'visible' });
    assert.match(await page.locator('#policy-grace-state').innerText(), /accepted until/);
    await page.click('#policy-cancel');
  });
});

describe('keys page', () => {
  test('lists the signing key and rotates it as keywarden keys rotate does', async () => {
    const before = (await serverCallOk('Key', 'list')).key;
    assert.equal(before.length, 1, 'keywarden init made one signing key');
    assert.equal(before[0].signing, true);
    await goTo('keys');
    const rows = page.locator('#keys-body tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().innerText(), new RegExp(`${before[0].kid}[\\s\\S]*RS256[\\s\\S]*Signs`));

    await page.click('#keys-rotate');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    await page.click('#confirm-ok');
    await page.locator('#notice', { hasText: 'A new key signs now' }).waitFor();
    await page.locator('#keys-body tr:nth-child(2)').waitFor();
    const after = (await serverCallOk('Key', 'list')).key;
    assert.equal(after.length, 2);
    assert.notEqual(after[0].kid, before[0].kid);
    assert.equal(after[0].signing, true);
    assert.equal(after[1].kid, before[0].kid);
    assert.equal(after[1].signing, false, 'the old key only stays published');
    assert.ok(after[1].published_until > after[1].retired);
    assert.match(await rows.nth(1).innerText(), /Published[\s\S]*until/);
    // The command line sees the same keys: it is the same code on the same store.
    const listed = await cli('keys', 'list');
    assert.equal(listed.code, 0, listed.stderr);
    assert.ok(listed.stdout.includes(after[0].kid) && listed.stdout.includes(before[0].kid), listed.stdout);
    await shots('keys');
  });
});
