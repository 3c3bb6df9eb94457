// No set of collections fills the write pool or the blocking pool that others need. The server
// runs with pools of four threads (HALVEX_TEST_POOL_THREADS) and long writes held inside their
// collection's write lock (HALVEX_TEST_HOLD_WRITE_FILE): one key's held imports into several
// collections leave a thread for another key's write, collection creation and alias changes
// have a thread of their own, and ingest commits waiting for a held collection hold no pool
// thread that a snapshot or a compaction needs. Each wait is bounded so that a wedge fails the
// test instead of hanging it; nothing asserts a speed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';
import { ingestConnection, msg, record } from './ingest_client.mjs';

const BOUND_MS = 60000;
// Threads of each pool: one key's writes may hold two of the write pool's.
const POOL = 4;
const json = { 'content-type': 'application/json' };
const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const docs = (prefix, count) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

async function start(tag, env) {
  const s = await startOn(tempDir(tag), {
    args: ['--log-level', 'debug'],
    env: { HALVEX_TEST_POOL_THREADS: String(POOL), ...env },
  });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
  });
  // A request that does not answer within the bound fails the test, naming itself.
  const bounded = async (path, init = {}) => {
    try {
      return await s.call(path, { ...init, signal: AbortSignal.timeout(BOUND_MS) });
    } catch (e) {
      if (e.name !== 'TimeoutError') throw e;
      throw new Error(`${init.method ?? 'GET'} ${path} did not answer in ${BOUND_MS} ms`);
    }
  };
  const send = (method, path, body, headers = {}) =>
    bounded(path, { method, headers: { ...json, ...headers }, body: JSON.stringify(body) });
  const importJson = (name, list) => bounded(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
  });
  const waitForLog = async (pattern) => {
    const until = Date.now() + BOUND_MS;
    while (!pattern.test(s.output())) {
      if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${s.output().slice(-3000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  return { ...s, bounded, send, importJson, waitForLog };
}

async function ok(r) {
  const text = await r.text();
  assert.ok(r.status === 200 || r.status === 201, `${r.status}: ${text}`);
  return text;
}

// A request started now and awaited later: a failure meanwhile is not a stray rejection.
function later(promise) {
  promise.catch(() => {});
  return promise;
}

test("one key's held imports into many collections leave threads for other keys and server-wide changes", async () => {
  const hold = join(tempDir('pool-share-hold'), 'hold');
  const s = await start('pool-share', { HALVEX_TEST_HOLD_WRITE_FILE: hold });
  const mine = ['a1', 'a2', 'a3', 'a4'];
  for (const name of [...mine, 'other']) {
    await ok(await s.send('POST', '/collections', { name, fields }));
  }
  const other = JSON.parse(await ok(await s.send('POST', '/keys', { description: 'other', actions: ['*'], collections: ['*'] }))).value;

  writeFileSync(hold, '');
  // The bootstrap key's imports, as many as the write pool has threads, each into a collection
  // of its own: each is held in its collection's write lock (a thread each) or waits for the
  // key's held ones (holding no thread).
  const held = [];
  for (const name of mine) {
    held.push(later(s.importJson(name, docs(name, 5))));
    await s.waitForLog(new RegExp(`Write held collection=${name}|Write waits for its key's other writes collection=${name}`));
  }
  // Another key writes to a collection of its own, and server-wide changes go on.
  await ok(await s.send('POST', '/collections/other/documents', { id: 'x', title: 'x', n: 1 }, { 'X-TYPESENSE-API-KEY': other }));
  await ok(await s.send('POST', '/collections', { name: 'fresh', fields }));
  await ok(await s.send('PUT', '/aliases/books', { collection_name: 'other' }));
  const r = await s.bounded('/health');
  assert.equal(r.status, 200);
  rmSync(hold);
  for (const answer of held) assert.doesNotMatch(await ok(await answer), /"success":false/);
});

test('ingest commits waiting for a held collection leave the blocking pool to a snapshot and a compaction', async () => {
  const dir = tempDir('pool-commits');
  const hold = join(dir, 'hold');
  const s = await start('pool-commits', { HALVEX_TEST_HOLD_WRITE_FILE: hold });
  await ok(await s.send('POST', '/collections', { name: 'books', index_mode: 'batch', fields }));
  await ok(await s.send('POST', '/collections', { name: 'live', index_mode: 'realtime', fields }));
  await ok(await s.importJson('books', docs('a', 10)));
  await ok(await s.importJson('live', docs('l', 10)));

  writeFileSync(hold, '');
  const held = later(s.importJson('books', docs('b', 10)));
  await s.waitForLog(/Write held collection=books/);
  // More commits into the held collection than the blocking pool has threads.
  const commits = [];
  for (let i = 0; i < POOL + 2; i++) {
    const conn = await ingestConnection(s.ingestPort);
    closers.push(async () => conn.close());
    assert.equal((await conn.send(msg.start('books'))).type, 'ack');
    assert.equal((await conn.send(msg.docs(docs(`c${i}-`, 5).map((d) => record(fields, d))))).type, 'ack');
    commits.push(later(conn.send(msg.commit())));
  }
  // Time for the commits to reach wherever they wait; the checks below hold either way.
  await new Promise((r) => setTimeout(r, 500));
  await ok(await s.bounded(`/operations/snapshot?snapshot_path=${encodeURIComponent(join(dir, 'snap'))}`, { method: 'POST' }));
  const compacted = JSON.parse(await ok(await s.bounded('/collections/live/documents/compact', { method: 'POST' })));
  assert.equal(compacted.ok, true);
  rmSync(hold);
  assert.doesNotMatch(await ok(await held), /"success":false/);
  for (const answer of await Promise.all(commits)) assert.equal(answer?.type, 'ack', JSON.stringify(answer));
  const found = await s.bounded('/collections/books/documents/search?q=*&query_by=title');
  assert.ok(JSON.parse(await ok(found)).found >= 5);
});

test("a write waiting for its key's share holds no other key's writes to its collection", async () => {
  const hold = join(tempDir('pool-parked-hold'), 'hold');
  const s = await start('pool-parked', { HALVEX_TEST_HOLD_WRITE_FILE: hold });
  for (const name of ['a1', 'a2', 'shared']) {
    await ok(await s.send('POST', '/collections', { name, fields }));
  }
  const other = JSON.parse(await ok(await s.send('POST', '/keys', { description: 'other', actions: ['*'], collections: ['*'] }))).value;

  writeFileSync(hold, '');
  // The bootstrap key's share of the pool: two held imports.
  const held = [];
  for (const name of ['a1', 'a2']) {
    held.push(later(s.importJson(name, docs(name, 5))));
    await s.waitForLog(new RegExp(`Write held collection=${name}`));
  }
  // Its writes to the shared collection wait in its line.
  const parked = [later(s.importJson('shared', docs('p', 5))),
    later(s.send('POST', '/collections/shared/documents', { id: 'p-one', title: 'p', n: 1 }))];
  let settled = 0;
  for (const p of parked) p.then(() => settled++, () => settled++);
  await s.waitForLog(/Write waits for its key's other writes collection=shared/);
  // Another key's writes to that collection, by HTTP and through the agent endpoint, go past them.
  await ok(await s.send('POST', '/collections/shared/documents', { id: 'x', title: 'x', n: 1 }, { 'X-TYPESENSE-API-KEY': other }));
  const agent = await ok(await s.send('POST', '/api/mcp', { jsonrpc: '2.0', id: 1, method: 'tools/call',
    params: { name: 'upsert_document', arguments: { collection: 'shared', document: { id: 'y', title: 'y', n: 2 } } } },
  { 'X-TYPESENSE-API-KEY': other }));
  assert.equal(JSON.parse(agent).result.content[0].text, '{"id":"y","success":true}');
  assert.equal(settled, 0);
  rmSync(hold);
  for (const answer of [...held, ...parked]) assert.doesNotMatch(await ok(await answer), /"success":false/);
  const found = await s.bounded('/collections/shared/documents/search?q=*&query_by=title');
  assert.equal(JSON.parse(await ok(found)).found, 8);
});
