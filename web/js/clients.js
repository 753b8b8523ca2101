// Clients: the registered OAuth client applications.

import { call } from './api.js';
import { byId, fill, h, shown } from './dom.js';
import { Listing } from './listing.js';
import { openPolicy, setup as setupPolicy } from './policy.js';
import { act, confirmAction, plural, showCredentials, showNotice } from './ui.js';

let clients = [];
let listing = null;

function nameOf(client) {
  return client.display_name ? String(client.display_name) : `(client ${client.id})`;
}

function setButtons(rows) {
  const none = rows.length === 0;
  byId('clients-enable').disabled = none;
  byId('clients-disable').disabled = none;
  byId('clients-remove').disabled = none;
}

function row(client, box) {
  const name = nameOf(client);
  const enabled = client.enable === true;
  return h('tr', {},
    h('td', { class: 'select' }, box),
    h('th', { scope: 'row', 'data-label': 'Display name' }, shown(client.display_name)),
    h('td', { 'data-label': 'Redirect URI', class: 'wrap' }, shown(client.redirect_uri)),
    h('td', { 'data-label': 'Scope' }, shown(client.scope)),
    h('td', { 'data-label': 'Enabled' },
      h('span', { class: enabled ? 'state on' : 'state off' }, enabled ? 'Yes' : 'No')),
    h('td', {},
      h('button', {
        type: 'button',
        class: 'quiet',
        'aria-label': `Show credentials of ${name}`,
        onclick: (event) => showClientCredentials(event.currentTarget, client),
      }, 'Show credentials'),
      h('button', {
        type: 'button',
        class: 'quiet',
        'aria-label': `Policy of ${name}`,
        onclick: (event) => openPolicy(event.currentTarget, client),
      }, 'Policy')));
}

function render() {
  if (clients.length === 0) byId('client-register').open = true;
  listing.setRows(clients);
}

export async function refresh() {
  await act(byId('clients-refresh'), 'Could not list the clients', async () => {
    const data = await call('Client', 'list');
    clients = Array.isArray(data && data.client) ? data.client : [];
    render();
  });
}

async function showClientCredentials(button, client) {
  await act(button, `Could not look up ${nameOf(client)}`, async () => {
    const data = await call('Client', 'get', { id: client.id });
    const record = (data && data.client) || {};
    await showCredentials({
      title: `Credentials of ${nameOf(client)}`,
      text: 'Give these to the application. Keep the secret private.',
      fields: [
        { label: 'Client id', value: shown(record.client_id) },
        { label: 'Client secret', value: shown(record.client_secret) },
      ],
    });
    button.focus();
  });
}

async function register(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const message = byId('client-form-message');
  const params = {
    display_name: byId('client-name').value,
    redirect_uri: byId('client-uri').value,
    scope: byId('client-scope').value,
  };
  if (params.display_name.trim() === '') {
    message.textContent = 'Enter a display name.';
    byId('client-name').setAttribute('aria-invalid', 'true');
    byId('client-name').focus();
    return;
  }
  byId('client-name').removeAttribute('aria-invalid');
  message.textContent = '';
  const submit = form.querySelector('button[type=submit]');
  await act(submit, 'Could not register the client', async () => {
    const created = (await call('Client', 'add', params)) || {};
    form.reset();
    await refresh();
    await showCredentials({
      title: `Client registered: ${params.display_name}`,
      text: 'Copy the client id and secret now and give them to the application. You can see them again with “Show credentials”.',
      fields: [
        { label: 'Client id', value: shown(created.client_id) },
        { label: 'Client secret', value: shown(created.client_secret) },
      ],
    });
    byId('client-name').focus();
  });
}

function selectedClients() {
  return listing.selectedRows();
}

async function switchSelected(button, method, verb) {
  const chosen = selectedClients();
  if (chosen.length === 0) return;
  await act(button, `Could not ${verb} the selected clients`, async () => {
    await call('Client', method, { id: chosen.map((c) => c.id) });
    showNotice(`${verb === 'enable' ? 'Enabled' : 'Disabled'} ${plural(chosen.length, 'client', 'clients')}.`);
    await refresh();
  });
  // act() re-enabled the button; what may be pressed follows the selection.
  setButtons(listing.selectedRows());
}

async function removeSelected(button) {
  const chosen = selectedClients();
  if (chosen.length === 0) return;
  const ok = await confirmAction({
    title: `Remove ${plural(chosen.length, 'client', 'clients')}?`,
    text: 'These clients, and every token issued to them, will be removed. This cannot be undone:',
    items: chosen.map((c) => `${nameOf(c)} — ${shown(c.redirect_uri)}`),
    ok: `Remove ${plural(chosen.length, 'client', 'clients')}`,
  });
  if (!ok) {
    button.focus();
    return;
  }
  await act(button, 'Could not remove the selected clients', async () => {
    await call('Client', 'del', { id: chosen.map((c) => c.id) });
    showNotice(`Removed ${plural(chosen.length, 'client', 'clients')}: ${chosen.map(nameOf).join(', ')}.`);
    await refresh();
  });
  setButtons(listing.selectedRows());
}

export function setup() {
  listing = new Listing({
    prefix: 'clients',
    columns: 6,
    keyOf: (client) => client.id,
    text: (client) => [nameOf(client), shown(client.redirect_uri), shown(client.scope)],
    sortValue: (client, key) => (key === 'enable' ? Number(client.enable === true) : shown(client[key])),
    renderRow: row,
    emptyText: (filtered) => (filtered
      ? 'No client matches the filter.'
      : 'No clients are registered yet. Use “Register client” above to add one.'),
    noun: ['client', 'clients'],
    onSelect: setButtons,
  });
  setupPolicy();
  byId('client-form').addEventListener('submit', register);
  byId('clients-refresh').addEventListener('click', refresh);
  byId('clients-enable').addEventListener('click', (e) => switchSelected(e.currentTarget, 'enable', 'enable'));
  byId('clients-disable').addEventListener('click', (e) => switchSelected(e.currentTarget, 'disable', 'disable'));
  byId('clients-remove').addEventListener('click', (e) => removeSelected(e.currentTarget));
}
