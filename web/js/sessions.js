// Sessions: the sign-in sessions of the authorization endpoint, the consents
// the server remembers, and one account's view with "end everything".
// Everything here is KEYWARDEN.Server.Session, Consent and Account.

import { serverCall } from './api.js';
import { byId, fill, h, shown, shownTime } from './dom.js';
import { act, confirmAction, plural, showNotice } from './ui.js';

let account = '';  // the account shown alone; '' for all

function clientName(client) {
  return client.display_name ? shown(client.display_name) : shown(client.client_id);
}

function emptyRow(columns, text) {
  return h('tr', { class: 'empty' }, h('td', { colspan: columns }, text));
}

function sessionRow(session) {
  const user = shown(session.username);
  const clients = Array.isArray(session.clients) ? session.clients : [];
  return h('tr', {},
    h('th', { scope: 'row', 'data-label': 'Account' }, user),
    h('td', { 'data-label': 'Address' }, shown(session.address)),
    h('td', { 'data-label': 'Started' }, shownTime(session.started)),
    h('td', { 'data-label': 'Last used' }, shownTime(session.last_used)),
    h('td', { 'data-label': 'Clients signed in' }, clients.length === 0
      ? h('span', { class: 'muted' }, 'none yet')
      : h('ul', { class: 'clients' }, clients.map((c) => h('li', {}, clientName(c))))),
    h('td', {}, h('div', { class: 'row-actions' },
      h('button', {
        type: 'button',
        class: 'quiet',
        'aria-label': `End the session of ${user} from ${shown(session.address)}`,
        onclick: (event) => endSession(event.currentTarget, session),
      }, 'End'),
      h('button', {
        type: 'button',
        class: 'quiet',
        'aria-label': `End every session of ${user}`,
        onclick: (event) => endAccountSessions(event.currentTarget, session.username),
      }, 'End all of this account'))));
}

function consentRow(consent) {
  const user = shown(consent.username);
  const client = clientName(consent);
  return h('tr', {},
    h('th', { scope: 'row', 'data-label': 'Account' }, user),
    h('td', { 'data-label': 'Client' }, client),
    h('td', { 'data-label': 'Scope', class: 'wrap' }, shown(consent.scope)),
    h('td', { 'data-label': 'Given' }, shownTime(consent.created)),
    h('td', {}, h('button', {
      type: 'button',
      class: 'quiet',
      'aria-label': `Revoke the consent of ${user} for ${client}`,
      onclick: (event) => revokeConsent(event.currentTarget, consent),
    }, 'Revoke')));
}

function filter() {
  return account === '' ? {} : { username: account };
}

export async function refresh() {
  await act(byId('sessions-refresh'), 'Could not list the sessions', async () => {
    const [sessions, consents] = await Promise.all([
      serverCall('Session', 'list', filter()),
      serverCall('Consent', 'list', filter()),
    ]);
    const sessionRows = Array.isArray(sessions && sessions.session) ? sessions.session : [];
    const consentRows = Array.isArray(consents && consents.consent) ? consents.consent : [];
    fill(byId('sessions-body'), sessionRows.length === 0
      ? emptyRow(6, account === '' ? 'Nobody is signed in.' : 'This account has no sign-in session.')
      : sessionRows.map(sessionRow));
    fill(byId('consents-body'), consentRows.length === 0
      ? emptyRow(5, 'No consent is remembered.')
      : consentRows.map(consentRow));
    if (account !== '') await showAccount();
  });
}

async function showAccount() {
  const data = await serverCall('Account', 'get', { username: account });
  const tokens = Array.isArray(data.tokens) ? data.tokens.length : 0;
  const sessions = Array.isArray(data.sessions) ? data.sessions.length : 0;
  const consents = Array.isArray(data.consents) ? data.consents.length : 0;
  fill(byId('account-summary'), `${shown(data.username)}: ${plural(tokens, 'token', 'tokens')}, `
    + `${plural(sessions, 'sign-in session', 'sign-in sessions')}, ${plural(consents, 'remembered consent', 'remembered consents')}.`);
  byId('account-view').hidden = false;
}

async function endSession(button, session) {
  await act(button, 'Could not end the session', async () => {
    const data = await serverCall('Session', 'end', { id: session.id });
    showNotice(data && data.ended
      ? `Ended the session of ${shown(session.username)}: the next sign-in asks for the password.`
      : 'That session had already ended.');
    await refresh();
  });
}

async function endAccountSessions(button, username) {
  await act(button, `Could not end the sessions of ${shown(username)}`, async () => {
    const data = await serverCall('Session', 'end_account', { username });
    showNotice(`Ended ${plural(Number(data && data.ended) || 0, 'session', 'sessions')} of ${shown(username)}.`);
    await refresh();
  });
}

async function revokeConsent(button, consent) {
  await act(button, 'Could not revoke the consent', async () => {
    await serverCall('Consent', 'revoke', { username: consent.username, client_id: consent.client_id });
    showNotice(`Revoked: ${shown(consent.username)} is asked again by ${clientName(consent)}.`);
    await refresh();
  });
}

async function chooseAccount(event) {
  event.preventDefault();
  const name = byId('account-name').value.trim();
  const message = byId('account-message');
  if (name === '') {
    message.textContent = 'Enter an account name.';
    byId('account-name').focus();
    return;
  }
  message.textContent = '';
  account = name;
  await refresh();
}

function allAccounts() {
  account = '';
  byId('account-name').value = '';
  byId('account-view').hidden = true;
  refresh();
}

async function endEverything(button) {
  if (account === '') return;
  const name = account;
  const ok = await confirmAction({
    title: `End everything for ${name}?`,
    text: 'Every token of this account is revoked, every sign-in session ended and every remembered consent forgotten, in one step. Applications must ask the user again.',
    ok: 'End everything',
  });
  if (!ok) {
    button.focus();
    return;
  }
  await act(button, `Could not end everything for ${name}`, async () => {
    const data = await serverCall('Account', 'end', { username: name });
    showNotice(`Ended everything for ${name}: ${plural(Number(data.tokens) || 0, 'token', 'tokens')} revoked, `
      + `${plural(Number(data.sessions) || 0, 'session', 'sessions')} ended, `
      + `${plural(Number(data.consents) || 0, 'consent', 'consents')} forgotten.`);
    await refresh();
  });
}

export function setup() {
  byId('account-form').addEventListener('submit', chooseAccount);
  byId('account-all').addEventListener('click', allAccounts);
  byId('account-end').addEventListener('click', (e) => endEverything(e.currentTarget));
  byId('sessions-refresh').addEventListener('click', refresh);
}
