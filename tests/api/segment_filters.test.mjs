// Exact filters answer alike from a batch collection, from a realtime collection whose
// documents were compacted into segments and from documents still in the realtime overlay:
// searchable strings that are no facet, integer and bool arrays, lists and negations, on every
// path that takes a filter (search, facets, export, update and delete by filter, scoped keys).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, startServer } from './harness.mjs';
import { scopedKey } from './lifecycle_helpers.mjs';

const json = { 'content-type': 'application/json' };
const fields = [
  { name: 'tag', type: 'string' },
  { name: 'kind', type: 'string', facet: true },
  { name: 'nums', type: 'int32[]' },
  { name: 'fnums', type: 'int32[]', facet: true },
  { name: 'bigs', type: 'int64[]' },
  { name: 'fbigs', type: 'int64[]', facet: true },
  { name: 'flags', type: 'bool[]' },
  { name: 'n', type: 'int32', sort: true },
];
const TAGS = ['seed', 'seed pod', 'other'];
const BIG = 5_000_000_000;
const docs = Array.from({ length: 12 }, (_, i) => ({
  id: `d${i}`,
  tag: TAGS[i % 3],
  kind: `k${i % 2}`,
  nums: [i, i + 100],
  fnums: [i % 4, 7],
  bigs: [BIG + i],
  fbigs: [BIG + (i % 3)],
  flags: i % 2 ? [true] : [false, true],
  n: i,
}));
// batch: one segment; segments: realtime, compacted after each half; overlay: realtime, never
// compacted.
const NAMES = ['batch', 'segments', 'overlay'];

// Each filter with the documents it selects.
const words = (d) => d.tag.split(' ');
const CASES = [
  ['tag:=seed', (d) => d.tag === 'seed'],
  ['tag:=[seed,other]', (d) => d.tag === 'seed' || d.tag === 'other'],
  ['tag:!=seed', (d) => d.tag !== 'seed'],
  ['tag:!=[seed,other]', (d) => d.tag === 'seed pod'],
  ['tag:seed', (d) => words(d).includes('seed')],
  ['tag:[pod,other]', (d) => words(d).includes('pod') || d.tag === 'other'],
  ['tag:=seed && kind:=k0', (d) => d.tag === 'seed' && d.kind === 'k0'],
  ['tag:=seed || n:<2', (d) => d.tag === 'seed' || d.n < 2],
  ['nums:=5', (d) => d.nums.includes(5)],
  ['nums:=[5,107]', (d) => d.nums.includes(5) || d.nums.includes(107)],
  ['nums:!=5', (d) => !d.nums.includes(5)],
  ['nums:>105', (d) => d.nums.some((x) => x > 105)],
  ['nums:[3..4]', (d) => d.nums.some((x) => x >= 3 && x <= 4)],
  ['fnums:=2', (d) => d.fnums.includes(2)],
  ['fnums:!=[2,3]', (d) => !d.fnums.includes(2) && !d.fnums.includes(3)],
  ['bigs:=5000000004', (d) => d.bigs.includes(BIG + 4)],
  ['fbigs:=[5000000001,5000000002]', (d) => d.fbigs.includes(BIG + 1) || d.fbigs.includes(BIG + 2)],
  ['bigs:<5000000002', (d) => d.bigs.some((x) => x < BIG + 2)],
  ['flags:=false', (d) => d.flags.includes(false)],
  ['flags:!=false', (d) => !d.flags.includes(false)],
  ['nums:=3 && tag:=seed', (d) => d.nums.includes(3) && d.tag === 'seed'],
];

