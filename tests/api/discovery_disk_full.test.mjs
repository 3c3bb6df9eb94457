// A write that brings new fields to an `auto` schema is answered only once collections.json
// holds them. On a full disk (HALVEX_TEST_DISK_FULL_FILE: while the file it names exists, file
// writes fail with ENOSPC and overlay-store commits fail) every such write is refused at once
// and its fields stay out of the live schema; once there is room the same writes are taken and
// come back whole after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, stopChild, tempDir } from './harness.mjs';

const KEY = 'discovery-full-key';
const json = { 'content-type': 'application/json' };
const BOUND_MS = 60000;  // only turns a hang into a failure

async function start(dataDir, env = {}) {
  const s = await startOn(dataDir, { env, apiKey: KEY });
  const send = (method, path, body) => s.call(path, {
    method, headers: json, body: JSON.stringify(body), signal: AbortSignal.timeout(BOUND_MS),
  });
  const importLines = (docs) => s.call('/collections/auto/documents/import?action=upsert', {
    method: 'POST', headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'), signal: AbortSignal.timeout(BOUND_MS),
  });
  const fieldNames = async () => {
    const r = await s.call('/collections/auto');
    assert.equal(r.status, 200);
    return (await r.json()).fields.map((f) => f.name).sort();
  };
  const get = async (id) => {
    const r = await s.call(`/collections/auto/documents/${id}`);
    return { status: r.status, body: await r.json() };
  };
  return { ...s, send, importLines, fieldNames, get };
}

// The three writes that discover a field each: a single document, a partial update and an
// import line.
async function discoveringWrites(s) {
  return [
    await s.send('POST', '/collections/auto/documents', { id: 'n1', title: 'new', color: 'red' }),
    await s.send('PATCH', '/collections/auto/documents/a0', { size: 3 }),
    await s.importLines([{ id: 'i1', title: 'line', shape: 'round' }]),
  ];
}

for (const mode of ['realtime', 'batch']) {
  test(`${mode}: a write whose new fields cannot reach collections.json is refused and adds no field`, async () => {
    const dataDir = tempDir('discovery-full');
    const trigger = join(tempDir('trigger'), 'disk-full');
    let s = await start(dataDir, { HALVEX_TEST_DISK_FULL_FILE: trigger });
    try {
      const created = await s.send('POST', '/collections', {
        name: 'auto', index_mode: mode,
        fields: [{ name: 'title', type: 'string' }, { name: '.*', type: 'auto' }],
      });
      assert.equal(created.status, 200, await created.text());
      assert.equal((await s.send('POST', '/collections/auto/documents', { id: 'a0', title: 'first' })).status, 201);
      // Everything written so far is on disk: no commit is pending when the disk fills.
      assert.equal((await s.call('/operations/snapshot', { method: 'POST' })).status, 200);
      const declared = await s.fieldNames();

      writeFileSync(trigger, '');
      for (const r of await discoveringWrites(s)) {
        assert.equal(r.status, 503);
        const { message } = await r.json();
        assert.match(message, /^Writes to collection `auto` are refused: its new fields cannot be written to disk \(Failed to persist collections: .*\)\. Retry later\.$/);
        assert.ok(!message.includes(dataDir), message);
      }
      assert.deepEqual(await s.fieldNames(), declared);
      assert.equal((await s.get('n1')).status, 404);
      assert.equal((await s.get('i1')).status, 404);
      assert.deepEqual((await s.get('a0')).body, { id: 'a0', title: 'first' });

      rmSync(trigger);
      const [posted, patched, imported] = await discoveringWrites(s);
      assert.equal(posted.status, 201, await posted.text());
      assert.equal(patched.status, 200, await patched.text());
      assert.equal(imported.status, 200);
      assert.deepEqual(JSON.parse(await imported.text()), { success: true });
      s.child.kill('SIGTERM');
      assert.equal(await s.closed, 0, s.output());

      s = await start(dataDir);
      assert.deepEqual(await s.fieldNames(), [...declared, 'color', 'shape', 'size'].sort());
      assert.deepEqual((await s.get('n1')).body, { id: 'n1', title: 'new', color: 'red' });
      assert.deepEqual((await s.get('a0')).body, { id: 'a0', title: 'first', size: 3 });
      assert.deepEqual((await s.get('i1')).body, { id: 'i1', title: 'line', shape: 'round' });
    } finally {
      await stopChild(s.child);
    }
  });
}
