// A realtime collection whose newest documents are still in the overlay answers as the same
// documents in one segment: overlay documents take their place in every sort order, paging
// reaches each live document once, and groups order their overlay hits by every sort key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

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
const send = (method, path, body) => sendJson(srv, method, path, body);
const search = (name, params) => searchOk(srv, name, { q: '*', query_by: 't', ...params });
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
    assert.equal(new Set(seen).size, seen.length, `${JSON.stringify(params)}: ${seen}`);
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

// Each case: documents `seg` end in a segment, `over` stay in the overlay (in that order); the
// realtime copy answers `params` as a batch copy of all of them does. Equal keys go newest first.
const smallFields = [
  { name: 'g', type: 'string', facet: true },
  { name: 'm', type: 'int32', sort: true, optional: true },
  { name: 'n', type: 'int32', sort: true, optional: true },
  { name: 'loc', type: 'geopoint', optional: true },
  { name: 'locs', type: 'geopoint[]', optional: true },
];
const small = [
  // Missing values come first when descending, newest first; groups follow their best hit.
  {
    name: 'missing values, grouped',
    seg: [{ g: 'x', m: 1 }], over: [{ g: 'x' }, { g: 'x' }, { g: 'y' }],
    params: [{ sort_by: 'm:desc', group_by: 'g' }],
  },
  // A geopoint[] document is measured from its first point, except by a lone ascending clause
  // of an ungrouped search (its nearest point).
  {
    name: 'geopoint[] sort',
    seg: [{ g: 'x', n: 1, locs: [[0, 3]] }], over: [{ g: 'x', n: 2, locs: [[0, 5], [0, 1]] }, { g: 'y', n: 3, locs: [[0, 4]] }],
    params: [
      { sort_by: 'locs(0, 0):desc' }, { sort_by: 'locs(0, 0):asc,n:asc' }, { sort_by: 'locs(0, 0):asc' },
      { sort_by: 'locs(0, 0):asc', group_by: 'g' },
    ],
  },
  // Equal decay keys: newest first, within a group and between groups.
  {
    name: 'decay sort, grouped',
    seg: [{ g: 'x', n: 9 }], over: [{ g: 'x', n: 2 }, { g: 'x', n: 4 }, { g: 'y', n: 2 }],
    params: [{ sort_by: 'n(func: exp, origin: 3, scale: 2):desc', group_by: 'g' }],
  },
  // A lone decay clause compares 32-bit keys, as the top-K selection does: these two tie.
  {
    name: 'lone decay sort',
    seg: [{ g: 'x', n: 16777216 }], over: [{ g: 'x', n: 16777217 }],
    params: [{ sort_by: 'n(func: exp, origin: 0, scale: 2):desc' }],
  },
  // The nearest-first walk: equal distances newest first, a document without a point at (0, 0).
  {
    name: 'lone geo sort',
    seg: [{ g: 'x', loc: [1, 1] }, { g: 'x', loc: [1, 1] }, { g: 'x', loc: [1, 1] }], over: [{ g: 'x', loc: [1, 1] }, { g: 'y' }],
    params: [{ sort_by: 'loc(0, 0):asc' }, { sort_by: 'loc(2, 2):asc', per_page: 2, page: 2 }],
  },
  // A segment none of whose documents holds a point places them all at (0, 0).
  {
    name: 'geo sort, a segment without points',
    seg: [{ g: 'x' }, { g: 'y' }], over: [{ g: 'x', loc: [1, 1] }, { g: 'y', loc: [0.2, 0.2] }],
    params: [{ sort_by: 'loc(0.4, 0.4):asc' }, { sort_by: 'loc(0.4, 0.4):desc' }, { sort_by: 'loc(0.4, 0.4):asc', group_by: 'g' }],
  },
  // Grouping orders by the squared distance with longitudes scaled by the origin's latitude.
  {
    name: 'geo sort, grouped',
    seg: [{ g: 'x', loc: [61, 0] }, { g: 'y', loc: [60.95, 0] }], over: [{ g: 'x', loc: [60, 1.2] }],
    params: [{ sort_by: 'loc(60, 0):asc', group_by: 'g' }],
  },
];