let srv;
const send = (method, path, body) =>
  srv.fetch(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
const importDocs = (name, list) => importLines(srv, name, list);
async function search(name, params, headers = {}) {
  const query = new URLSearchParams({ q: '*', query_by: 'tag', sort_by: 'n:asc', per_page: 50, ...params });
  const r = await srv.fetch(`/collections/${name}/documents/search?${query}`, { headers });
  const text = await r.text();
  assert.equal(r.status, 200, `${name} ${JSON.stringify(params)}: ${text}`);
  return JSON.parse(text);
}
const ids = (b) => b.hits.map((h) => h.document.id);
const expected = (pred, list = docs) => list.filter(pred).map((d) => d.id);

async function create(name, mode) {
  assert.equal((await send('POST', '/collections', { name, index_mode: mode, fields })).status, 200);
  if (name === 'segments') {
    for (const half of [docs.slice(0, 6), docs.slice(6)]) {
      await importDocs(name, half);
      assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
    }
  } else {
    await importDocs(name, docs);
  }
}

before(async () => {
  srv = await startServer();
  await create('batch', 'batch');
  await create('segments', 'realtime');
  await create('overlay', 'realtime');
});
after(async () => { await srv?.stop(); });

test('exact, list, negated and word filters select the same documents on every path', async () => {
  for (const name of NAMES) {
    for (const [filter_by, pred] of CASES) {
      const body = await search(name, { filter_by });
      assert.deepEqual(ids(body), expected(pred), `${name}: ${filter_by}`);
      assert.equal(body.found, expected(pred).length, `${name}: ${filter_by}`);
    }
  }
});

test('facet counts and exports under such a filter agree', async () => {
  for (const name of NAMES) {
    // Documents only in the overlay are counted by no facet: compared where segments hold them.
    if (name !== 'overlay') {
      const body = await search(name, { filter_by: 'tag:=seed', facet_by: 'kind' });
      const counts = Object.fromEntries(body.facet_counts.map((f) =>
        [f.field_name, Object.fromEntries(f.counts.map((c) => [c.value, c.count]))]));
      assert.deepEqual(counts, { kind: { k0: 2, k1: 2 } }, name);
    }
    const r = await srv.fetch(`/collections/${name}/documents/export?filter_by=${encodeURIComponent('nums:=[2,109]')}`);
    assert.equal(r.status, 200);
    const exported = (await r.text()).split('\n').filter(Boolean).map((l) => JSON.parse(l).id).sort();
    assert.deepEqual(exported, ['d2', 'd9'], name);
  }
});

test('a scoped key filtering on a non-facet string sees only its documents', async () => {
  const created = await send('POST', '/keys', { description: 'search', actions: ['documents:search'], collections: ['*'] });
  assert.ok(created.ok, await created.clone().text());
  const parent = (await created.json()).value;
  const key = scopedKey(parent, { filter_by: 'tag:=seed' });
  for (const name of NAMES) {
    const body = await search(name, { filter_by: 'fnums:=[0,1]' }, { 'X-TYPESENSE-API-KEY': key });
    assert.deepEqual(ids(body), ['d0', 'd9'], name);
  }
});

test('a numeric comparison with a value that is no number is refused on every path', async () => {
  const typos = [
    ['n:>5abc', 'n', '5abc'],
    ['n:[1..abc]', 'n', 'abc'],
    ['n:<=-2x && tag:=seed', 'n', '-2x'],
    ['bigs:>=5000000000e', 'bigs', '5000000000e'],
    ['nums:!=[1, 2x]', 'nums', '2x'],
    ['tag:=seed || fnums:=ALL[7, seven]', 'fnums', 'seven'],
  ];
  const created = await send('POST', '/keys', { description: 'all', actions: ['*'], collections: ['*'] });
  const parent = (await created.json()).value;
  const answer = async (r) => [r.status, await r.json()];
  for (const name of NAMES) {
    for (const [filter_by, field, value] of typos) {
      const want = [400, { message: `Invalid numeric value \`${value}\` for field \`${field}\` in filter expression.` }];
      const q = encodeURIComponent(filter_by);
      const at = `${name}: ${filter_by}`;
      assert.deepEqual(await answer(await srv.fetch(`/collections/${name}/documents/search?q=*&query_by=tag&filter_by=${q}`)), want, at);
      assert.deepEqual(await answer(await srv.fetch(`/collections/${name}/documents/export?filter_by=${q}`)), want, at);
      assert.deepEqual(await answer(await send('DELETE', `/collections/${name}/documents?filter_by=${q}`)), want, at);
      assert.deepEqual(await answer(await send('PATCH', `/collections/${name}/documents?filter_by=${q}`, { kind: 'k9' })), want, at);
      // A key whose own filter holds the typo sees nothing, never the whole collection, and is
      // told nothing of the filter the request did not send.
      const key = { 'X-TYPESENSE-API-KEY': scopedKey(parent, { filter_by }) };
      assert.deepEqual(await answer(await srv.fetch(`/collections/${name}/documents/search?q=*&query_by=tag`, { headers: key })),
        [400, { message: 'A filter of the API key, a preset, a curation rule or a language model does not parse for this collection.' }], at);
    }
    assert.deepEqual(ids(await search(name, {})), expected(() => true), name);
    assert.equal((await search(name, { filter_by: 'kind:=k9' })).found, 0, name);
  }
});

test('update and delete by filter count and change the documents the filter selects', async () => {
  for (const name of NAMES) {
    let r = await send('PATCH', `/collections/${name}/documents?filter_by=${encodeURIComponent('bigs:=[5000000005,5000000006]')}`, { kind: 'k9' });
    assert.deepEqual([r.status, await r.json()], [200, { num_updated: 2 }], name);
    assert.deepEqual(ids(await search(name, { filter_by: 'kind:=k9' })).sort(), ['d5', 'd6'], name);

    r = await send('DELETE', `/collections/${name}/documents?filter_by=${encodeURIComponent('tag:=seed')}`);
    assert.deepEqual([r.status, await r.json()], [200, { num_deleted: 4 }], name);
    r = await send('DELETE', `/collections/${name}/documents?filter_by=${encodeURIComponent('fnums:=1 || flags:!=true')}`);
    // fnums 1: d1, d5, d9 (d9 is gone with the seeds); no document lacks true.
    assert.deepEqual([r.status, await r.json()], [200, { num_deleted: 2 }], name);
    const left = docs.filter((d) => d.tag !== 'seed' && !d.fnums.includes(1));
    assert.deepEqual(ids(await search(name, {})).sort(), expected(() => true, left).sort(), name);
    assert.equal((await search(name, { filter_by: 'tag:=seed' })).found, 0, name);
  }
});

// Creates `<prefix>batch`, `<prefix>segments` (realtime, compacted) and `<prefix>overlay`
// (realtime) with nested fields, loads `list` and checks each filter's ids on all three.
async function checkNested(prefix, fields, list, queryBy, cases) {
  for (const [suffix, mode] of [['batch', 'batch'], ['segments', 'realtime'], ['overlay', 'realtime']]) {
    const name = prefix + suffix;
    const r = await send('POST', '/collections', { name, index_mode: mode, enable_nested_fields: true, fields });
    assert.equal(r.status, 200, await r.text());
    await importDocs(name, list);
    if (suffix === 'segments') {
      assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
    }
    for (const [filter_by, want] of cases) {
      const body = await search(name, { filter_by, query_by: queryBy });
      assert.deepEqual(ids(body), want, `${name}: ${filter_by}`);
    }
  }
}

test('a nested condition on a searchable scalar string that is no facet', async () => {
  // One object per document: its scalar members count at position 0.
  const nestedFields = [
    { name: 'variant.color', type: 'string' },
    { name: 'variant.size', type: 'int32', facet: true },
    { name: 'n', type: 'int32', sort: true },
  ];
  const nested = [['red', 1], ['red', 2], ['blue', 2]].map(([color, size], i) => ({
    id: `v${i}`, variant: { color, size }, n: i,
  }));
  const cases = [
    ['variant:(color:=red && size:=2)', ['v1']],
    ['variant:(size:=2 && color:=red)', ['v1']],
    ['variant:(color:=red)', ['v0', 'v1']],
    ['variant:(color:=green)', []],
  ];
  await checkNested('n', nestedFields, nested, 'variant.color', cases);
});

test('nested conditions on float and bool members of an object array', async () => {
  const nestedFields = [
    { name: 'offers.shop', type: 'string[]' },
    { name: 'offers.price', type: 'float[]' },
    { name: 'offers.open', type: 'bool[]' },
    { name: 'n', type: 'int32', sort: true },
  ];
  const offers = [
    [['a', 2.5, true], ['b', 4, false]],
    [['a', 4, false], ['b', 2.5, true]],
  ];
  const nested = offers.map((list, i) => ({
    id: `o${i}`, n: i, offers: list.map(([shop, price, open]) => ({ shop, price, open })),
  }));
  const cases = [
    ['offers:(shop:=a && price:=2.5)', ['o0']],
    ['offers:(price:=2.5 && open:=true)', ['o0', 'o1']],
    ['offers:(shop:=b && open:=false)', ['o0']],
    ['offers:(price:=4.0 && open:=true)', []],
  ];
  await checkNested('f', nestedFields, nested, 'offers.shop', cases);
});

test('a field holding a string or a list of strings filters alike in segments and the overlay', async () => {
  const starFields = [
    { name: 'aliases', type: 'string*' },
    { name: 'n', type: 'int32', sort: true },
  ];
  // A single string, a list, a list holding the value twice, and a document without it.
  const list = [
    { id: 's0', aliases: 'greenish', n: 0 },
    { id: 's1', aliases: ['blue', 'greenish'], n: 1 },
    { id: 's2', aliases: ['blue'], n: 2 },
    { id: 's3', aliases: ['greenish', 'greenish'], n: 3 },
    { id: 's4', aliases: 'sea green', n: 4 },
  ];
  const cases = [
    ['aliases:=greenish', ['s0', 's1', 's3']],
    ['aliases:=[blue,`sea green`]', ['s1', 's2', 's4']],
    ['aliases:!=greenish', ['s2', 's4']],
    ['aliases:=greenish && n:>0', ['s1', 's3']],
    ['aliases:=green', []],
  ];
  for (const [suffix, mode] of [['batch', 'batch'], ['segments', 'realtime'], ['overlay', 'realtime']]) {
    const name = `star${suffix}`;
    const r = await send('POST', '/collections', { name, index_mode: mode, fields: starFields });
    assert.equal(r.status, 200, await r.text());
    if (suffix === 'segments') {
      // Two segments, the value in both.
      for (const half of [list.slice(0, 2), list.slice(2)]) {
        await importDocs(name, half);
        assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
      }
    } else {
      await importDocs(name, list);
    }
    for (const [filter_by, want] of cases) {
      const body = await search(name, { filter_by, query_by: 'aliases' });
      assert.deepEqual([ids(body), body.found], [want, want.length], `${name}: ${filter_by}`);
      const exported = await srv.fetch(`/collections/${name}/documents/export?filter_by=${encodeURIComponent(filter_by)}`);
      assert.equal(exported.status, 200);
      const got = (await exported.text()).split('\n').filter(Boolean).map((l) => JSON.parse(l).id).sort();
      assert.deepEqual(got, want, `${name} export: ${filter_by}`);
    }
  }
});
