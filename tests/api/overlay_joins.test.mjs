// Vector and hybrid queries with a JOIN filter over a realtime collection whose overlay holds
// documents (new ones and a replaced one) answer as the same documents in a batch collection:
// the JOIN leaves decide the overlay's documents as they decide a segment's, for plain, hybrid
// and grouped queries, facets and curated pins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

const authorFields = [{ name: 'name', type: 'string', facet: true }];
const bookFields = [
  { name: 'title', type: 'string' },
  { name: 'tag', type: 'string', facet: true },
  { name: 'author', type: 'string', reference: 'authors.id' },
  { name: 'e', type: 'float[]', num_dim: 3, vec_dist: 'l2' },
];
const authors = [
  { id: 'a1', name: 'ann' },
  { id: 'a2', name: 'bob' },
];
const book = (id, author, tag, e) => ({ id, title: `river ${id}`, tag, author, e });
// b1..b4 go into a segment; the overlay then holds b5 and b6 and a new copy of b2, now by ann.
const segment = [
  book('b1', 'a1', 'x', [1, 0, 0]),
  book('b2', 'a2', 'y', [2, 0, 0]),
  book('b3', 'a1', 'y', [3, 0, 0]),
  book('b4', 'a2', 'x', [4, 0, 0]),
];
const overlay = [
  book('b5', 'a1', 'x', [1.5, 0, 0]),
  book('b6', 'a2', 'y', [2.5, 0, 0]),
  book('b2', 'a1', 'z', [0.5, 0, 0]),
];
// The batch copy holds the live documents in the order a compaction gives them.
const live = [segment[0], segment[2], segment[3], overlay[0], overlay[1], overlay[2]];

let srv;
const send = (method, path, body) => sendJson(srv, method, path, body);
const view = (b) => ({
  found: b.found,
  hits: (b.hits ?? []).map((h) => h.document.id),
  groups: (b.grouped_hits ?? []).map((g) => [g.group_key, g.found, g.hits.map((h) => h.document.id)]),
  facets: (b.facet_counts ?? []).map((f) => [f.field_name, f.counts.map((c) => [c.value, c.count])]),
});

before(async () => {
  srv = await startServer();
  assert.equal((await send('POST', '/collections', { name: 'authors', fields: authorFields })).status, 200);
  await importLines(srv, 'authors', authors);
  assert.equal((await send('POST', '/collections', { name: 'one', fields: bookFields })).status, 200);
  await importLines(srv, 'one', live);
  assert.equal((await send('POST', '/collections', { name: 'rt', index_mode: 'realtime', fields: bookFields })).status, 200);
  await importLines(srv, 'rt', segment);
  assert.equal((await send('POST', '/collections/rt/documents/compact')).status, 200);
  await importLines(srv, 'rt', overlay);
  const state = await (await srv.fetch('/collections/rt')).json();
  assert.equal(state.overlay?.num_documents, 3, JSON.stringify(state));
});
after(async () => { await srv?.stop(); });

test('vector queries with a JOIN filter find the overlay documents the JOIN admits', async () => {
  const ann = '$authors(name:=ann)';
  const vec = 'e:([0,0,0], k:10)';
  const base = { q: '*', query_by: 'title', filter_by: ann };
  const cases = [
    { name: 'plain', params: { ...base, vector_query: vec }, want: ['b2', 'b1', 'b5', 'b3'] },
    { name: 'JOIN or a field', params: { ...base, vector_query: vec, filter_by: `${ann} || tag:=y` } },
    { name: 'paged', params: { ...base, vector_query: vec, per_page: 2, page: 2 } },
    { name: 'sorted', params: { ...base, vector_query: vec, sort_by: '_vector_distance:desc' } },
    { name: 'hybrid', params: { ...base, q: 'river', vector_query: vec }, asSet: true },
    { name: 'grouped', params: { ...base, vector_query: vec, group_by: 'tag', group_limit: 2 } },
    { name: 'facets', params: { ...base, vector_query: vec, facet_by: 'tag,$authors(name)' } },
    { name: 'hybrid facets', params: { ...base, q: 'river', vector_query: vec, facet_by: 'tag' }, asSet: true },
    // Curated pins pass the filter: the overlay's b5 does, b6 (by bob) does not.
    {
      name: 'curated pins',
      params: { ...base, vector_query: vec, pinned_hits: 'b5:1,b6:2', filter_curated_hits: true },
      want: ['b5', 'b2', 'b1', 'b3'],
    },
    {
      name: 'curated pins, grouped',
      params: { ...base, vector_query: vec, group_by: 'tag', pinned_hits: 'b5:1,b6:2', filter_curated_hits: true },
    },
  ];
  // Every case is run; a failure lists each one that differed.
  const faults = [];
  for (const c of cases) {
    let [a, b] = [view(await searchOk(srv, 'rt', c.params)), view(await searchOk(srv, 'one', c.params))];
    if (c.asSet) [a, b] = [{ ...a, hits: [...a.hits].sort() }, { ...b, hits: [...b.hits].sort() }];
    try {
      assert.deepEqual(a, b);
      if (c.want) assert.deepEqual(b.hits, c.want);
    } catch {
      faults.push(`${c.name}: ${JSON.stringify(c.params)}\n  overlay: ${JSON.stringify(a)}\n  batch:   ${JSON.stringify(b)}`);
    }
  }
  assert.equal(faults.length, 0, faults.join('\n'));
});
