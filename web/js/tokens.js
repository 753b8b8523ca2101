// Tokens: what the server has issued, revocation and verification.

import { call, ApiError } from './api.js';
import { byId, fill, h, shown } from './dom.js';
import { Listing } from './listing.js';
import { act, confirmAction, plural, showError, showNotice } from './ui.js';

let tokens = [];
let listing = null;

function describe(token) {
  const client = token.display_name ? ` (${token.display_name})` : '';
  return `${shown(token.username) || '(no user)'}${client}, scope ${shown(token.scope) || '(none)'}, expires ${shown(token.expired_time)}`;
}

function address(ip) {
  return !ip || ip === 'None' ? 'not recorded' : shown(ip);
}

function row(token, box) {
  return h('tr', {},
    h('td', { class: 'select' }, box),
    h('th', { scope: 'row', 'data-label': 'User' }, shown(token.username)),
    h('td', { 'data-label': 'Client' }, token.display_name ? shown(token.display_name) : h('span', { class: 'muted' }, 'unknown client')),
    h('td', { 'data-label': 'Scope' }, shown(token.scope)),
    h('td', { 'data-label': 'Expires' }, h('time', {}, shown(token.expired_time))),
    h('td', { 'data-label': 'Address' }, address(token.ip)));
}

function render() {
  listing.setRows(tokens);
}

export async function refresh() {
  await act(byId('tokens-refresh'), 'Could not list the tokens', async () => {
    const data = await call('Token', 'list');
    tokens = Array.isArray(data && data.token) ? data.token : [];
    render();
  });
}

async function revokeSelected(button) {
  const chosen = listing.selectedRows();
  if (chosen.length === 0) return;
  const ok = await confirmAction({
    title: `Revoke ${plural(chosen.length, 'token', 'tokens')}?`,
    text: 'Applications using these tokens lose access at once. This cannot be undone:',
    items: chosen.map(describe),
    ok: `Revoke ${plural(chosen.length, 'token', 'tokens')}`,
  });
  if (!ok) {
    button.focus();
    return;
  }
  await act(button, 'Could not revoke the selected tokens', async () => {
    await call('Token', 'revoke', { id: chosen.map((t) => t.id) });
    showNotice(`Revoked ${plural(chosen.length, 'token', 'tokens')}.`);
    await refresh();
  });
  // act() re-enabled the button; what may be pressed follows the selection.
  byId('tokens-revoke').disabled = listing.selectedRows().length === 0;
}

// Names of the members of a verification verdict; others show their key.
const kVerdictLabels = {
  username: 'User', client: 'Client', client_id: 'Client id', scope: 'Scope', expired_time: 'Expires',
};

// The display name of the client with that client_id; '' when it cannot be
// looked up (the verdict then shows the id alone).
async function clientName(clientId) {
  if (typeof clientId !== 'string') return '';
  try {
    const data = await call('Client', 'get', { client_id: clientId });
    return data && data.client ? shown(data.client.display_name) : '';
  } catch {
    return '';
  }
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

// Seconds since the epoch as local time, in the form the listings use.
function localTime(seconds) {
  const t = new Date(seconds * 1000);
  return `${t.getFullYear()}-${twoDigits(t.getMonth() + 1)}-${twoDigits(t.getDate())} `
    + `${twoDigits(t.getHours())}:${twoDigits(t.getMinutes())}:${twoDigits(t.getSeconds())}`;
}

function verdictLine(key, value) {
  const shownValue = key === 'expired_time' && Number.isInteger(value) ? localTime(value) : shown(value);
  return [h('dt', {}, kVerdictLabels[key] || key), h('dd', {}, shownValue)];
}

async function verify(event) {
  event.preventDefault();
  const result = byId('verify-result');
  const token = byId('verify-token').value.trim();
  const submit = event.currentTarget.querySelector('button[type=submit]');
  submit.disabled = true;
  try {
    const data = (await call('Token', 'verify', { access_token: token })) || {};
    const name = await clientName(data.client_id);
    const lines = [];
    for (const [key, value] of Object.entries(data)) {
      if (key === 'active') continue;
      // The client by its name, as the token list shows it; its id beside.
      if (key === 'client_id' && name) lines.push(...verdictLine('client', name));
      lines.push(...verdictLine(key, value));
    }
    result.className = 'verdict valid';
    fill(result, h('p', { class: 'verdict-title' }, 'Valid token'), h('dl', {}, lines));
  } catch (error) {
    if (error instanceof ApiError && !error.unauthorized && error.status === 200) {
      result.className = 'verdict invalid';
      fill(result, h('p', { class: 'verdict-title' }, 'Not valid'),
        h('p', {}, `${error.detail || 'no detail given'} (code ${error.code})`));
    } else {
      result.className = 'verdict invalid';
      fill(result, h('p', { class: 'verdict-title' }, 'Could not verify'), h('p', {}, error.message));
      if (error instanceof ApiError && error.unauthorized) showError('Could not verify the token', error);
    }
  } finally {
    submit.disabled = false;
    result.hidden = false;
  }
}

export function setup() {
  listing = new Listing({
    prefix: 'tokens',
    columns: 6,
    keyOf: (token) => token.id,
    text: (token) => [shown(token.username), shown(token.display_name), shown(token.scope)],
    sortValue: (token, key) => shown(token[key]),
    renderRow: row,
    emptyText: (filtered) => (filtered ? 'No token matches the filter.' : 'No tokens have been issued.'),
    noun: ['token', 'tokens'],
    onSelect: (rows) => { byId('tokens-revoke').disabled = rows.length === 0; },
  });
  byId('tokens-refresh').addEventListener('click', refresh);
  byId('tokens-revoke').addEventListener('click', (e) => revokeSelected(e.currentTarget));
  byId('verify-form').addEventListener('submit', verify);
}
