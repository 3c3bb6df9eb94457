// The analytics API tests' fixtures: servers on temporary data directories (stopped, and the
// directories removed, by `cleanup`), collections, the packages catalogue and rule, and keys.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, launch } from './harness.mjs';

export const KEY = 'analytics-test-key';
const JSON_TYPE = { 'content-type': 'application/json' };
const running = new Set();
const dirs = [];

export function cleanup() {
  for (const h of running) h.child.kill('SIGKILL');
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}

export function newDir(tag = 'analytics') {
  const d = mkdtempSync(join(tmpdir(), `halvex-${tag}-`));
  dirs.push(d);
  return d;
}

export async function serve(dataDir, { env = {}, args = [] } = {}) {
  const h = await launch(BIN, ['--data-dir', dataDir, '--api-key', KEY, ...args], { env });
  running.add(h);
  const { base } = h;
  const call = (path, init = {}, key = KEY) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': key, ...(init.headers ?? {}) } });
  const s = {
    call,
    output: h.output,
    send: (method, path, body, key = KEY) =>
      call(path, { method, headers: JSON_TYPE, body: typeof body === 'string' ? body : JSON.stringify(body) }, key),
    // [status, body text]
    answer: async (method, path, body, key = KEY) => {
      const r = body === undefined ? await call(path, { method }, key) : await s.send(method, path, body, key);
      return [r.status, await r.text()];
    },
    async json(method, path, body) {
      const [status, text] = await s.answer(method, path, body);
      assert.equal(status, 200, `${method} ${path}: ${text}`);
      return JSON.parse(text);
    },
    search: (collection, q, extra = '') =>
      s.json('GET', `/collections/${collection}/documents/search?q=${encodeURIComponent(q)}&query_by=${collection.endsWith('_dest') ? 'q' : 'title'}${extra}`),
    async stop() {
      h.child.kill('SIGTERM');
      const { code } = await h.closed;
      running.delete(h);
      assert.equal(code, 0, h.output());
    },
    async kill() {
      h.child.kill('SIGKILL');
      await h.closed;
      running.delete(h);
    },
  };
  return s;
}

export async function createCollection(s, name, fields, mode = 'batch') {
  const r = await s.send('POST', '/collections', { name, fields, index_mode: mode });
  assert.equal(r.status, 200, await r.text());
}

export async function importDocs(s, name, docs) {
  const r = await s.call(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  assert.ok(!text.includes('"success":false'), text);
}

export const DEST_FIELDS = [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }];

export async function catalogue(s, mode = 'batch') {
  await createCollection(s, 'packages', [{ name: 'title', type: 'string' }, { name: 'clicks', type: 'int32', optional: true }], mode);
  await importDocs(s, 'packages', [
    { id: 'd1', title: 'red shoes', clicks: 0 },
    { id: 'd2', title: 'blue shoes' },
    { id: 'd3', title: 'green hat', clicks: 10 },
  ]);
}

export const pqRule = { name: 'pq', type: 'popular_queries', collection: 'packages', event_type: 'search', params: { destination_collection: 'pq_dest' } };

// Polls `check` until it holds; the bound only stops a broken run.
export async function until(what, check, output) {
  const deadline = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`never: ${what}\n${output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Keys over the collections they are for; the log entries `key` lists for user u1 of `rule`.
export async function scopedTo(s, collections) {
  return (await s.json('POST', '/keys', { description: collections.join(','), actions: ['*'], collections })).value;
}
export async function listed(s, rule, key) {
  const [status, text] = await s.answer('GET', `/analytics/events?user_id=u1&name=${rule}&n=100`, undefined, key);
  assert.equal(status, 200, text);
  return JSON.parse(text).events.map((e) => `${e.collection}/${e.doc_id}`);
}
