// `found` under limit_hits and pinned hits over pages answer as one segment of the same
// documents does, whether they are held in one segment, in three, or in three and the overlay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

const fields = [
  { name: 't', type: 'string' },
  { name: 'c', type: 'string', facet: true },
  { name: 'g', type: 'string', facet: true },
  { name: 'n', type: 'int32', sort: true },
  { name: 'e', type: 'float[]', num_dim: 2, vec_dist: 'l2' },
];
// d0..d11: n = i, e = [i, 0]; every third document is blue, the others red; four groups x, y,
// z, w.
const docs = Array.from({ length: 12 }, (_, i) => ({
  id: `d${i}`, t: i % 3 === 0 ? 'blue' : 'red', c: i % 3 === 0 ? 'blue' : 'red', g: 'xyzw'[i % 4], n: i, e: [i, 0],
}));
// `one`: one segment. `three`: three compacted segments of four. `mixed`: three compacted
// segments of three and the last three documents in the overlay.
const layouts = ['one', 'three', 'mixed'];

let srv;
const send = (method, path, body) => sendJson(srv, method, path, body);
const search = (name, params) => searchOk(srv, name, { query_by: 't', ...params });
const hitIds = (b) => (b.hits ?? []).map((h) => h.document.id);
const view = (b) => ({
  found: b.found,
  hits: hitIds(b),
  groups: (b.grouped_hits ?? []).map((g) => [g.group_key, g.found, g.hits.map((h) => h.document.id)]),
  facets: (b.facet_counts ?? []).map((f) => [f.field_name, f.counts.map((c) => [c.value, c.count])]),
});

async function create(name, realtime, parts) {
  const schema = { name, fields, curation_sets: ['pins'], ...(realtime ? { index_mode: 'realtime' } : {}) };
  assert.equal((await send('POST', '/collections', schema)).status, 200);
  for (const [i, part] of parts.entries()) {
    await importLines(srv, name, part);
    if (realtime && (i < 3)) assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);
  }
}

before(async () => {
  srv = await startServer();
  await create('one', false, [docs]);
  await create('three', true, [docs.slice(0, 4), docs.slice(4, 8), docs.slice(8)]);
  await create('mixed', true, [docs.slice(0, 3), docs.slice(3, 6), docs.slice(6, 9), docs.slice(9)]);
  // A curation rule pins as pinned_hits does, for searches tagged "pin".
  const items = [{ id: 'p', rule: { query: '*', tags: ['pin'] }, includes: [{ id: 'd7', position: 2 }] }];
  assert.equal((await send('PUT', '/curation_sets/pins', { items })).status, 200);
});
after(async () => { await srv?.stop(); });

test('found under limit_hits is what one segment answers, in every layout', async () => {
  const cases = [
    [{ q: '*' }, 12],
    [{ q: 'red', sort_by: 'n:desc' }, 8],
    [{ q: '*', facet_by: 'c,g' }, 12],
    [{ q: 'red', sort_by: 'n:asc', facet_by: 'g', per_page: 2, page: 2 }, 8],
    [{ q: '*', sort_by: 'n:asc', per_page: 3, page: 4 }, 12],
    [{ q: '*', filter_by: 'g:=x' }, 3],
    [{ q: '*', vector_query: 'e:([0,0], k:10)', per_page: 3, page: 2 }, 10],
  ];
  for (const [params, matches] of cases) {
    for (const limit of [2, 5, 20]) {
      const p = { ...params, limit_hits: limit };
      const one = view(await search('one', p));
      assert.equal(one.found, Math.min(matches, limit), JSON.stringify(p));
      for (const name of layouts.slice(1)) {
        assert.deepEqual(view(await search(name, p)), one, `${name} ${JSON.stringify(p)}`);
      }
    }
  }
});

// Every page from the first until an empty one (at most 20).
async function allPages(name, params) {
  const pages = [];
  for (let page = 1; page <= 20; page++) {
    const b = await search(name, { ...params, page });
    const shown = b.grouped_hits ? b.grouped_hits.map((g) => g.hits.map((h) => h.document.id)) : hitIds(b);
    if (shown.length === 0) return pages;
    pages.push(shown);
  }
  assert.fail(`${name} ${JSON.stringify(params)}: no empty page in 20`);
}

test('pinned hits are positions over the whole result: each hit once, then an empty page', async () => {
  const base = { q: '*', sort_by: 'n:asc', per_page: 3 };
  // The pin moves d7 to the second place; the hits it pushes on follow on the next pages.
  assert.deepEqual(await allPages('one', { ...base, pinned_hits: 'd7:2' }), [
    ['d0', 'd7', 'd1'], ['d2', 'd3', 'd4'], ['d5', 'd6', 'd8'], ['d9', 'd10', 'd11'],
  ]);
  const cases = [
    [{ ...base, pinned_hits: 'd7:2' }, 12],
    [{ ...base, pinned_hits: 'd3:1,d11:5,d0:30' }, 12],
    [{ ...base, per_page: 2, pinned_hits: 'd10:3,d1:3' }, 12],
    // A pinned document the filter leaves out is one hit more; a position past the end appends.
    [{ ...base, filter_by: 'n:<6', pinned_hits: 'd9:4,d10:40' }, 8],
    [{ q: 'red', sort_by: 'n:desc', per_page: 4, pinned_hits: 'd0:6,d5:1' }, 9],
    [{ ...base, curation_tags: 'pin' }, 12],
    [{ q: '*', vector_query: 'e:([0,0], k:12)', per_page: 3, pinned_hits: 'd7:2,d1:9' }, 12],
  ];
  for (const [params, total] of cases) {
    const one = await allPages('one', params);
    const shown = one.flat();
    assert.equal(shown.length, total, `${JSON.stringify(params)}: ${shown}`);
    assert.equal(new Set(shown).size, total, `${JSON.stringify(params)}: ${shown}`);
    for (const name of layouts.slice(1)) {
      assert.deepEqual(await allPages(name, params), one, `${name} ${JSON.stringify(params)}`);
    }
  }
  // A curation rule's include lands where the same pinned_hits lands.
  assert.deepEqual(await allPages('mixed', { ...base, curation_tags: 'pin' }),
    await allPages('one', { ...base, pinned_hits: 'd7:2' }));
});

test('pinned groups are positions over the whole grouped result', async () => {
  const base = { q: '*', sort_by: 'n:asc', group_by: 'g', group_limit: 2, per_page: 1 };
  // Groups by their first document: x (d0), y (d1), z (d2), w (d3); d7 is in w.
  assert.deepEqual(await allPages('one', { ...base, pinned_hits: 'd7:2' }), [
    [['d0', 'd4']], [['d3', 'd7']], [['d1', 'd5']], [['d2', 'd6']],
  ]);
  const cases = [
    [{ ...base, pinned_hits: 'd7:2' }, 4],
    [{ ...base, per_page: 3, pinned_hits: 'd2:1,d5:4' }, 4],
    // A pinned document whose group the filter leaves out forms a group of its own.
    [{ ...base, filter_by: 'g:[x,y]', pinned_hits: 'd2:2' }, 3],
    [{ ...base, curation_tags: 'pin' }, 4],
  ];
  for (const [params, total] of cases) {
    const one = await allPages('one', params);
    assert.equal(one.flat().length, total, `${JSON.stringify(params)}: ${JSON.stringify(one)}`);
    const firsts = one.flat().map((g) => g[0]);
    assert.equal(new Set(firsts).size, total, JSON.stringify(one));
    for (const name of layouts.slice(1)) {
      assert.deepEqual(await allPages(name, params), one, `${name} ${JSON.stringify(params)}`);
    }
  }
});
