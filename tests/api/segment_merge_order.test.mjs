// The merge of several segments orders, groups and facets as the same documents in one segment:
// each case loads a few documents once into a batch collection (one segment) and once into a
// realtime collection compacted after each chunk (one segment per chunk), and compares answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

let srv;
const admin = (method, path, body) => sendJson(srv, method, path, body);
const search = (name, params) => searchOk(srv, name, params);
const hitView = (h) => [h.document.id, h.geo_distance_meters ?? null];
const view = (b) => ({
  found: b.found,
  hits: (b.hits ?? []).map(hitView),
  groups: (b.grouped_hits ?? []).map((g) => [g.group_key, g.found, g.hits.map(hitView)]),
  facets: (b.facet_counts ?? []).map((f) => [
    f.field_name, f.sampled ?? false, f.total_values ?? null, f.stats ?? null,
    f.counts.map((c) => [c.value, c.count, c.parent ?? null]),
  ]),
});

before(async () => { srv = await startServer(); });
after(async () => { await srv?.stop(); });

let made = 0;
// `<tag>one` holds `docs` in one segment; `<tag>many` one segment per chunk, in the same order.
async function layouts(schema, docs, chunks) {
  const tag = `c${made++}`;
  const one = `${tag}one`, many = `${tag}many`;
  let r = await admin('POST', '/collections', { name: one, ...schema });
  assert.equal(r.status, 200, await r.text());
  await importLines(srv, one, docs);
  r = await admin('POST', '/collections', { name: many, index_mode: 'realtime', ...schema });
  assert.equal(r.status, 200, await r.text());
  let at = 0;
  for (const size of chunks) {
    await importLines(srv, many, docs.slice(at, at + size));
    at += size;
    assert.equal((await admin('POST', `/collections/${many}/documents/compact`)).status, 200);
  }
  assert.equal(at, docs.length);
  return { one, many };
}

// Each case's expected one-segment answer (the hit or group ids), then the several-segment copy
// must give the whole same view.
async function agree({ one, many }, cases) {
  for (const [params, want] of cases) {
    const base = { q: '*', query_by: 'title', ...params };
    const a = view(await search(one, base));
    if (want !== undefined) {
      const ids = a.groups.length > 0 ? a.groups.map((g) => g[2].map((h) => h[0])) : a.hits.map((h) => h[0]);
      assert.deepEqual(ids, want, `one segment: ${JSON.stringify(params)}`);
    }
    assert.deepEqual(view(await search(many, base)), a, `segments: ${JSON.stringify(params)}`);
  }
}

test('a sort clause on a nested object field orders the merged hits and groups', async () => {
  const schema = {
    enable_nested_fields: true,
    fields: [
      { name: 'title', type: 'string' },
      { name: 'g', type: 'string', facet: true },
      { name: 'attrs.weight', type: 'int32', sort: true, optional: true },
    ],
  };
  const docs = [[3, 'x'], [1, 'y'], [2, 'x'], [0, 'y']].map(([weight, g], i) => ({
    id: `a${i}`, title: 'w', g, attrs: { weight },
  }));
  await agree(await layouts(schema, docs, [2, 2]), [
    [{ sort_by: 'attrs.weight:asc' }, ['a3', 'a1', 'a2', 'a0']],
    [{ sort_by: 'attrs.weight:desc' }, ['a0', 'a2', 'a1', 'a3']],
    [{ sort_by: 'attrs.weight:asc', group_by: 'g' }, [['a3', 'a1'], ['a2', 'a0']]],
  ]);
});

test('documents without the value come first when descending, as in one segment', async () => {
  const schema = {
    fields: [
      { name: 'title', type: 'string' },
      { name: 'n', type: 'int32', sort: true, optional: true },
      { name: 'k', type: 'int32', sort: true },
      { name: 'g', type: 'string', facet: true },
    ],
  };
  const docs = [{ n: 1 }, {}, { n: 2 }, {}].map((d, i) => ({ id: `m${i}`, title: 'w', k: 7, g: `g${i % 2}`, ...d }));
  await agree(await layouts(schema, docs, [2, 2]), [
    [{ sort_by: 'n:desc' }, ['m3', 'm1', 'm2', 'm0']],
    [{ sort_by: 'n:asc' }, ['m0', 'm2', 'm1', 'm3']],
    [{ sort_by: 'k:asc,n:desc' }],
    [{ sort_by: 'n:desc,k:asc' }],
    [{ sort_by: 'n:desc', group_by: 'g' }, [['m3', 'm1'], ['m2', 'm0']]],
    [{ sort_by: 'n:desc,k:asc', group_by: 'g', group_limit: 1 }],
  ]);
});

