// Acknowledged writes survive SIGTERM: each case writes, stops the server at once, restarts it
// on the same data directory and reads everything back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve as resolvePath } from 'node:path';
import { BIN, launch } from './harness.mjs';

const KEY = 'restart-key-1';
const json = { 'content-type': 'application/json' };
const children = new Set();

// A failed assertion must not leave a server running (the test run would never end).
function killAll() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// Starts the binary on `dataDir` and resolves once /health answers.
async function start(dataDir, args = []) {
  const s = await launch(resolvePath(BIN), ['--data-dir', dataDir, '--api-key', KEY, ...args]);
  const { child, base } = s;
  children.add(child);
  const closed = s.closed.then(({ code }) => code);
  const call = (path, init = {}) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': KEY, ...(init.headers ?? {}) } });
  return {
    base,
    call,
    output: s.output,
    post: (path, body) => call(path, { method: 'POST', headers: json, body: JSON.stringify(body) }),
    // SIGTERM right away; resolves the exit status once the process is gone.
    async terminate() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const code = await closed;
      clearTimeout(timer);
      return code;
    },
  };
}

const schema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'n', type: 'int32', sort: true },
  ],
});

async function importLines(s, name, docs, action = 'create') {
  const r = await s.call(`/collections/${name}/documents/import?action=${action}`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
  const lines = (await r.text()).split('\n').filter((l) => l !== '');
  assert.equal(lines.length, docs.length);
  lines.forEach((l, i) => assert.deepEqual(JSON.parse(l), { success: true }, `line ${i}: ${l}`));
}

// `calls` at most `width` at a time.
async function inParallel(calls, width = 16) {
  const results = [];
  for (let i = 0; i < calls.length; i += width) {
    results.push(...(await Promise.all(calls.slice(i, i + width).map((f) => f()))));
  }
  return results;
}

async function stopCleanly(s) {
  const code = await s.terminate();
  const out = s.output();
  assert.equal(code, 0, out);
  assert.match(out, /INFO halvex_server: Received SIGTERM\n/);
  assert.match(out, /INFO halvex_server: Halvex shut down cleanly\n/);
  assert.doesNotMatch(out, /Shutdown gave up waiting/, out);
}

// Every id of `expected` (id -> title) reads back with its title; every id of `gone` is 404;
// the collection counts exactly the expected documents.
async function assertContents(s, name, expected, gone = []) {
  const info = await s.call(`/collections/${name}`);
  assert.equal(info.status, 200);
  assert.equal((await info.json()).num_documents, expected.size, s.output());
  const entries = [...expected.entries()];
  const reads = await inParallel(entries.map(([id]) => () => s.call(`/collections/${name}/documents/${id}`)));
  for (let i = 0; i < reads.length; i++) {
    const [id, title] = entries[i];
    assert.equal(reads[i].status, 200, `${name}/${id}`);
    const body = await reads[i].json();
    assert.equal(body.id, id);
    assert.equal(body.title, title, `${name}/${id}`);
  }
  for (const id of gone) {
    assert.equal((await s.call(`/collections/${name}/documents/${id}`)).status, 404, `${name}/${id} stays deleted`);
  }
  // Searchable too, once the search endpoint answers.
  const search = await s.call(`/collections/${name}/documents/search?q=*&query_by=title&per_page=1`);
  if (search.status === 200) {
    assert.equal((await search.json()).found, expected.size);
  } else {
    await search.arrayBuffer();
  }
}

// Single POSTs, upserts, deletes and an import into a realtime collection, then SIGTERM at
// once. A long flush interval keeps the last writes in the flush queue, so only the shutdown
// drain can write them.
test('realtime writes acknowledged just before SIGTERM are back after a restart', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-restart-'));
  try {
    let s = await start(dataDir, ['--overlay-flush-interval-ms', '5000']);
    assert.equal((await s.post('/collections', schema('live', 'realtime'))).status, 200);
    const expected = new Map();

    const singles = Array.from({ length: 400 }, (_, i) => ({ id: `s${i}`, title: `single ${i}`, n: i }));
    const created = await inParallel(singles.map((d) => () => s.post('/collections/live/documents', d)));
    created.forEach((r, i) => assert.equal(r.status, 201, `s${i}`));
    singles.forEach((d) => expected.set(d.id, d.title));

    const imported = Array.from({ length: 1500 }, (_, i) => ({ id: `i${i}`, title: `imported ${i}`, n: i }));
    await importLines(s, 'live', imported);
    imported.forEach((d) => expected.set(d.id, d.title));

    // Newer copies and deletions, the last writes before the signal.
    const updated = await inParallel(Array.from({ length: 50 }, (_, i) => () =>
      s.post('/collections/live/documents?action=upsert', { id: `s${i}`, title: `updated ${i}`, n: i })));
    updated.forEach((r) => assert.equal(r.status, 200));
    for (let i = 0; i < 50; i++) expected.set(`s${i}`, `updated ${i}`);
    const gone = [];
    for (const id of ['s399', 'i0', 'i1499']) {
      assert.equal((await s.call(`/collections/live/documents/${id}`, { method: 'DELETE' })).status, 200);
      expected.delete(id);
      gone.push(id);
    }
    await stopCleanly(s);

    s = await start(dataDir);
    await assertContents(s, 'live', expected, gone);

    // The restored collection keeps taking writes that survive the next restart too.
    const more = await inParallel(Array.from({ length: 100 }, (_, i) => () =>
      s.post('/collections/live/documents', { id: `m${i}`, title: `more ${i}`, n: i })));
    more.forEach((r) => assert.equal(r.status, 201));
    for (let i = 0; i < 100; i++) expected.set(`m${i}`, `more ${i}`);
    assert.equal((await s.call('/collections/live/documents/s0', { method: 'DELETE' })).status, 200);
    expected.delete('s0');
    gone.push('s0');
    await stopCleanly(s);

    s = await start(dataDir);
    await assertContents(s, 'live', expected, gone);
    await stopCleanly(s);
  } finally {
    killAll();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

// The scheduler folds the overlay every second while writes go on; the signal comes while a
// fold or its save may be running. Nothing acknowledged is lost or comes back.
test('writes during scheduled compactions survive SIGTERM and restart', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-restart-'));
  try {
    let s = await start(dataDir, ['--compaction-interval-secs', '1', '--overlay-flush-interval-ms', '100']);
    assert.equal((await s.post('/collections', schema('busy', 'realtime'))).status, 200);
    const expected = new Map();
    const gone = [];
    for (let wave = 0; wave < 6; wave++) {
      const docs = Array.from({ length: 100 }, (_, i) => ({ id: `w${wave}_${i}`, title: `wave ${wave}`, n: i }));
      const r = await inParallel(docs.map((d) => () => s.post('/collections/busy/documents', d)));
      r.forEach((x) => assert.equal(x.status, 201));
      docs.forEach((d) => expected.set(d.id, d.title));
      if (wave > 0) {
        // A document folded by an earlier pass is deleted, another replaced.
        const del = `w${wave - 1}_0`;
        assert.equal((await s.call(`/collections/busy/documents/${del}`, { method: 'DELETE' })).status, 200);
        expected.delete(del);
        gone.push(del);
        const up = await s.post('/collections/busy/documents?action=upsert', { id: `w${wave - 1}_1`, title: `again ${wave}`, n: 1 });
        assert.equal(up.status, 200);
        expected.set(`w${wave - 1}_1`, `again ${wave}`);
      }
      if (wave < 5) await new Promise((r) => setTimeout(r, 450));
    }
    // The scheduler's passes reach the compaction metrics.
    const metrics = await (await fetch(`${s.base}/metrics`)).text();
    assert.match(metrics, /\nhalvex_compaction_total_total\{collection="busy"\} [1-9]\d*\n/);
    assert.match(metrics, /\nhalvex_compaction_duration_seconds_count\{collection="busy"\} [1-9]\d*\n/);
    await stopCleanly(s);
    assert.match(s.output(), /Scheduled overlay compaction collections_compacted=1/, 'a pass ran');

    s = await start(dataDir);
    await assertContents(s, 'busy', expected, gone);
    await stopCleanly(s);
  } finally {
    killAll();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a batch collection imported just before SIGTERM is back after a restart', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-restart-'));
  try {
    let s = await start(dataDir);
    assert.equal((await s.post('/collections', schema('books', 'batch'))).status, 200);
    const docs = Array.from({ length: 3000 }, (_, i) => ({ id: `b${i}`, title: `book ${i}`, n: i }));
    await importLines(s, 'books', docs.slice(0, 2000));
    await importLines(s, 'books', docs.slice(2000));
    await stopCleanly(s);

    s = await start(dataDir);
    const expected = new Map(docs.map((d) => [d.id, d.title]));
    await assertContents(s, 'books', expected);
    // The banner and the sampled gauge count the restored index.
    const banner = s.output().replace(/\x1b\[[0-9]*m/g, '');
    assert.match(banner, /\n {2}Collections {2}books \(3\.0K docs\)\n/);
    const metrics = await (await fetch(`${s.base}/metrics`)).text();
    assert.match(metrics, /\nhalvex_collection_documents\{collection="books"\} 3000\n/);
    await stopCleanly(s);
  } finally {
    killAll();
    rmSync(dataDir, { recursive: true, force: true });
  }
});
