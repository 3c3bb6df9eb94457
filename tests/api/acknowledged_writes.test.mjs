// What a write acknowledges is in the collection and on disk, whatever fails after it and
// whatever runs beside it: by-filter writes on batch collections, binary imports and ingest
// commits. A full disk is simulated by HALVEX_TEST_DISK_FULL_FILE (while the file exists,
// file writes fail with ENOSPC); HALVEX_TEST_HOLD_BUILD_FILE holds a binary import's or a
// commit's build, before it is installed, while the file it names exists;
// HALVEX_TEST_HOLD_INSTALL_FILE holds such a build once built (a binary import's segments
// written to their generation), before it is installed; HALVEX_TEST_HOLD_PURGE_FILE holds a
// save that has written its index, before it purges the folded ids from the overlay store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';
import { binaryDocumentFile, ingestConnection, msg, record } from './ingest_client.mjs';

const KEY = 'acknowledged-key';
const json = { 'content-type': 'application/json' };

const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const schema = (name, mode) => ({ name, index_mode: mode, fields });
const docs = (prefix, count) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

const hvbf = (list) => binaryDocumentFile(fields, list);

// Starts the binary on `dataDir` and resolves once /health answers.
async function start(dataDir, env = {}, args = []) {
  const { call, child, closed, output, ingestPort } =
    await startOn(dataDir, { env, args, apiKey: KEY });
  const s = {
    ingestPort,
    async kill() {
      child.kill('SIGKILL');
      await closed;
    },
    call,
    output,
    send: (method, path, body) => call(path, { method, headers: json, body: JSON.stringify(body) }),
    importJson: (name, list) => call(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
    }),
    importBinary: (name, list) => call(`/collections/${name}/documents/import-binary`, { method: 'POST', body: hvbf(list) }),
    async count(name) {
      const r = await call(`/collections/${name}`);
      assert.equal(r.status, 200);
      return (await r.json()).num_documents;
    },
    async ids(name) {
      const r = await call(`/collections/${name}/documents/search?q=*&query_by=title&per_page=250`);
      assert.equal(r.status, 200);
      return (await r.json()).hits.map((h) => h.document.id).sort();
    },
    // Polls the output until `pattern` (global) occurs `times` times; the bound only stops a
    // broken run.
    async waitForLog(pattern, times = 1) {
      const until = Date.now() + 60000;
      while ((output().match(pattern) ?? []).length < times) {
        if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${output()}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async stop() {
      child.kill('SIGTERM');
      const code = await closed;
      assert.equal(code, 0, output());
    },
  };
  return s;
}

const sortedIds = (list) => list.map((d) => d.id).sort();

// Runs one ingest session on `name` with `list` and resolves the Commit's answer.
async function ingestCommit(s, name, list, beforeCommit = async () => {}) {
  const conn = await ingestConnection(s.ingestPort);
  try {
    assert.equal((await conn.send(msg.start(name))).type, 'ack');
    assert.equal((await conn.send(msg.docs(list.map((d) => record(fields, d))))).type, 'ack');
    await beforeCommit();
    return await conn.send(msg.commit());
  } finally {
    conn.close();
  }
}

test('writes whose save fails on a full disk answer an error and leave nothing behind', async () => {
  const dataDir = tempDir('ack-full');
  const trigger = join(tempDir('trigger'), 'disk-full');
  let s = await start(dataDir, { HALVEX_TEST_DISK_FULL_FILE: trigger });
  assert.equal((await s.send('POST', '/collections', schema('books', 'batch'))).status, 200);
  let r = await s.importJson('books', docs('a', 6));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  const before = sortedIds(docs('a', 6));
  assert.deepEqual(await s.ids('books'), before);

  writeFileSync(trigger, '');
  const filter = `filter_by=${encodeURIComponent('n:<3')}`;
  const answers = [];
  for (const [what, send] of [
    ['delete by filter', () => s.call(`/collections/books/documents?${filter}`, { method: 'DELETE' })],
    ['update by filter', () => s.send('PATCH', `/collections/books/documents?${filter}`, { title: 'changed' })],
    ['binary import', () => s.importBinary('books', docs('b', 4))],
  ]) {
    const f = await send();
    const text = await f.text();
    assert.ok(!text.includes(dataDir), text);
    answers.push([what, f.status, /^Failed to persist index to disk: /.test(JSON.parse(text).message ?? '')]);
  }
  const commit = await ingestCommit(s, 'books', docs('c', 3));
  answers.push(['ingest commit', commit.code, /^Failed to persist index to disk: /.test(commit.message ?? '')]);
  assert.deepEqual(answers, [
    ['delete by filter', 500, true],
    ['update by filter', 500, true],
    ['binary import', 500, true],
    ['ingest commit', 8, true],
  ]);
  // Nothing of the refused writes stays, and nothing counts them.
  assert.deepEqual(await s.ids('books'), before);
  assert.equal(await s.count('books'), 6);
  assert.equal((await (await s.call('/collections/books/documents/a0')).json()).title, 'a 0');
  assert.doesNotMatch(s.output(), /Binary file import complete|Ingest committed/);

  rmSync(trigger);
  await s.stop();
  s = await start(dataDir);
  assert.deepEqual(await s.ids('books'), before);
  assert.equal((await (await s.call('/collections/books/documents/a1')).json()).title, 'a 1');
  // With room again each write is answered once saved, and is there after a restart.
  r = await s.call(`/collections/books/documents?${filter}`, { method: 'DELETE' });
  assert.deepEqual([r.status, await r.json()], [200, { num_deleted: 3 }]);
  r = await s.send('PATCH', `/collections/books/documents?filter_by=${encodeURIComponent('n:>=3')}`, { title: 'changed' });
  assert.deepEqual([r.status, await r.json()], [200, { num_updated: 3 }]);
  await s.stop();
  s = await start(dataDir);
  assert.deepEqual(await s.ids('books'), ['a3', 'a4', 'a5']);
  assert.equal((await (await s.call('/collections/books/documents/a4')).json()).title, 'changed');
  await s.stop();
});

// Sends `write` while a binary import's build is held, then lets the build go on once the
// write has answered or has had half a second (a write that waits for the import is the
// behaviour sought; the wait only gives a write that does not wait the time to answer first).
async function besideHeldImport(s, hold, name, list, write) {
  const held = (s.output().match(/Index build held/g) ?? []).length;
  writeFileSync(hold, '');
  const imported = s.importBinary(name, list);
  await s.waitForLog(/Index build held/g, held + 1);
  const written = write();
  await Promise.race([written, new Promise((r) => setTimeout(r, 500))]);
  rmSync(hold);
  return Promise.all([imported, written]);
}

test('a schema change beside a held binary import keeps the import', async () => {
  const dataDir = tempDir('ack-schema');
  const hold = join(tempDir('hold'), 'hold-build');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_BUILD_FILE: hold });
  assert.equal((await s.send('POST', '/collections', schema('books', 'batch'))).status, 200);
  const list = docs('a', 5);
  const [imported, patched] = await besideHeldImport(s, hold, 'books', list,
    () => s.send('PATCH', '/collections/books', { fields: [{ name: 'year', type: 'int32', optional: true }] }));
  assert.equal(imported.status, 200, await imported.clone().text());
  assert.equal(patched.status, 200, await patched.clone().text());
  assert.deepEqual(await s.ids('books'), sortedIds(list));
  await s.stop();
  s = await start(dataDir);
  assert.deepEqual(await s.ids('books'), sortedIds(list));
  await s.stop();
});