test('a vector query with a sort clause breaks ties as one segment, not by vector score', async () => {
  const docs = [[1, 0], [0.9, 0.1], [0.8, 0.2], [1, 0.01]].map((e, i) => ({ id: `v${i}`, title: 'w', n: 5, e }));
  for (const dist of ['cosine', 'ip']) {
    const schema = {
      fields: [
        { name: 'title', type: 'string' },
        { name: 'n', type: 'int32', sort: true },
        { name: 'e', type: 'float[]', num_dim: 2, vec_dist: dist },
      ],
    };
    await agree(await layouts(schema, docs, [2, 2]), [
      [{ vector_query: 'e:([1,0], k:4)', sort_by: 'n:asc' }, ['v0', 'v1', 'v2', 'v3']],
      [{ vector_query: 'e:([1,0], k:4)', sort_by: 'n:desc', per_page: 2 }],
      [{ vector_query: 'e:([1,0], k:4)', sort_by: 'n:asc,_text_match:desc', per_page: 3 }],
    ]);
  }
});

test('a geopoint[] sort measures from the nearest point, ungrouped and grouped', async () => {
  const schema = {
    fields: [
      { name: 'title', type: 'string' },
      { name: 'g', type: 'string', facet: true },
      { name: 'locs', type: 'geopoint[]' },
    ],
  };
  // g0's first point is far and its second the nearest of all.
  const docs = [
    { id: 'g0', g: 'a', locs: [[10, 10], [0, 0.1]] },
    { id: 'g1', g: 'b', locs: [[0, 0.2]] },
    { id: 'g2', g: 'b', locs: [[0, 0.3], [0, 0.05]] },
  ].map((d) => ({ title: 'w', ...d }));
  const { one, many } = await layouts(schema, docs, [1, 2]);
  await agree({ one, many }, [
    [{ sort_by: 'locs(0, 0):asc' }, ['g2', 'g0', 'g1']],
    [{ sort_by: 'locs(0, 0):asc', per_page: 1, page: 2 }, ['g0']],
  ]);
  const b = await search(one, { q: '*', query_by: 'title', sort_by: 'locs(0, 0):asc' });
  // The shown distance is that of the point the order measured (0.05 and 0.1 degrees east).
  assert.deepEqual(b.hits.slice(0, 2).map((h) => Math.round(h.geo_distance_meters.locs / 100)), [56, 111]);
});

test('a lone ascending geo sort orders merged groups by the distance grouping uses', async () => {
  const schema = {
    fields: [
      { name: 'title', type: 'string' },
      { name: 'g', type: 'string', facet: true },
      { name: 'loc', type: 'geopoint' },
    ],
  };
  // At latitude 60 a degree of longitude is half a degree of latitude: A is nearer than B.
  const docs = [{ id: 'A', g: 'a', loc: [60, 1.8] }, { id: 'B', g: 'b', loc: [61, 0] }].map((d) => ({ title: 'w', ...d }));
  await agree(await layouts(schema, docs, [1, 1]), [
    [{ sort_by: 'loc(60, 0):asc', group_by: 'g' }, [['A'], ['B']]],
    [{ sort_by: 'loc(60, 0):asc', group_by: 'g', per_page: 1 }, [['A']]],
  ]);
});

test('decay sorts compare as one segment: 32-bit values for a lone clause', async () => {
  const schema = {
    fields: [
      { name: 'title', type: 'string' },
      { name: 'n', type: 'int32', sort: true },
      { name: 'g', type: 'string', facet: true },
    ],
  };
  // Gauss keys -1e16 and -(1e8 + 1)^2 differ as 64-bit and tie as 32-bit floats.
  const docs = [100000000, 100000001, 5].map((n, i) => ({ id: `d${i}`, title: 'w', n, g: `g${i}` }));
  await agree(await layouts(schema, docs, [1, 2]), [
    [{ sort_by: 'n(func: gauss, origin: 0, scale: 10):desc' }, ['d2', 'd1', 'd0']],
    [{ sort_by: 'n(func: gauss, origin: 0, scale: 10):asc' }, ['d1', 'd0', 'd2']],
    [{ sort_by: 'n(func: exp, origin: 0, scale: 10):desc,n:asc' }],
    [{ sort_by: 'n(func: gauss, origin: 0, scale: 10):desc', group_by: 'g' }],
  ]);
});

