// A search or multi-search waiting in its key's request-pool line checks its key again when it
// takes its thread: one whose key was deleted, or has expired, meanwhile answers as a request
// sent with that key then would, and does not run. Keys scoped from one parent wait in that
// parent's line. The server runs on one processor with request-pool threads of which one key
// may hold one: a multi-search of the key's line holds it (HALVEX_TEST_HOLD_CHECKED_FILE), a GET
// search goes to the pool once held past its budget on the one I/O worker
// (HALVEX_TEST_HOLD_SEARCH_FILE), and each queued request is seen waiting in the line (a debug
// event) before its key ends. Nothing waits on the clock but the expiry itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { oneCpu, scopedKey, startOn, stopChild, tempDir, until } from './harness.mjs';

const json = { 'content-type': 'application/json' };
let s;
let holdFile;

const count = (pattern) => (s.output().match(pattern) ?? []).length;
const heldCount = () => count(/Checked request held/g);
const waitingCount = () => count(/Request waits for its key's other requests/g);

const as = (key, path, init = {}) =>
  fetch(`${s.base}${path}`, { ...init, headers: { ...init.headers, 'x-typesense-api-key': key } });

// Each road as `key` sends it; resolves to a summary of its answer.
const summary = async (r, found) => {
  const text = await r.text();
  const value = JSON.parse(text);
  return r.status === 200 ? `200 found ${found(value)}` : `${r.status} ${value.message}`;
};
let rpcId = 1;
const roads = {
  'multi-search': (key) => as(key, '/multi_search', {
    method: 'POST', headers: json, body: JSON.stringify({ searches: [{ collection: 'books', q: 'river', query_by: 'title' }] }),
  }).then((r) => summary(r, (v) => v.results[0].found)),
  search: (key) => as(key, '/collections/books/documents/search?q=river&query_by=title')
    .then((r) => summary(r, (v) => v.found)),
  'MCP search': (key) => as(key, '/api/mcp', {
    method: 'POST', headers: json,
    body: JSON.stringify({ jsonrpc: '2.0', id: rpcId++, method: 'tools/call',
      params: { name: 'search', arguments: { collection: 'books', q: 'river', query_by: 'title' } } }),
  }).then((r) => summary(r, (v) => JSON.parse(v.result.content[0].text).found)),
};

before(async () => {
  const dir = tempDir('queued-search-keys');
  holdFile = join(dir, 'hold');
  s = await startOn(join(dir, 'data'), {
    args: ['--query-timeout-ms', '60000', '--log-level', 'debug'],
    env: { HALVEX_TEST_HOLD_CHECKED_FILE: holdFile, HALVEX_TEST_HOLD_SEARCH_FILE: holdFile, HALVEX_TEST_POOL_THREADS: '2' },
    prefix: oneCpu(),
  });
  let r = await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name: 'books', fields: [{ name: 'title', type: 'string' }] }) });
  assert.equal(r.status, 200, await r.text());
  r = await s.call('/collections/books/documents/import?action=create', {
    method: 'POST', body: Array.from({ length: 40 }, (_, i) => JSON.stringify({ id: `d${i}`, title: `river book ${i}` })).join('\n'),
  });
  assert.equal(r.status, 200);
  await r.text();
});

after(async () => {
  if (holdFile) rmSync(holdFile, { force: true });
  if (s) await stopChild(s.child);
});

async function makeKey(extra = {}) {
  const r = await s.call('/keys', { method: 'POST', headers: json,
    body: JSON.stringify({ description: 'queued', actions: ['*'], collections: ['books'], ...extra }) });
  const value = await r.json();
  assert.equal(r.status, 200, JSON.stringify(value));
  return value;
}

// Holds the key line of `holder` with a multi-search of it, then queues `queued` ([label, key,
// road]) behind it one by one, each seen waiting in the line. Resolves { held, answers } (the
// answer promises), or null when a queued request was answered at once (its key had ended at
// its head already); then everything is released and answered.
async function queueBehind(holder, queued) {
  writeFileSync(holdFile, '');
  const heldBefore = heldCount();
  const held = roads['multi-search'](holder);
  await until('the holder to take its pool thread', () => heldCount() > heldBefore);
  const answers = [];
  for (const [, key, road] of queued) {
    const waitingBefore = waitingCount();
    let answered = false;
    const answer = roads[road](key).finally(() => { answered = true; });
    answers.push(answer);
    await until(`the ${road} to wait in its key's line`, () => waitingCount() > waitingBefore || answered);
    if (answered) {
      rmSync(holdFile, { force: true });
      await Promise.all([held, ...answers]);
      return null;
    }
  }
  return { held, answers };
}

// Ends the key (after the requests queue), releases the line, and returns the answers.
async function run(queue, end) {
  await end();
  rmSync(holdFile);
  const held = await queue.held;
  return { held, answers: await Promise.all(queue.answers) };
}

const everyRoad = (key, label) => Object.keys(roads).map((road) => [`${label} ${road}`, key, road]);

test('a queued search of a kept key runs when it takes its thread', async () => {
  const key = (await makeKey()).value;
  const queued = everyRoad(key, 'kept');
  const queue = await queueBehind(key, queued);
  assert.ok(queue, 'queued while the key was valid');
  const { held, answers } = await run(queue, async () => {});
  assert.equal(held, '200 found 40');
  assert.deepEqual(answers, queued.map(() => '200 found 40'));
});

test('a queued search of a deleted key, or of a key scoped from it, answers the deleted key\'s error and does not run', async () => {
  const parent = await makeKey();
  // The holder and the queued requests are keys scoped from one parent, and the parent itself:
  // one line.
  const queued = [
    ...everyRoad(scopedKey(parent.value, { filter_by: 'title:river' }), 'scoped'),
    ...everyRoad(parent.value, 'parent'),
  ];
  const queue = await queueBehind(scopedKey(parent.value, {}), queued);
  assert.ok(queue, 'queued while the key was valid');
  const { held, answers } = await run(queue, async () => {
    const r = await s.call(`/keys/${parent.id}`, { method: 'DELETE' });
    assert.equal(r.status, 200, await r.text());
  });
  // The holder started before the key ended.
  assert.equal(held, '200 found 40');
  assert.deepEqual(answers.map((a, i) => `${queued[i][0]}: ${a}`), queued.map(([label]) => `${label}: 401 API key not found.`));
});

test('a queued search of a key that expires while it waits answers the expired key\'s error', async () => {
  // The key expires a few seconds after it is made; the requests must be queued before that,
  // so a machine too slow for it tries again with a longer life.
  for (const life of [2, 4, 8, 16, 32]) {
    const expiresAt = Math.floor(Date.now() / 1000) + life;
    const key = (await makeKey({ expires_at: expiresAt })).value;
    const queued = [
      ...everyRoad(key, 'stored'),
      ['scoped multi-search', scopedKey(key, {}), 'multi-search'],
    ];
    const queue = await queueBehind(key, queued);
    if (!queue) continue;
    const { held, answers } = await run(queue, () =>
      until('the key to expire', () => Date.now() >= expiresAt * 1000 + 100));
    assert.equal(held, '200 found 40');
    assert.deepEqual(answers.map((a, i) => `${queued[i][0]}: ${a}`), [
      ...queued.slice(0, -1).map(([label]) => `${label}: 401 API key has expired.`),
      'scoped multi-search: 401 Parent API key has expired.',
    ]);
    return;
  }
  assert.fail('the requests never queued before the key expired');
});
