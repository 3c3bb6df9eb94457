// What a client's bodies may make the server hold: a compressed binary import inflates only as
// far as the body limit and the memory admission allow (imports side by side share one
// admission), and bodies waiting for their turn (writes in their collection's queue, searches
// and MCP calls for a pool) are bounded per queue and in all, counted by the bytes that have
// come (503 with Retry-After beyond, while the body is read, on HTTP/1.1 and HTTP/2; logged as a
// counted warning, not as errors). Bodies read side by side may be refused in any order, so
// each step waits for the admitted bodies to be whole (the debug event of their handler)
// before the next one counts on them. Turns are held by seams (HALVEX_TEST_HOLD_WRITE_FILE, HALVEX_TEST_HOLD_BUILD_FILE,
// HALVEX_TEST_HOLD_CHECKED_FILE with HALVEX_TEST_POOL_THREADS);
// the memory figure and the bounds are set by seams too (HALVEX_TEST_AVAILABLE_MEMORY_BYTES,
// HALVEX_TEST_QUEUED_BODY_BYTES), so every count below is exact. Nothing asserts a speed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { h2Post, startOn, tempDir } from './harness.mjs';
import { hvbf, record } from './ingest_client.mjs';

const BOUND_MS = 60000;


// Every answer of `list` is the designed refusal: 503, `Retry-After: 1`.
function refusedAll(list, what) {
  for (const e of list) {
    assert.equal(e.status, 503, `${what}: ${e.text}`);
    assert.equal(e.retry, '1', what);
    assert.match(JSON.parse(e.text).message, /retry the request later/);
  }
}

const json = { 'content-type': 'application/json' };
const fields = [{ name: 'title', type: 'string' }, { name: 'year', type: 'int32' }];

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

async function start(tag, { args = [], env = {} } = {}) {
  const dir = tempDir(tag);
  const s = await startOn(dir, { args, env });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
    rmSync(dir, { recursive: true, force: true });
  });
  const waitForLog = async (pattern, times = 1) => {
    const until = Date.now() + BOUND_MS;
    while ((s.output().match(pattern) ?? []).length < times) {
      if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${s.output()}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const create = async (name, mode = 'batch') => {
    const r = await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name, index_mode: mode, fields }) });
    assert.equal(r.status, 200, await r.text());
  };
  return { ...s, dir, waitForLog, create };
}

// Designed refusals (503 with Retry-After) made since `sinceMs` are no server fault: no ERROR
// line, and one counted WARN line at most every 10 s however long this machine took over them.
function refusalsLoggedAsWarnings(output, sinceMs) {
  const tookMs = Date.now() - sinceMs;
  assert.doesNotMatch(output, /response failed/);
  const lines = output.match(/WARN halvex::server: Requests refused until bodies waiting for their turn leave room.*/g) ?? [];
  assert.match(lines[0] ?? '', /refused=1 /, 'the first refusal is logged at once');
  assert.ok(lines.length <= 1 + Math.floor(tookMs / 10000), `${lines.length} lines in ${tookMs} ms`);
}

