// A collection held in several segments answers as the same documents in one segment: the
// realtime copy is compacted after every few writes, the batch copy holds one segment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

const fields = [
  { name: 't', type: 'string', facet: true },
  { name: 'n', type: 'int32', sort: true, facet: true },
  { name: 'e', type: 'float[]', num_dim: 3, vec_dist: 'l2' },
];
// p0..p19 at [i, 0, 0]; n falls as i grows; t cycles over three tags.
const docs = Array.from({ length: 20 }, (_, i) => ({ id: `p${i}`, t: `tag${i % 3}`, n: 100 - i, e: [i, 0, 0] }));

let srv;
const admin = (method, path, body) => sendJson(srv, method, path, body);
const importDocs = (name, list) => importLines(srv, name, list);
const search = (name, params) => searchOk(srv, name, params);
// What must agree between the two copies.
const view = (b) => ({
  found: b.found,
  hits: (b.hits ?? []).map((h) => h.document.id),
  groups: (b.grouped_hits ?? []).map((g) => [g.group_key, g.hits.map((h) => h.document.id)]),
  facets: (b.facet_counts ?? []).map((f) => [f.field_name, f.counts.map((c) => [c.value, c.count]), f.total_values, f.stats ?? null]),
});

before(async () => {
  srv = await startServer();
  assert.equal((await admin('POST', '/collections', { name: 'one', fields })).status, 200);
  await importDocs('one', docs);
  assert.equal((await admin('POST', '/collections', { name: 'many', index_mode: 'realtime', fields })).status, 200);
  // Four segments of five documents each.
  for (let s = 0; s < 4; s++) {
    await importDocs('many', docs.slice(s * 5, s * 5 + 5));
    assert.equal((await admin('POST', '/collections/many/documents/compact')).status, 200);
  }
  // Three segments, and the last five documents in the overlay.
  assert.equal((await admin('POST', '/collections', { name: 'mixed', index_mode: 'realtime', fields })).status, 200);
  for (let s = 0; s < 4; s++) {
    await importDocs('mixed', docs.slice(s * 5, s * 5 + 5));
    if (s < 3) assert.equal((await admin('POST', '/collections/mixed/documents/compact')).status, 200);
  }
});
after(async () => { await srv?.stop(); });

test('a vector query answers from the k nearest of the whole bundle', async () => {
  const base = { q: '*', query_by: 't' };
  const cases = [
    { ...base, facet_by: 't', vector_query: 'e:([0,0,0], k:2)' },
    { ...base, facet_by: 't', vector_query: 'e:([7,0,0], k:5)' },
    ...[1, 2, 3, 4].map((page) => ({ ...base, vector_query: 'e:([0,0,0], k:5)', per_page: 2, page })),
    { ...base, vector_query: 'e:(id: p3, k:3)' },
    { ...base, vector_query: 'e:([0,0,0], k:5)', sort_by: 'n:asc', per_page: 20 },
    { ...base, vector_query: 'e:([0,0,0], k:4)', group_by: 't', facet_by: 't' },
    { ...base, vector_query: 'e:([0,0,0], k:6)', filter_by: 't:=tag1', facet_by: 't' },
  ];
  for (const params of cases) {
    const one = view(await search('one', params));
    const many = view(await search('many', params));
    assert.deepEqual(many, one, JSON.stringify(params));
  }
  // With an overlay the k nearest are taken over it and the segments together.
  for (const params of [
    { ...base, facet_by: 't', vector_query: 'e:([0,0,0], k:3)' },
    { ...base, vector_query: 'e:([16,0,0], k:4)' },
    { ...base, vector_query: 'e:([13,0,0], k:6)', per_page: 2, page: 2 },
  ]) {
    const one = view(await search('one', params));
    const mixed = view(await search('mixed', params));
    if (!params.facet_by) delete one.facets, delete mixed.facets;
    assert.deepEqual(mixed, one, `mixed ${JSON.stringify(params)}`);
  }
  // The k nearest themselves, not each segment's.
  const b = await search('many', { ...base, facet_by: 't', vector_query: 'e:([0,0,0], k:2)' });
  assert.deepEqual(b.hits.map((h) => h.document.id), ['p0', 'p1']);
  assert.equal(b.found, 2);
  assert.equal(b.facet_counts[0].counts.reduce((s, c) => s + c.count, 0), 2);
});

