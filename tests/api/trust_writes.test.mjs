// No acknowledged write is lost and none is reported wrongly: a disk that fills (simulated by
// HALVEX_TEST_DISK_FULL_FILE: while the file it names exists, file writes fail with ENOSPC and
// overlay-store commits fail as on a full disk) and damaged files found at start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';

const KEY = 'trust-writes-key';
const json = { 'content-type': 'application/json' };

// Starts the binary on `dataDir` and resolves once /health answers.
async function start(dataDir, { args = [], env = {} } = {}) {
  const { call, child, closed, output } =
    await startOn(dataDir, { args, env, apiKey: KEY });
  return {
    call,
    output,
    post: (path, body) => call(path, { method: 'POST', headers: json, body: JSON.stringify(body) }),
    importDocs: (name, docs) => call(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
    }),
    async count(name) {
      const r = await call(`/collections/${name}`);
      assert.equal(r.status, 200);
      return (await r.json()).num_documents;
    },
    async found(name) {
      const r = await call(`/collections/${name}/documents/search?q=*&query_by=title&per_page=1`);
      assert.equal(r.status, 200);
      return (await r.json()).found;
    },
    // SIGTERM; resolves the exit status once the process is gone.
    async terminate() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      const code = await closed;
      clearTimeout(timer);
      return code;
    },
  };
}

async function stopCleanly(s) {
  const code = await s.terminate();
  assert.equal(code, 0, s.output());
  assert.match(s.output(), /INFO halvex_server: Halvex shut down cleanly\n/);
}

const schema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }],
});
const docs = (prefix, count) => Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

function assertAllSucceeded(text, count) {
  const lines = text.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, count);
  for (const l of lines) assert.equal(JSON.parse(l).success, true, l);
}

