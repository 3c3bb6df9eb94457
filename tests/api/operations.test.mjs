// Health, readiness, debug, statistics and the operations endpoints (snapshot, overlay
// compaction, cache clear, schema changes, runtime configuration).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { BIN, launch, startServer } from './harness.mjs';

const KEY = 'test-key';
const JSON_TYPE = { 'content-type': 'application/json' };
const servers = [];
const dirs = [];

after(async () => {
  for (const s of servers) await s.stop();
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

async function serve(args = [], env = {}) {
  const s = await startServer({ args, env });
  servers.push(s);
  return s;
}

function newDir(prefix) {
  const d = mkdtempSync(join(tmpdir(), prefix));
  dirs.push(d);
  return d;
}

const post = (s, path, body) =>
  s.fetch(path, { method: 'POST', headers: JSON_TYPE, body: body === undefined ? undefined : JSON.stringify(body) });

async function answer(r) {
  return [r.status, await r.text()];
}

async function createCollection(s, name, mode) {
  const r = await post(s, '/collections', {
    name,
    index_mode: mode,
    fields: [{ name: 'title', type: 'string' }, { name: 'year', type: 'int32', sort: true }],
  });
  assert.equal(r.status, 200, await r.text());
}

async function addDocument(s, name, doc) {
  const r = await post(s, `/collections/${name}/documents?action=upsert`, doc);
  assert.ok(r.status === 200 || r.status === 201, await r.text());
}

// halvex_query_collection_total of `collection`: searches computed, not served from the cache.
async function computedSearches(s, collection) {
  const text = await (await fetch(`${s.base}/metrics`)).text();
  const lines = text.split('\n').filter((l) => l.startsWith('halvex_query_collection_total{')
    && l.includes(`collection="${collection}"`));
  return lines.reduce((n, l) => n + Number(l.split(' ').pop()), 0);
}

const HEALTH = '{"allow_drop_collection":true,"ok":true,"studio_enabled":true,"update":null,"version":"0.6.1"}';

test('health, readiness and debug', async () => {
  const s = await serve();
  assert.deepEqual(await answer(await fetch(`${s.base}/health`)), [200, HEALTH]);
  assert.deepEqual(await answer(await fetch(`${s.base}/health/ready`)), [503,
    '{"collections_ready":0,"collections_total":0,"message":"no collections have data yet","ok":false}']);
  for (const path of ['/debug', '/debug/malloc', '/metrics.json', '/admin/stats', '/stats.json',
    '/operations/schema_changes']) {
    assert.equal((await fetch(`${s.base}${path}`)).status, 401, path);
  }
  assert.deepEqual(await answer(await s.fetch('/debug')), [200, '{"state":1,"version":"0.6.1"}']);
  const malloc = await s.fetch('/debug/malloc');
  assert.equal(malloc.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(await malloc.text(), 'malloc stats not available');

  // Documents only in a realtime overlay do not make a collection ready.
  await createCollection(s, 'live', 'realtime');
  await addDocument(s, 'live', { id: '1', title: 'overlay only', year: 1 });
  assert.deepEqual(await answer(await fetch(`${s.base}/health/ready`)), [503,
    '{"collections_ready":0,"collections_total":1,"message":"no collections have data yet","ok":false}']);
  await createCollection(s, 'books', 'batch');
  await addDocument(s, 'books', { id: '1', title: 'dune', year: 1965 });
  assert.deepEqual(await answer(await fetch(`${s.base}/health/ready`)),
    [200, '{"collections_ready":1,"collections_total":2,"ok":true}']);

  // Two realtime collections and one batch: two compacted; then the overlay is indexed.
  await createCollection(s, 'live2', 'realtime');
  assert.deepEqual(await answer(await s.fetch('/operations/db/compact', { method: 'POST' })),
    [200, '{"compacted_collections":2,"success":true}']);
  assert.deepEqual(await answer(await fetch(`${s.base}/health/ready`)),
    [200, '{"collections_ready":2,"collections_total":3,"ok":true}']);
});

test('switches in /health', async () => {
  const s = await serve(['--no-studio'], { HALVEX_ALLOW_DROP_COLLECTION: 'false' });
  assert.deepEqual(await (await fetch(`${s.base}/health`)).json(), {
    allow_drop_collection: false, ok: true, studio_enabled: false, update: null, version: '0.6.1',
  });
});

test('metrics.json, statistics, the result cache and the runtime configuration', async () => {
  const s = await serve();
  const metrics = await (await s.fetch('/metrics.json')).json();
  assert.deepEqual(Object.keys(metrics), ['system_disk_total_bytes', 'system_disk_used_bytes',
    'system_memory_total_bytes', 'system_memory_used_bytes', 'typesense_memory_resident_bytes',
    'uptime_seconds']);
  for (const [k, v] of Object.entries(metrics)) assert.match(v, /^(0|[1-9]\d*)$/, k);
  assert.equal(metrics.system_disk_total_bytes, '0');
  assert.equal(metrics.system_disk_used_bytes, '0');
  assert.notEqual(metrics.system_memory_total_bytes, '0');

  const empty = await (await s.fetch('/admin/stats')).json();
  assert.deepEqual(empty.collections, []);
  assert.deepEqual(empty.queries, { latency_ms: { max: 0, p50: 0, p95: 0, p99: 0 }, total: 0 });
  assert.equal(empty.system.halvex_version, '0.6.1');
  assert.equal(empty.system.ingest_server.port, s.ingestPort);
  assert.ok(empty.system.cpu.cores_available >= 1);
  assert.ok(empty.system.cpu.pool_threads >= 1);
  assert.equal(empty.system.memory.allocated_bytes, 0);

  await createCollection(s, 'books', 'batch');
  await createCollection(s, 'live', 'realtime');
  await addDocument(s, 'books', { id: '1', title: 'dune', year: 1965 });
  for (const id of ['1', '2', '3']) await addDocument(s, 'live', { id, title: `t${id}`, year: 1 });

  // A cached repeat counts as a query but adds no latency and no computed search.
  const search = '/collections/books/documents/search?q=dune&query_by=title&use_cache=true';
  assert.equal((await s.fetch(search)).status, 200);
  const once = await (await s.fetch('/admin/stats')).json();
  assert.equal(once.queries.total, 1);
  const { max, p50, p95, p99 } = once.queries.latency_ms;
  assert.ok(max > 0 && max === p50 && p50 === p95 && p95 === p99);
  assert.equal((await s.fetch(search)).status, 200);
  const twice = await (await s.fetch('/stats.json')).json();
  assert.equal(twice.queries.total, 2);
  assert.deepEqual(twice.queries.latency_ms, once.queries.latency_ms);
  assert.equal(await computedSearches(s, 'books'), 1);

  // After a cache clear the same search is computed again.
  assert.deepEqual(await answer(await s.fetch('/operations/cache/clear', { method: 'POST' })),
    [200, '{"success":true}']);
  assert.equal((await s.fetch(search)).status, 200);
  assert.equal(await computedSearches(s, 'books'), 2);

  const stats = await (await s.fetch('/admin/stats')).json();
  const byName = Object.fromEntries(stats.collections.map((c) => [c.name, c]));
  assert.deepEqual(Object.keys(byName.books), ['last_rebuilt_at', 'memory', 'name', 'num_documents',
    'num_fields', 'persistence']);
  assert.equal(byName.books.num_documents, 1);
  assert.equal(byName.books.num_fields, 2);
  assert.ok(byName.books.memory.total_bytes > 0);
  assert.equal(Object.keys(byName.books.memory).length, 15);
  assert.deepEqual(Object.keys(byName.books.memory), [...Object.keys(byName.books.memory)].sort());
  assert.equal(byName.books.persistence.enabled, true);
  // Three documents written, none compacted: counted, but not in the index memory.
  assert.equal(byName.live.num_documents, 3);
  assert.equal(byName.live.overlay.num_documents, 3);
  assert.equal(byName.live.overlay.num_tombstones, 0);
  assert.deepEqual(Object.keys(byName.live.overlay), ['disk_bytes', 'last_compaction_at', 'num_documents',
    'num_tombstones']);

  assert.deepEqual(await answer(await s.fetch('/operations/schema_changes')), [200, '[]']);

  const config = (body) => s.fetch('/config', { method: 'POST', headers: JSON_TYPE, body });
  const unsupported = [400, '{"message":"Unsupported config. Supported: log-slow-requests-time-ms."}'];
  assert.deepEqual(await answer(await config('{"log-slow-requests-time-ms":250}')), [200, '{"success":true}']);
  assert.deepEqual(await answer(await config('{"log-slow-requests-time-ms":-5}')), [200, '{"success":true}']);
  assert.deepEqual(await answer(await config('{}')), unsupported);
  assert.deepEqual(await answer(await config('{"log-slow-requests-time-ms":null}')), unsupported);
  assert.deepEqual(await answer(await config('{"other":1}')), unsupported);
  for (const bad of ['{"log-slow-requests-time-ms":2.5}', '{"log-slow-requests-time-ms":"250"}',
    '{"log-slow-requests-time-ms":1,"log-slow-requests-time-ms":2}']) {
    const r = await config(bad);
    assert.ok(r.status === 400 || r.status === 422, bad);
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
  }
});

// Every directory 0700, every file 0600, no lock file, no symbolic link.
function checkTree(dir) {
  for (const name of readdirSync(dir)) {
    assert.notEqual(name, 'halvex.lock');
    const path = join(dir, name);
    const st = statSync(path);
    assert.equal(st.mode & 0o777, st.isDirectory() ? 0o700 : 0o600, path);
    if (st.isDirectory()) checkTree(path);
  }
}

async function serveOn(dataDir) {
  const h = await launch(BIN, ['--data-dir', dataDir, '--api-key', KEY], { env: { NO_COLOR: undefined } });
  const { base } = h;
  const stop = async () => {
    if (h.child.exitCode === null && h.child.signalCode === null) h.child.kill('SIGKILL');
    await h.closed;
  };
  servers.push({ stop });
  return {
    base, stop, output: h.output,
    fetch: (path, init = {}) => fetch(`${base}${path}`,
      { ...init, headers: { 'X-TYPESENSE-API-KEY': KEY, ...(init.headers ?? {}) } }),
  };
}

test('snapshot: a complete copy outside the data directory, refused inside it', async () => {
  const s = await serve();
  await createCollection(s, 'books', 'batch');
  await createCollection(s, 'live', 'realtime');
  await addDocument(s, 'books', { id: '1', title: 'dune', year: 1965 });
  await addDocument(s, 'live', { id: 'a', title: 'first', year: 1 });
  await addDocument(s, 'live', { id: 'b', title: 'second', year: 2 });
  assert.equal((await s.fetch('/operations/db/compact', { method: 'POST' })).status, 200);

  const snap = (path) => s.fetch(`/operations/snapshot${path === undefined ? ''
    : `?snapshot_path=${encodeURIComponent(path)}`}`, { method: 'POST' });
  assert.deepEqual(await answer(await snap()), [200, '{"success":true}']);

  const out = newDir('halvex-snap-');
  const target = join(out, 'missing-parent', 'copy');
  assert.deepEqual(await answer(await snap(target)), [200, '{"success":true}']);
  for (const name of ['collections.json', 'indexes', 'overlays']) assert.ok(existsSync(join(target, name)), name);
  assert.ok(existsSync(join(target, 'overlays', 'live.db')));
  checkTree(target);
  // A second snapshot replaces the first whole, and leaves no temporary directory behind.
  assert.deepEqual(await answer(await snap(target)), [200, '{"success":true}']);
  assert.deepEqual(readdirSync(join(out, 'missing-parent')), ['copy']);

  const copy = await serveOn(target);
  const doc = await copy.fetch('/collections/live/documents/b');
  assert.deepEqual(await answer(doc), [200, '{"id":"b","title":"second","year":2}']);
  assert.equal((await copy.fetch('/collections/books/documents/1')).status, 200);

  const outside = '{"message":"snapshot_path must be outside the data directory."}';
  const link = join(out, 'link');
  symlinkSync(s.dataDir, link);
  for (const path of [s.dataDir, `${s.dataDir}/`, join(s.dataDir, 'backup'),
    `${s.dataDir}/../${basename(s.dataDir)}/backup`, link, join(link, 'backup')]) {
    assert.deepEqual(await answer(await snap(path)), [400, outside], path);
  }
  assert.equal(existsSync(join(s.dataDir, 'backup')), false);

  // A regular file in the way: the client's mistake (400), the file untouched, nothing partial
  // beside it.
  const fileDir = join(out, 'file');
  mkdirSync(fileDir);
  writeFileSync(join(fileDir, 'taken'), 'x');
  const r = await snap(join(fileDir, 'taken'));
  assert.equal(r.status, 400);
  assert.match((await r.json()).message, /exists and is not a directory\.$/);
  assert.deepEqual(readdirSync(fileDir), ['taken']);
});

test('start-up events follow the order of the registry files', async () => {
  const dir = newDir('halvex-events-');
  const first = await serveOn(dir);
  const send = (method, path, body) => first.fetch(path, { method, headers: JSON_TYPE, body: JSON.stringify(body) });
  assert.equal((await send('POST', '/collections', { name: 'books', fields: [{ name: 't', type: 'string' }] })).status, 200);
  assert.equal((await send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);
  assert.equal((await send('POST', '/keys', { actions: ['*'], collections: ['*'], description: 'k' })).status, 200);
  await first.stop();

  const second = await serveOn(dir);
  const out = second.output();
  const order = ['Loaded collections from disk', 'Loaded aliases from disk', 'Loaded API keys from disk']
    .map((m) => out.indexOf(m));
  assert.ok(order.every((i) => i >= 0), out);
  assert.deepEqual([...order].sort((a, b) => a - b), order);
});
