// What a search builds follows from what it asks, not from how often it asks it: an item a list
// parameter names twice counts once and the answer is the list's without the repeat;
// group_limit has a cap; and every phase of a search (the facet counting, a realtime
// collection's newest documents, the building of the answer) stops at the query time-out, so a
// search answers its own 408 and a multi-search's searches stop at the run's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startOn, stopChild, tempDir, until } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const fields = [
  { name: 'title', type: 'string' },
  { name: 'cat', type: 'string', facet: true },
  { name: 'tags', type: 'string[]', facet: true },
  { name: 'price', type: 'int32', facet: true, sort: true },
  { name: 'rank', type: 'int32', sort: true },
];
const doc = (i) => ({
  id: `d${i}`, title: `${i % 2 ? 'river' : 'lake'} book ${i}`, cat: `c${i % 3}`,
  tags: [`t${i % 4}`, `u${i % 5}`], price: i % 7, rank: i,
});

// A realtime collection: 40 documents compacted into its index, 20 more in its overlay.
async function setUp(call) {
  let r = await call('/collections', {
    method: 'POST', headers: json, body: JSON.stringify({ name: 'items', index_mode: 'realtime', fields }),
  });
  assert.equal(r.status, 200, await r.text());
  const put = async (from, to) => {
    const lines = [];
    for (let i = from; i < to; i++) lines.push(JSON.stringify(doc(i)));
    r = await call('/collections/items/documents/import?action=upsert', { method: 'POST', body: lines.join('\n') });
    assert.equal(r.status, 200);
    assert.ok((await r.text()).split('\n').every((l) => JSON.parse(l).success === true));
  };
  await put(0, 40);
  r = await call('/collections/items/documents/compact', { method: 'POST' });
  assert.equal(r.status, 200, await r.text());
  await put(40, 60);
}

async function searchKey(call) {
  const r = await call('/keys', {
    method: 'POST', headers: json,
    body: JSON.stringify({ description: 'search', actions: ['documents:search'], collections: ['*'] }),
  });
  assert.equal(r.status, 200);
  return (await r.json()).value;
}

// The answer without what differs between two runs of the same search: its time and echo.
const answer = ({ search_time_ms, search_time_us, request_params, ...rest }) => rest;

// `name` repeated to fill `bytes`.
const repeated = (name, bytes) => Array(Math.floor((bytes + 1) / (name.length + 1))).fill(name).join(',');

test('an item a list parameter names twice counts once: the answer is the list\'s without the repeat', async () => {
  const dir = tempDir('list-repeats');
  const s = await startOn(join(dir, 'data'));
  try {
    await setUp(s.call);
    const key = await searchKey(s.call);
    const base = { q: '*', query_by: 'title', per_page: '250', max_facet_values: '1000' };
    const tags = repeated('tags', 2048);
    assert.ok(tags.length <= 2048 && tags.length > 2040);
    // [what, with the repeats, without them]
    const rows = [
      ['facet_by at its cap', { facet_by: tags }, { facet_by: 'tags' }],
      ['facet_by', { facet_by: 'cat,tags, cat,price,tags' }, { facet_by: 'cat,tags,price' }],
      ['facet_return_parent', { facet_by: 'tags', facet_return_parent: 'tags,tags' },
        { facet_by: 'tags', facet_return_parent: 'tags' }],
      ['include_fields', { include_fields: 'title,price,title' }, { include_fields: 'title,price' }],
      ['exclude_fields', { exclude_fields: 'tags,cat,tags' }, { exclude_fields: 'tags,cat' }],
      ['sort_by', { sort_by: 'price:desc,price:asc,rank:asc,price:desc' }, { sort_by: 'price:desc,rank:asc' }],
      ['pinned_hits', { pinned_hits: 'd3:1,d50:2,d3:4,d50:1' }, { pinned_hits: 'd3:1,d50:2' }],
      ['hidden_hits', { hidden_hits: 'd1,d55,d1,d55' }, { hidden_hits: 'd1,d55' }],
      // The documents in the overlay only: its matching scores the words.
      ['the words of q over the overlay', { q: 'river book river river', filter_by: 'rank:>=40' },
        { q: 'river book', filter_by: 'rank:>=40' }],
      // Over the index and the overlay: a word scores once, and token dropping sees it once.
      ['the words of q', { q: 'River book river BOOK' }, { q: 'river book' }],
      ['the words of q, dropped', { q: 'river lake lake', drop_tokens_mode: 'both_sides' },
        { q: 'river lake', drop_tokens_mode: 'both_sides' }],
      ['group_by', { group_by: 'cat,cat', group_limit: '99' }, { group_by: 'cat', group_limit: '99' }],
    ];
    const get = async (params) => {
      const r = await fetch(`${s.base}/collections/items/documents/search?${new URLSearchParams({ ...base, ...params })}`, {
        headers: { 'X-TYPESENSE-API-KEY': key },
      });
      const text = await r.text();
      assert.equal(r.status, 200, text);
      return JSON.parse(text);
    };
    for (const [what, twice, once] of rows) {
      const [a, b] = [await get(twice), await get(once)];
      assert.deepEqual(answer(a), answer(b), what);
    }
    const one = await get({ facet_by: tags });
    assert.deepEqual(one.facet_counts.map((f) => f.field_name), ['tags']);
    assert.equal(one.found, 60);

    // The same as the searches of a multi-search.
    const multi = async (which) => {
      const searches = rows.map((row) => ({ collection: 'items', ...base, ...row[which] }));
      for (const item of searches) {
        for (const name of ['per_page', 'max_facet_values', 'group_limit']) {
          if (item[name] !== undefined) item[name] = Number(item[name]);
        }
      }
      const r = await fetch(`${s.base}/multi_search`, {
        method: 'POST', headers: { ...json, 'X-TYPESENSE-API-KEY': key }, body: JSON.stringify({ searches }),
      });
      const text = await r.text();
      assert.equal(r.status, 200, text);
      return JSON.parse(text).results.map(answer);
    };
    const [twice, once] = [await multi(1), await multi(2)];
    rows.forEach(([what], i) => assert.deepEqual(twice[i], once[i], `multi-search: ${what}`));
  } finally {
    await stopChild(s.child);
  }
});

