// A dropped collection stays dropped: whatever step of a drop a kill meets, no file of it is
// read again as any collection's data, no other collection loses anything, and a collection
// created again under its name holds only its own documents, after a kill before its first
// save too; the same from a snapshot taken between the drop and the new creation. The drop
// writes collections.json without the name, then records the drop ("dropped/<name>"), removes
// the files and then the record: only a recorded drop's files are removed, by the drop or by
// the next start. HALVEX_TEST_HOLD_DROP_FILE holds the drop at the step its file names until
// the process is killed: "before record" (the drop not answered yet; the data directory is
// then what a kill during the removal left in the build before, which recorded no drop),
// "before removal", "manifest removed", "index files removed", "files removed".
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';

const KEY = 'drop-kill-key';
const json = { 'content-type': 'application/json' };
const BOUND_MS = 60000;  // only turns a hang into a failure
const fields = [
  { name: 'title', type: 'string' },
  { name: 'n', type: 'int32' },
];
const docOf = (id, n) => ({ id, title: `${id} words`, n });

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

async function start(dataDir, env = {}) {
  const s = await startOn(dataDir, { env, apiKey: KEY });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
  });
  const send = async (method, path, body, ok = 200) => {
    const r = await s.call(path, {
      method, headers: json, body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(BOUND_MS),
    });
    const text = await r.text();
    assert.equal(r.status, ok, `${method} ${path}: ${text}`);
    return text;
  };
  const importDocs = async (docs, name = 'dr') => {
    const r = await s.call(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', body: docs.map((d) => JSON.stringify(d)).join('\n'),
    });
    const text = await r.text();
    assert.equal(r.status, 200, text);
    assert.doesNotMatch(text, /"success":false/);
  };
  const waitForLog = async (pattern) => {
    const until = Date.now() + BOUND_MS;
    while (!pattern.test(s.output())) {
      if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${s.output().slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const kill = async () => {
    s.child.kill('SIGKILL');
    await s.closed;
  };
  return { ...s, send, importDocs, waitForLog, kill };
}

// The ids the collection holds, by export, checked against its count and a search.
async function heldIds(s, name = 'dr') {
  const info = JSON.parse(await s.send('GET', `/collections/${name}`));
  const exported = await s.send('GET', `/collections/${name}/documents/export`);
  const ids = exported.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l).id).sort();
  assert.equal(info.num_documents, ids.length, 'num_documents');
  const found = JSON.parse(await s.send('GET', `/collections/${name}/documents/search?q=*&query_by=title`)).found;
  assert.equal(found, ids.length, 'search found');
  return ids;
}

// `keep`, a collection beside `dr` that no drop touches: a batch one with saved segments.
const keptIds = Array.from({ length: 12 }, (_, i) => `keep-${i}`).sort();
async function assertKept(s, context) {
  assert.deepEqual(await heldIds(s, 'keep'), keptIds, `${context}: keep`);
}

// The first life of `dr`: documents in saved segments (two writes) and, when realtime, in the
// overlay store beside them, one of them deleted; all of it on disk before the drop.
async function firstLife(s, mode) {
  await s.send('POST', '/collections', { name: 'keep', index_mode: 'batch', fields });
  await s.importDocs(keptIds.map((id, i) => docOf(id, i)), 'keep');
  await s.send('POST', '/collections', { name: 'dr', index_mode: mode, fields });
  await s.importDocs(Array.from({ length: 30 }, (_, i) => docOf(`old-${i}`, i)));
  if (mode === 'realtime') await s.send('POST', '/collections/dr/documents/compact');
  await s.importDocs(Array.from({ length: 10 }, (_, i) => docOf(`old-${30 + i}`, 30 + i)));
  await s.send('DELETE', '/collections/dr/documents/old-0');
  // Saves every collection once its overlay store has written every earlier write.
  await s.send('POST', '/operations/snapshot');
  assert.equal((await heldIds(s)).length, 39);
}

// A new life of `dr` in `dataDir`, written to or not, killed before anything saves its index,
// then started again: it holds its own documents and nothing of the dropped one.
async function secondLife(dataDir, mode, withWrites, context) {
  let s = await start(dataDir);
  await s.send('GET', '/collections/dr', undefined, 404);
  await assertKept(s, context);
  await s.send('POST', '/collections', { name: 'dr', index_mode: mode, fields });
  const own = [];
  if (withWrites) {
    await s.importDocs(Array.from({ length: 4 }, (_, i) => docOf(`new-${i}`, 100 + i)));
    await s.send('POST', '/collections/dr/documents', docOf('new-4', 104), 201);
    await s.send('DELETE', '/collections/dr/documents/new-1');
    own.push('new-0', 'new-2', 'new-3', 'new-4');
  }
  assert.deepEqual(await heldIds(s), own, `${context}: before the kill`);
  await s.kill();

  s = await start(dataDir);
  await assertKept(s, `${context}, restarted`);
  const ids = await heldIds(s);
  if (mode === 'batch') {
    // Each write was saved before its answer.
    assert.deepEqual(ids, own, context);
  } else {
    // Overlay writes may not have reached the store before the kill; nothing else may be there.
    assert.deepEqual(ids.filter((id) => !own.includes(id)), [], context);
  }
  for (const id of ids) {
    const doc = JSON.parse(await s.send('GET', `/collections/dr/documents/${id}`));
    assert.equal(doc.n, 100 + Number(id.slice(4)), `${context}: ${id} is whole`);
  }
  s.child.kill('SIGTERM');
  assert.equal(await s.closed, 0, s.output());
}

