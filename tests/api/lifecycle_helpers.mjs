// Shared by the lifecycle and by-filter API tests: a server on a data directory that outlives
// restarts, the books fixture and small request helpers.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startOn } from './harness.mjs';

export const KEY = 'lifecycle-key-1';
const json = { 'content-type': 'application/json' };

export function newDataDir() {
  return mkdtempSync(join(tmpdir(), 'halvex-lifecycle-'));
}

export function removeDataDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// Ends a test file's server and its stand-in provider and removes the data directory.
export function stopWithProvider(s, provider, dataDir) {
  s?.kill();
  provider?.closeAllConnections?.();
  provider?.close();
  removeDataDir(dataDir);
}

// Starts the binary on `dataDir`; resolves once /health answers. stop() ends it with SIGTERM
// (a clean shutdown) and keeps the data directory.
export async function boot(dataDir, { args = [], env = {} } = {}) {
  const { base, child, closed, output } =
    await startOn(dataDir, { args, env, apiKey: KEY });
  const call = (path, init = {}, key = KEY) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': key, ...(init.headers ?? {}) } });
  const send = (method, path, body, key = KEY) =>
    call(path, body === undefined ? { method } : { method, headers: json, body: typeof body === 'string' ? body : JSON.stringify(body) }, key);
  return {
    base,
    dataDir,
    call,
    send,
    output,
    // Resolves once the output matches (the server logs it), failing after `ms`.
    async waitForLog(pattern, ms = 20000) {
      const until = Date.now() + ms;
      while (!pattern.test(output())) {
        if (Date.now() > until) throw new Error(`no ${pattern} in the log:\n${output()}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      await closed;
      clearTimeout(timer);
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

export const authors = ['ann', 'bob', 'cid'];
export const book = (i) => ({ id: `b${i}`, title: `Book ${i}`, author: authors[i % 3], price: i * 1.5, year: 1990 + (i % 30) });
export const books = (n, from = 0) => Array.from({ length: n }, (_, i) => book(from + i));
export const booksSchema = (name, mode = 'batch', extra = {}) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'author', type: 'string', facet: true },
    { name: 'price', type: 'float' },
    { name: 'year', type: 'int32', sort: true },
  ],
  ...extra,
});

export async function createBooks(s, name, mode, n, extra) {
  const r = await s.send('POST', '/collections', booksSchema(name, mode, extra));
  assert.equal(r.status, 200, await r.text());
  if (n > 0) await importDocs(s, name, books(n));
}

export async function importDocs(s, name, docs, action = 'create') {
  const r = await s.call(`/collections/${name}/documents/import?action=${action}`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
  const lines = (await r.text()).split('\n').filter((l) => l !== '');
  assert.ok(lines.every((l) => JSON.parse(l).success), lines.join('\n'));
}

// The ids a search of everything finds, sorted.
export async function foundIds(s, name, key = KEY) {
  const r = await s.call(`/collections/${name}/documents/search?q=*&query_by=title&per_page=250`, {}, key);
  assert.equal(r.status, 200);
  return (await r.json()).hits.map((h) => h.document.id).sort();
}

export async function answer(r) {
  const text = await r.text();
  return [r.status, text];
}

export { scopedKey } from './harness.mjs';

// A stored key allowed everything, for deriving scoped keys.
export async function parentKey(s) {
  const r = await s.send('POST', '/keys', { description: 'parent', actions: ['*'], collections: ['*'] });
  assert.ok(r.ok, await r.clone().text());
  return (await r.json()).value;
}