test('groups of equal found come in one segment order, also with a text query', async () => {
  const schema = {
    fields: [
      { name: 'title', type: 'string' },
      { name: 'g', type: 'string', facet: true },
      { name: 'n', type: 'int32', sort: true },
    ],
  };
  const docs = [
    { id: 'f0', g: 'a', title: 'apple', n: 1 },
    { id: 'f1', g: 'b', title: 'apple pear plum fig kiwi lime', n: 1 },
    { id: 'f2', g: 'c', title: 'apple', n: 1 },
    { id: 'f3', g: 'c', title: 'apple pear', n: 1 },
  ];
  await agree(await layouts(schema, docs, [1, 1, 2]), [
    [{ q: 'apple', sort_by: '_group_found:desc', group_by: 'g' }, [['f3', 'f2'], ['f1'], ['f0']]],
    [{ q: 'apple', sort_by: '_group_found:asc', group_by: 'g', per_page: 1 }, [['f1']]],
    [{ q: 'apple', sort_by: '_group_found:desc,n:asc', group_by: 'g' }],
    [{ sort_by: '_group_found:asc', group_by: 'g' }],
  ]);
  // b has one document in each segment: its found over both (2) puts it last, and the group a,
  // outside the first segment's window of two, takes the page's second place.
  const few = ['a', 'd', 'b', 'b'].map((g, i) => ({ id: `x${i}`, g, title: 'apple', n: 1 }));
  await agree(await layouts(schema, few, [3, 1]), [
    [{ sort_by: '_group_found:asc', group_by: 'g', per_page: 2 }, [['x1'], ['x0']]],
    [{ sort_by: '_group_found:desc', group_by: 'g', per_page: 1, page: 2 }, [['x1']]],
  ]);
  // p and q tie at two; the second segment lists q first (two there), one segment p (y3).
  const tied = ['p', 'q', 'q', 'p'].map((g, i) => ({ id: `y${i}`, g, title: 'apple', n: 1 }));
  await agree(await layouts(schema, tied, [1, 3]), [
    [{ sort_by: '_group_found:desc', group_by: 'g', group_limit: 1 }, [['y3'], ['y2']]],
  ]);
});

test('facet sampling is decided once over every segment', async () => {
  const schema = {
    fields: [
      { name: 'title', type: 'string' },
      { name: 'tag', type: 'string', facet: true },
      { name: 'x', type: 'int32', facet: true },
    ],
  };
  const docs = ['x', 'y', 'x', 'y', 'x', 'y'].map((tag, i) => ({ id: `s${i}`, title: 'w', tag, x: i }));
  await agree(await layouts(schema, docs, [3, 3]), [
    [{ facet_by: 'tag,x', facet_sample_percent: 50 }],
    // Six candidates pass the threshold, three in each segment do not.
    [{ facet_by: 'tag,x', facet_sample_percent: 50, facet_sample_threshold: 4 }],
    [{ facet_by: 'tag', facet_sample_percent: 34, filter_by: 'x:>0' }],
    [{ facet_by: 'tag', facet_sample_percent: 50, facet_sample_threshold: 6 }],
  ]);
  const b = await search('c' + (made - 1) + 'one', { q: '*', query_by: 'title', facet_by: 'tag', facet_sample_percent: 50 });
  assert.deepEqual(b.facet_counts[0].counts.map((c) => [c.value, c.count]), [['x', 3]]);
});

test('facet_return_parent takes the parent of the first document holding the value', async () => {
  const schema = {
    enable_nested_fields: true,
    fields: [
      { name: 'title', type: 'string' },
      { name: 'variant.color', type: 'string', facet: true },
      { name: 'variant.size', type: 'int32' },
    ],
  };
  const docs = [['red', 1], ['blue', 2], ['red', 3]].map(([color, size], i) => ({ id: `p${i}`, title: 'w', variant: { color, size } }));
  await agree(await layouts(schema, docs, [1, 2]), [
    [{ facet_by: 'variant.color', facet_return_parent: 'variant.color' }],
  ]);
  const b = await search('c' + (made - 1) + 'one', { q: '*', query_by: 'title', facet_by: 'variant.color', facet_return_parent: 'variant.color' });
  assert.deepEqual(b.facet_counts[0].counts[0].parent, { color: 'red', size: 1 });
});

test('float facet statistics do not depend on how the documents lie in segments', async () => {
  const schema = { fields: [{ name: 'title', type: 'string' }, { name: 'p', type: 'float', facet: true }] };
  const docs = [0.1, 0.2, 0.3, 1e16, 1, -1e16].map((p, i) => ({ id: `q${i}`, title: 'w', p }));
  const { one, many } = await layouts(schema, docs, [1, 2, 3]);
  await agree({ one, many }, [
    [{ facet_by: 'p', filter_by: 'p:<1' }],
    [{ facet_by: 'p' }],
  ]);
  const stats = (await search(one, { q: '*', query_by: 'title', facet_by: 'p' })).facet_counts[0].stats;
  // The exact sum of the six values, rounded once.
  assert.equal(stats.sum, 1.6);
});