test('a document written beside a held binary import or commit build is not wiped by it', async () => {
  const dataDir = tempDir('ack-single');
  const hold = join(tempDir('hold'), 'hold-build');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_BUILD_FILE: hold });
  assert.equal((await s.send('POST', '/collections', schema('books', 'batch'))).status, 200);
  const list = docs('a', 5);
  const [imported, created] = await besideHeldImport(s, hold, 'books', list,
    () => s.send('POST', '/collections/books/documents', { id: 'single', title: 'single', n: 9 }));
  assert.equal(imported.status, 200);
  assert.equal(created.status, 201, await created.clone().text());
  assert.deepEqual(await s.ids('books'), sortedIds([...list, { id: 'single' }]));

  // The same beside an ingest commit's build.
  writeFileSync(hold, '');
  const committed = ingestCommit(s, 'books', docs('c', 3));
  await s.waitForLog(/Index build held/g, 2);
  const second = s.send('POST', '/collections/books/documents', { id: 'second', title: 'second', n: 1 });
  await Promise.race([second, new Promise((res) => setTimeout(res, 500))]);
  rmSync(hold);
  const [ack, written] = await Promise.all([committed, second]);
  assert.deepEqual([ack.type, ack.count], ['ack', 3]);
  assert.equal(written.status, 201);
  assert.deepEqual(await s.ids('books'), ['c0', 'c1', 'c2', 'second']);
  await s.stop();
  s = await start(dataDir);
  assert.deepEqual(await s.ids('books'), ['c0', 'c1', 'c2', 'second']);
  await s.stop();
});