test('overlay hits take the keys, tie order and group order one segment gives', async () => {
  const full = (b) => ({
    ...view(b),
    distances: (b.hits ?? []).map((h) => h.geo_distance_meters ?? null),
    group_distances: (b.grouped_hits ?? []).map((g) => g.hits.map((h) => h.geo_distance_meters ?? null)),
  });
  const faults = [];
  for (const [i, c] of small.entries()) {
    const docs = [...c.seg, ...c.over].map((d, k) => ({ id: `d${k}`, ...d }));
    const [one, mix] = [`small${i}`, `smallrt${i}`];
    assert.equal((await send('POST', '/collections', { name: one, fields: smallFields })).status, 200);
    await importLines(srv, one, docs);
    assert.equal((await send('POST', '/collections', { name: mix, index_mode: 'realtime', fields: smallFields })).status, 200);
    await importLines(srv, mix, docs.slice(0, c.seg.length));
    assert.equal((await send('POST', `/collections/${mix}/documents/compact`)).status, 200);
    for (const d of docs.slice(c.seg.length)) assert.equal((await send('POST', `/collections/${mix}/documents`, d)).status, 201);
    for (const sorted of c.params) {
      const params = { query_by: 'g', ...sorted };
      const [got, want] = [full(await search(mix, params)), full(await search(one, params))];
      try {
        assert.deepEqual(got, want);
      } catch {
        faults.push(`${c.name}: ${JSON.stringify(params)}\n  one:     ${JSON.stringify(want)}\n  overlay: ${JSON.stringify(got)}`);
      }
    }
  }
  assert.equal(faults.length, 0, faults.join('\n'));
});

const compact = async (name) =>
  assert.equal((await send('POST', `/collections/${name}/documents/compact`)).status, 200);

// One write ([kind, id or lines, body]) to collection `name`.
async function applyWrite(name, [kind, arg, body]) {
  if (kind === 'import') return importLines(srv, name, arg);
  const r = await send(kind === 'delete' ? 'DELETE' : 'PATCH', `/collections/${name}/documents/${arg}`, body);
  assert.equal(r.status, 200, await r.text());
}

// Applies `writes` to every layout in turn: `segs` is compacted after each write, `mix` after
// the first only, the others never.
async function writeLayouts(layouts, writes) {
  for (const [step, write] of writes.entries()) {
    for (const name of Object.values(layouts)) await applyWrite(name, write);
    await compact(layouts.segs);
    if (step === 0) await compact(layouts.mix);
  }
}

// The same writes to one segment (batch), to several (realtime, compacted after every write),
// to segments with an overlay over them and to the overlay alone: equal sort values keep the
// order one segment gives (a write makes its document the newest) through deletes, rewrites,
// compactions and schema changes.
test('equal values keep one segment\'s order through deletes, rewrites, compactions and schema changes', async () => {
  const layouts = { one: 'tie_one', segs: 'tie_segs', mix: 'tie_mix', ovl: 'tie_ovl' };
  const tieFields = [
    { name: 't', type: 'string' },
    { name: 'g', type: 'string', facet: true },
    { name: 'n', type: 'int32', sort: true },
  ];
  for (const [layout, name] of Object.entries(layouts)) {
    const mode = layout === 'one' ? 'batch' : 'realtime';
    assert.equal((await send('POST', '/collections', { name, index_mode: mode, fields: tieFields })).status, 200);
  }
  const d = (id, n, t = 'red') => ({ id, t, g: `g${n}`, n });
  const writes = [
    ['import', [d('a', 1), d('b', 1), d('c', 1), d('d', 2)]],
    ['import', [d('e', 1), d('f', 2), d('g', 1), d('h', 1)]],
    ['delete', 'b'],
    ['delete', 'e'],
    ['patch', 'c', { t: 'blue' }],
    ['import', [d('a', 1, 'green'), d('i', 1)]],
    ['delete', 'g'],
  ];
  await writeLayouts(layouts, writes);
  const cases = [
    { sort_by: 'n:asc' },
    { sort_by: 'n:desc' },
    { sort_by: 'n:asc', per_page: 2, page: 2 },
    {},
    { q: 'red', sort_by: 'n:asc' },
    { sort_by: 'n:asc', group_by: 'g', group_limit: 5 },
  ];
  const agree = async (when) => {
    for (const params of cases) {
      const want = view(await search(layouts.one, params));
      for (const name of [layouts.segs, layouts.mix, layouts.ovl]) {
        assert.deepEqual(view(await search(name, params)), want, `${when}, ${name}: ${JSON.stringify(params)}`);
      }
    }
  };
  assert.deepEqual(ids(await search(layouts.one, { sort_by: 'n:asc' })), ['h', 'c', 'a', 'i', 'd', 'f']);
  await agree('after the writes');
  await compact(layouts.mix);
  await compact(layouts.ovl);
  await agree('after a compaction');
  for (const name of Object.values(layouts)) {
    await applyWrite(name, ['patch', 'h', { t: 'blue' }]);
    const r = await send('PATCH', `/collections/${name}`, { fields: [{ name: 'extra', type: 'string', optional: true }] });
    assert.equal(r.status, 200, await r.text());
  }
  await agree('after a schema change');
});

