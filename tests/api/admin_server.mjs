// Shared by the preset, stop-word, synonym and stemming API tests: a server on a chosen data
// directory (so it can be restarted on the same files), exact answers, and a small catalogue.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, launch } from './harness.mjs';

export const KEY = 'admin-test-key';
const JSON_TYPE = { 'content-type': 'application/json' };
const running = new Set();
const dirs = [];

after(() => {
  for (const s of running) s.child.kill('SIGKILL');
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

export function newDataDir() {
  const d = mkdtempSync(join(tmpdir(), 'halvex-admin-'));
  dirs.push(d);
  return d;
}

// Starts the server on `dataDir` and waits for /health.
export async function serve(dataDir) {
  const h = await launch(BIN, ['--data-dir', dataDir, '--api-key', KEY]);
  running.add(h);
  const { base } = h;
  const call = (path, init = {}) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': KEY, ...(init.headers ?? {}) } });
  const s = {
    call,
    output: h.output,
    send: (method, path, body) =>
      call(path, { method, headers: JSON_TYPE, body: typeof body === 'string' ? body : JSON.stringify(body) }),
    // [status, body text]
    answer: async (method, path, body) => {
      const r = body === undefined ? await call(path, { method }) : await s.send(method, path, body);
      return [r.status, await r.text()];
    },
    async search(collection, query) {
      const r = await call(`/collections/${collection}/documents/search?${query}`);
      const text = await r.text();
      assert.equal(r.status, 200, text);
      return JSON.parse(text);
    },
    async stop() {
      h.child.kill('SIGTERM');
      const { code } = await h.closed;
      running.delete(h);
      assert.equal(code, 0, h.output());
    },
  };
  return s;
}

// Creates collection `name` with a string field `title` (plus `extra` fields) and imports
// `docs` into it.
export async function withCollection(s, name, docs, extra = {}) {
  const schema = { name, fields: [{ name: 'title', type: 'string', ...extra }, { name: 'n', type: 'int32', sort: true }] };
  const created = await s.send('POST', '/collections', schema);
  assert.equal(created.status, 200, await created.text());
  const r = await s.call(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  assert.ok(!text.includes('"success":false'), text);
}

// The ids of an answer's hits, in order.
export const ids = (answer) => answer.hits.map((h) => h.document.id);
