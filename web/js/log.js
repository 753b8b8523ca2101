// Activity log: newest first, paged, searchable; add, clear and export.

import { call, download } from './api.js';
import { byId, debounce, fill, h, shown } from './dom.js';
import { act, clearMessages, confirmAction, plural, showNotice } from './ui.js';

const kSearchDelayMs = 300;

const state = { page: 0, size: 25, search: '', total: 0 };
// Only the reply to the latest request is shown, so a slow reply to an older
// search never overwrites a newer one.
let latest = 0;

function pages() {
  return Math.max(1, Math.ceil(state.total / state.size));
}

function renderPager() {
  const count = pages();
  const last = state.page >= count - 1;
  byId('log-first').disabled = state.page === 0;
  byId('log-prev').disabled = state.page === 0;
  byId('log-next').disabled = last;
  byId('log-last').disabled = last;
  fill(byId('log-page'), `Page ${state.page + 1} of ${count}`);
  const what = state.search ? `${plural(state.total, 'entry matches', 'entries match')} “${state.search}”` : plural(state.total, 'entry', 'entries');
  fill(byId('log-total'), what);
}

function render(entries) {
  const body = byId('log-body');
  if (entries.length === 0) {
    fill(body, h('tr', { class: 'empty' }, h('td', { colspan: 2 }, state.search ? 'No entry matches the search.' : 'The log is empty.')));
  } else {
    fill(body, entries.map((entry) => h('tr', {},
      h('td', { 'data-label': 'Date & time', class: 'time' }, h('time', {}, shown(entry.timestamp))),
      h('td', { 'data-label': 'Message', class: 'wrap msg' }, shown(entry.msg)))));
  }
  renderPager();
}

export async function refresh() {
  const ticket = ++latest;
  const params = { limit: state.size, offset: state.page * state.size };
  if (state.search) params.substr = state.search;
  await act(null, 'Could not read the activity log', async () => {
    const data = await call('Log', 'list', params);
    if (ticket !== latest) return;
    state.total = Number(data && data.total) || 0;
    const entries = Array.isArray(data && data.log) ? data.log : [];
    if (entries.length === 0 && state.page > 0 && state.page >= pages()) {
      state.page = pages() - 1;
      await refresh();
      return;
    }
    render(entries);
  });
}

function goTo(page) {
  clearMessages();
  state.page = Math.min(Math.max(0, page), pages() - 1);
  refresh();
}

async function addEntry(event) {
  event.preventDefault();
  const input = byId('log-add-msg');
  const message = byId('log-add-message');
  if (input.value === '') {
    message.textContent = 'Type the message of the new entry.';
    input.focus();
    return;
  }
  message.textContent = '';
  const submit = event.currentTarget.querySelector('button[type=submit]');
  await act(submit, 'Could not add the entry', async () => {
    await call('Log', 'add', { msg: input.value });
    input.value = '';
    showNotice('Entry added.');
    state.page = 0;
    await refresh();
  });
  input.focus();
}

async function clearLog(button) {
  const ok = await confirmAction({
    title: 'Clear the activity log?',
    text: `All ${plural(state.total, 'entry', 'entries')}${state.search ? ' of the whole log, not only the matching ones,' : ''} will be deleted; one “Clear Logs” entry records when. Export first to keep a copy. This cannot be undone.`,
    ok: 'Clear log',
  });
  if (!ok) {
    button.focus();
    return;
  }
  await act(button, 'Could not clear the log', async () => {
    await call('Log', 'del');
    showNotice('The activity log was cleared.');
    state.page = 0;
    await refresh();
  });
}

async function exportLog(button) {
  await act(button, 'Could not export the log', async () => {
    const name = await download('Log', 'export', 'Keywarden-log.html');
    showNotice(`Downloaded ${name}: the whole log, with no search applied.`);
  });
}

export function setup() {
  const search = byId('log-search');
  const runSearch = debounce(() => {
    if (search.value === state.search) return;
    state.search = search.value;
    state.page = 0;
    clearMessages();
    refresh();
  }, kSearchDelayMs);
  search.addEventListener('input', runSearch);
  byId('log-size').addEventListener('change', (event) => {
    state.size = Number(event.currentTarget.value);
    state.page = 0;
    clearMessages();
    refresh();
  });
  byId('log-first').addEventListener('click', () => goTo(0));
  byId('log-prev').addEventListener('click', () => goTo(state.page - 1));
  byId('log-next').addEventListener('click', () => goTo(state.page + 1));
  byId('log-last').addEventListener('click', () => goTo(pages() - 1));
  byId('log-add-form').addEventListener('submit', addEntry);
  byId('log-clear').addEventListener('click', (e) => clearLog(e.currentTarget));
  byId('log-export').addEventListener('click', (e) => exportLog(e.currentTarget));
}
