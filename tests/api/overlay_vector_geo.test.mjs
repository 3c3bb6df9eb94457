// A realtime collection whose overlay holds documents or tombstones answers vector queries with
// sort clauses, and geo filters on geopoint[] fields, as the same documents in one segment do:
// the same hits in the same order on every page (also through /multi_search), and hits that
// carry the same text_match, vector_distance and geo_distance_meters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

const fields = [
  { name: 't', type: 'string' },
  { name: 'g', type: 'string' },
  { name: 'n', type: 'int32', sort: true },
  { name: 'v', type: 'float[]', num_dim: 2 },
  { name: 'e', type: 'float[]', num_dim: 9, vec_dist: 'l2' },
  { name: 'p', type: 'float[]', num_dim: 3, vec_dist: 'ip' },
  { name: 'loc', type: 'geopoint' },
  { name: 'st', type: 'geopoint[]' },
];
// Values that leave rounding in the last digits of every metric.
const wobble = (i, k) => Math.round(Math.sin(i * 7.3 + k * 1.9) * 1000) / 97;
const doc = (id, n, v, st, i) => ({
  id, t: 'word', g: i <= 3 ? 'x' : 'y', n, v,
  e: Array.from({ length: 9 }, (_, k) => wobble(i, k)),
  p: Array.from({ length: 3 }, (_, k) => wobble(i + 11, k)),
  loc: [i * 0.3, 0.1 + i * 0.2],
  st,
});
// a (n 3), b (n 1) and c (n 2) in group x; d and f add ties and points. The radius and box below hold the second point of b and the only point of c.
const docs = [
  doc('a', 3, [1, 0], [[20, 20]], 1),
  doc('b', 1, [0.31, 0.7], [[10, 10], [0, 0.1]], 2),
  doc('c', 2, [0.9, 0.33], [[0, 0.2]], 3),
  doc('d', 2, [0.17, 0.4], [[5, 5], [6, 6]], 4),
  doc('f', 1, [0.6, 0.61], [[-3, 3]], 5),
];

let srv;
const send = (method, path, body) => sendJson(srv, method, path, body);
const search = (name, params) => searchOk(srv, name, { q: '*', query_by: 't', ...params });
// What must agree: ids and counts, and what each hit carries besides its document.
const view = (b) => ({
  found: b.found,
  hits: b.hits.map((h) => [h.document.id, h.text_match, h.vector_distance ?? null, h.geo_distance_meters ?? null]),
});

// Each realtime layout keeps `segment` in a segment and `overlay` in its overlay (with a
// tombstone when `tombstone`); its reference holds the same documents in one segment, in the
// order the compaction would give them, so equal keys break ties alike.
const without = (...ids) => docs.filter((d) => !ids.includes(d.id));
const only = (...ids) => docs.filter((d) => ids.includes(d.id));
const layouts = {
  tomb: { segment: docs, overlay: [], tombstone: true },
  b_over: { segment: without('b'), overlay: only('b') },
  cd_over: { segment: without('c', 'd'), overlay: only('c', 'd') },
};
const names = Object.keys(layouts);
const ref = (name) => `${name}_one`;

before(async () => {
  srv = await startServer();
  for (const [name, { segment, overlay, tombstone }] of Object.entries(layouts)) {
    assert.equal((await send('POST', '/collections', { name: ref(name), fields })).status, 200);
    await importLines(srv, ref(name), [...segment, ...overlay]);
    assert.equal((await send('POST', '/collections', { name, index_mode: 'realtime', fields })).status, 200);
    await importLines(srv, name, tombstone ? [...segment, { ...docs[0], id: 'gone' }] : segment);
    assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
    if (overlay.length > 0) await importLines(srv, name, overlay);
    if (tombstone) assert.equal((await send('DELETE', `/collections/${name}/documents/gone`)).status, 200);
  }
});
after(async () => { await srv?.stop(); });

