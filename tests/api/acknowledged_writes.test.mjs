// What a write acknowledges is in the collection and on disk, whatever fails after it and
// whatever runs beside it: by-filter writes on batch collections, binary imports and ingest
// commits. A full disk is simulated by HALVEX_TEST_DISK_FULL_FILE (while the file exists,
// file writes fail with ENOSPC); HALVEX_TEST_HOLD_BUILD_FILE holds a binary import's or a
// commit's build, before it is installed, while the file it names exists.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, freePort, spawnTracked, stopChild } from './harness.mjs';
import { ingestConnection, msg, record } from './ingest_client.mjs';

const KEY = 'acknowledged-key';
const json = { 'content-type': 'application/json' };
const dirs = [];
const running = new Set();

after(async () => {
  await Promise.all([...running].map((c) => stopChild(c, 2000)));
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

function tempDir(tag) {
  const d = mkdtempSync(join(tmpdir(), `halvex-${tag}-`));
  dirs.push(d);
  return d;
}

const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const schema = (name, mode) => ({ name, index_mode: mode, fields });
const docs = (prefix, count) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

function hvbf(list) {
  const h = Buffer.alloc(16);
  h.write('HVBF', 0, 'latin1');
  h.writeUInt32LE(1, 4);
  h.writeUInt32LE(list.length, 8);
  return Buffer.concat([h, ...list.map((d) => record(fields, d))]);
}

// Starts the binary on `dataDir` and resolves once /health answers.
async function start(dataDir, env = {}) {
  const port = await freePort();
  const ingestPort = await freePort();
  const child = spawnTracked(BIN, ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr',
    `127.0.0.1:${ingestPort}`, '--data-dir', dataDir, '--api-key', KEY],
  { env: { ...process.env, NO_COLOR: '1', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const closed = new Promise((r) => child.on('close', (code) => r(code)));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`halvex exited with ${child.exitCode}:\n${out}`);
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {
      // not up yet
    }
    if (Date.now() > deadline) throw new Error(`halvex did not start:\n${out}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const call = (path, init = {}) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': KEY, ...(init.headers ?? {}) } });
  const s = {
    ingestPort,
    call,
    output: () => out,
    send: (method, path, body) => call(path, { method, headers: json, body: JSON.stringify(body) }),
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
    // Polls the output for `pattern`; the bound only stops a broken run.
    async waitForLog(pattern) {
      const until = Date.now() + 60000;
      while (!pattern.test(out)) {
        if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${out}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async stop() {
      child.kill('SIGTERM');
      const code = await closed;
      running.delete(child);
      assert.equal(code, 0, out);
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
  let r = await s.importBinary('books', docs('a', 6));
  assert.equal(r.status, 200);
  assert.equal((await r.json()).num_imported, 6);
  const before = sortedIds(docs('a', 6));
  assert.deepEqual(await s.ids('books'), before);

  const counted = () => (s.output().match(/Binary file import complete|Ingest committed/g) ?? []).length;
  const countedBefore = counted();
  writeFileSync(trigger, '');
  const filter = `filter_by=${encodeURIComponent('n:<3')}`;
  const failures = [
    ['delete by filter', await s.call(`/collections/books/documents?${filter}`, { method: 'DELETE' })],
    ['update by filter', await s.send('PATCH', `/collections/books/documents?${filter}`, { title: 'changed' })],
    ['binary import', await s.importBinary('books', docs('b', 4))],
  ];
  for (const [what, f] of failures) {
    const text = await f.text();
    assert.equal(f.status, 500, `${what}: ${text}`);
    assert.match(JSON.parse(text).message, /^Failed to persist index to disk: /, what);
    assert.ok(!text.includes(dataDir), text);
  }
  const commit = await ingestCommit(s, 'books', docs('c', 3));
  assert.equal(commit.type, 'error', JSON.stringify(commit));
  assert.equal(commit.code, 8);
  assert.match(commit.message, /^Failed to persist index to disk: /);
  // Nothing of the refused writes stays, and nothing counts them.
  assert.deepEqual(await s.ids('books'), before);
  assert.equal(await s.count('books'), 6);
  assert.equal((await (await s.call('/collections/books/documents/a0')).json()).title, 'a 0');
  assert.equal(counted(), countedBefore, s.output());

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
  writeFileSync(hold, '');
  const imported = s.importBinary(name, list);
  await s.waitForLog(/Index build held/);
  const written = write();
  await Promise.race([written, new Promise((r) => setTimeout(r, 500))]);
  rmSync(hold);
  return Promise.all([imported, written]);
}

test('writes beside a held binary import build are neither lost nor lose the import', async () => {
  const dataDir = tempDir('ack-race');
  const hold = join(tempDir('hold'), 'hold-build');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_BUILD_FILE: hold });
  for (const name of ['books', 'shelf']) {
    assert.equal((await s.send('POST', '/collections', schema(name, 'batch'))).status, 200);
  }

  // A schema change while the import builds: the import is kept through the change.
  const list = docs('a', 5);
  const [imported, patched] = await besideHeldImport(s, hold, 'books', list,
    () => s.send('PATCH', '/collections/books', { fields: [{ name: 'year', type: 'int32', optional: true }] }));
  assert.equal(imported.status, 200, await imported.clone().text());
  assert.equal(patched.status, 200, await patched.clone().text());
  assert.deepEqual(await s.ids('books'), sortedIds(list));

  // A single document written while the import builds is not wiped by it.
  const [again, created] = await besideHeldImport(s, hold, 'shelf', list,
    () => s.send('POST', '/collections/shelf/documents', { id: 'single', title: 'single', n: 9 }));
  assert.equal(again.status, 200);
  assert.equal(created.status, 201, await created.clone().text());
  assert.deepEqual(await s.ids('shelf'), sortedIds([...list, { id: 'single' }]));
  await s.stop();

  s = await start(dataDir);
  assert.deepEqual(await s.ids('books'), sortedIds(list));
  assert.deepEqual(await s.ids('shelf'), sortedIds([...list, { id: 'single' }]));
  await s.stop();
});

test('an ingest commit is acknowledged only into the live collection, held or not', async () => {
  const dataDir = tempDir('ack-commit');
  const hold = join(tempDir('hold'), 'hold-build');
  const s = await start(dataDir, { HALVEX_TEST_HOLD_BUILD_FILE: hold });
  assert.equal((await s.send('POST', '/collections', schema('books', 'batch'))).status, 200);
  let r = await s.importBinary('books', docs('a', 2));
  assert.equal(r.status, 200);
  await r.arrayBuffer();

  // Suspended between the session's documents and its Commit: refused, never acknowledged.
  const refused = await ingestCommit(s, 'books', docs('b', 4), async () => {
    const suspended = await s.call('/collections/books/suspend', { method: 'POST' });
    assert.equal(suspended.status, 200, await suspended.clone().text());
  });
  assert.deepEqual([refused.type, refused.code, refused.message],
    ['error', 1, 'Collection `books` not found.']);
  r = await s.call('/collections/books/resume', { method: 'POST' });
  assert.equal(r.status, 200, await r.clone().text());
  assert.deepEqual(await s.ids('books'), ['a0', 'a1']);

  // A single document written while a commit builds lands after the commit's index.
  writeFileSync(hold, '');
  const committed = ingestCommit(s, 'books', docs('c', 3));
  await s.waitForLog(/Index build held/);
  const created = s.send('POST', '/collections/books/documents', { id: 'single', title: 'single', n: 1 });
  await Promise.race([created, new Promise((res) => setTimeout(res, 500))]);
  rmSync(hold);
  const [ack, single] = await Promise.all([committed, created]);
  assert.deepEqual([ack.type, ack.count], ['ack', 3]);
  assert.equal(single.status, 201);
  assert.deepEqual(await s.ids('books'), ['c0', 'c1', 'c2', 'single']);
  await s.stop();
});
