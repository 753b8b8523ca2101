// A listing held in the browser: the rows of one reply, filtered, sorted and
// paged here, with a selection that only ever holds filtered rows. Each page
// renders at most one page of rows, so a store of thousands of clients or
// tokens costs one page of DOM.
//
// The page's elements are found by the prefix P: #P-filter (search box),
// #P-size (rows per page), #P-table with sort buttons `button.sort[data-key]`
// in its head, #P-body, #P-all (select every filtered row), #P-all-label,
// #P-selected (the count), #P-actions (the action bar), #P-first, #P-prev,
// #P-page, #P-next, #P-last and #P-total.

import { byId, debounce, fill, h } from './dom.js';
import { plural } from './ui.js';

const kFilterDelayMs = 150;
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export class Listing {
  // keyOf(row): the row's numeric id. text(row): the texts the filter
  // searches. sortValue(row, key): what column `key` sorts by. renderRow(row,
  // box): the row's <tr>, with `box` its check box. emptyText(filtered): the
  // one-row message for no rows. noun: [one, many]. onSelect(rows): hears
  // every change of the selection.
  constructor({ prefix, keyOf, text, sortValue, renderRow, emptyText, noun, onSelect, columns }) {
    Object.assign(this, { prefix, keyOf, sortValue, renderRow, emptyText, noun, onSelect, columns });
    this.textOf = text;
    this.rows = [];
    this.haystacks = new Map();  // id -> lower-case text the filter searches
    this.filtered = [];
    this.selected = new Set();
    this.page = 0;
    this.size = 25;
    this.query = '';
    this.sort = { key: '', dir: 1 };
    this.el = (name) => byId(`${prefix}-${name}`);

    const filter = this.el('filter');
    filter.addEventListener('input', debounce(() => this.setQuery(filter.value), kFilterDelayMs));
    this.el('size').addEventListener('change', (event) => {
      this.size = Number(event.currentTarget.value);
      this.page = 0;
      this.render();
    });
    for (const button of this.el('table').querySelectorAll('button.sort')) {
      button.addEventListener('click', () => this.sortBy(button.dataset.key));
    }
    this.el('all').addEventListener('change', (event) => {
      if (event.currentTarget.checked) for (const row of this.filtered) this.selected.add(this.keyOf(row));
      else this.selected.clear();
      this.render();
    });
    this.el('first').addEventListener('click', () => this.goTo(0));
    this.el('prev').addEventListener('click', () => this.goTo(this.page - 1));
    this.el('next').addEventListener('click', () => this.goTo(this.page + 1));
    this.el('last').addEventListener('click', () => this.goTo(this.pages() - 1));
  }

  // New rows from the server; the selection starts empty.
  setRows(rows) {
    this.rows = rows;
    this.haystacks = new Map(rows.map((row) => [this.keyOf(row), this.textOf(row).join('\n').toLowerCase()]));
    this.selected.clear();
    this.apply();
  }

  setQuery(text) {
    if (text === this.query) return;
    this.query = text;
    this.page = 0;
    this.apply();
  }

  sortBy(key) {
    this.sort = this.sort.key === key ? { key, dir: -this.sort.dir } : { key, dir: 1 };
    this.page = 0;
    this.apply();
  }

  goTo(page) {
    this.page = Math.min(Math.max(0, page), this.pages() - 1);
    this.render();
  }

  pages() {
    return Math.max(1, Math.ceil(this.filtered.length / this.size));
  }

  // The selected rows, in listing order; all of them match the filter.
  selectedRows() {
    return this.filtered.filter((row) => this.selected.has(this.keyOf(row)));
  }

  // Filters and sorts, then drops selected rows that the filter now hides:
  // an action never touches a row that is not in view of the filter.
  apply() {
    const needle = this.query.trim().toLowerCase();
    this.filtered = needle === ''
      ? this.rows.slice()
      : this.rows.filter((row) => this.haystacks.get(this.keyOf(row)).includes(needle));
    const { key, dir } = this.sort;
    if (key) {
      const value = (row) => this.sortValue(row, key);
      this.filtered.sort((a, b) => {
        const x = value(a);
        const y = value(b);
        const order = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
        return dir * order || this.keyOf(a) - this.keyOf(b);
      });
    }
    const visible = new Set(this.filtered.map(this.keyOf));
    for (const id of this.selected) if (!visible.has(id)) this.selected.delete(id);
    this.page = Math.min(this.page, this.pages() - 1);
    this.render();
  }

  render() {
    const start = this.page * this.size;
    const slice = this.filtered.slice(start, start + this.size);
    const body = this.el('body');
    if (slice.length === 0) {
      fill(body, h('tr', { class: 'empty' }, h('td', { colspan: this.columns }, this.emptyText(this.query.trim() !== ''))));
    } else {
      fill(body, slice.map((row) => this.renderRow(row, this.box(row))));
    }
    for (const button of this.el('table').querySelectorAll('button.sort')) {
      const th = button.closest('th');
      const active = button.dataset.key === this.sort.key;
      th.setAttribute('aria-sort', active ? (this.sort.dir > 0 ? 'ascending' : 'descending') : 'none');
    }
    this.renderPager();
    this.renderSelection();
  }

  box(row) {
    const id = this.keyOf(row);
    const box = h('input', { type: 'checkbox', 'aria-label': this.rowLabel(row), 'data-id': id });
    box.checked = this.selected.has(id);
    box.addEventListener('change', () => {
      if (box.checked) this.selected.add(id);
      else this.selected.delete(id);
      this.renderSelection();
    });
    return box;
  }

  rowLabel(row) {
    return `Select ${this.textOf(row)[0] || `row ${this.keyOf(row)}`}`;
  }

  renderPager() {
    const count = this.pages();
    const last = this.page >= count - 1;
    this.el('first').disabled = this.page === 0;
    this.el('prev').disabled = this.page === 0;
    this.el('next').disabled = last;
    this.el('last').disabled = last;
    fill(this.el('page'), `Page ${this.page + 1} of ${count}`);
    const [one, many] = this.noun;
    const total = this.query.trim() === ''
      ? plural(this.rows.length, one, many)
      : `${this.filtered.length} of ${plural(this.rows.length, one, many)} match “${this.query.trim()}”`;
    fill(this.el('total'), total);
  }

  renderSelection() {
    const all = this.el('all');
    const chosen = this.selectedRows().length;
    const matching = this.filtered.length;
    all.checked = matching > 0 && chosen === matching;
    all.indeterminate = chosen > 0 && chosen < matching;
    all.disabled = matching === 0;
    const scope = this.query.trim() === '' ? '' : ' matching';
    fill(this.el('all-label'), `Select all ${matching}${scope}`);
    this.el('selected').textContent = `${chosen} selected`;
    this.el('actions').classList.toggle('has-selection', chosen > 0);
    this.onSelect(this.selectedRows());
  }
}
