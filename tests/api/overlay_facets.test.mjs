// Facets of a realtime collection whose newest writes are still in the overlay equal those of
// the same documents compacted: overlay documents count, an updated document counts only its
// new version, a deleted one not at all, wherever it was held.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const fields = [
  { name: 't', type: 'string' },
  { name: 'g', type: 'string', facet: true },
  { name: 'tags', type: 'string[]', facet: true, optional: true },
  { name: 'n', type: 'int32', facet: true },
  { name: 'p', type: 'float', facet: true },
  { name: 'ok', type: 'bool', facet: true },
  { name: 'attrs', type: 'object', optional: true },
  { name: 'attrs.color', type: 'string', facet: true, optional: true },
  { name: 'author', type: 'string', reference: 'authors.id' },
];
const doc = (id, g, tags, n, p, color, size, author) => ({
  id, t: n % 2 ? 'red fox' : 'blue fox', g, tags, n, p, ok: n % 2 === 1, attrs: { color, size }, author,
});
// Compacted first.
const older = [
  doc('d0', 'a', ['t1', 't2'], 1, 0.1, 'red', 1, 'a0'),
  doc('d1', 'b', ['t2'], 2, 0.2, 'blue', 2, 'a1'),
  doc('d2', 'a', ['t3', 't3'], 3, 0.3, 'red', 3, 'a1'),
  doc('d3', 'c', [], 4, 1e16, 'blue', 4, 'a2'),
];
// Then written into the overlay, one request each: new documents, an update and a deletion of
// a compacted document, an update and a deletion of an overlay document.
const newer = [
  ['put', doc('d4', 'b', ['t1'], 5, 0.7, 'green', 5, 'a2')],
  ['put', doc('d5', 'Bz', ['t4', 't1'], 6, -1e16, 'green', 6, 'a0')],
  ['put', doc('d1', 'c', ['t4'], 20, 0.2, 'red', 9, 'a0')],
  ['delete', 'd2'],
  ['put', doc('d6', 'a', ['t2'], 7, 0.6, 'gold', 7, 'a1')],
  ['delete', 'd6'],
  ['put', doc('d4', 'a', ['t1', 't5'], 5, 0.7, 'green', 5, 'a2')],
  ['put', doc('d7', 'b', ['t5'], 9, 3.3, 'white', 8, 'a1')],
];

let srv;
const send = (method, path, body) => sendJson(srv, method, path, body);
const search = (name, params) => searchOk(srv, name, { q: '*', query_by: 't', ...params });
async function write(name, [op, arg]) {
  const r = op === 'put'
    ? await srv.fetch(`/collections/${name}/documents/import?action=upsert`, { method: 'POST', body: JSON.stringify(arg) })
    : await send('DELETE', `/collections/${name}/documents/${arg}`);
  assert.equal(r.status, 200, await r.text());
}

before(async () => {
  srv = await startServer();
  assert.equal((await send('POST', '/collections', { name: 'authors', fields: [{ name: 'name', type: 'string', facet: true }, { name: 'age', type: 'float' }] })).status, 200);
  await importLines(srv, 'authors', [{ id: 'a0', name: 'ann', age: 30.1 }, { id: 'a1', name: 'bo', age: 40.2 }, { id: 'a2', name: 'ann', age: 0.3 }]);
  // `mix` keeps the newer writes in its overlay and `packed` compacts them; `fresh` holds
  // everything in its overlay over an empty index, and `fresh_packed` compacts it.
  for (const name of ['mix', 'packed', 'fresh', 'fresh_packed']) {
    assert.equal((await send('POST', '/collections', { name, index_mode: 'realtime', enable_nested_fields: true, fields })).status, 200);
    await importLines(srv, name, older);
    if (!name.startsWith('fresh')) assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
    for (const w of newer) await write(name, w);
  }
  for (const name of ['packed', 'fresh_packed']) {
    assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
  }
  const overlay = (await (await srv.fetch('/collections/mix')).json()).overlay;
  assert.ok(overlay.num_documents > 0 && overlay.num_tombstones > 0, JSON.stringify(overlay));
});
after(async () => { await srv?.stop(); });