test('a vector query with sort clauses keeps the clauses over the overlay, on every page', async () => {
  // Group x by n: one segment orders it b, c, a whatever the vector distances.
  const three = { vector_query: 'v:([1,0], k:4)', sort_by: 'n:asc', filter_by: 'g:=x' };
  for (const name of names) {
    assert.deepEqual((await search(ref(name), three)).hits.map((h) => h.document.id), ['b', 'c', 'a'], name);
  }
  const cases = [
    three,
    { vector_query: 'v:([1,0], k:4)', sort_by: 'n:asc' },
    { vector_query: 'v:([1,0], k:5)', sort_by: 'n:desc' },
    { vector_query: 'e:([1,2,3,4,5,6,7,8,9], k:4)', sort_by: 'n:asc,_vector_distance:asc' },
    { vector_query: 'p:([1,-2,0.5], k:5)', sort_by: '_text_match:asc' },
    { vector_query: 'v:([1,0.2], k:5)', sort_by: 'loc(0, 0):asc' },
    { vector_query: 'v:([1,0.2], k:5)', sort_by: 'st(0, 0):desc,n:asc' },
    { vector_query: 'e:([1,2,3,4,5,6,7,8,9], k:5)', sort_by: 'n(func: gauss, origin: 2, scale: 1):desc' },
  ];
  for (const params of cases) {
    for (const name of names) {
      const count = (await search(ref(name), { ...params, per_page: 250 })).hits.length;
      const all = { ...params, per_page: 250 };
      assert.deepEqual(view(await search(name, all)), view(await search(ref(name), all)), `${name} ${JSON.stringify(all)}`);
      // Page by page, each hit once.
      const seen = [];
      for (let page = 1; page <= count; page++) {
        const p = { ...params, per_page: 1, page };
        const b = await search(name, p);
        assert.deepEqual(view(b), view(await search(ref(name), p)), `${name} ${JSON.stringify(p)}`);
        seen.push(...b.hits.map((h) => h.document.id));
      }
      assert.equal(new Set(seen).size, count, `${name} ${JSON.stringify(params)}: ${seen}`);
    }
  }
});

test('a vector query with a sort clause over the overlay answers alike through /multi_search', async () => {
  const item = { q: '*', query_by: 't', vector_query: 'v:([1,0], k:4)', sort_by: 'n:asc', filter_by: 'g:=x', per_page: 1 };
  const pages = [1, 2, 3].flatMap((page) => names.flatMap((name) => [name, ref(name)]).map((collection) => ({ ...item, collection, page })));
  const r = await send('POST', '/multi_search', { searches: pages });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  const ids = body.results.map((x) => x.hits.map((h) => h.document.id).join(''));
  assert.deepEqual(ids, ['b', 'c', 'a'].flatMap((id) => Array(2 * names.length).fill(id)));
});

test('overlay hits of a vector query carry text_match and vector_distance as segment hits do', async () => {
  for (const vector_query of ['v:([0.4,0.9], k:5)', 'e:([9,1,8,2,7,3,6,4,5], k:5)', 'p:([0.2,-1,3], k:5)']) {
    const p = { vector_query, per_page: 250 };
    for (const name of names) {
      assert.deepEqual(view(await search(name, p)), view(await search(ref(name), p)), `${name} ${vector_query}`);
    }
  }
});

test('hybrid overlay hits show a vector distance only among the k nearest of the whole collection', async () => {
  // Every document holds the word; of the vector results only the 2 nearest are fused.
  const distances = (b) => Object.fromEntries(b.hits.map((h) => [h.document.id, h.vector_distance ?? null]));
  for (const vector_query of ['v:([1,0], k:2)', 'e:([1,2,3,4,5,6,7,8,9], k:2, alpha: 0.4)']) {
    const p = { q: 'word', vector_query, per_page: 250 };
    for (const name of names) {
      const one = distances(await search(ref(name), p));
      assert.equal(Object.values(one).filter((d) => d !== null).length, 2, JSON.stringify(one));
      assert.deepEqual(distances(await search(name, p)), one, `${name} ${vector_query}`);
    }
  }
});

test('radius and box filters on a geopoint[] field find overlay documents by any of their points', async () => {
  const cases = [
    [{ filter_by: 'st:(0, 0, 50 km)', sort_by: 'n:asc' }, ['b', 'c']],
    [{ filter_by: 'st:(-1, -1, 1, 1)', sort_by: 'n:asc' }, ['b', 'c']],
    [{ filter_by: 'st:(5.5, 5.5, 100 km) || st:(0, 0.2, 1 km)', sort_by: 'n:desc' }, ['c', 'd']],
    [{ filter_by: 'st:(5.5, 5.5, 6.5, 6.5)', sort_by: 'n:asc' }, ['d']],
    [{ filter_by: 'st:(0, 0, 50 km)', vector_query: 'v:([1,0], k:5)' }, ['c', 'b']],
  ];
  for (const [params, expected] of cases) {
    for (const name of names) {
      assert.deepEqual((await search(ref(name), params)).hits.map((h) => h.document.id).sort(), [...expected].sort(), JSON.stringify(params));
      assert.deepEqual(view(await search(name, params)), view(await search(ref(name), params)), `${name} ${JSON.stringify(params)}`);
    }
  }
});