test('a commit into a collection suspended since StartIngest is refused', async () => {
  const dataDir = tempDir('ack-commit');
  const s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', schema('books', 'batch'))).status, 200);
  let r = await s.importJson('books', docs('a', 2));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  const refused = await ingestCommit(s, 'books', docs('b', 4), async () => {
    const suspended = await s.call('/collections/books/suspend', { method: 'POST' });
    assert.equal(suspended.status, 200, await suspended.clone().text());
  });
  assert.deepEqual([refused.type, refused.code, refused.message],
    ['error', 1, 'Collection `books` not found.']);
  r = await s.call('/collections/books/resume', { method: 'POST' });
  assert.equal(r.status, 200, await r.clone().text());
  assert.deepEqual(await s.ids('books'), ['a0', 'a1']);
  await s.stop();
});

// A save writes the index of one compaction; a later compaction folds realtime writes of the
// same ids and its save fails on a full disk. The first save's purge must not take those writes
// out of the overlay store: after a clean restart the store is their only copy. It still takes
// out the ids that its index holds in their last form.
test('realtime writes folded while an earlier save finishes survive its purge and a failed save', async () => {
  const dataDir = tempDir('ack-purge');
  const trigger = join(tempDir('trigger'), 'disk-full');
  const hold = join(tempDir('hold'), 'hold-purge');
  let s = await start(dataDir, { HALVEX_TEST_DISK_FULL_FILE: trigger, HALVEX_TEST_HOLD_PURGE_FILE: hold });
  assert.equal((await s.send('POST', '/collections', schema('live', 'realtime'))).status, 200);
  let r = await s.importJson('live', docs('a', 6));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  const compact = async () => {
    const c = await s.call('/collections/live/documents/compact', { method: 'POST' });
    assert.equal(c.status, 200, await c.clone().text());
    return (await c.json()).docs_compacted;
  };

  // The first compaction's save is written and held before its purge; the compaction answers
  // once both are done.
  writeFileSync(hold, '');
  const first = compact();
  await s.waitForLog(/Overlay purge held/g);
  r = await s.call(`/collections/live/documents?filter_by=${encodeURIComponent('n:<2')}`, { method: 'DELETE' });
  assert.deepEqual([r.status, await r.json()], [200, { num_deleted: 2 }]);
  r = await s.call('/collections/live/documents/a2', { method: 'DELETE' });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  r = await s.send('PATCH', `/collections/live/documents?filter_by=${encodeURIComponent('n:=3')}`, { title: 'changed' });
  assert.deepEqual([r.status, await r.json()], [200, { num_updated: 1 }]);
  // The second compaction folds those writes; its save fails, and it says so.
  writeFileSync(trigger, '');
  const failed = await s.call('/collections/live/documents/compact', { method: 'POST' });
  assert.equal(failed.status, 500);
  assert.match((await failed.json()).message, /^Failed to persist index to disk: /);
  assert.match(s.output(), /ERROR halvex::server::routes: Failed to persist index to disk/);
  rmSync(trigger);
  rmSync(hold);
  assert.equal(await first, 6);
  const expected = ['a3', 'a4', 'a5'];
  assert.deepEqual(await s.ids('live'), expected);
  await s.stop();

  s = await start(dataDir);
  assert.deepEqual(await s.ids('live'), expected);
  assert.equal(await s.count('live'), 3);
  assert.equal((await (await s.call('/collections/live/documents/a3')).json()).title, 'changed');
  // The store kept the second fold's writes only: a4 and a5 are in the saved index as written.
  assert.match(s.output(), /Recovered overlay from disk collection=live docs=1 tombstones=3/);
  // A kill after the restart brings back none of the deletes.
  await s.kill();
  s = await start(dataDir);
  assert.deepEqual(await s.ids('live'), expected);
  await s.stop();
});

test('deletes folded into a saved index survive a kill that comes before the overlay store wrote them', async () => {
  const dataDir = tempDir('ack-kill');
  const hold = join(tempDir('hold'), 'hold-purge');
  // The store writes a batch only when a save asks for it, or at a clean stop.
  const args = ['--overlay-flush-interval-ms', '600000'];
  let s = await start(dataDir, {}, args);
  assert.equal((await s.send('POST', '/collections', schema('live', 'realtime'))).status, 200);
  let r = await s.importJson('live', docs('k', 4));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  await s.stop();  // the store holds k0..k3

  s = await start(dataDir, { HALVEX_TEST_HOLD_PURGE_FILE: hold }, args);
  // Folded and saved; the purge of the store's copies waits, so they stay in the store. Each
  // compaction answers after its purge, which the kill below cuts short.
  const unanswered = [];
  const compactHeld = () => {
    unanswered.push(s.call('/collections/live/documents/compact', { method: 'POST' }).catch(() => null));
  };
  writeFileSync(hold, '');
  compactHeld();
  await s.waitForLog(/Overlay purge held/g);
  r = await s.call('/collections/live/documents/k1', { method: 'DELETE' });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  const conn = await ingestConnection(s.ingestPort);
  try {
    assert.deepEqual((({ type, count }) => ({ type, count }))(await conn.send(msg.remove('live', ['k2']))),
      { type: 'ack', count: 1 });
  } finally {
    conn.close();
  }
  // The deletes are folded, and the index that holds them is saved before the kill.
  compactHeld();
  await s.waitForLog(/Overlay purge held/g, 2);
  await s.kill();
  await Promise.all(unanswered);
  rmSync(hold);

  s = await start(dataDir, {}, args);
  assert.deepEqual(await s.ids('live'), ['k0', 'k3']);
  assert.equal(await s.count('live'), 2);
  for (const id of ['k1', 'k2']) {
    r = await s.call(`/collections/live/documents/${id}`);
    assert.equal(r.status, 404, id);
    await r.arrayBuffer();
  }
  await s.stop();
});

