// What a hit's reference list includes is bounded like the hit itself: a key the stored list
// repeats adds its document once (a list without repeats answers as before), the documents an
// include adds count against --max-answer-bytes for the answer's first hit too (only the hit's
// own document is free), and the time-out is read within one hit's list.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startServer } from './harness.mjs';

const BOUND = 1000000;
const TOO_LARGE = `The answer would hold more than ${BOUND} bytes (max_answer_bytes): ask for fewer hits `
  + 'per page, fewer facet values or fewer searches per request.';
const MiB = 1 << 20;
const json = { 'content-type': 'application/json' };

function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

// A referenced collection `big` of `bigDocs` and a collection `docs` of `docs` whose `refs`
// name them; returns a key that may only search.
async function setUp(s, bigDocs, docs) {
  const post = async (path, body) => {
    const r = await s.fetch(path, { method: 'POST', headers: json, body: JSON.stringify(body) });
    const text = await r.text();
    assert.ok([200, 201].includes(r.status), text);
    return JSON.parse(text);
  };
  await post('/collections', { name: 'big', fields: [{ name: 'body', type: 'string', index: false }] });
  await post('/collections', {
    name: 'docs',
    fields: [
      { name: 'title', type: 'string' },
      { name: 'tag', type: 'string' },
      { name: 'rank', type: 'int32', sort: true },
      { name: 'refs', type: 'string[]', reference: 'big.id' },
      { name: 'pad', type: 'string', index: false, optional: true },
    ],
  });
  for (const [name, list] of [['big', bigDocs], ['docs', docs]]) {
    const r = await s.fetch(`/collections/${name}/documents/import?action=create`, {
      method: 'POST', body: list.map((d) => JSON.stringify(d)).join('\n'),
    });
    assert.equal(r.status, 200);
    assert.ok((await r.text()).split('\n').every((l) => JSON.parse(l).success === true));
  }
  return (await post('/keys', { description: 'search', actions: ['documents:search'], collections: ['*'] })).value;
}

const search = (s, key, params) => fetch(`${s.base}/collections/docs/documents/search?${new URLSearchParams({
  q: '*', query_by: 'title', include_fields: '$big(*)', sort_by: 'rank:asc', ...params,
})}`, { headers: { 'X-TYPESENSE-API-KEY': key } });

const includedIds = (hit) => {
  const member = hit.document.big;
  return member === undefined ? [] : [member].flat().map((d) => d.id);
};

let s;
let key;
before(async () => {
  s = await startServer({ args: ['--max-answer-bytes', String(BOUND)] });
  key = await setUp(s, [
    { id: 'c1', body: 'a'.repeat(1100000) },  // alone past the bound
    { id: 'c2', body: 'b'.repeat(64 * 1024) },
    { id: 'c3', body: 'c' },
    { id: 'c4', body: 'd'.repeat(900000) },  // within it
  ], [
    { id: 'd1', tag: 'd1', title: 'one', rank: 1, refs: Array(40).fill('c1') },
    { id: 'd2', tag: 'd2', title: 'two', rank: 2, refs: ['c2', 'c3', ...Array(1000).fill('c2'), 'c3'] },
    { id: 'd3', tag: 'd3', title: 'three', rank: 3, refs: ['c3', 'c2'] },
    { id: 'd4', tag: 'd4', title: 'four', rank: 4, refs: ['c4'] },
    { id: 'd5', tag: 'd5', title: 'five', rank: 5, refs: [], pad: 'p'.repeat(200000) },
  ]);
});
after(async () => {
  await s?.stop();
});

test('a key a hit\'s list repeats is included once, where it first stands; other lists answer as before', async () => {
  const r = await search(s, key, { filter_by: 'tag:[d2,d3]' });
  const text = await r.text();
  assert.equal(r.status, 200, text.slice(0, 300));
  const { hits } = JSON.parse(text);
  assert.deepEqual(hits.map((h) => [h.document.id, includedIds(h)]), [['d2', ['c2', 'c3']], ['d3', ['c3', 'c2']]]);
  assert.equal(hits[0].document.big[0].body.length, 64 * 1024);
  // The hit's own list is its stored list.
  assert.equal(hits[0].document.refs.length, 1003);
});

test('the first hit\'s includes count against the answer bound: one past it answers 400, and memory stays', async () => {
  // One hit whose list repeats a document larger than the bound, by several searches at once.
  const before = residentBytes(s.child.pid);
  const answers = await Promise.all(Array.from({ length: 4 }, () => search(s, key, { filter_by: 'tag:=d1' })));
  for (const r of answers) {
    const text = await r.text();
    assert.equal(r.status, 400, text.slice(0, 300));
    assert.deepEqual(JSON.parse(text), { message: TOO_LARGE });
  }
  const grown = residentBytes(s.child.pid) - before;
  assert.ok(grown < 64 * MiB, `the refused searches grew the server by ${(grown / MiB).toFixed(1)} MiB`);

  // A first hit whose include fits answers; a second hit then passes the bound with it.
  const first = await search(s, key, { filter_by: 'tag:[d4,d5]', per_page: '1' });
  const text = await first.text();
  assert.equal(first.status, 200, text.slice(0, 300));
  assert.equal(JSON.parse(text).hits[0].document.big.body.length, 900000);
  const both = await search(s, key, { filter_by: 'tag:[d4,d5]' });
  assert.equal(both.status, 400);
  assert.deepEqual(await both.json(), { message: TOO_LARGE });
  // Without the include, both hits fit.
  const plain = await search(s, key, { filter_by: 'tag:[d4,d5]', include_fields: '' });
  assert.equal(plain.status, 200);
});

// The test seam makes the deadline pass at the first check in the phase of one hit's list of
// referenced documents: an expansion that read the clock only between hits would answer 200.
test('the time-out is read within one hit\'s list of referenced documents', async () => {
  const t = await startServer({ args: ['--query-timeout-ms', '2000'], env: { HALVEX_TEST_DEADLINE_AT_PHASE: 'includes' } });
  try {
    const refs = Array.from({ length: 40 }, (_, i) => `r${i}`);
    const k = await setUp(t, refs.map((id) => ({ id, body: id })), [{ id: 'd1', tag: 'd1', title: 'one', rank: 1, refs }]);
    const r = await search(t, k, {});
    assert.equal(r.status, 408);
    assert.equal(await r.text(), '{"message":"Query timed out after 2000ms."}');
    assert.match(t.output().replace(/\x1b\[[0-9;]*m/g, ''), /Search deadline reached in a phase.*phase=includes/);
    // A search without includes never reaches that phase.
    const plain = await search(t, k, { include_fields: 'id' });
    assert.equal(plain.status, 200);
  } finally {
    await t.stop();
  }
});
