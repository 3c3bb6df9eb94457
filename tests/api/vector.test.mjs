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
  // Overlay documents of a realtime collection take part by their text as well, as in one
  // segment: d matches only the text.
  const r = await search('live', { q: 'red', vector_query: 'embedding:([0,0,0], k:10, alpha:0.3)' });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const ids = r.body.hits.map((h) => h.document.id);
  assert.deepEqual(ids.slice(0, 2), ['a', 'b']);
  assert.deepEqual([...ids].sort(), ['a', 'b', 'c', 'd']);
  assert.equal(r.body.found, 4);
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

async function waitFor(predicate, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('two segments and the overlay answer like one segment', async () => {
  // Points on a line: document i at [i, 0, 0]; exact scans make every answer deterministic.
  const many = Array.from({ length: 2002 }, (_, i) => ({
    id: `m${i}`, title: `item ${i % 2 ? 'odd' : 'even'}`, tag: i % 3 ? 'x' : 'y', embedding: [i, 0, 0],
  }));
  for (const [name, mode] of [['split', 'realtime'], ['whole', 'batch']]) {
    assert.equal((await post('/collections', schema(name, mode))).status, 200);
  }
  for (const part of [many.slice(0, 1001), many.slice(1001)]) {
    assert.equal((await importDocs('split', part)).status, 200);
    await waitFor(async () => (await (await srv.fetch('/collections/split')).json()).overlay?.num_documents === 0);
  }
  assert.equal((await importDocs('whole', many)).status, 200);
  // Hybrid ranking spans the segments: ranges and ranks as if they were one.
  for (const fusion of ['', ', alpha:0.3']) {
    const params = {
      q: 'odd', query_by: 'title', per_page: 8,
      vector_query: `embedding:([1000.3,0,0], k:10, flat_search_cutoff:100000${fusion})`, filter_by: 'tag:[x,y]',
    };
    const a = await search('split', params);
    const b = await search('whole', params);
    assert.equal(a.status, 200, JSON.stringify(a.body));
    assert.equal(a.body.found, b.body.found, JSON.stringify(params));
    const view = (r) => r.body.hits.map((h) => [h.document.id, h.vector_distance, h.hybrid_search_info]);
    assert.deepEqual(view(a), view(b), JSON.stringify(params));
  }
  // One more document only in the overlay, and one overlay replacement of a segment document.
  for (const coll of ['split', 'whole']) {
    for (const doc of [{ id: 'o1', title: 'item odd', tag: 'x', embedding: [1500.5, 0, 0] },
      { id: 'm1502', title: 'item even', tag: 'x', embedding: [-7, 0, 0] }]) {
      const r = await post(`/collections/${coll}/documents?action=upsert`, doc);
      assert.ok(r.ok, await r.text());
    }
  }
  // A hybrid query fuses the overlay's vector results with the segments': the overlay-only
  // document takes its place by fused score.
  for (const fusion of ['', ', alpha:0.3']) {
    const fused = await search('split', {
      q: 'odd', query_by: 'title', per_page: 10, filter_by: 'tag:[x,y]',
      vector_query: `embedding:([1500.4,0,0], k:10, flat_search_cutoff:100000${fusion})`,
    });
    assert.equal(fused.status, 200, JSON.stringify(fused.body));
    const scores = fused.body.hits.map((h) => h.hybrid_search_info?.rank_fusion_score);
    assert.ok(scores.every((x) => typeof x === 'number'), JSON.stringify(fused.body.hits));
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
    assert.ok(fused.body.hits.slice(0, -1).some((h) => h.document.id === 'o1'), JSON.stringify(fused.body.hits.map((h) => h.document.id)));
  }
  // Exact scans (a filter below flat_search_cutoff): points inserted in order along a line are
  // a hard case for a graph built in parallel, and the comparison wants exact answers.
  const exact = { filter_by: 'tag:[x,y]' };
  for (const params of [
    { q: '*', vector_query: 'embedding:([1500,0,0], k:20, flat_search_cutoff:100000)', per_page: 5, page: 2 },
    { q: '*', vector_query: 'embedding:(id: m1501, k: 3, flat_search_cutoff:100000)' },
    { q: '*', vector_query: 'embedding:(id: o1, k: 3, flat_search_cutoff:100000)' },
    { q: '*', vector_query: 'embedding:([0,0,0], k:4, flat_search_cutoff:100000)' },
  ].map((p) => ({ ...exact, ...p }))) {
    const a = await search('split', params);
    const b = await search('whole', params);
    assert.equal(a.status, 200, JSON.stringify(a.body));
    assert.equal(a.body.found, b.body.found, JSON.stringify(params));
    assert.deepEqual(a.body.hits.map((h) => [h.document.id, h.vector_distance]),
      b.body.hits.map((h) => [h.document.id, h.vector_distance]), JSON.stringify(params));
  }
  const near = await search('split', { q: '*', vector_query: 'embedding:([0,0,0], k:3)' });
  assert.deepEqual(near.body.hits.map((h) => h.document.id), ['m0', 'm1', 'm2']);
  const moved = await search('split', { q: '*', vector_query: 'embedding:([-7,0,0], k:1)' });
  assert.deepEqual(moved.body.hits.map((h) => h.document.id), ['m1502']);
  assert.equal((await srv.fetch('/collections/split/documents/m1501', { method: 'DELETE' })).status, 200);
  const gone = await search('split', { q: '*', vector_query: 'embedding:(id: m1501, k: 3)' });
  assert.equal(gone.status, 400);
  assert.equal(gone.body.message, 'Document `m1501` not found for vector lookup.');
});

test('after a restart the loaded index answers without a rebuild', async () => {
  const { mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const { BIN, launch } = await import('./harness.mjs');
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-vec-'));
  const start = async () => {
    const p = await launch(BIN, ['--data-dir', dataDir, '--api-key', 'k'], { env: { SPDLOG_LEVEL: 'info' } });
    const { base } = p;
    const call = (path, init = {}) => fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': 'k', ...(init.headers ?? {}) } });
    return { p, call };
  };
  const stop = async (s) => {
    s.p.child.kill('SIGTERM');
    await s.p.closed;
  };
  const docs = Array.from({ length: 300 }, (_, i) => ({
    id: `r${i}`, title: 'r', tag: 'x', embedding: [Math.sin(i), Math.cos(i * 1.7), (i % 13) / 13],
  }));
  const query = `/collections/rv/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', vector_query: 'embedding:([0.3,0.2,0.5], k:10)' })}`;
  let first = await start();
  try {
    assert.equal((await first.call('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema('rv', 'batch', 'cosine')) })).status, 200);
    const imp = await first.call('/collections/rv/documents/import', { method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n') });
    assert.equal(imp.status, 200);
    const before = await (await first.call(query)).json();
    assert.equal(before.hits.length, 10);
    await stop(first);
    first = await start();
    const afterRestart = await (await first.call(query)).json();
    assert.deepEqual(afterRestart.hits.map((h) => [h.document.id, h.vector_distance]),
      before.hits.map((h) => [h.document.id, h.vector_distance]));
    assert.ok(!/index build timing/.test(first.p.output()), 'no rebuild at load');
  } finally {
    await stop(first);
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('query embedding through a stand-in embeddings server', async () => {
  const { createServer } = await import('node:http');
  const seen = [];
  let failures = 0;
  const model = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const parsed = JSON.parse(body);
      seen.push(parsed);
      if (parsed.input.some((t) => t.includes('fail'))) {
        failures += 1;
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end('{"error":"boom"}');
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: parsed.input.map(() => ({ embedding: [0.5, -0.25, 1] })) }));
    });
  });
  await new Promise((r) => model.listen(0, '127.0.0.1', r));
  try {
    const url = `http://127.0.0.1:${model.address().port}/v1/embeddings`;
    const r = await post('/collections', {
      name: 'emb',
      fields: [
        { name: 'title', type: 'string' },
        { name: 'vec', type: 'float[]', num_dim: 3, vec_dist: 'l2', embed: { from: ['title'], model_config: { model_name: 'openai/test-model', url, api_key: 'sk-test' } } },
      ],
    });
    assert.equal(r.status, 200, await r.text());
    assert.equal((await importDocs('emb', [{ id: 'e1', title: 'red shoes' }, { id: 'e2', title: 'blue hats' }])).status, 200);
    seen.length = 0;
    const embedded = await search('emb', { q: 'red shoes', vector_query: 'vec:([], k:10)' });
    assert.equal(embedded.status, 200, JSON.stringify(embedded.body));
    assert.deepEqual(seen[0].input, ['red shoes']);
    const written = await search('emb', { q: 'red shoes', vector_query: 'vec:([0.5,-0.25,1], k:10)' });
    assert.deepEqual(embedded.body.hits.map((h) => [h.document.id, h.vector_distance, h.hybrid_search_info]),
      written.body.hits.map((h) => [h.document.id, h.vector_distance, h.hybrid_search_info]));

    const empty = await search('emb', { q: '*', vector_query: 'vec:([], k:10)' });
    assert.equal(empty.status, 400);
    assert.equal(empty.body.message, 'vector_query with an empty vector needs a text query `q` to embed.');
    const failed = await search('emb', { q: 'fail', vector_query: 'vec:([], k:10)' });
    assert.equal(failed.status, 400);
    assert.equal(failed.body.message, 'Query embedding failed: Embedding request failed: http status: 500');
  } finally {
    model.close();
  }
});