// A whole-index build held between its build (a binary import's segments already written to
// their own generation) and its install; snapshots then save and copy the index it is about to
// replace. The build answers once installed and saved, and after a SIGKILL every one of its
// documents is there.
test('a snapshot while a built binary import or commit waits for its install keeps the build', async () => {
  const dataDir = tempDir('ack-snapshot');
  const hold = join(tempDir('hold'), 'hold-install');
  const copy = join(tempDir('snapshot'), 'copy');
  // Runs of 4 documents: the import writes several segments into its generation.
  const env = { HALVEX_TEST_HOLD_INSTALL_FILE: hold, HALVEX_STREAMING_SEGMENT_SIZE: '4' };
  let s = await start(dataDir, env);
  assert.equal((await s.send('POST', '/collections', schema('books', 'batch'))).status, 200);
  const r = await s.importJson('books', docs('a', 6));
  assert.equal(r.status, 200);
  await r.arrayBuffer();

  const rows = [
    ['binary import', docs('b', 10), async (list) => {
      const res = await s.importBinary('books', list);
      return [res.status, (await res.json()).num_imported];
    }, [200, 10]],
    ['ingest commit', docs('c', 7), async (list) => {
      const ack = await ingestCommit(s, 'books', list);
      return [ack.type, ack.count];
    }, ['ack', 7]],
  ];
  for (const [what, list, send, answer] of rows) {
    writeFileSync(hold, '');
    const answered = send(list);
    await s.waitForLog(/Index build install held/g);  // once per process: restarted below
    for (const path of ['/operations/snapshot', `/operations/snapshot?snapshot_path=${encodeURIComponent(copy)}`]) {
      const snap = await s.call(path, { method: 'POST' });
      assert.equal(snap.status, 200, `${what}: ${await snap.text()}`);
    }
    rmSync(hold);
    assert.deepEqual(await answered, answer, what);
    assert.deepEqual(await s.ids('books'), sortedIds(list), what);
    await s.kill();
    s = await start(dataDir, env);
    assert.doesNotMatch(s.output(), /segments lost|are missing|ERROR/, what);
    assert.deepEqual(await s.ids('books'), sortedIds(list), what);
  }
  await s.stop();
});

// Both compaction endpoints answer once the folded index is saved: a save that fails on a full
// disk is a 500, and the folded documents are still there after a restart.
test('a compaction whose save fails answers 500 and loses nothing', async () => {
  const rows = [
    ['/collections/live/documents/compact', /^Failed to persist index to disk: /],
    ['/operations/db/compact', /^persist `live`: /],
  ];
  for (const [path, message] of rows) {
    const dataDir = tempDir('ack-compact');
    const trigger = join(tempDir('trigger'), 'disk-full');
    let s = await start(dataDir, { HALVEX_TEST_DISK_FULL_FILE: trigger });
    assert.equal((await s.send('POST', '/collections', schema('live', 'realtime'))).status, 200);
    const r = await s.importJson('live', docs('a', 5));
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    writeFileSync(trigger, '');
    const c = await s.call(path, { method: 'POST' });
    const text = await c.text();
    assert.equal(c.status, 500, `${path}: ${text}`);
    assert.match(JSON.parse(text).message, message, path);
    assert.ok(!text.includes(dataDir), text);
    assert.deepEqual(await s.ids('live'), sortedIds(docs('a', 5)), path);
    rmSync(trigger);
    // With room again the compaction is answered once saved.
    const again = await s.call(path, { method: 'POST' });
    assert.equal(again.status, 200, `${path}: ${await again.text()}`);
    await s.kill();
    s = await start(dataDir);
    assert.deepEqual(await s.ids('live'), sortedIds(docs('a', 5)), path);
    await s.stop();
  }
});
