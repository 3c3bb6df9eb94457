// Calls to the server: the API key from session storage goes in a header, never in a URL.
const KEY = 'halvex.apiKey';

export const session = {
  get key() {
    return sessionStorage.getItem(KEY);
  },
  set(key) {
    sessionStorage.setItem(KEY, key);
  },
  clear() {
    sessionStorage.removeItem(KEY);
  },
};

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
  get notAvailable() {
    return this.status === 501;
  }
}

// JSON in and out; `text` sends a string body as it is. Errors become ApiError with the
// server's message ({"message"} or {"error"}).
export async function api(path, { method = 'GET', body, text, key, signal } = {}) {
  const headers = { 'X-TYPESENSE-API-KEY': key ?? session.key ?? '' };
  let payload;
  if (text !== undefined) {
    headers['content-type'] = 'text/plain';
    payload = text;
  } else if (body !== undefined) {
    headers['content-type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let r;
  try {
    r = await fetch(path, { method, headers, body: payload, signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, `The server cannot be reached: ${e.message}`);
  }
  const raw = await r.text();
  let data = raw;
  try {
    data = raw ? JSON.parse(raw) : null;
  } catch {
    // not JSON: kept as text
  }
  if (!r.ok) {
    const message = (data && (data.message || data.error)) || raw || r.statusText;
    throw new ApiError(r.status, r.status === 501 ? 'Not available on this server.' : message);
  }
  return data;
}

export const enc = encodeURIComponent;