// Polls `check` (an async predicate) until it holds; the bound only stops a broken run.
async function until(what, check, output) {
  const deadline = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`never: ${what}\n${output()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A single write that answers 201 is acknowledged and joins `expected`; resolves the status.
async function probe(s, name, expected, id) {
  const r = await s.post(`/collections/${name}/documents`, { id, title: `probe ${id}`, n: 0 });
  const body = await r.json();
  if (r.status === 201) expected.add(id);
  return { status: r.status, body };
}

test('realtime writes acknowledged before the disk fills are retried and survive a restart; 503 meanwhile', async () => {
  const dataDir = tempDir('full-rt');
  const trigger = join(tempDir('trigger'), 'disk-full');
  const env = { HALVEX_TEST_DISK_FULL_FILE: trigger };
  let s = await start(dataDir, { args: ['--overlay-flush-interval-ms', '50'], env });
  assert.equal((await s.post('/collections', schema('live', 'realtime'))).status, 200);
  const expected = new Set();
  const first = docs('a', 30);
  let r = await s.importDocs('live', first);
  assert.equal(r.status, 200);
  assertAllSucceeded(await r.text(), first.length);
  first.forEach((d) => expected.add(d.id));

  writeFileSync(trigger, '');  // the disk is full from here
  const second = docs('b', 20);
  r = await s.importDocs('live', second);
  // Acknowledged before any commit failed, or refused: never acknowledged and then lost.
  if (r.status === 200) {
    assertAllSucceeded(await r.text(), second.length);
    second.forEach((d) => expected.add(d.id));
  } else {
    assert.equal(r.status, 503);
    await r.arrayBuffer();
  }
  let n = 0;
  let refused;
  await until('a write is refused', async () => {
    refused = await probe(s, 'live', expected, `p${n++}`);
    return refused.status === 503;
  }, s.output);
  assert.equal(refused.body.message, 'Writes to collection `live` are refused: its changes cannot be ' +
    'written to disk (Failed to commit overlay batch: database or disk is full). Retry later.');
  assert.match(s.output(), /ERROR halvex::persistence::overlay: Failed to commit overlay batch: database or disk is full/);

  // Every realtime write path refuses while the store cannot commit.
  r = await s.importDocs('live', docs('c', 5));
  assert.equal(r.status, 503);
  assert.match((await r.json()).message, /^Writes to collection `live` are refused/);
  r = await s.call('/collections/live/documents/a1', { method: 'PATCH', headers: json, body: JSON.stringify({ title: 'changed' }) });
  assert.equal(r.status, 503);
  await r.arrayBuffer();
  r = await s.call('/collections/live/documents/a2', { method: 'DELETE' });
  assert.equal(r.status, 503);
  await r.arrayBuffer();
  r = await s.call(`/collections/live/documents?filter_by=${encodeURIComponent('n:>=0')}`, { method: 'DELETE' });
  assert.equal(r.status, 503);
  await r.arrayBuffer();
  r = await s.call(`/collections/live/documents?filter_by=${encodeURIComponent('n:>=0')}`, { method: 'PATCH', headers: json, body: JSON.stringify({ title: 'changed' }) });
  assert.equal(r.status, 503);
  await r.arrayBuffer();
  assert.equal((await (await s.call('/collections/live/documents/a1')).json()).title, 'a 1');
  assert.equal(await s.count('live'), expected.size);

  rmSync(trigger);  // room again: the kept batch commits and writes are taken again
  await until('writes are accepted again', async () => (await probe(s, 'live', expected, `q${n++}`)).status === 201, s.output);
  assert.match(s.output(), /INFO halvex::persistence::overlay: Overlay store commits again; writes are accepted/);
  await stopCleanly(s);

  s = await start(dataDir);
  assert.equal(await s.count('live'), expected.size, s.output());
  for (const id of expected) {
    const got = await s.call(`/collections/live/documents/${id}`);
    assert.equal(got.status, 200, `${id} was acknowledged`);
    await got.arrayBuffer();
  }
  await stopCleanly(s);
});

test('shutdown while acknowledged writes cannot be written exits non-zero with an ERROR', async () => {
  const dataDir = tempDir('full-stop');
  const trigger = join(tempDir('trigger'), 'disk-full');
  const s = await start(dataDir, { args: ['--overlay-flush-interval-ms', '50'], env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  assert.equal((await s.post('/collections', schema('live', 'realtime'))).status, 200);
  writeFileSync(trigger, '');
  const expected = new Set();
  let n = 0;
  await until('a write is refused', async () => (await probe(s, 'live', expected, `p${n++}`)).status === 503, s.output);
  assert.ok(expected.size > 0, "a write was acknowledged before the commits failed");
  const code = await s.terminate();
  assert.notEqual(code, 0, s.output());
  assert.match(s.output(), /ERROR halvex::persistence::overlay: Overlay store closed with acknowledged writes not written to disk/);
  assert.match(s.output(), /ERROR halvex_server: Shutdown with acknowledged writes not written to disk unwritten_overlay_operations=[1-9]\d* collections=live\n/);
  assert.doesNotMatch(s.output(), /shut down cleanly/);
});

// Once the disk has room again: `more` new documents import, and after a restart the books
// count `count` and the failed write's b0 is not there.
async function writesAgainAndKeeps(s, dataDir, more, count) {
  const r = await s.importDocs('books', docs('d', more));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  await stopCleanly(s);
  const again = await start(dataDir);
  assert.equal(await again.count('books'), count);
  assert.equal((await again.call('/collections/books/documents/b0')).status, 404);
  await stopCleanly(again);
}

test('a batch write whose save fails answers an error and is undone', async () => {
  const dataDir = tempDir('full-batch');
  const trigger = join(tempDir('trigger'), 'disk-full');
  let s = await start(dataDir, { env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  assert.equal((await s.post('/collections', schema('books', 'batch'))).status, 200);
  let r = await s.importDocs('books', docs('a', 5));
  assert.equal(r.status, 200);
  assertAllSucceeded(await r.text(), 5);

  writeFileSync(trigger, '');
  const failures = [
    await s.importDocs('books', docs('b', 3)),
    await s.post('/collections/books/documents', { id: 'c0', title: 'c', n: 1 }),
    await s.call('/collections/books/documents/a0', { method: 'PATCH', headers: json, body: JSON.stringify({ title: 'changed' }) }),
    await s.call('/collections/books/documents/a1', { method: 'DELETE' }),
  ];
  for (const f of failures) {
    assert.equal(f.status, 500);
    const { message } = await f.json();
    assert.match(message, /^Failed to persist index to disk: /);
    assert.ok(!message.includes(dataDir), message);
  }
  // Nothing of the refused writes stays.
  assert.equal(await s.count('books'), 5);
  assert.equal(await s.found('books'), 5);
  for (const id of ['b0', 'c0']) assert.equal((await s.call(`/collections/books/documents/${id}`)).status, 404);
  assert.equal((await (await s.call('/collections/books/documents/a0')).json()).title, 'a 0');
  assert.equal((await s.call('/collections/books/documents/a1')).status, 200);

  rmSync(trigger);
  await writesAgainAndKeeps(s, dataDir, 2, 7);
});

test('a batch write that fails a whole save of its segment is undone as well', async () => {
  const dataDir = tempDir('full-whole');
  const trigger = join(tempDir('trigger'), 'disk-full');
  let s = await start(dataDir, { env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  assert.equal((await s.post('/collections', schema('books', 'batch'))).status, 200);
  let r = await s.importDocs('books', docs('a', 5));
  assert.equal(r.status, 200);
  assertAllSucceeded(await r.text(), 5);
  const answers = async () => {
    const out = [];
    for (const q of ['q=*', 'q=a&prefix=true', 'q=b&prefix=true', 'q=*&filter_by=n:>2']) {
      const res = await s.call(`/collections/books/documents/search?${q}&query_by=title&per_page=50`);
      assert.equal(res.status, 200);
      const { found, hits } = await res.json();
      out.push({ found, hits });
    }
    return out;
  };
  const before = await answers();

  // More new documents than stored ones: the save writes the whole segment again.
  writeFileSync(trigger, '');
  r = await s.importDocs('books', docs('b', 8));
  assert.equal(r.status, 500);
  assert.match((await r.json()).message, /^Failed to persist index to disk: /);
  assert.equal(await s.count('books'), 5);
  assert.deepEqual(await answers(), before);

  rmSync(trigger);
  await writesAgainAndKeeps(s, dataDir, 6, 11);
});

test('an empty overlay store file is moved aside with an ERROR', async () => {
  const dataDir = tempDir('empty-store');
  let s = await start(dataDir);
  assert.equal((await s.post('/collections', schema('live', 'realtime'))).status, 200);
  const r = await s.importDocs('live', docs('a', 10));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  await stopCleanly(s);
  const store = join(dataDir, 'overlays', 'live.db');
  assert.ok(statSync(store).size > 0);
  truncateSync(store, 0);

  s = await start(dataDir);
  assert.match(s.output(), /ERROR halvex::persistence::overlay: Moved empty overlay store aside; its documents are lost/);
  const moved = readdirSync(join(dataDir, 'overlays')).filter((f) => /^live\.db\.corrupt-\d+$/.test(f));
  assert.equal(moved.length, 1);
  // The new store keeps new writes across a restart.
  assert.equal((await s.post('/collections/live/documents', { id: 'x', title: 'x', n: 1 })).status, 201);
  await stopCleanly(s);
  s = await start(dataDir);
  assert.equal((await s.call('/collections/live/documents/x')).status, 200);
  await stopCleanly(s);
});

test('a damaged segment manifest is moved aside with an ERROR', async () => {
  const dataDir = tempDir('bad-manifest');
  let s = await start(dataDir);
  assert.equal((await s.post('/collections', schema('books', 'batch'))).status, 200);
  const r = await s.importDocs('books', docs('a', 10));
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  await stopCleanly(s);
  const segments = join(dataDir, 'indexes', 'books', 'segments');
  writeFileSync(join(segments, 'manifest.bin'), 'not a manifest');

  s = await start(dataDir);
  assert.match(s.output(), /ERROR halvex::persistence::index: Corrupt segment manifest moved aside; the collection starts empty/);
  assert.doesNotMatch(s.output(), /starting empty/);
  const moved = readdirSync(segments).filter((f) => /^manifest\.bin\.corrupt-\d+$/.test(f));
  assert.equal(moved.length, 1);
  assert.equal(await s.count('books'), 0);
  await stopCleanly(s);
});

test('one damaged segment is quarantined and the others keep serving', async () => {
  const dataDir = tempDir('bad-segment');
  // Two imports above the auto-compaction threshold fold into two segments.
  let s = await start(dataDir, { args: ['--compaction-interval-secs', '0'] });
  assert.equal((await s.post('/collections', schema('live', 'realtime'))).status, 200);
  for (const prefix of ['a', 'b']) {
    const before = (s.output().match(/Auto-compaction completed \(HTTP import\)/g) ?? []).length;
    const r = await s.importDocs('live', docs(prefix, 1100));
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    await until('the import is compacted',
      async () => (s.output().match(/Auto-compaction completed \(HTTP import\)/g) ?? []).length > before, s.output);
  }
  await stopCleanly(s);
  // The overlay store may still hold the folded documents (its purge follows the save): without
  // it the segments are their only copy.
  rmSync(join(dataDir, 'overlays', 'live.db'));

  const generation = readdirSync(join(dataDir, 'indexes', 'live', 'segments')).find((f) => /^gen_\d+$/.test(f));
  const live = join(dataDir, 'indexes', 'live', 'segments', generation);
  const segs = readdirSync(live).filter((f) => /^seg_\d{8}$/.test(f)).sort();
  // The segment holding the 'b' documents: the last with documents.
  const target = join(live, segs[segs.length - 1]);
  const files = readdirSync(target, { recursive: true }).map((f) => join(target, f)).filter((f) => statSync(f).isFile());
  const victim = files.find((f) => /docstore|columnstore/.test(f) && statSync(f).size > 64) ?? files[0];
  writeFileSync(victim, 'damaged');

  s = await start(dataDir);
  const events = s.output().match(/ERROR halvex::persistence::index: Index segments lost; serving the remaining segments.*\n/);
  assert.ok(events, s.output());
  assert.match(events[0], /docs_lost=1100/);
  assert.doesNotMatch(s.output(), /starting empty/);
  assert.ok(readdirSync(join(dataDir, 'indexes', 'live')).some((f) => f.startsWith(`${segs[segs.length - 1]}.corrupt-`)));
  assert.ok(!existsSync(target));
  assert.equal(await s.count('live'), 1100);
  assert.equal((await s.call('/collections/live/documents/a5')).status, 200);
  assert.equal((await s.call('/collections/live/documents/b5')).status, 404);
  await stopCleanly(s);
});
