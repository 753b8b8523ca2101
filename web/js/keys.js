// Keys: the signing keys of ID tokens (KEYWARDEN.Server.Key), listed and
// rotated through the same code as `keywarden keys rotate`.

import { serverCall } from './api.js';
import { byId, fill, h, shown, shownTime } from './dom.js';
import { act, confirmAction, showNotice } from './ui.js';

function row(key) {
  const state = key.signing === true
    ? h('span', { class: 'state on' }, 'Signs')
    : h('span', {}, h('span', { class: 'state off' }, 'Published'), ' until ', shownTime(key.published_until));
  return h('tr', {},
    h('th', { scope: 'row', 'data-label': 'Key id', class: 'kid mono' }, shown(key.kid)),
    h('td', { 'data-label': 'Algorithm' }, shown(key.alg)),
    h('td', { 'data-label': 'Created' }, shownTime(key.created)),
    h('td', { 'data-label': 'State' }, state));
}

export async function refresh() {
  await act(byId('keys-refresh'), 'Could not list the keys', async () => {
    const data = await serverCall('Key', 'list');
    const keys = Array.isArray(data && data.key) ? data.key : [];
    fill(byId('keys-body'), keys.length === 0
      ? h('tr', { class: 'empty' }, h('td', { colspan: 4 }, 'No signing key yet: keywarden init makes the first.'))
      : keys.map(row));
  });
}

async function rotate(button) {
  const ok = await confirmAction({
    title: 'Rotate the signing key?',
    text: 'A new key signs from now on. The current one stops signing and stays published until the ID tokens it signed have expired.',
    ok: 'Rotate signing key',
  });
  if (!ok) {
    button.focus();
    return;
  }
  await act(button, 'Could not rotate the signing key', async () => {
    const data = await serverCall('Key', 'rotate');
    showNotice(`A new key signs now: ${shown(data && data.kid)}.`);
    await refresh();
  });
}

export function setup() {
  byId('keys-refresh').addEventListener('click', refresh);
  byId('keys-rotate').addEventListener('click', (e) => rotate(e.currentTarget));
}
