// A realtime collection whose newest documents are still in the overlay answers as the same
// documents in one segment: overlay documents take their place in every sort order, paging
// reaches each live document once, and groups order their overlay hits by every sort key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, startServer } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const fields = [
  { name: 't', type: 'string' },
  { name: 'g', type: 'string', facet: true },
  { name: 'n', type: 'int32', sort: true },
  { name: 'loc', type: 'geopoint' },
  { name: 'author', type: 'string', reference: 'authors.id' },
];
// d0..d2 end in a segment, d3..d6 stay in the overlay. Authors are shared, so JOIN keys tie.
const docs = [
  [5, [1, 0], 'a2', 'x'], [1, [5, 0], 'a0', 'y'], [3, [3, 0], 'a1', 'x'],
  [4, [2, 0], 'a3', 'y'], [0, [6, 0], 'a2', 'x'], [6, [0.5, 0], 'a1', 'y'], [2, [4, 0], 'a0', 'x'],
].map(([n, loc, author, g], i) => ({ id: `d${i}`, t: 'red', g, n, loc, author }));
const ages = { a0: 30, a1: 10, a2: 40, a3: 20 };

let srv;
const send = (method, path, body) =>
  srv.fetch(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
async function search(name, params) {
  const r = await srv.fetch(`/collections/${name}/documents/search?${new URLSearchParams({ q: '*', query_by: 't', ...params })}`);
  const text = await r.text();
  assert.equal(r.status, 200, `${name} ${JSON.stringify(params)}: ${text}`);
  return JSON.parse(text);
}
const ids = (b) => b.hits.map((h) => h.document.id);
const view = (b) => ({
  found: b.found,
  out_of: b.out_of,
  hits: (b.hits ?? []).map((h) => h.document.id),
  groups: (b.grouped_hits ?? []).map((g) => [g.group_key, g.found, g.hits.map((h) => h.document.id)]),
});

before(async () => {
  srv = await startServer();
  assert.equal((await send('POST', '/collections', { name: 'authors', fields: [{ name: 'age', type: 'int32', sort: true }] })).status, 200);
  await importLines(srv, 'authors', Object.entries(ages).map(([id, age]) => ({ id, age })));
  assert.equal((await send('POST', '/collections', { name: 'one', fields })).status, 200);
  await importLines(srv, 'one', docs);
  assert.equal((await send('POST', '/collections', { name: 'mix', index_mode: 'realtime', fields })).status, 200);
  await importLines(srv, 'mix', docs.slice(0, 3));
  assert.equal((await send('POST', '/collections/mix/documents/compact')).status, 200);
  await importLines(srv, 'mix', docs.slice(3));
});
after(async () => { await srv?.stop(); });

test('overlay documents take their place in every sort order, on every page', async () => {
  const cases = [
    {},
    { sort_by: 'n:asc' },
    { sort_by: 'n:desc' },
    { sort_by: 'loc(0, 0):asc' },
    { sort_by: 'loc(0, 0):desc,n:asc' },
    { sort_by: 'n(func: gauss, origin: 3, scale: 2):desc' },
    { sort_by: '$authors(age):asc' },
    { sort_by: '$authors(age):desc,n:asc' },
    { q: 'red', sort_by: 'n:desc' },
    { sort_by: 'n:asc', filter_by: 'n:>0' },
    { sort_by: 'n:desc', pinned_hits: 'd1:1,d4:3' },
  ];
  for (const params of cases) {
    const seen = [];
    for (let page = 1; page <= 4; page++) {
      const p = { ...params, per_page: 2, page };
      const one = view(await search('one', p));
      const mix = view(await search('mix', p));
      assert.deepEqual(mix, one, JSON.stringify(p));
      seen.push(...mix.hits);
    }
    // Pinned hits hold their positions on every page.
    if (!params.pinned_hits) assert.equal(new Set(seen).size, seen.length, `${JSON.stringify(params)}: ${seen}`);
  }
});

test('with text relevance the overlay hits follow the segment hits once', async () => {
  const seen = [];
  for (let page = 1; page <= 5; page++) {
    const body = await search('mix', { q: 'red', per_page: 2, page });
    assert.equal(body.found, 7);
    seen.push(...ids(body));
  }
  assert.equal(seen.length, 7, String(seen));
  assert.deepEqual(seen.slice(0, 3).sort(), ['d0', 'd1', 'd2']);
  assert.deepEqual(seen.slice(3).sort(), ['d3', 'd4', 'd5', 'd6']);
});

test('grouped overlay hits order by geo, decay and JOIN keys within their group', async () => {
  for (const sort_by of [
    'loc(0, 0):asc',
    'loc(0, 0):desc,n:asc',
    'n(func: linear, origin: 4, scale: 3):desc,n:asc',
    '$authors(age):asc',
    '$authors(age):desc,n:desc',
  ]) {
    const p = { group_by: 'g', group_limit: 4, sort_by };
    assert.deepEqual(view(await search('mix', p)), view(await search('one', p)), sort_by);
  }
});

test('the search time counts the overlay merge', async () => {
  const s = await startServer({ env: { HALVEX_TEST_OVERLAY_MERGE_DELAY_MS: '300' } });
  try {
    const post = (path, body) => s.fetch(path, { method: 'POST', headers: json, body: JSON.stringify(body) });
    assert.equal((await post('/collections', { name: 'rt', index_mode: 'realtime', fields: [{ name: 't', type: 'string' }] })).status, 200);
    assert.equal((await post('/collections/rt/documents', { id: 'a', t: 'red' })).status, 201);
    const r = await s.fetch('/collections/rt/documents/search?q=*&query_by=t');
    const body = await r.json();
    assert.equal(body.found, 1);
    assert.ok(body.search_time_us >= 300000, String(body.search_time_us));
    assert.ok(body.search_time_ms >= 300, String(body.search_time_ms));
  } finally {
    await s.stop();
  }
});
