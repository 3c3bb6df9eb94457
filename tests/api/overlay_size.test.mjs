// Every realtime write path keeps the overlay small: a write that leaves more than 1,000
// documents in it starts a background compaction, and while it holds more than 9,999 writes
// are refused with 429. HALVEX_TEST_HOLD_BUILD_FILE holds the compaction, while the file it
// names exists, so that the overlay stays as large as the test made it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';
import { binaryDocumentFile } from './ingest_client.mjs';

const KEY = 'overlay-size-key';
const json = { 'content-type': 'application/json' };
const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const docs = (prefix, count) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

const hvbf = (list) => binaryDocumentFile(fields, list);

async function start() {
  const hold = join(tempDir('overlay-hold'), 'hold');
  const s = await startOn(tempDir('overlay-size'), { env: { HALVEX_TEST_HOLD_BUILD_FILE: hold }, apiKey: KEY });
  const send = (method, path, body) => s.call(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
  return {
    hold,
    send,
    importJson: (name, list) => s.call(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
    }),
    importBinary: (name, list) => s.call(`/collections/${name}/documents/import-binary`, { method: 'POST', body: hvbf(list) }),
    async create(name) {
      assert.equal((await send('POST', '/collections', { name, index_mode: 'realtime', fields })).status, 200);
    },
    // Resolves once `pattern` (global) has been logged `times` times; rejects after 20 s.
    async waitForLog(pattern, times = 1) {
      const until = Date.now() + 20000;
      while ((s.output().match(pattern) ?? []).length < times) {
        if (Date.now() > until) throw new Error(`never logged ${pattern} ${times} times`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    logged: (pattern) => (s.output().match(pattern) ?? []).length,
    async stop() {
      rmSync(hold, { force: true });
      s.child.kill('SIGTERM');
      await s.closed;
    },
  };
}

test('a write of any realtime path that leaves more than 1,000 documents starts a compaction', async () => {
  const s = await start();
  try {
    const held = /Index build held/g;
    const done = /Auto-compaction completed/g;
    // Each adds one document to an overlay of 1,000 (the updates rewrite `old`, which sits in
    // a segment).
    const writes = [
      ['single create', (name) => s.send('POST', `/collections/${name}/documents`, { id: 'new', title: 'new', n: 1 }), 201],
      ['single upsert', (name) => s.send('POST', `/collections/${name}/documents?action=upsert`, { id: 'new', title: 'new', n: 1 }), 201],
      ['update by id', (name) => s.send('PATCH', `/collections/${name}/documents/old`, { n: 2 }), 200],
      ['update by filter', (name) => s.send('PATCH', `/collections/${name}/documents?filter_by=n:<0`, { n: 7 }), 200],
      ['binary import', (name) => s.importBinary(name, docs('b', 1)), 200],
    ];
    for (const [i, [label, write, status]] of writes.entries()) {
      const name = `grow${i}`;
      await s.create(name);
      assert.equal((await s.importJson(name, [{ id: 'old', title: 'old', n: -1 }])).status, 200);
      assert.equal((await s.send('POST', `/collections/${name}/documents/compact`)).status, 200);
      assert.equal((await s.importJson(name, docs('d', 1000))).status, 200);
      writeFileSync(s.hold, '');
      assert.equal(s.logged(held), i, `${label}: 1,000 documents start nothing`);
      const r = await write(name);
      assert.equal(r.status, status, `${label}: ${await r.text()}`);
      await s.waitForLog(held, i + 1);
      // A further write while that compaction waits starts no other.
      assert.equal((await s.send('POST', `/collections/${name}/documents`, { id: 'more', title: 'more', n: 3 })).status, 201);
      rmSync(s.hold);
      await s.waitForLog(done, i + 1);
      assert.equal(s.logged(held), i + 1, label);
      const found = await s.send('GET', `/collections/${name}/documents/search?q=*&query_by=title&per_page=1`);
      assert.equal((await found.json()).found, label.startsWith('update') ? 1002 : 1003, label);
    }
  } finally {
    await s.stop();
  }
});

test('while the overlay holds more than 9,999 documents every realtime write is refused', async () => {
  const s = await start();
  try {
    await s.create('full');
    writeFileSync(s.hold, '');
    assert.equal((await s.importJson('full', docs('d', 10000))).status, 200);
    await s.waitForLog(/Index build held/g);
    const refused = [
      ['single create', () => s.send('POST', '/collections/full/documents', { id: 'new', title: 'new', n: 1 })],
      ['update by id', () => s.send('PATCH', '/collections/full/documents/d5', { n: 2 })],
      ['update by filter', () => s.send('PATCH', '/collections/full/documents?filter_by=n:<3', { n: 7 })],
      ['binary import', () => s.importBinary('full', docs('b', 1))],
      ['JSON import', () => s.importJson('full', docs('j', 1))],
    ];
    for (const [label, write] of refused) {
      const r = await write();
      assert.deepEqual([r.status, await r.json()], [429, { message: 'Overlay full. Retry after compaction.' }], label);
    }
    // A deletion adds no document: it goes through.
    assert.equal((await s.send('DELETE', '/collections/full/documents/d1')).status, 200);
    const search = await s.send('GET', '/collections/full/documents/search?q=*&query_by=title&filter_by=n:<3');
    assert.deepEqual((await search.json()).hits.map((h) => h.document.id).sort(), ['d0', 'd2']);

    rmSync(s.hold);
    await s.waitForLog(/Auto-compaction completed/g);
    assert.equal((await s.send('POST', '/collections/full/documents', { id: 'new', title: 'new', n: 1 })).status, 201);
  } finally {
    await s.stop();
  }
});
