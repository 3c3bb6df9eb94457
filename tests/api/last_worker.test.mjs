// The last free I/O worker's budget covers every step of a request: a search whose answer's
// writing or compression passes it goes on on the request pool, and GET /health answers
// meanwhile (the servers run on one processor, so their one I/O worker is always the last free
// one). The agent's search tools make their answers under the query time-out to the last step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { oneCpu, startOn, stopChild, tempDir, until } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const gzip = { 'accept-encoding': 'gzip' };
const SEARCH = '/collections/books/documents/search?q=river&query_by=title';

async function setUp(call) {
  let r = await call('/collections', {
    method: 'POST', headers: json,
    body: JSON.stringify({ name: 'books', fields: [{ name: 'title', type: 'string' }, { name: 'body', type: 'string' }] }),
  });
  assert.equal(r.status, 200, await r.text());
  const docs = Array.from({ length: 40 }, (_, i) => ({ id: `d${i}`, title: `river book ${i}`, body: `a story by the river ${i}` }));
  r = await call('/collections/books/documents/import?action=create', {
    method: 'POST', body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
  assert.ok((await r.text()).split('\n').every((l) => JSON.parse(l).success === true));
}

// A tools/call of the agent endpoint: { isError, text, encoding }.
async function mcpCall(s, name, args, headers = {}) {
  const r = await s.call('/api/mcp', {
    method: 'POST', headers: { ...json, ...headers },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
  });
  assert.equal(r.status, 200);
  const encoding = r.headers.get('content-encoding');
  const { result } = await r.json();
  return { isError: result.isError === true, text: result.content[0].text, encoding };
}

async function healthAnswers(base) {
  // The bound only turns a held worker into a failure; a loaded machine answers far sooner. Not
  // compressed: the seam holds every compression while its file exists.
  const r = await fetch(`${base}/health`, {
    headers: { 'accept-encoding': 'identity' }, signal: AbortSignal.timeout(60000),
  });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
}

// One processor; a search is held where HALVEX_TEST_HOLD_SEARCH_AT names (its answer's writing
// or its answer's compression) while the hold file exists, on the worker until its budget ends
// the hold, on the pool until the file goes. The budget on the last worker is 2 s, which a
// search of 40 documents does not pass before its answer, so the hold is what passes it.
async function heldServer(tag, step, args = []) {
  const dir = tempDir(tag);
  const holdFile = join(dir, 'hold');
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '600000', ...args],
    env: {
      HALVEX_TEST_HOLD_SEARCH_FILE: holdFile, HALVEX_TEST_HOLD_SEARCH_AT: step,
      HALVEX_TEST_LAST_WORKER_BUDGET_MS: '2000', HALVEX_TEST_POOL_THREADS: '8',
    },
    prefix: oneCpu(),
  });
  const held = () => (s.output().match(/Search held/g) ?? []).length;
  return { s, holdFile, held };
}

test('a search held in the writing of its answer leaves the last free I/O worker: GET /health answers meanwhile', async () => {
  const { s, holdFile, held } = await heldServer('held-writing', 'answer');
  try {
    await setUp(s.call);
    writeFileSync(holdFile, '');
    let answered = false;
    const search = s.call(SEARCH).then((r) => {
      answered = true;
      return r;
    });
    await until('the search held in its answer', () => held() >= 1);
    await healthAnswers(s.base);
    assert.equal(answered, false);
    rmSync(holdFile);
    const r = await search;
    assert.equal(r.status, 200);
    const body = await r.json();
    assert.equal(body.found, 40);
    assert.equal(body.hits.length, 10);
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

test('an answer whose writing passes the last free I/O worker\'s budget is written on the pool from the hits found, not searched again', async () => {
  const { s, holdFile, held } = await heldServer('handed-over', 'answer', ['--log-level', 'debug']);
  try {
    await setUp(s.call);
    // One "search timing" event per run of the search over the collection's segments.
    const searched = () => (s.output().match(/search timing/g) ?? []).length;
    const before = searched();
    writeFileSync(holdFile, '');
    const search = s.call(SEARCH);
    // Held on the worker until its budget, then on the pool until the file goes.
    await until('the answer held again on the pool', () => held() >= 2);
    rmSync(holdFile);
    const r = await search;
    assert.equal(r.status, 200);
    const body = await r.json();
    assert.equal(body.found, 40);
    assert.equal(body.hits.length, 10);
    assert.equal(searched() - before, 1, 'the search ran again on the pool');
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

test('answers are compressed where they are made, not on the I/O worker: held compressions leave GET /health its worker', async () => {
  const { s, holdFile, held } = await heldServer('held-compression', 'compression');
  try {
    await setUp(s.call);
    writeFileSync(holdFile, '');
    let answered = 0;
    const count = (p) => p.then((r) => {
      answered++;
      return r;
    });
    // A search on the last worker (its compression passes the budget there and goes on on the
    // pool), the agent's search (run on the pool) and a multi-search (the pool's).
    const search = count(s.call(SEARCH, { headers: gzip }));
    const tool = count(mcpCall(s, 'search', { collection: 'books', q: 'river', query_by: 'title' }, gzip));
    const multi = count(s.call('/multi_search', {
      method: 'POST', headers: { ...json, ...gzip },
      body: JSON.stringify({ searches: [{ collection: 'books', q: 'river', query_by: 'title' }] }),
    }));
    await until('three held compressions', () => held() >= 3);
    await healthAnswers(s.base);
    assert.equal(answered, 0);
    rmSync(holdFile);
    const r = await search;
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-encoding'), 'gzip');
    assert.equal((await r.json()).found, 40);
    const t = await tool;
    assert.equal(t.isError, false);
    assert.equal(t.encoding, 'gzip');
    assert.equal(JSON.parse(t.text).found, 40);
    const m = await multi;
    assert.equal(m.status, 200);
    assert.equal(m.headers.get('content-encoding'), 'gzip');
    assert.equal((await m.json()).results[0].found, 40);
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});

test('the agent\'s search tools answer their time-out when it passes while the answer goes into its envelope', async () => {
  const dir = tempDir('envelope-deadline');
  const s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '1000'],
    env: { HALVEX_TEST_DEADLINE_AT_PHASE: 'envelope' },
  });
  try {
    await setUp(s.call);
    const reached = () => (s.output().match(/Search deadline reached in a phase.*phase=envelope/g) ?? []).length;
    // The HTTP search has no envelope: the same search answers.
    const r = await s.call(SEARCH);
    assert.equal(r.status, 200);
    assert.equal((await r.json()).found, 40);
    const item = { collection: 'books', q: 'river', query_by: 'title' };
    const one = await mcpCall(s, 'search', item);
    assert.deepEqual([one.isError, one.text], [true, 'Query timed out after 1000ms.']);
    assert.equal(reached(), 1);
    const multi = await mcpCall(s, 'multi_search', { searches: [item, item] });
    assert.deepEqual([multi.isError, multi.text], [true, 'Multi-search timed out after 2000ms.']);
    assert.equal(reached(), 2);
  } finally {
    await stopChild(s.child);
  }
});