// What the drop left beside the new life: a recorded drop's files are gone with its record;
// an unrecorded one's were moved aside whole when the name was created again, never removed.
function assertLeftovers(dataDir, recorded, context) {
  assert.ok(!existsSync(join(dataDir, 'dropped', 'dr')), `${context}: the drop record is removed`);
  const aside = existsSync(join(dataDir, 'unlisted')) ? readdirSync(join(dataDir, 'unlisted')) : [];
  if (recorded) {
    assert.deepEqual(aside, [], `${context}: nothing moved aside`);
    return;
  }
  assert.equal(aside.length, 1, `${context}: moved aside once`);
  assert.match(aside[0], /^dr-\d+$/);
  assert.ok(existsSync(join(dataDir, 'unlisted', aside[0], 'indexes', 'dr', 'segments', 'manifest.bin')),
    `${context}: the old manifest is kept aside`);
}

const steps = ['before record', 'before removal', 'manifest removed', 'index files removed', 'files removed'];
for (const step of steps) {
  for (const mode of ['batch', 'realtime']) {
    test(`SIGKILL ${step} of a dropped ${mode} collection: a new collection of its name starts empty`, async () => {
      const dataDir = tempDir('drop-kill');
      const copy = join(tempDir('drop-kill-snapshot'), 'copy');
      const hold = join(tempDir('drop-hold'), 'hold');
      const s = await start(dataDir, { HALVEX_TEST_HOLD_DROP_FILE: hold });
      await firstLife(s, mode);

      writeFileSync(hold, `${step}\n`);
      // Held before its record, the drop has not answered: the kill cuts it off.
      const dropped = s.send('DELETE', '/collections/dr').catch((err) => err);
      await s.waitForLog(/Drop removal held/);
      if (step !== 'before record') assert.equal(typeof (await dropped), 'string');
      assert.equal(existsSync(join(dataDir, 'dropped', 'dr')), step !== 'before record', 'recorded');
      await s.send('POST', `/operations/snapshot?snapshot_path=${encodeURIComponent(copy)}`);
      await s.kill();
      await dropped;

      const recorded = step !== 'before record';
      await secondLife(dataDir, mode, true, `${step}, ${mode}, written to`);
      assertLeftovers(dataDir, recorded, `${step}, ${mode}`);
      await secondLife(copy, mode, false, `${step}, ${mode}, from the snapshot`);
    });
  }
}

// A creation moves the files of its name that no drop recorded aside one entry at a time: a
// kill between two moves removes nothing and serves nothing of them, and the name created
// again moves the rest aside and starts empty.
test('SIGKILL while a creation moves an unrecorded drop\'s files aside: nothing is removed or read', async () => {
  const dataDir = tempDir('drop-kill-aside');
  const hold = join(tempDir('drop-hold'), 'hold');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_DROP_FILE: hold });
  await firstLife(s, 'realtime');
  writeFileSync(hold, 'before record\n');
  const dropped = s.send('DELETE', '/collections/dr').catch((err) => err);
  await s.waitForLog(/Drop removal held/);
  await s.kill();
  await dropped;

  s = await start(dataDir, { HALVEX_TEST_HOLD_DROP_FILE: hold });
  writeFileSync(hold, 'moved aside in part\n');
  const created = s.send('POST', '/collections', { name: 'dr', index_mode: 'realtime', fields }).catch((err) => err);
  await s.waitForLog(/Moving aside held/);
  await s.kill();
  await created;
  assert.equal(readdirSync(join(dataDir, 'unlisted')).length, 1);

  await secondLife(dataDir, 'realtime', true, 'moved aside in part');
  // Both moves together hold the old life's files.
  const aside = readdirSync(join(dataDir, 'unlisted')).map((d) => join(dataDir, 'unlisted', d));
  assert.equal(aside.length, 2);
  for (const file of [['indexes', 'dr', 'segments', 'manifest.bin'], ['overlays', 'dr.db']]) {
    assert.equal(aside.filter((d) => existsSync(join(d, ...file))).length, 1, file.join('/'));
  }
});