test('overlay documents count in facets as the same documents compacted', async () => {
  const all = 'g,tags,n,p,ok,attrs.color';
  const cases = [
    { facet_by: all },
    { facet_by: all, filter_by: 'n:>1' },
    { facet_by: 'g,tags', max_facet_values: 1 },
    { facet_by: 'g,tags', facet_query: 'g: B' },
    { facet_by: 'tags,n', facet_query: 'tags:t' },
    { facet_by: 'attrs.color', facet_return_parent: 'attrs.color' },
    { facet_by: 'attrs.color', facet_return_parent: 'attrs.color', filter_by: 'n:>1' },
    { facet_by: all, facet_sample_percent: 50, facet_sample_threshold: 2 },
    { facet_by: 'g,p', facet_sample_percent: 34 },
    { facet_by: 'attrs.color,n', facet_sample_percent: 50, facet_return_parent: 'attrs.color' },
    { facet_by: 'tags,p', group_by: 'g', group_limit: 1 },
    { facet_by: 'tags', group_by: 'g', facet_sample_percent: 50 },
    { facet_by: '$authors(name),$authors(age),g' },
    { facet_by: 'g,n', q: 'red', filter_by: 'n:<9' },
  ];
  for (const params of cases) {
    for (const [overlaid, packed] of [['mix', 'packed'], ['fresh', 'fresh_packed']]) {
      const want = (await search(packed, params)).facet_counts;
      const got = (await search(overlaid, params)).facet_counts;
      assert.deepEqual(got, want, `${overlaid}: ${JSON.stringify(params)}`);
    }
  }
});

test('each live document counts once, in its newest version', async () => {
  const body = await search('mix', { facet_by: 'g,n,attrs.color', facet_return_parent: 'attrs.color' });
  assert.equal(body.found, 6);
  const counts = (name) => Object.fromEntries(body.facet_counts.find((f) => f.field_name === name).counts.map((c) => [c.value, c.count]));
  assert.deepEqual(counts('g'), { a: 2, b: 1, c: 2, Bz: 1 });
  assert.deepEqual(counts('attrs.color'), { red: 2, blue: 1, green: 2, white: 1 });
  const stats = body.facet_counts.find((f) => f.field_name === 'n').stats;
  assert.deepEqual([stats.min, stats.max, stats.sum], [1, 20, 1 + 20 + 4 + 5 + 6 + 9]);
  // A field named twice has one entry.
  const twice = (await search('mix', { facet_by: 'g,g' })).facet_counts;
  assert.deepEqual(twice, [body.facet_counts[0]]);
  // The parent comes from the lowest-numbered holder in one segment: overlay order after the
  // compacted documents, the order of the last writes (d4 was rewritten after d5).
  const green = body.facet_counts.find((f) => f.field_name === 'attrs.color').counts.find((c) => c.value === 'green');
  assert.deepEqual(green.parent, { color: 'green', size: 6 });
});

test('facets come in the order facet_by names them, whichever part holds which field', async () => {
  const lone = [
    { name: 't', type: 'string' },
    { name: 'g', type: 'string', facet: true, optional: true },
    { name: 'tags', type: 'string[]', facet: true, optional: true },
    { name: 'author', type: 'string', reference: 'authors.id', optional: true },
  ];
  const early = { id: 'e0', t: 'x', tags: ['t1'], author: 'a1' }; // no g
  const later = [{ id: 'l0', t: 'x', g: 'a', tags: ['t1', 't2'], author: 'a0' }, { id: 'l1', t: 'x', g: 'b', author: 'a2' }];
  // `gone`: the only segment's one document deleted, the rest in the overlay; `parts`: the
  // document without g in the older of two segments; `over`: the same with the newer part in
  // the overlay; `batch`: one segment.
  const layouts = {
    gone: [[early], 'compact', ['delete', 'e0'], later],
    parts: [[early], 'compact', later, 'compact'],
    over: [[early], 'compact', later],
    batch: [[early, ...later]],
  };
  for (const [name, steps] of Object.entries(layouts)) {
    const index_mode = name === 'batch' ? undefined : 'realtime';
    assert.equal((await send('POST', '/collections', { name, index_mode, fields: lone })).status, 200);
    for (const step of steps) {
      if (step === 'compact') assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
      else if (step[0] === 'delete') await write(name, step);
      else await importLines(srv, name, step);
    }
  }
  const cases = [
    ['g,tags', ['g', 'tags']],
    ['tags,g', ['tags', 'g']],
    ['g, tags, g', ['g', 'tags']],
    ['$authors(name),g,tags', ['$authors.name', 'g', 'tags']],
    ['g,$authors(name),tags', ['g', '$authors.name', 'tags']],
  ];
  for (const [facet_by, want] of cases) {
    for (const name of Object.keys(layouts)) {
      const got = (await search(name, { facet_by })).facet_counts.map((f) => f.field_name);
      assert.deepEqual(got, want, `${name}: ${facet_by}`);
    }
  }
});