test('decay sorts order the merged hits as one segment does', async () => {
  for (const params of [
    { q: '*', query_by: 't', sort_by: 'n(func: gauss, origin: 90, scale: 3):desc', per_page: 8 },
    { q: '*', query_by: 't', sort_by: 'n(func: linear, origin: 84, scale: 5):desc,n:asc', per_page: 5, page: 2 },
    { q: '*', query_by: 't', sort_by: 'n(func: exp, origin: 95, scale: 2):asc', per_page: 6 },
  ]) {
    const one = view(await search('one', params));
    const many = view(await search('many', params));
    assert.deepEqual(many, one, JSON.stringify(params));
  }
});

test('facet values are cut after the segments are merged', async () => {
  for (const params of [
    { q: '*', query_by: 't', facet_by: 't', max_facet_values: 2 },
    { q: '*', query_by: 't', facet_by: 't,n', max_facet_values: 1 },
    { q: '*', query_by: 't', facet_by: 't', max_facet_values: 2, filter_by: 'n:>83' },
    { q: '*', query_by: 't', facet_by: 't', max_facet_values: 1, facet_query: 't:tag' },
  ]) {
    const one = view(await search('one', params));
    const many = view(await search('many', params));
    assert.deepEqual(many, one, JSON.stringify(params));
  }
});

test('facet values tied at the max_facet_values cut are the smallest by value bytes', async () => {
  // The four matching documents meet their values in falling byte order; the others make them
  // fewer than a quarter of the documents.
  const tfields = [
    { name: 't', type: 'string', facet: true },
    { name: 'tags', type: 'string[]', facet: true },
    { name: 'n', type: 'int32' },
  ];
  const values = ['vd', 'vc', 'vb', 'va'];
  const tdocs = Array.from({ length: 20 }, (_, i) => ({
    id: `x${i}`, t: values[i] ?? `w${i}`, tags: i < 4 ? [values[i], `u${3 - i}`] : ['z'], n: i,
  }));
  assert.equal((await admin('POST', '/collections', { name: 'cone', fields: tfields })).status, 200);
  await importDocs('cone', tdocs);
  assert.equal((await admin('POST', '/collections', { name: 'cmany', index_mode: 'realtime', fields: tfields })).status, 200);
  for (let s = 0; s < 4; s++) {
    await importDocs('cmany', tdocs.filter((_, i) => i % 4 === s));
    assert.equal((await admin('POST', '/collections/cmany/documents/compact')).status, 200);
  }
  const cases = [
    [{ facet_by: 't', max_facet_values: 2 }, [['t', [['va', 1], ['vb', 1]], 4, null]]],
    [{ facet_by: 'tags', max_facet_values: 3 }, [['tags', [['u0', 1], ['u1', 1], ['u2', 1]], 8, null]]],
    [{ facet_by: 't', max_facet_values: 1, facet_query: 't:v' }, [['t', [['va', 1]], 4, null]]],
  ];
  for (const [extra, facets] of cases) {
    const params = { q: '*', query_by: 't', filter_by: 'n:<4', ...extra };
    const one = view(await search('cone', params));
    assert.deepEqual(one.facets, facets, `one ${JSON.stringify(params)}`);
    assert.deepEqual(view(await search('cmany', params)), one, `many ${JSON.stringify(params)}`);
  }
});

