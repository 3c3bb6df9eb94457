// Vector search against the real binary: parse errors, nearest neighbours, filters, hybrid
// ranking, wrong-length vectors, the document form and a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';

let srv;
const json = { 'content-type': 'application/json' };
const post = (path, body) =>
  srv.fetch(path, { method: 'POST', headers: json, body: JSON.stringify(body) });
const importDocs = (coll, docs) =>
  srv.fetch(`/collections/${coll}/documents/import?action=upsert`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
const search = async (coll, params) => {
  const r = await srv.fetch(`/collections/${coll}/documents/search?${new URLSearchParams({ query_by: 'title', ...params })}`);
  return { status: r.status, body: await r.json() };
};
const schema = (name, mode = 'batch', dist = 'l2') => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'tag', type: 'string', facet: true },
    { name: 'embedding', type: 'float[]', num_dim: 3, vec_dist: dist, optional: true },
  ],
});
const pts = [
  { id: 'a', title: 'red shoe', tag: 'x', embedding: [0, 0, 0] },
  { id: 'b', title: 'blue shoe', tag: 'x', embedding: [1, 0, 0] },
  { id: 'c', title: 'green hat', tag: 'y', embedding: [3, 0, 0] },
  { id: 'd', title: 'red hat', tag: 'y' },
];

before(async () => {
  srv = await startServer();
  for (const [name, mode] of [['pts', 'batch'], ['live', 'realtime']]) {
    assert.equal((await post('/collections', schema(name, mode))).status, 200);
    const r = await importDocs(name, pts);
    assert.equal(r.status, 200);
  }
});

after(async () => {
  await srv?.stop();
});

test('vector_query errors', async () => {
  const cases = [
    ['embedding:([0.1, 0.2])', 'Vector dimension mismatch: field `embedding` expects 3 dimensions, got 2.'],
    ['embedding:([])', 'Invalid float in vector_query: ``'],
    ['title:([0.1])', 'Field `title` is not a vector (float[]) field.'],
    ['nope:([0.1])', 'Vector field `nope` not found in schema.'],
    ['embedding', 'Invalid vector_query format. Expected `field_name:([v1, v2, ...], k:N)`'],
    ['embedding:(k: 3)', 'Expected vector array `[...]` or `id:DOC_ID` in vector_query.'],
    ['embedding:([1,2,3, k: 3)', 'Expected closing `]` in vector_query.'],
    ['embedding:(id: zz)', 'Document `zz` not found for vector lookup.'],
    ['embedding:(id: d)', 'Document `d` has no vector in field `embedding`. The document may not have a vector, or the vector index is empty.'],
  ];
  for (const coll of ['pts', 'live']) {
    for (const [vq, message] of cases) {
      const r = await search(coll, { q: '*', vector_query: vq });
      assert.equal(r.status, 400, `${coll} ${vq}`);
      assert.equal(r.body.message, message, `${coll} ${vq}`);
    }
  }
});

test('nearest neighbours by l2, threshold and filter', async () => {
  for (const coll of ['pts', 'live']) {
    let r = await search(coll, { q: '*', vector_query: 'embedding:([0,0,0], k:10)' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.found, 3);
    assert.deepEqual(r.body.hits.map((h) => h.document.id), ['a', 'b', 'c']);
    assert.deepEqual(r.body.hits.map((h) => h.vector_distance), [0, 1, 3]);
    assert.ok(r.body.hits.every((h) => h.hybrid_search_info === undefined));

    r = await search(coll, { q: '*', vector_query: 'embedding:([0,0,0], k:10, distance_threshold:0.5)' });
    assert.deepEqual(r.body.hits.map((h) => h.document.id), ['a']);

    r = await search(coll, { q: '*', filter_by: 'tag:y', vector_query: 'embedding:([0,0,0], k:10)' });
    assert.deepEqual(r.body.hits.map((h) => h.document.id), ['c']);

    r = await search(coll, { q: '*', vector_query: 'embedding:(id: b, k: 2)' });
    assert.deepEqual(r.body.hits.map((h) => h.document.id), ['b', 'a']);
  }
});

test('hybrid search: alpha fusion and rank fusion', async () => {
  for (const coll of ['pts']) {
    let r = await search(coll, { q: 'red', query_by: 'title', vector_query: 'embedding:([0,0,0], k:10, alpha:0.3)' });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    // The text scores of a and d are equal (t = 0 for both): a scores 0.3 by its vector
    // alone, b 0.3 x 2/3, c and d 0; all four stay candidates.
    assert.equal(r.body.hits[0].document.id, 'a');
    assert.ok(Math.abs(r.body.hits[0].hybrid_search_info.rank_fusion_score - 0.3) < 1e-6);
    assert.equal(r.body.hits[1].document.id, 'b');
    assert.ok(Math.abs(r.body.hits[1].hybrid_search_info.rank_fusion_score - 0.2) < 1e-6);
    const ids = r.body.hits.map((h) => h.document.id).sort();
    assert.deepEqual(ids, ['a', 'b', 'c', 'd']);

    r = await search(coll, { q: 'red', query_by: 'title', vector_query: 'embedding:([0,0,0], k:10)' });
    assert.equal(r.body.hits[0].document.id, 'a');
    assert.ok(Math.abs(r.body.hits[0].hybrid_search_info.rank_fusion_score - 2 / 61) < 1e-6);
  }
  // Overlay documents of a realtime collection count by their vector only.
  const r = await search('live', { q: 'red', vector_query: 'embedding:([0,0,0], k:10, alpha:0.3)' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body.hits.map((h) => h.document.id), ['a', 'b', 'c']);
});

test('wrong-length vectors are refused at write time', async () => {
  for (const coll of ['pts', 'live']) {
    const r = await post(`/collections/${coll}/documents`, { id: 'w', title: 'w', tag: 'x', embedding: [1, 2] });
    assert.equal(r.status, 400);
    assert.equal((await r.json()).message, "Field 'embedding': expected 3 dimensions, got 2");
    const imp = await importDocs(coll, [{ id: 'w2', title: 'w', tag: 'x', embedding: [1] }]);
    const line = JSON.parse((await imp.text()).trim());
    assert.equal(line.success, false);
    assert.equal(line.error, "Field 'embedding': expected 3 dimensions, got 1");
  }
});