test('a compressed binary import inflates only as far as its bounds, and imports side by side share one admission', async () => {
  // 2,000 documents of ~1 KB: one import's peak (payload x 6) fits 70% of the memory figure,
  // two side by side do not.
  const payload = Buffer.concat(Array.from({ length: 2000 }, (_, i) =>
    record(fields, { id: `d${i}`, title: `${i} ${'x'.repeat(1000)}`, year: i })));
  const available = Math.ceil((payload.length * 6 / 0.7) * 1.4);
  // The body limit lies between the payload and what the admission would grant one import.
  const limit = Math.floor(payload.length * 1.2);
  const hold = join(tempDir('bounded-bodies-build-hold'), 'hold');
  const s = await start('bounded-bodies-inflate', {
    args: ['--max-http-body-bytes', String(limit)],
    env: { HALVEX_TEST_AVAILABLE_MEMORY_BYTES: String(available), HALVEX_TEST_HOLD_BUILD_FILE: hold },
  });
  await s.create('books');
  await s.create('live', 'realtime');
  const importBinary = (name, body) => s.call(`/collections/${name}/documents/import-binary`,
    { method: 'POST', body, signal: AbortSignal.timeout(BOUND_MS) });

  // A 64 MiB stream of zeros in ~64 KB: refused once its output passes the body limit,
  // whichever collection it goes to.
  const bomb = deflateSync(Buffer.alloc(64 << 20));
  for (const name of ['books', 'live']) {
    const r = await importBinary(name, hvbf({ n: 1000, flags: 2, payload: bomb }));
    assert.equal(r.status, 507, name);
    assert.equal((await r.json()).message,
      `Insufficient memory to accept import: the payload decompresses to more than ${limit} bytes, the body limit.`);
  }

  // An import held in its build keeps its admission: the next one, into another collection,
  // is admitted only to what is left.
  writeFileSync(hold, '');
  const held = importBinary('books', hvbf({ version: 2, n: 2000, payload, declared: payload.length }));
  await s.waitForLog(/Index build held collection=books/g);
  const beside = await importBinary('live', hvbf({ version: 2, n: 2000, flags: 2, payload: deflateSync(payload), declared: payload.length }));
  assert.equal(beside.status, 507);
  assert.match((await beside.json()).message, /MB of it admitted to imports in progress\)/);
  rmSync(hold);
  const first = await held;
  assert.equal(first.status, 200, await first.text());
  // Once it has ended, its share is free again.
  const after = await importBinary('live', hvbf({ version: 2, n: 2000, flags: 2, payload: deflateSync(payload), declared: payload.length }));
  assert.equal(after.status, 200, await after.text());
  assert.equal((await (await s.call('/collections/live')).json()).num_documents, 2000);
});

test('write bodies waiting for their turn are bounded per collection and in all, on HTTP/1.1 and HTTP/2', async () => {
  const hold = join(tempDir('bounded-bodies-write-hold'), 'hold');
  // 300,000 bytes per collection, 400,000 in all.
  const s = await start('bounded-bodies-queue', {
    args: ['--log-level', 'debug'],
    env: { HALVEX_TEST_HOLD_WRITE_FILE: hold, HALVEX_TEST_QUEUED_BODY_BYTES: '300000,400000' },
  });
  // The handler events of imports into `name`: each body counted there has come whole.
  const whole = (name) => new RegExp(`running request handler method=POST path=/collections/${name}/documents/import `, 'g');
  for (const name of ['a', 'b', 'c']) await s.create(name);
  // A JSON-lines import of exactly `bytes` bytes.
  let next = 0;
  const lines = (bytes) => {
    const head = JSON.stringify({ id: `i${next++}`, title: '', year: 1 });
    return head.replace('"title":""', `"title":"${'t'.repeat(bytes - head.length)}"`);
  };
  const answer = (p) => p.then(async (r) => ({ status: r.status, retry: r.headers.get('retry-after'), text: await r.text() }));
  const post = (name, body, init = {}) => answer(s.call(`/collections/${name}/documents/import`,
    { method: 'POST', body, signal: AbortSignal.timeout(BOUND_MS), ...init }));

  // The first import of a and of b runs and is held: every later write of theirs waits.
  writeFileSync(hold, '');
  const running = [post('a', lines(100)), post('b', lines(100))];
  await s.waitForLog(/Write held collection=a/g);
  await s.waitForLog(/Write held collection=b/g);

  const refusingSince = Date.now();
  // Bodies sent one after another (a body counts its bytes as they arrive, so bodies arriving
  // side by side could refuse each other): each waits whole, or is refused, before the next.
  const admitted = async (name, n) => {
    const list = [];
    for (let i = 0; i < n; i++) {
      list.push(post(name, lines(120000)));
      await s.waitForLog(whole(name), 1 + i + 1);
    }
    return list;
  };
  const refusals = async (name, n) => {
    const list = [];
    for (let i = 0; i < n; i++) list.push(await post(name, lines(120000)));
    return list;
  };
  // Six bodies of 120,000 bytes for a: two fit its 300,000, four are refused as they come.
  const forA = await admitted('a', 2);
  refusedAll(await refusals('a', 4), 'a');
  // 240,000 bytes wait in all: of two bodies for b, one fits the 400,000 and one does not.
  const forB = await admitted('b', 1);
  refusedAll(await refusals('b', 1), 'b');

  // Bodies without a declared length are refused once what has come passes a bound: a chunked
  // HTTP/1.1 body for c (the total), an HTTP/2 body for a (its collection).
  const chunked = await post('c', new ReadableStream({
    start(controller) {
      for (let i = 0; i < 12; i++) controller.enqueue(new TextEncoder().encode(lines(10000) + '\n'));
      controller.close();
    },
  }), { duplex: 'half' });
  refusedAll([chunked], 'chunked HTTP/1.1 body for c');
  const session = http2.connect(`http://127.0.0.1:${s.port}`);
  session.on('error', () => {});
  try {
    const h2 = await h2Post(session, { ':path': '/collections/a/documents/import' }, lines(120000));
    refusedAll([h2], 'HTTP/2 body for a');
  } finally {
    session.close();
  }
  refusalsLoggedAsWarnings(s.output(), refusingSince);

  // The admitted bodies run once the turns come.
  rmSync(hold);
  const all = await Promise.all([...running, ...forA, ...forB]);
  const ok = all.filter((e) => e.status === 200).length;
  assert.equal(ok, 2 + 2 + 1, all.map((e) => `${e.status} ${e.text.slice(0, 80)}`).join('\n'));
  for (const [name, count] of [['a', 3], ['b', 2], ['c', 0]]) {
    const described = await (await s.call(`/collections/${name}`)).json();
    assert.equal(described.num_documents, count, name);
  }
});

