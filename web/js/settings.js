// Settings: the token lifetime, editable; every other setting read-only.

import { call } from './api.js';
import { byId, fill, h, shown } from './dom.js';
import { describeSeconds, largestWholeUnit, parseLifetime } from './lifetime.js';
import { act, showNotice } from './ui.js';

const kLifetimeKey = 'token_expired';

// Readable names of the settings the service knows; others show their key.
const kLabels = {
  grantcode_expired: ['Grant code lifetime', 'seconds'],
  client_info_max: ['Most clients', 'count'],
  grantcode_max: ['Most grant codes', 'count'],
  token_max: ['Most tokens', 'count'],
  log_max: ['Most log entries', 'count'],
  log_level: ['Log level', 'text'],
};

function settingValue(key, value) {
  const kind = kLabels[key] ? kLabels[key][1] : 'text';
  if (kind === 'seconds' && Number.isInteger(value)) return `${describeSeconds(value)} (${value} s)`;
  return shown(value);
}

function render(settings) {
  const lifetime = settings[kLifetimeKey];
  if (Number.isInteger(lifetime)) {
    fill(byId('lifetime-current'), `${describeSeconds(lifetime)} (${lifetime} s)`);
    const { value, unit } = largestWholeUnit(lifetime);
    byId('lifetime-value').value = String(value);
    byId('lifetime-unit').value = String(unit);
  } else {
    fill(byId('lifetime-current'), 'the server default (not set)');
  }
  const items = [];
  for (const [key, value] of Object.entries(settings)) {
    if (key === kLifetimeKey) continue;
    const label = kLabels[key] ? kLabels[key][0] : key;
    items.push(h('div', { class: 'setting' },
      h('dt', {}, label, ' ', h('code', {}, key)),
      h('dd', {}, settingValue(key, value))));
  }
  if (items.length === 0) items.push(h('p', { class: 'muted' }, 'No other settings are stored.'));
  fill(byId('settings-list'), items);
}

export async function refresh() {
  await act(null, 'Could not read the settings', async () => {
    const settings = await call('Common', 'get');
    if (settings === null || typeof settings !== 'object' || Array.isArray(settings)) {
      fill(byId('lifetime-current'), 'unknown: the settings file could not be read');
      fill(byId('settings-list'), h('p', { class: 'muted' }, 'The server could not read its settings file.'));
      return;
    }
    render(settings);
  });
}

async function save(event) {
  event.preventDefault();
  const input = byId('lifetime-value');
  const message = byId('lifetime-message');
  const parsed = parseLifetime(input.value, Number(byId('lifetime-unit').value));
  if (parsed.error) {
    message.textContent = parsed.error;
    input.setAttribute('aria-invalid', 'true');
    input.focus();
    return;
  }
  input.removeAttribute('aria-invalid');
  message.textContent = '';
  const submit = event.currentTarget.querySelector('button[type=submit]');
  await act(submit, 'Could not change the token lifetime', async () => {
    await call('Common', 'set', { [kLifetimeKey]: parsed.seconds });
    showNotice(`Token lifetime set to ${describeSeconds(parsed.seconds)}.`);
    await refresh();
  });
}

export function setup() {
  byId('lifetime-form').addEventListener('submit', save);
}