test('reference facets combine every segment: counts, statistics and total_values', async () => {
  const products = Array.from({ length: 6 }, (_, i) => ({ id: `r${i}`, brand: `b${i % 4}`, age: 10 * (i + 1) }));
  assert.equal((await admin('POST', '/collections', {
    name: 'rprod', fields: [{ name: 'brand', type: 'string', facet: true }, { name: 'age', type: 'int32' }],
  })).status, 200);
  await importDocs('rprod', products);
  const orders = Array.from({ length: 12 }, (_, i) => ({ id: `q${i}`, label: 'o', pid: [`r${(i * 5) % 6}`], qty: i }));
  const orderFields = [
    { name: 'label', type: 'string' },
    { name: 'pid', type: 'string[]', reference: 'rprod.id' },
    { name: 'qty', type: 'int32' },
  ];
  assert.equal((await admin('POST', '/collections', { name: 'rone', fields: orderFields })).status, 200);
  await importDocs('rone', orders);
  assert.equal((await admin('POST', '/collections', { name: 'rmany', index_mode: 'realtime', fields: orderFields })).status, 200);
  for (let s = 0; s < 3; s++) {
    await importDocs('rmany', orders.slice(s * 4, s * 4 + 4));
    assert.equal((await admin('POST', '/collections/rmany/documents/compact')).status, 200);
  }
  for (const params of [
    { q: '*', query_by: 'label', facet_by: '$rprod(brand, age)' },
    { q: '*', query_by: 'label', facet_by: '$rprod(brand)', max_facet_values: 2 },
    { q: '*', query_by: 'label', facet_by: '$rprod(age)', filter_by: 'qty:>3' },
  ]) {
    const one = view(await search('rone', params));
    const many = view(await search('rmany', params));
    assert.deepEqual(many, one, JSON.stringify(params));
  }
});

test('pinned hits are placed over a vector answer that merges the overlay', async () => {
  for (const params of [
    { q: '*', query_by: 't', vector_query: 'e:([16,0,0], k:4)', pinned_hits: 'p0:1,p18:3' },
    { q: '*', query_by: 't', vector_query: 'e:([16,0,0], k:4)', pinned_hits: 'p17:1', per_page: 2, page: 2 },
    { q: '*', query_by: 't', vector_query: 'e:([2,0,0], k:3)', pinned_hits: 'p19:2,p1:1' },
  ]) {
    const one = view(await search('one', params));
    const mixed = view(await search('mixed', params));
    delete one.facets;
    delete mixed.facets;
    assert.deepEqual(mixed, one, `mixed ${JSON.stringify(params)}`);
  }
});

test('a hybrid query over an overlay fuses the overlay documents only the text matches', async () => {
  const hfields = [
    { name: 'w', type: 'string' },
    { name: 'e', type: 'float[]', num_dim: 2, vec_dist: 'l2' },
  ];
  const segment = [{ id: 'a1', w: 'blue sky', e: [0, 0] }, { id: 'a2', w: 'red sea', e: [1, 0] }];
  const overlay = [{ id: 'b1', w: 'green leaf', e: [0, 1] }, { id: 'b2', w: 'blue moon', e: [9, 9] }];
  assert.equal((await admin('POST', '/collections', { name: 'hone', fields: hfields })).status, 200);
  await importDocs('hone', [...segment, ...overlay]);
  assert.equal((await admin('POST', '/collections', { name: 'hmixed', index_mode: 'realtime', fields: hfields })).status, 200);
  await importDocs('hmixed', segment);
  assert.equal((await admin('POST', '/collections/hmixed/documents/compact')).status, 200);
  await importDocs('hmixed', overlay);
  const sorted = (v) => ({ ...v, hits: [...v.hits].sort() });
  for (const params of [
    { q: 'blue', query_by: 'w', vector_query: 'e:([0,0], k:1)' },
    { q: 'blue', query_by: 'w', vector_query: 'e:([0,0], k:1, alpha: 0.3)' },
    { q: 'moon', query_by: 'w', vector_query: 'e:([1,0], k:1)' },
    { q: 'blue', query_by: 'w', vector_query: 'e:([0,1], k:1)' },
  ]) {
    const one = sorted(view(await search('hone', params)));
    const mixed = sorted(view(await search('hmixed', params)));
    assert.deepEqual(mixed, one, `mixed ${JSON.stringify(params)}`);
  }
  // A text-only overlay member carries its fusion score and no vector distance.
  const b = await search('hmixed', { q: 'blue', query_by: 'w', vector_query: 'e:([0,0], k:1)' });
  const b2 = b.hits.find((h) => h.document.id === 'b2');
  assert.ok(b2?.hybrid_search_info, JSON.stringify(b.hits));
  assert.equal(b2.vector_distance, undefined);
  assert.equal(b.found, 2);
});

