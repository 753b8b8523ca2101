// What the console's browser tests run against: the build's own `keywarden`,
// a package root put into a known state, the real HTTP front on a free
// loopback port, and Debian's Chromium driven by playwright-core.

import { execFile, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, describe } from 'node:test';
import { promisify } from 'node:util';

const run = promisify(execFile);

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this test through ctest`);
  return value;
}

// A file's tests may run as several CTest entries side by side, each with a
// server and a root of its own: KEYWARDEN_TEST_GROUP=NAME runs only the
// group NAME, KEYWARDEN_TEST_EXCEPT=A,B every group but A and B (so a group
// added later runs there), neither runs them all. A group that an entry
// names but the file lacks fails the entry instead of running nothing.
const onlyGroup = process.env.KEYWARDEN_TEST_GROUP;
const exceptGroups = (process.env.KEYWARDEN_TEST_EXCEPT || '').split(',').filter(Boolean);
const declaredGroups = new Set();
if (onlyGroup || exceptGroups.length > 0) {
  after(() => {
    for (const name of [onlyGroup, ...exceptGroups].filter(Boolean)) {
      if (!declaredGroups.has(name)) throw new Error(`this file has no test group "${name}"`);
    }
  });
}

// describe() for a group of tests that may run in an entry of its own.
export function group(name, fn) {
  declaredGroups.add(name);
  const skip = (onlyGroup !== undefined && onlyGroup !== name) || exceptGroups.includes(name);
  return describe(name, { skip: skip && 'another CTest entry runs this group' }, fn);
}

export const keywarden = () => required('KEYWARDEN_BIN');
export const targetDir = () => required('KEYWARDEN_TARGET_DIR');
export const outputDir = () => required('KEYWARDEN_BROWSER_OUT');

export function playwright() {
  const require = createRequire(path.join(required('KEYWARDEN_NODE_MODULES'), 'noop.js'));
  return require('playwright-core');
}

// Runs `keywarden ARGS...`; resolves with {code, stdout, stderr}.
export async function cli(...args) {
  try {
    const { stdout, stderr } = await run(keywarden(), args, { maxBuffer: 16 << 20 });
    return { code: 0, stdout, stderr };
  } catch (error) {
    if (typeof error.code !== 'number') throw error;
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

// `keywarden call FAMILY.API 1 METHOD PARAMS...` whose reply must be a
// success; resolves with its data.
async function familyCallOk(family, api, method, ...params) {
  const result = await cli('call', `${family}.${api}`, '1', method, ...params);
  const reply = JSON.parse(result.stdout);
  if (result.code !== 0 || reply.success !== true) {
    throw new Error(`keywarden call ${api} ${method} failed: ${result.stdout}${result.stderr}`);
  }
  return reply.data;
}

// A call of the plug-in's API family, KOVA.OAUTH.
export const callOk = (api, method, ...params) => familyCallOk('KOVA.OAUTH', api, method, ...params);

// The same for a row of the server's own API family, KEYWARDEN.Server.
export const serverCallOk = (api, method, ...params) =>
  familyCallOk('KEYWARDEN.Server', api, method, ...params);

// Puts the package root into a known state, whatever earlier tests left:
// default settings, an empty store and a fresh admin key, which it returns.
export async function resetRoot() {
  const etc = path.join(targetDir(), 'etc');
  for (const name of ['oauth.cfg', 'oauth.db', 'oauth.db-wal', 'oauth.db-shm', 'oauth.db-journal']) {
    fs.rmSync(path.join(etc, name), { force: true });
  }
  const init = await cli('init');
  if (init.code !== 0) throw new Error(`keywarden init failed: ${init.stdout}${init.stderr}`);
  const reset = await cli('init', '--reset-admin-key');
  if (reset.code !== 0) throw new Error(`keywarden init --reset-admin-key failed: ${reset.stdout}${reset.stderr}`);
  return adminKeyIn(reset.stdout + reset.stderr);
}

// init prints the new key on a line of its own: 256 bits as hex.
export function adminKeyIn(text) {
  const match = /^([0-9a-f]{64})$/m.exec(text);
  if (!match) throw new Error(`no admin key in what keywarden init printed: ${text}`);
  return match[1];
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `keywarden serve` and resolves once its front page answers. `base`
// is the admin listener (the console, /webapi and the OAuth endpoints),
// `oauthBase` the public one (the OAuth endpoints only), which the issuer
// names.
export async function startServer() {
  const port = await freePort();
  let adminPort = await freePort();
  while (adminPort === port) adminPort = await freePort();
  const base = `http://127.0.0.1:${adminPort}/`;
  const oauthBase = `http://127.0.0.1:${port}/`;
  const child = spawn(keywarden(), ['serve', '--listen', `127.0.0.1:${port}`,
    '--admin-listen', `127.0.0.1:${adminPort}`, '--workers', '2'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`keywarden serve exited early: ${output}`);
    try {
      // Both listeners: the tests' first requests may go to either.
      const admin = await fetch(base);
      const open = await fetch(`${oauthBase}.well-known/oauth-authorization-server`);
      if (admin.ok && open.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGTERM');
      throw new Error(`keywarden serve did not answer within 20 s: ${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base,
    oauthBase,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

export async function launchBrowser() {
  const { chromium } = playwright();
  const userDataDir = fs.mkdtempSync(path.join(outputDir(), 'profile-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Debian's Chromium, found on PATH.
function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  throw new Error('chromium is not on PATH (scripts/install-deps installs it)');
}

// The browser's first page (a new one when it has none), with every page
// error, every dialog (dismissed) and every load the page's policy refused
// pushed onto `faults` as a line of text, for the test to find empty at its
// end.
export async function watchedPage(browser, faults) {
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.on('pageerror', (error) => faults.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    faults.push(`${dialog.type()} box: ${dialog.message()}`);
    dialog.dismiss();
  });
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) faults.push(`console: ${message.text()}`);
  });
  return page;
}

// Opens the console at `base` on `page`, signs in with `adminKey` and waits
// for its first page (the clients).
export async function consoleSignIn(page, base, adminKey) {
  await page.goto(base);
  await page.fill('#signin-key', adminKey);
  await page.press('#signin-key', 'Enter');
  await page.locator('#page-clients').waitFor({ state: 'visible' });
}

// The text of every entry of the store's log (its first 1000).
export async function logMessages() {
  const data = await callOk('Log', 'list', 'offset=0', 'limit=1000');
  return data.log.map((entry) => entry.msg);
}

// Shows the console's page `section` on `page` through its navigation,
// closing first any dialog a failed step left open, which would block the
// click.
export async function goToSection(page, section) {
  for (const open of await page.locator('dialog[open]').all()) await open.evaluate((d) => d.close());
  await page.click(`#nav a[data-page="${section}"]`);
  await page.locator(`#page-${section}`).waitFor({ state: 'visible' });
}
