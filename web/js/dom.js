// Element building for the console. Every value from the server or the user
// goes in as a text node or an attribute value, never as markup, so no data
// can add elements or script to the page.

// h('td', {class: 'x', 'data-label': 'User'}, 'alice', otherNode)
// Attribute names are the console's own literals; values and children are
// data. `on*` keys add listeners; `text` sets textContent.
export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else if (name === 'text') {
      node.textContent = String(value);
    } else if (name === 'class') {
      node.className = value;
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function byId(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing element #${id}`);
  return node;
}

// Replaces the children of `node` with `children` (text or nodes).
export function fill(node, ...children) {
  node.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
}

// Shows a value for display: strings as they are, anything else as JSON.
export function shown(value) {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// A time in seconds since the epoch as a <time> element in the browser's
// locale; a dash for none (zero, negative or not a number).
export function shownTime(seconds) {
  if (!Number.isFinite(seconds) || seconds <= 0) return '—';
  const date = new Date(seconds * 1000);
  return h('time', { datetime: date.toISOString() }, date.toLocaleString());
}

// Calls `fn` at most once per `ms` of quiet: each call restarts the wait.
export function debounce(fn, ms) {
  let timer = 0;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}