// Grouping over segments and an overlay. d0..d11 in three segments (the first without `a`);
// the overlay adds d12..d15 (`ab` a group of its own), replaces d2 (new group and n) and
// deletes d5. The batch copy holds the same documents in
// the same order (d2's new copy last).
const gfields = [
  { name: 'g', type: 'string', facet: true, optional: true },
  { name: 'k', type: 'int32', facet: true },
  { name: 'n', type: 'int32', sort: true },
  { name: 'w', type: 'string' },
];
const gdoc = (i, g, n) => ({ id: `d${i}`, ...(g === null ? {} : { g }), k: i % 2, n, w: i % 3 ? 'red fox' : 'blue fox' });
const gsegs = [
  [gdoc(0, 'b', 5), gdoc(1, 'c', 9), gdoc(2, 'c', 1), gdoc(3, 'b', 7)],
  [gdoc(4, 'c', 3), gdoc(5, 'a', 12), gdoc(6, 'b', 2), gdoc(7, null, 8)],
  [gdoc(8, 'a', 4), gdoc(9, 'c', 11), gdoc(10, 'b', 6), gdoc(11, 'a', 0)],
];
const goverlay = [gdoc(12, 'ab', 10), gdoc(13, 'a', 13), gdoc(14, 'b', 15), gdoc(15, null, 14)];
const gnew2 = gdoc(2, 'ab', 16);

// Built once, for the tests that use it.
let gready;
const groupedCopies = () => (gready ??= (async () => {
  assert.equal((await admin('POST', '/collections', { name: 'gone', curation_sets: ['gpins'], fields: gfields })).status, 200);
  await importDocs('gone', [...gsegs.flat().filter((d) => d.id !== 'd2' && d.id !== 'd5'), ...goverlay, gnew2]);
  assert.equal((await admin('POST', '/collections', { name: 'gmix', curation_sets: ['gpins'], index_mode: 'realtime', fields: gfields })).status, 200);
  for (const seg of gsegs) {
    await importDocs('gmix', seg);
    assert.equal((await admin('POST', '/collections/gmix/documents/compact')).status, 200);
  }
  await importDocs('gmix', goverlay);
  await importDocs('gmix', [gnew2]);
  assert.equal((await admin('DELETE', '/collections/gmix/documents/d5')).status, 200);
})());
const gview = (b) => ({ ...view(b), found_docs: b.found_docs, out_of: b.out_of });
const gbase = { q: '*', query_by: 'w', group_by: 'g' };
async function sameGroups(cases, label = '') {
  for (const params of cases) {
    const one = gview(await search('gone', params));
    const mixed = gview(await search('gmix', params));
    assert.deepEqual(mixed, one, `${label}${JSON.stringify(params)}`);
  }
}

test('grouped answers take in the overlay as one segment would: groups, counts, pages', async () => {
  await groupedCopies();
  const base = gbase;
  await sameGroups([
    base,
    { ...base, group_limit: 2, per_page: 2, page: 2 },
    { ...base, sort_by: 'n:desc' },
    { ...base, sort_by: 'n:asc', group_limit: 1, per_page: 2, page: 2 },
    { ...base, sort_by: '_group_found:desc,n:asc', group_limit: 5 },
    { ...base, filter_by: 'n:>6', sort_by: 'n:asc' },
    { ...base, group_missing_values: false, group_limit: 10 },
    { ...base, group_by: 'k,g' },
    { ...base, group_by: 'k', sort_by: 'n:desc', per_page: 1, page: 2 },
  ]);

  // Segments alone: a segment's window of groups is not all of its groups.
  for (const params of [
    { q: '*', query_by: 't', group_by: 't', per_page: 1, page: 2 },
    { q: '*', query_by: 't', group_by: 't', sort_by: 'n:asc', per_page: 1, page: 3 },
  ]) {
    assert.deepEqual(view(await search('many', params)), view(await search('one', params)), JSON.stringify(params));
  }

  // A text query: overlay relevance does not compare with the segments' scores, so only the
  // groups' members and the counts must agree.
  const members = (b) => ({
    found: b.found,
    found_docs: b.found_docs,
    groups: b.grouped_hits.map((g) => [JSON.stringify(g.group_key), g.found, g.hits.map((h) => h.document.id).sort()]).sort(),
  });
  const text = { q: 'blue', query_by: 'w', group_by: 'g', group_limit: 10 };
  assert.deepEqual(members(await search('gmix', text)), members(await search('gone', text)));
});

