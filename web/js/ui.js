// Shared pieces of the console's pages: the busy indicator, the error and
// notice lines, the confirmation and credentials dialogs, and row selection.

import { ApiError, onBusy } from './api.js';
import { byId, fill, h } from './dom.js';

let unauthorizedHandler = () => {};

export function setupChrome(onUnauthorized) {
  unauthorizedHandler = onUnauthorized;
  const busy = byId('busy');
  const main = byId('main');
  onBusy((flag) => {
    busy.hidden = !flag;
    main.setAttribute('aria-busy', flag ? 'true' : 'false');
  });
  byId('error-close').addEventListener('click', clearMessages);
}

// Shows a failure as one readable line: what was being done, the server's
// detail and its code. A refused admin key also signs the tab out.
export function showError(doing, error) {
  const text = byId('error-text');
  if (error instanceof ApiError) {
    if (error.unauthorized) {
      unauthorizedHandler(`${doing}: the admin key was refused (code ${error.code}). Sign in again.`);
      return;
    } else {
      const detail = error.detail || 'no detail given';
      fill(text, `${doing}: ${detail} (code ${error.code}${error.status && error.status !== 200 ? `, HTTP ${error.status}` : ''}).`);
    }
  } else {
    fill(text, `${doing}: ${error && error.message ? error.message : String(error)}.`);
  }
  byId('notice').hidden = true;
  byId('error').hidden = false;
}

export function showNotice(message) {
  byId('error').hidden = true;
  const notice = byId('notice');
  notice.textContent = message;
  notice.hidden = false;
}

export function clearMessages() {
  byId('error').hidden = true;
  byId('notice').hidden = true;
}

// Runs `work` with `control` disabled while it runs, so a double click sends
// one request. Errors are shown under the `doing` label; resolves with the
// work's result, or undefined after an error.
// Starting an action clears the previous action's message; a refresh that an
// action runs inside itself keeps the message that the action just showed.
let actionDepth = 0;

export async function act(control, doing, work) {
  if (actionDepth === 0) clearMessages();
  actionDepth += 1;
  if (control) control.disabled = true;
  try {
    return await work();
  } catch (error) {
    showError(doing, error);
    return undefined;
  } finally {
    actionDepth -= 1;
    if (control) control.disabled = false;
  }
}

// Asks before something that cannot be undone. `items` name what goes.
// Resolves true when the administrator confirmed.
export function confirmAction({ title, text, items = [], ok }) {
  const dialog = byId('confirm');
  fill(byId('confirm-title'), title);
  fill(byId('confirm-text'), text);
  fill(byId('confirm-list'), items.map((item) => h('li', {}, item)));
  byId('confirm-list').hidden = items.length === 0;
  fill(byId('confirm-ok'), ok);
  dialog.returnValue = 'cancel';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    byId('confirm-cancel').focus();
  });
}

async function copyText(text, input) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    input.select();
    return document.execCommand('copy');
  }
}

// Shows values such as a client's id and secret, each read-only with a copy
// button. `fields` is a list of {label, value}.
export function showCredentials({ title, text, fields }) {
  const dialog = byId('secret');
  fill(byId('secret-title'), title);
  fill(byId('secret-text'), text);
  const rows = fields.map(({ label, value }, index) => {
    const id = `secret-field-${index}`;
    const input = h('textarea', { id, rows: 2, readonly: true, spellcheck: 'false', class: 'mono secret-value' });
    input.value = value;
    const status = h('span', { id: `${id}-status`, class: 'copied', 'aria-live': 'polite' });
    const button = h('button', {
      type: 'button',
      'aria-label': `Copy ${label}`,
      onclick: async () => {
        const done = await copyText(value, input);
        status.textContent = done ? 'Copied' : 'Select and copy by hand';
      },
    }, 'Copy');
    return h('div', { class: 'secret-row' },
      h('label', { for: id }, label),
      h('div', { class: 'inline' }, input, button, status));
  });
  fill(byId('secret-fields'), rows);
  dialog.showModal();
  const first = dialog.querySelector('input');
  if (first) first.focus();
  return new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
}

export function plural(count, one, many) {
  return `${count} ${count === 1 ? one : many}`;
}