test('a write body counts until its handler has answered, not only while it waits for its turn', async () => {
  const hold = join(tempDir('bounded-bodies-handled-hold'), 'hold');
  const s = await start('bounded-bodies-handled', {
    args: ['--log-level', 'debug'],
    env: { HALVEX_TEST_HOLD_WRITE_FILE: hold, HALVEX_TEST_QUEUED_BODY_BYTES: '300000,400000' },
  });
  for (const name of ['a', 'b', 'c']) await s.create(name);
  const line = (id, bytes) => {
    const head = JSON.stringify({ id, title: '', year: 1 });
    return head.replace('"title":""', `"title":"${'t'.repeat(bytes - head.length)}"`);
  };
  const post = (name, body) => s.call(`/collections/${name}/documents/import`, { method: 'POST', body, signal: AbortSignal.timeout(BOUND_MS) })
    .then(async (r) => ({ status: r.status, retry: r.headers.get('retry-after'), text: await r.text() }));

  // The import of a runs, held inside its handler with its body of 250,000 bytes.
  writeFileSync(hold, '');
  const running = post('a', line('a1', 250000));
  await s.waitForLog(/Write held collection=a/g);
  // A body for b fits beside it (370,000 of 400,000); one for c does not.
  const forB = post('b', line('b1', 120000));
  await s.waitForLog(/Write held collection=b/g);
  refusedAll([await post('c', line('c1', 120000))], 'c beside two running bodies');

  rmSync(hold);
  for (const done of await Promise.all([running, forB])) assert.equal(done.status, 200, done.text);
  // Answered, their bodies are given back.
  const later = await post('c', line('c2', 120000));
  assert.equal(later.status, 200, later.text);
  for (const [name, count] of [['a', 1], ['b', 1], ['c', 1]]) {
    assert.equal((await (await s.call(`/collections/${name}`)).json()).num_documents, count, name);
  }
});