test('pinned hits are placed in grouped answers over the overlay as one segment places them', async () => {
  await groupedCopies();
  const base = gbase;
  // An overlay document, an id the overlay replaced, a deleted one.
  await sameGroups([
    { ...base, sort_by: 'n:desc', pinned_hits: 'd13:1,d2:3' },
    { ...base, pinned_hits: 'd5:1,d15:2', group_limit: 1 },
    { ...base, sort_by: 'n:asc', pinned_hits: 'd12:1', filter_by: 'n:<10', filter_curated_hits: true },
    { ...base, sort_by: 'n:asc', pinned_hits: 'd12:1,d8:1', filter_by: 'n:<10' },
  ]);

  // A curation rule that pins, over the overlay's copies.
  assert.equal((await admin('PUT', '/curation_sets/gpins', {
    items: [{ id: 'r', rule: { query: '*' }, includes: [{ id: 'd14', position: 1 }, { id: 'd2', position: 2 }] }],
  })).status, 200);
  try {
    await sameGroups([base, { ...base, sort_by: 'n:asc', group_limit: 1 }], 'curated ');
    const b = gview(await search('gmix', base));
    assert.deepEqual(b.groups.slice(0, 2).map((g) => g[0]), [['b'], ['ab']]);
  } finally {
    assert.equal((await admin('DELETE', '/curation_sets/gpins')).status, 200);
  }
});

test('grouped vector answers take in the overlay and its pins', async () => {
  const base = { q: '*', query_by: 't', group_by: 't' };
  // Segments alone: groups in distance order, whichever segment holds the nearest (points
  // off the documents' grid, so that no two distances tie).
  for (const params of [
    { ...base, vector_query: 'e:([9.3,0,0], k:5)' },
    { ...base, vector_query: 'e:([9.4,0,0], k:7)', group_limit: 1, per_page: 1, page: 2 },
  ]) {
    const one = view(await search('one', params));
    const many = view(await search('many', params));
    assert.deepEqual(many, one, JSON.stringify(params));
  }
  for (const params of [
    { ...base, vector_query: 'e:([16.2,0,0], k:6)' },
    { ...base, vector_query: 'e:([13.4,0,0], k:7)', group_limit: 2, per_page: 1, page: 2 },
    { ...base, vector_query: 'e:([16.3,0,0], k:5)', pinned_hits: 'p17:1,p0:2' },
    { ...base, vector_query: 'e:([3.3,0,0], k:4)', pinned_hits: 'p19:1' },
  ]) {
    const one = view(await search('one', params));
    const mixed = view(await search('mixed', params));
    assert.deepEqual(mixed, one, `mixed ${JSON.stringify(params)}`);
  }
});

test('equal sort values keep the order one segment gives them, in hits and in groups', async () => {
  const tieFields = [
    { name: 'tag', type: 'string', facet: true },
    { name: 'price', type: 'int32', sort: true },
  ];
  // Older segment: t1 and t4; newer: t2 and t3. Three prices tie at 5.
  const older = [{ id: 't1', tag: 'x', price: 9 }, { id: 't4', tag: 'y', price: 5 }];
  const newer = [{ id: 't2', tag: 'z', price: 5 }, { id: 't3', tag: 'x', price: 5 }];
  assert.equal((await admin('POST', '/collections', { name: 'tone', fields: tieFields })).status, 200);
  await importDocs('tone', [...older, ...newer]);
  assert.equal((await admin('POST', '/collections', { name: 'tmany', index_mode: 'realtime', fields: tieFields })).status, 200);
  for (const part of [older, newer]) {
    await importDocs('tmany', part);
    assert.equal((await admin('POST', '/collections/tmany/documents/compact')).status, 200);
  }
  const base = { q: '*', query_by: 'tag' };
  for (const params of [
    // A lone ascending field walks its sort index: equal values oldest first.
    { ...base, sort_by: 'price:asc' },
    { ...base, sort_by: 'price:desc' },
    { ...base, sort_by: 'price:asc,_text_match:desc' },
    // A group goes where its best hit goes, wherever its other hits came from.
    { ...base, sort_by: 'price:asc', group_by: 'tag' },
    { ...base, sort_by: 'price:desc', group_by: 'tag', group_limit: 1 },
  ]) {
    const one = view(await search('tone', params));
    const many = view(await search('tmany', params));
    assert.deepEqual(many, one, JSON.stringify(params));
  }
  const asc = await search('tmany', { ...base, sort_by: 'price:asc' });
  assert.deepEqual(asc.hits.map((h) => h.document.id), ['t4', 't2', 't3', 't1']);
});