// Grouped searches without sort clauses order their groups as one segment does: by the value
// index of a lone string field (ascending, the group without a value last), else by first
// appearance. The same writes to a batch collection, to a realtime one before and after its
// first compaction, to one whose segment holds no value of the group field under an overlay
// that does, and to one compacted after every write.
test('grouped searches without sort clauses order groups as one segment does, before and after a compaction', async () => {
  const groupFields = [
    { name: 't', type: 'string' },
    { name: 'g', type: 'string', facet: true, optional: true },
    { name: 'n', type: 'int32', facet: true, sort: true },
    { name: 'tags', type: 'string[]', facet: true, optional: true },
  ];
  const layouts = { one: 'grp_one', ovl: 'grp_ovl', mix: 'grp_mix', segs: 'grp_segs' };
  for (const [layout, name] of Object.entries(layouts)) {
    const index_mode = layout === 'one' ? 'batch' : 'realtime';
    assert.equal((await send('POST', '/collections', { name, index_mode, fields: groupFields })).status, 200);
  }
  const d = (id, n, g, tags) => ({ id, t: 'red', n, ...(g ? { g } : {}), ...(tags ? { tags } : {}) });
  const writes = [
    ['import', [d('a', 1), d('b', 2, null, ['x'])]],
    ['import', [d('c', 1, 'q', ['y', 'x']), d('d', 2, 'p'), d('e', 1, 'q'), d('f', 3, 'r', ['x']), d('g', 1, 'p')]],
    ['delete', 'd'],
    ['patch', 'c', { n: 5 }],
    ['import', [d('h', 2, 'a'), d('i', 1)]],
    ['patch', 'f', { g: 'b' }],
  ];
  await writeLayouts(layouts, writes);
  const probes = [
    { group_by: 'g' },
    { group_by: 'g', group_limit: 1 },
    { group_by: 'g', group_limit: 5 },
    { group_by: 'g', group_missing_values: false },
    ...[1, 2, 3, 4].map((page) => ({ group_by: 'g', per_page: 2, page })),
    { group_by: 'g', filter_by: 'n:>1' },
    { group_by: 'g', filter_by: 'n:1' },
    { group_by: 'n' },
    { group_by: 'g,n' },
    { group_by: 'tags' },
    { group_by: 'g', sort_by: 'n:asc' },
  ];
  const faults = [];
  const agree = async (when, names) => {
    for (const params of probes) {
      const want = view(await search(layouts.one, params));
      for (const name of names) {
        const got = view(await search(name, params));
        try {
          assert.deepEqual(got, want);
        } catch {
          faults.push(`${when}, ${name}: ${JSON.stringify(params)}\n  one: ${JSON.stringify(want.groups)}\n  got: ${JSON.stringify(got.groups)}`);
        }
      }
    }
  };
  assert.deepEqual(view(await search(layouts.one, { group_by: 'g' })).groups.map(([key]) => key[0]),
    ['a', 'b', 'p', 'q', null]);
  await agree('before a compaction', [layouts.ovl, layouts.mix, layouts.segs]);
  await compact(layouts.ovl);
  await compact(layouts.mix);
  await agree('after a compaction', [layouts.ovl, layouts.mix]);
  assert.equal(faults.length, 0, faults.join('\n'));
});

test('a word in any accent or form finds the same documents in the overlay as once compacted', async () => {
  const words = [
    'Café au lait', 'cafe noir', 'CAFÉ crème', 'running shoes', 'she runs daily', 'a long run',
    'naïve art', 'naive plan', 'Résumé sent', 'resume later', 'Straße map', 'strasse sign', 'tea time',
  ].map((title, i) => ({ id: `w${i}`, title }));
  assert.equal((await send('POST', '/collections', { name: 'words', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }] })).status, 200);
  await importLines(srv, 'words', words);
  // [forms of one index term, the documents each finds]
  const rows = [
    [['café', 'cafe', 'CAFÉ', 'Cafe', 'café cafe', 'cafe CAFÉ café'], ['w0', 'w1', 'w2']],
    [['running', 'runs', 'run', 'running runs', 'Runs RUNNING run'], ['w3', 'w4', 'w5']],
    [['naïve', 'naive', 'NAÏVE', 'naive naïve'], ['w6', 'w7']],
    [['résumé', 'resume', 'RESUME', 'résumé resume'], ['w8', 'w9']],
    [['straße', 'strasse', 'STRASSE straße'], ['w10', 'w11']],
  ];
  const hits = async (q) => {
    const b = await searchOk(srv, 'words', { q, query_by: 'title', per_page: 50 });
    assert.equal(b.found, b.hits.length, q);
    return b.hits.map((h) => [h.document.id, h.text_match]).sort();
  };
  for (const stage of ['overlay', 'compacted']) {
    for (const [forms, want] of rows) {
      const first = await hits(forms[0]);
      assert.deepEqual(first.map(([id]) => id), want, `${stage}: ${forms[0]}`);
      for (const q of forms.slice(1)) {
        const got = await hits(q);
        // In the overlay every form also scores as one word.
        if (stage === 'overlay') assert.deepEqual(got, first, `${stage}: ${q}`);
        else assert.deepEqual(got.map(([id]) => id), want, `${stage}: ${q}`);
      }
    }
    if (stage === 'overlay') {
      assert.equal((await send('POST', '/collections/words/documents/compact')).status, 200);
    }
  }
});