test('bodies of searches and MCP calls waiting for a busy request pool are bounded as writes are; refusals are no errors', async () => {
  const hold = join(tempDir('bounded-bodies-checked-hold'), 'hold');
  // Pools of two threads, held by two multi-searches (HALVEX_TEST_HOLD_CHECKED_FILE); 300,000
  // bytes per queue, 400,000 in all.
  const s = await start('bounded-bodies-requests', {
    args: ['--query-timeout-ms', '600000', '--log-level', 'debug'],
    env: { HALVEX_TEST_POOL_THREADS: '2', HALVEX_TEST_HOLD_CHECKED_FILE: hold, HALVEX_TEST_QUEUED_BODY_BYTES: '300000,400000' },
  });
  await s.create('books');
  const added = await s.call('/collections/books/documents', { method: 'POST', headers: json, body: JSON.stringify({ id: '1', title: 'dune', year: 1965 }) });
  assert.equal(added.status, 201);
  // `value` as JSON of exactly `bytes` bytes (white space after it).
  const padded = (value, bytes) => {
    const text = JSON.stringify(value);
    return text + ' '.repeat(bytes - text.length);
  };
  const searches = { searches: [{ collection: 'books', q: 'dune', query_by: 'title' }] };
  const answer = (p) => p.then(async (r) => ({ status: r.status, retry: r.headers.get('retry-after'), text: await r.text() }),
    (e) => ({ status: 0, retry: null, text: String(e) }));
  const call = (path, body, init = {}) => answer(s.call(path, { method: 'POST', headers: json, body, signal: AbortSignal.timeout(BOUND_MS), ...init }));
  const multiSearch = (bytes) => call('/multi_search', padded(searches, bytes));

  // The second of another key: one key's jobs hold half the pool.
  const other = await s.call('/keys', { method: 'POST', headers: json, body: JSON.stringify({ description: 'other', actions: ['*'], collections: ['*'] }) });
  const otherKey = (await other.json()).value;
  writeFileSync(hold, '');
  const running = [multiSearch(100), call('/multi_search', padded(searches, 100), { headers: { ...json, 'X-TYPESENSE-API-KEY': otherKey } })];
  await s.waitForLog(/Checked request held/g, 2);

  // Four multi-search bodies of 120,000 bytes wait for the pool, sent one after another (a body
  // counts its bytes as they arrive, so bodies arriving side by side could refuse each other):
  // two fit the 300,000, two are refused as they come.
  const refusingSince = Date.now();
  const handlers = /running request handler method=POST path=\/multi_search /g;
  const queued = [];
  for (let i = 0; i < 2; i++) {
    queued.push(multiSearch(120000));
    await s.waitForLog(handlers, 2 + i + 1);
  }
  const refused = [];
  for (let i = 0; i < 2; i++) {
    queued.push(multiSearch(120000));
    refused.push(await queued.at(-1));
  }
  refusedAll(refused, 'multi-search');
  // The requests' queue is full: an MCP call and a multi-search sent over HTTP/2 without a
  // declared length (refused once its bytes pass the bound) are refused too, and a write to
  // its own queue passes the total (240,000 + 200,000 > 400,000).
  refusedAll([await call('/api/mcp', padded({ jsonrpc: '2.0', id: 1, method: 'ping' }, 120000))], 'MCP call');
  const session = http2.connect(`http://127.0.0.1:${s.port}`);
  session.on('error', () => {});
  try {
    const h2 = await h2Post(session, { ':path': '/multi_search', 'content-type': 'application/json' },
      padded(searches, 120000));
    refusedAll([h2], 'HTTP/2 multi-search');
  } finally {
    session.close();
  }
  const write = await call('/collections/books/documents/import', JSON.stringify({ id: '2', title: 'x'.repeat(200000), year: 1 }));
  refusedAll([write], 'write past the total');
  refusalsLoggedAsWarnings(s.output(), refusingSince);

  // The admitted ones run once the pool is free.
  rmSync(hold);
  const all = await Promise.all([...running, ...queued]);
  assert.equal(all.filter((e) => e.status === 200).length, 4, all.map((e) => `${e.status} ${e.text.slice(0, 80)}`).join('\n'));
});
