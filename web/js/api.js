// The console's only way to the server: /webapi with the admin key as a
// bearer header. The key lives in this tab's session storage; no cookie is
// ever set, so no other site can act with it.

const kKeyName = 'keywarden.adminKey';
const kEndpoint = '/webapi';
const kApiPrefix = 'KOVA.OAUTH.';
// The server's own family: client policy, sessions, consents, keys.
const kServerPrefix = 'KEYWARDEN.Server.';
const kBusyDelayMs = 250;

// A refused request: `code` and `detail` from the reply envelope, `status`
// the HTTP status (0 when the server could not be reached).
export class ApiError extends Error {
  constructor(code, detail, status) {
    super(detail ? `${detail} (code ${code})` : `code ${code}`);
    this.code = code;
    this.detail = detail;
    this.status = status;
  }

  get unauthorized() {
    return this.status === 401;
  }
}

export function storedKey() {
  return sessionStorage.getItem(kKeyName) || '';
}

export function storeKey(key) {
  sessionStorage.setItem(kKeyName, key);
}

export function forgetKey() {
  sessionStorage.removeItem(kKeyName);
}

// Busy tracking: listeners learn when at least one request has been running
// for longer than kBusyDelayMs, and when none is left.
let running = 0;
let busyTimer = 0;
const busyListeners = new Set();

export function onBusy(listener) {
  busyListeners.add(listener);
}

function setBusy(flag) {
  for (const listener of busyListeners) listener(flag);
}

async function tracked(promise) {
  running += 1;
  if (running === 1) busyTimer = setTimeout(() => setBusy(true), kBusyDelayMs);
  try {
    return await promise;
  } finally {
    running -= 1;
    if (running === 0) {
      clearTimeout(busyTimer);
      setBusy(false);
    }
  }
}

function post(api, method, params, key) {
  const body = JSON.stringify({ ...params, api, version: 1, method });
  return fetch(kEndpoint, {
    method: 'POST',
    cache: 'no-store',
    credentials: 'omit',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
    body,
  }).catch(() => {
    throw new ApiError(0, 'The server could not be reached', 0);
  });
}

async function unwrap(response) {
  let doc = null;
  try {
    doc = await response.json();
  } catch {
    throw new ApiError(0, `The server sent a reply that is not JSON (HTTP ${response.status})`, response.status);
  }
  if (doc && doc.success === true) return doc.data;
  const error = (doc && doc.error) || {};
  const code = Number.isFinite(Number(error.code)) ? Number(error.code) : 0;
  const detail = typeof error.detail === 'string' ? error.detail : JSON.stringify(error.detail ?? '');
  throw new ApiError(code, detail, response.status);
}

// One request to KOVA.OAUTH.<area>, version 1. Resolves with the reply's
// data; rejects with an ApiError.
export function call(area, method, params = {}, key = storedKey()) {
  return tracked(post(kApiPrefix + area, method, params, key).then(unwrap));
}

// The same for KEYWARDEN.Server.<area>.
export function serverCall(area, method, params = {}) {
  return tracked(post(kServerPrefix + area, method, params, storedKey()).then(unwrap));
}

// The file name of a Content-Disposition header, quoted or not; '' if none.
export function attachmentName(header) {
  if (!header) return '';
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      // fall through to the plain form
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(header);
  if (!plain) return '';
  return (plain[2] ?? plain[1]).trim();
}

// Requests a download and saves it under the name the server gives.
// Resolves with that name; rejects with an ApiError for an error reply.
export function download(area, method, fallbackName) {
  return tracked((async () => {
    const response = await post(kApiPrefix + area, method, {}, storedKey());
    const type = response.headers.get('Content-Type') || '';
    if (!response.ok || type.includes('json')) {
      await unwrap(response);
      throw new ApiError(0, 'The server sent no file', response.status);
    }
    const blob = await response.blob();
    const name = attachmentName(response.headers.get('Content-Disposition')) || fallbackName;
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return name;
  })());
}
