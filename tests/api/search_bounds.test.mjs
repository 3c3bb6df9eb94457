// What one search may cost: every list of field names has the byte cap the other parameters
// have, on every road; a search held past its time-out answers 408 then, and its thread is free
// again; a search's time-out counts the time it waited for a pool thread; and GET /health
// answers whatever the searches do (the server runs on one processor, so it has one I/O worker).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { oneCpu, scopedKey, startOn, startServer, stopChild, tempDir, until } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const schema = (name) => ({
  name,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'body', type: 'string' },
    { name: 'author', type: 'string', facet: true },
  ],
});
const docs = Array.from({ length: 40 }, (_, i) => ({
  id: `d${i}`, title: `river book ${i}`, body: `a story by the river ${i}`, author: `a${i % 4}`,
}));

// 'title' 30,000 times: about 180 KB, inside the head limit.
const TITLES = Array(30000).fill('title').join(',');
const tooLong = (name, value) => `\`${name}\` is ${value.length} characters, exceeding the maximum of 4096.`;


async function setUp(call, name) {
  let r = await call('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema(name)) });
  assert.equal(r.status, 200, await r.text());
  r = await call(`/collections/${name}/documents/import?action=create`, {
    method: 'POST', body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
  assert.ok((await r.text()).split('\n').every((l) => JSON.parse(l).success === true));
}

async function mcpSearch(base, key, args, name = 'search') {
  const r = await fetch(`${base}/api/mcp`, {
    method: 'POST',
    headers: { ...json, 'X-TYPESENSE-API-KEY': key },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
  });
  assert.equal(r.status, 200);
  const { result } = await r.json();
  return { isError: result.isError === true, text: result.content[0].text };
}

// One GET over an HTTP/2 stream of `client`: { status, text }.
function h2cGet(client, path, key) {
  return new Promise((resolve, reject) => {
    const req = client.request({ ':method': 'GET', ':path': path, 'x-typesense-api-key': key });
    let text = '';
    req.setEncoding('utf8');
    req.on('response', (h) => {
      req.on('data', (d) => (text += d));
      req.on('end', () => resolve({ status: h[':status'], text }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function healthAnswers(base) {
  // The bound only turns a held worker into a failure; a loaded machine answers far sooner.
  const r = await fetch(`${base}/health`, { signal: AbortSignal.timeout(60000) });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
}


test('long lists of field names answer 400 at once on every road', async () => {
  const s = await startServer();
  try {
    await setUp(s.fetch, 'books');
    const made = await s.fetch('/keys', {
      method: 'POST', headers: json,
      body: JSON.stringify({ description: 'search', actions: ['documents:search'], collections: ['*'] }),
    });
    assert.equal(made.status, 200);
    const searchKey = (await made.json()).value;
    const get = (key, query) => fetch(`${s.base}/collections/books/documents/search?${query}`, {
      headers: { 'X-TYPESENSE-API-KEY': key },
    });

    // Eight searches of a search-only key naming title 30,000 times, side by side.
    const eight = await Promise.all(Array.from({ length: 8 }, () => get(searchKey, `q=river&query_by=${TITLES}`)));
    for (const r of eight) {
      assert.equal(r.status, 400);
      assert.deepEqual(await r.json(), { message: tooLong('query_by', TITLES) });
    }

    // Every other list of field names, each with a query_by that passes.
    const lists = ['query_by_weights', 'infix', 'group_by', 'facet_return_parent', 'highlight_fields',
      'highlight_full_fields', 'include_fields', 'exclude_fields'];
    for (const name of lists) {
      const r = await get(searchKey, `q=river&query_by=title&${name}=${TITLES}`);
      assert.equal(r.status, 400, name);
      assert.deepEqual(await r.json(), { message: tooLong(name, TITLES) }, name);
    }
    // The cap counts the bytes sent: white space around the names, trimmed for the search,
    // counts too, on the HTTP road and the agent's.
    const padded = ['title' + ' '.repeat(5000), Array(1000).fill('title ').join(',') + ','];
    assert.equal(padded[1].length, 7000);
    for (const list of padded) {
      const r = await get(searchKey, `q=river&query_by=${encodeURIComponent(list)}`);
      assert.equal(r.status, 400);
      assert.deepEqual(await r.json(), { message: tooLong('query_by', list) });
      const tool = await mcpSearch(s.base, s.apiKey, { collection: 'books', q: 'river', query_by: list });
      assert.deepEqual(tool, { isError: true, text: tooLong('query_by', list) });
    }
    // At the cap a list is read, and a field named twice counts once.
    const atCap = Array(682).fill('title').join(',') + ',body';
    assert.equal(atCap.length, 4096);
    const ok = await get(searchKey, `q=river&query_by=${atCap}&highlight_fields=${atCap}&per_page=1`);
    assert.equal(ok.status, 200);
    const body = await ok.json();
    assert.equal(body.found, 40);
    assert.deepEqual(body.hits[0].highlights.map((h) => h.field).sort(), ['body', 'title']);

    // A multi-search item.
    const multi = await fetch(`${s.base}/multi_search`, {
      method: 'POST', headers: { ...json, 'X-TYPESENSE-API-KEY': searchKey },
      body: JSON.stringify({ searches: [{ collection: 'books', q: 'river', query_by: 'title', highlight_fields: TITLES }] }),
    });
    assert.equal(multi.status, 400);
    assert.deepEqual(await multi.json(), { message: tooLong('highlight_fields', TITLES) });

    // The agent's search tool.
    const tool = await mcpSearch(s.base, s.apiKey, { collection: 'books', q: 'river', query_by: TITLES });
    assert.equal(tool.isError, true);
    assert.equal(tool.text, tooLong('query_by', TITLES));

    // A preset merged into a search.
    const long = Array(1000).fill('title').join(',');
    assert.equal((await s.fetch('/presets/wide', {
      method: 'PUT', headers: json, body: JSON.stringify({ value: { highlight_fields: long } }),
    })).status, 200);
    const preset = await s.fetch('/collections/books/documents/search?q=river&query_by=title&preset=wide');
    assert.equal(preset.status, 400);
    assert.deepEqual(await preset.json(), { message: tooLong('highlight_fields', long) });

    // A scoped key's embedded field lists.
    for (const name of ['exclude_fields', 'include_fields']) {
      const scoped = scopedKey(searchKey, { [name]: long });
      const r = await get(scoped, 'q=river&query_by=title');
      assert.equal(r.status, 400, name);
      assert.deepEqual(await r.json(), { message: tooLong(name, long) }, name);
    }
    await healthAnswers(s.base);
  } finally {
    await s.stop();
  }
});

test('held searches keep no I/O worker: GET /health answers while they run', async () => {
  const dir = tempDir('held-searches');
  const holdFile = join(dir, 'hold');
  // A time-out far away: the searches stay held until the file goes.
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '600000'],
    env: { HALVEX_TEST_HOLD_SEARCH_FILE: holdFile },
    prefix: oneCpu(),
  });
  let client;
  try {
    await setUp(s.call, 'books');
    client = http2.connect(s.base);
    client.on('error', () => {});
    const first = await h2cGet(client, '/collections/books/documents/search?q=river&query_by=title', 'test-key');
    assert.equal(first.status, 200);
    writeFileSync(holdFile, '');
    const held = () => (s.output().match(/Search held/g) ?? []).length;
    let answered = 0;
    const searches = Array.from({ length: 4 }, () =>
      s.call('/collections/books/documents/search?q=river&query_by=title').then((r) => {
        answered++;
        return r;
      }));
    const tool = mcpSearch(s.base, 'test-key', { collection: 'books', q: 'river', query_by: 'title' })
      .then((r) => {
        answered++;
        return r;
      });
    // Two streams of one HTTP/2 connection (whose first answer, made before the hold, lets
    // reads of small answers run side by side).
    const streams = Array.from({ length: 2 }, () =>
      h2cGet(client, '/collections/books/documents/search?q=river&query_by=title', 'test-key').then((r) => {
        answered++;
        return r;
      }));
    // One key's jobs hold half the request pool's eight threads; the other three wait.
    await until('four held searches', () => held() >= 4);
    await healthAnswers(s.base);
    assert.equal(answered, 0);
    rmSync(holdFile);
    for (const r of await Promise.all(searches)) {
      assert.equal(r.status, 200);
      assert.equal((await r.json()).found, 40);
    }
    for (const r of await Promise.all(streams)) {
      assert.equal(r.status, 200);
      assert.equal(JSON.parse(r.text).found, 40);
    }
    assert.equal((await tool).isError, false);
  } finally {
    client?.destroy();
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

test('a search held past query_timeout_ms answers 408 then, on every road, and frees its thread', async () => {
  const dir = tempDir('timed-out-searches');
  const holdFile = join(dir, 'hold');
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '1000'],
    env: { HALVEX_TEST_HOLD_SEARCH_FILE: holdFile, HALVEX_TEST_POOL_THREADS: '4' },
    prefix: oneCpu(),
  });
  try {
    await setUp(s.call, 'books');
    writeFileSync(holdFile, '');
    // The file stays: only the deadline ends each search. The request pool has 4 threads:
    // three rounds of 4 pass only if every timed-out search gave its thread back (a held one
    // would leave the next round to the request time-out, 3 x 1000 ms, whose 408 has no body).
    for (let round = 0; round < 3; round++) {
      const searches = await Promise.all(Array.from({ length: 4 }, () =>
        s.call('/collections/books/documents/search?q=river&query_by=title&facet_by=author')));
      for (const r of searches) {
        assert.equal(r.status, 408, `round ${round}`);
        assert.equal(await r.text(), '{"message":"Query timed out after 1000ms."}');
      }
    }
    const multi = await s.call('/multi_search', {
      method: 'POST', headers: json,
      body: JSON.stringify({ searches: [{ collection: 'books', q: 'river', query_by: 'title' }, { collection: 'books', q: '*', query_by: 'title' }] }),
    });
    assert.equal(multi.status, 408);
    assert.equal(await multi.text(), '{"message":"Multi-search timed out after 2000ms."}');
    const tool = await mcpSearch(s.base, 'test-key', { collection: 'books', q: 'river', query_by: 'title' });
    assert.deepEqual(tool, { isError: true, text: 'Query timed out after 1000ms.' });
    // The agent's multi_search: its items stop at the call's time-out, not one each.
    const item = { collection: 'books', q: 'river', query_by: 'title' };
    const tools = await mcpSearch(s.base, 'test-key', { searches: [item, item, item] }, 'multi_search');
    assert.deepEqual(tools, { isError: true, text: 'Multi-search timed out after 2000ms.' });
    await healthAnswers(s.base);
    // Released, the searches answer again.
    rmSync(holdFile);
    const r = await s.call('/collections/books/documents/search?q=river&query_by=title');
    assert.equal(r.status, 200);
    assert.equal((await r.json()).found, 40);
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

// A search that waited past its 1000 ms time-out: its own 408, or the request's (empty) under a
// load that held it past that too.
async function assertTimedOutLate(late) {
  assert.equal(late.status, 408);
  const text = await late.text();
  assert.ok(text === '{"message":"Query timed out after 1000ms."}' || text === '', text);
}

// A multi-search held by the checked-request seam on the request pool's one thread; resolves
// once it holds, to { multi }, the promise of its answer.
async function holdPoolThread(s, holdFile) {
  writeFileSync(holdFile, '');
  const multi = s.call('/multi_search', {
    method: 'POST', headers: json,
    body: JSON.stringify({ searches: [{ collection: 'books', q: 'river', query_by: 'title' }] }),
  });
  await until('the multi-search to hold the pool thread', () => /Checked request held/.test(s.output()));
  return { multi };
}

test('a search that waited for a pool thread past query_timeout_ms answers 408 without searching on', async () => {
  const dir = tempDir('late-searches');
  const holdFile = join(dir, 'hold');
  // One processor: a search held past its budget on the one worker, and the agent's search,
  // run on the request pool, whose one thread a held multi-search takes.
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '1000', '--log-level', 'debug'],
    env: { HALVEX_TEST_HOLD_CHECKED_FILE: holdFile, HALVEX_TEST_HOLD_SEARCH_FILE: holdFile, HALVEX_TEST_POOL_THREADS: '1' },
    prefix: oneCpu(),
  });
  try {
    await setUp(s.call, 'books');
    const { multi } = await holdPoolThread(s, holdFile);
    const path = '/collections/books/documents/search?q=river&query_by=title';
    const waiting = s.call(path);
    const tool = mcpSearch(s.base, 'test-key', { collection: 'books', q: 'river', query_by: 'title' });
    // Both have arrived (their time-outs count from then) before the wait: longer than the
    // query time-out, shorter than the request's (three times it).
    await until('the search and the agent\'s call', () => /search request collection=books/.test(s.output()) &&
      /started processing request method=POST uri=\/api\/mcp/.test(s.output()));
    await new Promise((r) => setTimeout(r, 1200));
    rmSync(holdFile);
    await (await multi).arrayBuffer();
    await assertTimedOutLate(await waiting);
    assert.deepEqual(await tool, { isError: true, text: 'Query timed out after 1000ms.' });
    const r = await s.call(path);
    assert.equal(r.status, 200);
    assert.equal((await r.json()).found, 40);
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

// One processor, so every search would take the last worker; the pool's one thread is held.
// The seam sets the last worker's budget: ten minutes, which no search of 40 documents
// passes, or none, which every search passes at its first step.
async function lastWorkerServer(tag, budgetMs, timeoutMs) {
  const dir = tempDir(tag);
  const holdFile = join(dir, 'hold');
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', String(timeoutMs), '--log-level', 'debug'],
    env: {
      HALVEX_TEST_HOLD_CHECKED_FILE: holdFile, HALVEX_TEST_POOL_THREADS: '1',
      HALVEX_TEST_LAST_WORKER_BUDGET_MS: String(budgetMs),
    },
    prefix: oneCpu(),
  });
  return { s, holdFile };
}

test('a quick search on the last free I/O worker is answered there while the request pool is busy', async () => {
  const { s, holdFile } = await lastWorkerServer('last-worker', 600000, 600000);
  try {
    await setUp(s.call, 'books');
    const { multi } = await holdPoolThread(s, holdFile);
    for (let i = 0; i < 3; i++) {
      const r = await s.call('/collections/books/documents/search?q=river&query_by=title');
      assert.equal(r.status, 200);
      assert.equal((await r.json()).found, 40);
    }
    assert.equal((await fetch(`${s.base}/health`)).status, 200);
    rmSync(holdFile);
    assert.equal((await multi).status, 200);
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

test('a search that passes its budget on the last free I/O worker runs again on the request pool', async () => {
  const { s, holdFile } = await lastWorkerServer('last-worker-passed', 0, 1000);
  try {
    await setUp(s.call, 'books');
    const { multi } = await holdPoolThread(s, holdFile);
    // Its run on the worker stops at its first step; its run again waits for the pool's thread
    // past its time-out, which counts from its arrival (answered on the worker, it would be a 200).
    const path = '/collections/books/documents/search?q=river&query_by=title';
    const waiting = s.call(path);
    await until('the search\'s run on the worker', () => /search request collection=books/.test(s.output()));
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal((await fetch(`${s.base}/health`)).status, 200);
    rmSync(holdFile);
    assert.equal((await multi).status, 200);
    await assertTimedOutLate(await waiting);
    // With the pool free, the search passes its budget again and is answered from the pool.
    const r = await s.call(path);
    assert.equal(r.status, 200);
    assert.equal((await r.json()).found, 40);
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

test('one key\'s held multi-searches leave request-pool threads to other keys\' searches', async () => {
  const dir = tempDir('search-lines');
  const holdFile = join(dir, 'hold');
  // One processor: every search runs on the request pool, of two threads here, of which one
  // key's jobs may hold one.
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '5000', '--log-level', 'debug'],
    env: { HALVEX_TEST_HOLD_CHECKED_FILE: holdFile, HALVEX_TEST_POOL_THREADS: '2' },
    prefix: oneCpu(),
  });
  try {
    await setUp(s.call, 'books');
    await setUp(s.call, 'films');
    const newKey = async (collections) => {
      const r = await s.call('/keys', { method: 'POST', headers: json,
        body: JSON.stringify({ description: 'search', actions: ['documents:search'], collections }) });
      assert.equal(r.status, 200);
      return (await r.json()).value;
    };
    const busy = await newKey(['books']);
    const other = await newKey(['films']);
    const as = (key, path, init = {}) =>
      fetch(`${s.base}${path}`, { ...init, headers: { ...init.headers, 'x-typesense-api-key': key } });
    writeFileSync(holdFile, '');
    const held = () => (s.output().match(/Checked request held/g) ?? []).length;
    const begun = () => (s.output().match(/started processing request method=POST uri="?\/multi_search/g) ?? []).length;
    const multis = Array.from({ length: 2 }, () => as(busy, '/multi_search', { method: 'POST', headers: json,
      body: JSON.stringify({ searches: [{ collection: 'books', q: 'river', query_by: 'title' }] }) }));
    await until('the busy key\'s multi-searches', () => held() >= 1 && begun() >= 2);
    // The other key's search is answered while the busy key's multi-searches are held.
    const one = await as(other, '/collections/films/documents/search?q=river&query_by=title');
    assert.equal(one.status, 200);
    assert.equal((await one.json()).found, 40);
    assert.equal(held(), 1, 'the busy key\'s other multi-search waits holding no thread');
    rmSync(holdFile);
    // Answered once released (in time, or past it on a loaded machine).
    for (const r of await Promise.all(multis)) {
      assert.ok([200, 408].includes(r.status), String(r.status));
      await r.arrayBuffer();
    }
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});
