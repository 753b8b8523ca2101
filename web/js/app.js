// The console's shell: sign-in, sign-out and the pages behind the nav.

import { call, forgetKey, storedKey, storeKey } from './api.js';
import { byId } from './dom.js';
import * as clients from './clients.js';
import * as keys from './keys.js';
import * as log from './log.js';
import * as sessions from './sessions.js';
import * as settings from './settings.js';
import * as tokens from './tokens.js';
import { clearMessages, setupChrome } from './ui.js';

const kPages = { clients, tokens, sessions, keys, log, settings };
const kDefaultPage = 'clients';

function pageFromHash() {
  const name = location.hash.replace(/^#/, '');
  return Object.hasOwn(kPages, name) ? name : kDefaultPage;
}

function showOnly(sectionId) {
  for (const section of document.querySelectorAll('main > .page')) {
    section.hidden = section.id !== sectionId;
  }
}

function signedIn() {
  return storedKey() !== '';
}

function showPage() {
  if (!signedIn()) {
    showSignIn();
    return;
  }
  const name = pageFromHash();
  byId('nav').hidden = false;
  byId('sign-out').hidden = false;
  for (const link of document.querySelectorAll('#nav a')) {
    if (link.dataset.page === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  showOnly(`page-${name}`);
  document.title = `${byId(`${name}-title`).textContent} — Keywarden console`;
  kPages[name].refresh();
}

function showSignIn(message = '') {
  byId('nav').hidden = true;
  byId('sign-out').hidden = true;
  showOnly('page-signin');
  document.title = 'Sign in — Keywarden console';
  byId('signin-message').textContent = message;
  const input = byId('signin-key');
  input.value = '';
  input.focus();
}

function signOut(message = '') {
  forgetKey();
  clearMessages();
  showSignIn(message);
}

async function signIn(event) {
  event.preventDefault();
  const input = byId('signin-key');
  const message = byId('signin-message');
  const key = input.value.trim();
  if (key === '') {
    message.textContent = 'Paste the admin key first.';
    input.focus();
    return;
  }
  const submit = event.currentTarget.querySelector('button[type=submit]');
  submit.disabled = true;
  message.textContent = '';
  try {
    // Any authenticated read proves the key; the settings read is the smallest.
    await call('Common', 'get', {}, key);
    storeKey(key);
    input.value = '';
    input.removeAttribute('aria-invalid');
    clearMessages();
    showPage();
    byId('main').querySelector('.page:not([hidden]) h1').focus();
  } catch (error) {
    input.setAttribute('aria-invalid', 'true');
    message.textContent = error.unauthorized
      ? 'That admin key is not right. Check that you pasted the whole key that keywarden init printed.'
      : `Could not sign in: ${error.message}.`;
    input.select();
  } finally {
    submit.disabled = false;
  }
}

function start() {
  setupChrome((message) => signOut(message));
  for (const page of Object.values(kPages)) page.setup();
  for (const heading of document.querySelectorAll('main > .page > h1')) heading.tabIndex = -1;
  byId('signin-form').addEventListener('submit', signIn);
  byId('sign-out').addEventListener('click', () => signOut('Signed out. The key is forgotten in this tab.'));
  window.addEventListener('hashchange', () => {
    clearMessages();
    showPage();
  });
  showPage();
}

start();