test('group_limit above 99 answers 400 on every road', async () => {
  const dir = tempDir('group-limit');
  const s = await startOn(join(dir, 'data'));
  try {
    await setUp(s.call);
    const key = await searchKey(s.call);
    const get = (limit) => fetch(`${s.base}/collections/items/documents/search?q=*&query_by=title&group_by=cat&per_page=250&group_limit=${limit}`, {
      headers: { 'X-TYPESENSE-API-KEY': key },
    });
    const atCap = await get(99);
    assert.equal(atCap.status, 200);
    const body = await atCap.json();
    assert.equal(body.found_docs, 60);
    assert.deepEqual(body.grouped_hits.map((g) => g.hits.length), [20, 20, 20]);
    for (const limit of [100, 100000000]) {
      const r = await get(limit);
      assert.equal(r.status, 400);
      assert.deepEqual(await r.json(), { message: `\`group_limit\` is ${limit}, exceeding the maximum of 99.` });
    }
    const multi = await fetch(`${s.base}/multi_search`, {
      method: 'POST', headers: { ...json, 'X-TYPESENSE-API-KEY': key },
      body: JSON.stringify({ searches: Array.from({ length: 50 }, () => ({ collection: 'items', q: '*', query_by: 'title', group_by: 'cat', per_page: 250, group_limit: 100000000 })) }),
    });
    assert.equal(multi.status, 400);
    assert.deepEqual(await multi.json(), { message: '`group_limit` is 100000000, exceeding the maximum of 99.' });
    // A preset that sets it.
    assert.equal((await s.call('/presets/wide', {
      method: 'PUT', headers: json, body: JSON.stringify({ value: { group_limit: 1000 } }),
    })).status, 200);
    const preset = await s.call('/collections/items/documents/search?q=*&query_by=title&group_by=cat&preset=wide');
    assert.equal(preset.status, 400);
    assert.deepEqual(await preset.json(), { message: '`group_limit` is 1000, exceeding the maximum of 99.' });
  } finally {
    await stopChild(s.child);
  }
});

// The test seam makes the deadline pass in the phase it names: a phase that never checks the
// deadline would finish and answer 200.
for (const phase of ['facets', 'overlay', 'answer']) {
  test(`a search whose time-out passes in its ${phase} phase answers its own 408, and a multi-search's searches stop`, async () => {
    const dir = tempDir(`phase-${phase}`);
    // A time-out far longer than a search of 60 documents takes, so that each reaches the phase.
    const s = await startOn(join(dir, 'data'), {
      args: ['--query-timeout-ms', '2000'],
      env: { HALVEX_TEST_DEADLINE_AT_PHASE: phase },
    });
    try {
      await setUp(s.call);
      const reached = () => (s.output().match(new RegExp(`Search deadline reached in a phase.*phase=${phase}`, 'g')) ?? []).length;
      const path = '/collections/items/documents/search?q=river&query_by=title&facet_by=cat,tags,price&per_page=50';
      const r = await s.call(path);
      assert.equal(r.status, 408);
      assert.equal(await r.text(), '{"message":"Query timed out after 2000ms."}');
      assert.ok(reached() >= 1);
      const before = reached();
      const multi = await s.call('/multi_search', {
        method: 'POST', headers: json,
        body: JSON.stringify({ searches: [1, 2].map(() => ({ collection: 'items', q: 'river', query_by: 'title', facet_by: 'cat,tags,price', per_page: 50 })) }),
      });
      assert.equal(multi.status, 408);
      assert.equal(await multi.text(), '{"message":"Multi-search timed out after 4000ms."}');
      // Its searches met the run's deadline in that phase.
      await until(`a multi-search's search to stop in its ${phase} phase`, () => reached() > before);
    } finally {
      await stopChild(s.child);
    }
  });
}