test('a group on the merged page holds its hits from segments whose window left it out', async () => {
  // With n falling, tag0's best hit p0 sits in the first segment; the second segment's window
  // of one group is tag2 (p5), leaving out its tag0 hits p6 and p9.
  const base = { q: '*', query_by: 't', group_by: 't', group_limit: 3, per_page: 1 };
  const withFound = (b) => ({ ...view(b), sizes: (b.grouped_hits ?? []).map((g) => g.found) });
  for (const params of [
    ...[1, 2, 3].map((page) => ({ ...base, sort_by: 'n:desc', page })),
    { ...base, sort_by: 'n:asc', group_limit: 4, per_page: 2 },
    { ...base, sort_by: 'n:desc', filter_by: 'n:<99', group_limit: 5, per_page: 2, page: 2 },
    { ...base, vector_query: 'e:([0,0,0], k:12)', group_limit: 4 },
    { ...base, sort_by: 'n:desc', pinned_hits: 'p9:1,p4:2', per_page: 2 },
  ]) {
    const one = withFound(await search('one', params));
    assert.deepEqual(withFound(await search('many', params)), one, JSON.stringify(params));
    assert.deepEqual(withFound(await search('mixed', params)), one, `mixed ${JSON.stringify(params)}`);
  }
  const b = await search('many', { ...base, sort_by: 'n:desc' });
  assert.deepEqual(b.grouped_hits[0].hits.map((h) => h.document.id), ['p0', 'p3', 'p6']);
});

test('query words are dropped by the hit count of the whole bundle', async () => {
  const wordFields = [{ name: 'w', type: 'string' }, { name: 'n', type: 'int32', facet: true }];
  // Only a1 holds both words; each segment alone holds fewer hits than the threshold.
  const older = [{ id: 'a1', w: 'red blue', n: 1 }, { id: 'a2', w: 'green', n: 2 }];
  const newer = [{ id: 'b1', w: 'red', n: 3 }, { id: 'b2', w: 'blue', n: 4 }, { id: 'b3', w: 'red blue green', n: 5 }];
  assert.equal((await admin('POST', '/collections', { name: 'wone', fields: wordFields })).status, 200);
  await importDocs('wone', [...older, ...newer]);
  assert.equal((await admin('POST', '/collections', { name: 'wmany', index_mode: 'realtime', fields: wordFields })).status, 200);
  for (const part of [older, newer]) {
    await importDocs('wmany', part);
    assert.equal((await admin('POST', '/collections/wmany/documents/compact')).status, 200);
  }
  const members = (b) => ({ found: b.found, ids: b.hits.map((h) => h.document.id).sort() });
  const base = { query_by: 'w', prefix: false, num_typos: 0 };
  for (const [params, ids] of [
    // Two documents hold both words: enough for the default threshold of 1.
    [{ ...base, q: 'red blue' }, ['a1', 'b3']],
    [{ ...base, q: 'red blue', drop_tokens_threshold: 2 }, ['a1', 'b3']],
    // Below the threshold over the bundle: the last word goes.
    [{ ...base, q: 'red blue', drop_tokens_threshold: 3 }, ['a1', 'b1', 'b3']],
    [{ ...base, q: 'red blue', drop_tokens_threshold: 3, drop_tokens_mode: 'left_to_right' }, ['a1', 'b2', 'b3']],
    [{ ...base, q: 'blue green', drop_tokens_threshold: 2 }, ['a1', 'b2', 'b3']],
    [{ ...base, q: 'red blue', drop_tokens_threshold: 3, group_by: 'n' }, null],
    [{ ...base, q: 'red blue', drop_tokens_threshold: 0 }, ['a1', 'b3']],
  ]) {
    const one = await search('wone', params);
    const many = await search('wmany', params);
    if (params.group_by) {
      assert.equal(many.found, one.found, JSON.stringify(params));
      continue;
    }
    assert.deepEqual(members(one), { found: ids.length, ids }, `one ${JSON.stringify(params)}`);
    assert.deepEqual(members(many), members(one), JSON.stringify(params));
  }
});
