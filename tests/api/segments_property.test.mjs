// Property: a collection held in several segments answers every request as the same documents
// held in one segment. Random documents go once into a batch collection and once into a realtime
// collection written in 2 to 5 rounds (inserts, updates, deletions), each round compacted, so
// the realtime copy ends as several segments with deletions and an empty overlay. A third copy
// leaves its last round in the overlay: compared exactly where no text relevance orders, page
// by page (vector queries with sort clauses and geo filters on geopoint[] fields included), and
// by membership and counts elsewhere. Grouped queries with pinned hits ranked by text under
// `max_weight` run over a corpus of their own in more layouts: one segment, several JSON-lines
// imports, segments from one binary import, segments compacted round by round, and an overlay.
//
// Seeds: four from 1 by default; HALVEX_PROPERTY_SEED=n starts at n (one seed unless
// HALVEX_PROPERTY_SEEDS is set) and HALVEX_PROPERTY_SEEDS=m runs m seeds, e.g.
// HALVEX_PROPERTY_SEEDS=200 for a sweep by hand. Each seed is printed; a failure names its seed
// and lists every request that differed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rng, searchOk, sendJson, startServer } from './harness.mjs';
import { binaryDocumentFile } from './ingest_client.mjs';

const firstSeed = Number(process.env.HALVEX_PROPERTY_SEED ?? 1);
const seedCount = Number(process.env.HALVEX_PROPERTY_SEEDS ?? (process.env.HALVEX_PROPERTY_SEED ? 1 : 4));
const seeds = Array.from({ length: seedCount }, (_, i) => firstSeed + i);


// Words far apart from each other (no word within two edits of another), so a typo or a prefix
// has the same candidates in every vocabulary that holds its word.
const words = ['apple', 'bridge', 'cactus', 'dolphin', 'ember', 'forest', 'guitar', 'harbor', 'island', 'jungle'];
const tags = Array.from({ length: 8 }, (_, i) => `tag${i}`);
const kinds = ['kx', 'ky', 'kz'];
const dims = 4;
const authorCount = 6;

const fields = [
  { name: 'title', type: 'string' },
  { name: 'tag', type: 'string', facet: true },
  { name: 'labels', type: 'string[]', facet: true },
  { name: 'kind', type: 'string' },
  { name: 'n', type: 'int32', sort: true, facet: true },
  { name: 'price', type: 'float', sort: true, facet: true },
  { name: 'nums', type: 'int32[]' },
  { name: 'author', type: 'string', reference: 'AUTHORS.id' },
  { name: 'e', type: 'float[]', num_dim: dims, vec_dist: 'l2' },
  { name: 'loc', type: 'geopoint' },
  { name: 'locs', type: 'geopoint[]' },
  { name: 'm', type: 'int32', sort: true, optional: true },
  { name: 'c', type: 'float[]', num_dim: 2, vec_dist: 'cosine' },
  { name: 'attrs.w', type: 'int32', sort: true, optional: true },
  { name: 'attrs.color', type: 'string', facet: true, optional: true },
  { name: 'spot', type: 'geopoint', optional: true },
];
const authorFields = [
  { name: 'name', type: 'string', facet: true },
  { name: 'age', type: 'int32', sort: true },
];

function makeDoc(r, id) {
  const title = Array.from({ length: r.int(1, 4) }, () => r.pick(words)).join(' ');
  return {
    id,
    title,
    tag: r.pick(tags),
    labels: Array.from(new Set(Array.from({ length: r.int(1, 3) }, () => r.pick(tags)))),
    kind: r.pick(kinds),
    n: r.int(0, 25), // ties on purpose
    price: Math.round(r.next() * 10000) / 100,
    nums: Array.from({ length: r.int(1, 3) }, () => r.int(0, 9)),
    author: `a${r.int(0, authorCount - 1)}`,
    e: Array.from({ length: dims }, () => Math.round(r.next() * 1000) / 100),
    loc: [48 + Math.round(r.next() * 400) / 100, 2 + Math.round(r.next() * 400) / 100],
    locs: Array.from({ length: r.int(1, 3) }, () => [48 + Math.round(r.next() * 400) / 100, 2 + Math.round(r.next() * 400) / 100]),
    // Missing in about a third of the documents; few values, so ties too.
    ...(r.next() < 0.35 ? {} : { m: r.int(0, 6) }),
    c: [0.1 + Math.round(r.next() * 1000) / 100, 0.1 + Math.round(r.next() * 1000) / 100],
    attrs: { ...(r.next() < 0.3 ? {} : { w: r.int(0, 9) }), color: r.pick(['red', 'blue', 'green']), size: r.int(1, 99) },
    // Missing in about a quarter; on a coarse grid, so equal distances too.
    ...(r.next() < 0.25 ? {} : { spot: [48 + r.int(0, 4), 2 + r.int(0, 4)] }),
  };
}

// The write rounds of one seed: each round inserts new documents, rewrites some stored ones and
// deletes some; `final` holds the surviving documents in the order the compacted segments
// hold them, the order in which the batch copy receives them.
function makeRounds(r, make = makeDoc) {
  const rounds = [];
  const live = new Map(); // id -> doc, in last-write order
  let nextId = 0;
  const roundCount = r.int(2, 5);
  for (let s = 0; s < roundCount; s++) {
    const writes = [];
    const deletes = [];
    const fresh = r.int(6, 14);
    for (let i = 0; i < fresh; i++) {
      const d = make(r, `d${nextId++}`);
      writes.push(d);
    }
    // Rewrites and deletions of documents from earlier rounds, which sit in segments by now.
    const older = [...live.keys()];
    for (const id of older) {
      const roll = r.next();
      if (roll < 0.15) writes.push(make(r, id));
      else if (roll < 0.25) deletes.push(id);
    }
    // One document of this round rewritten and one deleted before the round is compacted.
    if (fresh > 2) {
      writes.push(make(r, writes[0].id));
      deletes.push(writes[1].id);
    }
    rounds.push({ writes, deletes });
    // Every write makes its document the newest, a rewrite too, and a deletion leaves the
    // others in their order: in the overlay as in one segment of the same writes.
    for (const d of writes) {
      live.delete(d.id);
      live.set(d.id, d);
    }
    for (const id of deletes) live.delete(id);
  }
  return { rounds, final: [...live.values()] };
}

// The corpus of grouped queries with pinned hits ranked by text: every document's fields hold a
// fixed number of words, so every segment has the same average field lengths and, with the
// bundle's idf, a text score does not depend on the layout; the layouts are compared exactly.
// Few `stock` values: groups of several documents, some beyond a small page.
const shopFields = [
  { name: 'title', type: 'string' },
  { name: 'keywords', type: 'string[]' },
  { name: 'aliases', type: 'string[]' },
  { name: 'stock', type: 'int32', facet: true, sort: true },
];
function makeShopDoc(r, id) {
  const some = (n) => Array.from({ length: n }, () => r.pick(words));
  return { id, title: some(3).join(' '), keywords: some(2), aliases: [some(2).join(' ')], stock: r.int(0, 7) };
}
// A binary import builds segments of this many documents.
const binarySegmentSize = 9;

let srv;
const call = (method, path, body) => sendJson(srv, method, path, body);
async function ok(method, path, body) {
  const r = await call(method, path, body);
  const text = await r.text();
  assert.equal(r.status, 200, `${method} ${path}: ${text}`);
  return text;
}
async function importDocs(name, list) {
  if (list.length === 0) return;
  const r = await srv.fetch(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
  });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  for (const line of text.split('\n')) assert.equal(JSON.parse(line).success, true, line);
}
const search = (name, params) => searchOk(srv, name, params);

// Loads one seed: authors, the batch copy `b`, the compacted realtime copy `s` and the copy `o`
// whose last round stays in the overlay.
async function load(seed) {
  const r = rng(seed);
  const { rounds, final } = makeRounds(r);
  const authors = `au${seed}`;
  const names = { b: `b${seed}`, s: `s${seed}`, o: `o${seed}` };
  const schema = fields.map((f) => (f.reference ? { ...f, reference: `${authors}.id` } : f));
  await ok('POST', '/collections', { name: authors, fields: authorFields });
  await importDocs(authors, Array.from({ length: authorCount }, (_, i) => ({
    id: `a${i}`, name: `name${i % 4}`, age: r.int(20, 60),
  })));
  await ok('POST', '/collections', { name: names.b, enable_nested_fields: true, fields: schema });
  await importDocs(names.b, final);
  for (const key of ['s', 'o']) {
    await ok('POST', '/collections', { name: names[key], index_mode: 'realtime', enable_nested_fields: true, fields: schema });
    for (let i = 0; i < rounds.length; i++) {
      await importDocs(names[key], rounds[i].writes);
      for (const id of rounds[i].deletes) await ok('DELETE', `/collections/${names[key]}/documents/${id}`);
      if (key === 's' || i < rounds.length - 1) await ok('POST', `/collections/${names[key]}/documents/compact`);
    }
  }
  return { rounds, final, names, authors };
}

// Loads one seed's shop corpus: one JSON-lines import `one`, three JSON-lines imports `lines`,
// one binary import `binary` (segments of binarySegmentSize), the realtime copy `compacted`
// written in three parts, each compacted, and the realtime copies `rounds`, written in rounds
// (rewrites and deletions included) each compacted, and `overlay`, whose last round stays in
// the overlay. Rewritten and deleted copies still count in a segment's text statistics, so
// `rounds` and `overlay` are compared by what every layout shares.
async function loadShop(seed) {
  const r = rng(seed * 104729 + 3);
  const { rounds, final } = makeRounds(r, makeShopDoc);
  const keys = ['one', 'lines', 'binary', 'compacted', 'rounds', 'overlay'];
  const names = Object.fromEntries(keys.map((k) => [k, `shop_${k}${seed}`]));
  const third = Math.ceil(final.length / 3);
  const parts = [0, 1, 2].map((i) => final.slice(i * third, (i + 1) * third));
  const batch = async (name) => ok('POST', '/collections', { name, fields: shopFields });
  await batch(names.one);
  await importDocs(names.one, final);
  await batch(names.lines);
  for (const part of parts) await importDocs(names.lines, part);
  await batch(names.binary);
  const r2 = await srv.fetch(`/collections/${names.binary}/documents/import-binary`, {
    method: 'POST', body: binaryDocumentFile(shopFields, final),
  });
  assert.equal(r2.status, 200, await r2.text());
  await ok('POST', '/collections', { name: names.compacted, index_mode: 'realtime', fields: shopFields });
  for (const part of parts) {
    await importDocs(names.compacted, part);
    await ok('POST', `/collections/${names.compacted}/documents/compact`);
  }
  for (const key of ['rounds', 'overlay']) {
    await ok('POST', '/collections', { name: names[key], index_mode: 'realtime', fields: shopFields });
    for (let i = 0; i < rounds.length; i++) {
      await importDocs(names[key], rounds[i].writes);
      for (const id of rounds[i].deletes) await ok('DELETE', `/collections/${names[key]}/documents/${id}`);
      if (key === 'rounds' || i < rounds.length - 1) await ok('POST', `/collections/${names[key]}/documents/compact`);
    }
  }
  return { rounds, final, names };
}

// Grouped text queries under max_weight with pinned hits: ids of live documents, of documents
// the last round rewrote (in the overlay copy's overlay) or deleted, on small pages so that a
// pinned document's group may lie beyond the page (then it gets a group of its own).
function shopRequests(seed, final, rounds) {
  const r = rng(seed * 613 + 5);
  const last = rounds[rounds.length - 1];
  const live = () => r.pick(final).id;
  const rewritten = r.pick(last.writes).id;
  const deleted = last.deletes.length > 0 ? r.pick(last.deletes) : live();
  const base = { query_by: 'title,keywords,aliases', text_match_type: 'max_weight', group_by: 'stock' };
  return [
    { name: 'one pin, text order', params: { ...base, q: r.pick(words), group_limit: 3, pinned_hits: `${live()}:1`, sort_by: '_text_match:desc', per_page: 3 }, pages: 2 },
    { name: 'one pin, relevance', params: { ...base, q: r.pick(words), group_limit: 2, pinned_hits: `${live()}:2`, per_page: 2 }, pages: 3 },
    { name: 'two pins', params: { ...base, q: r.pick(words), group_limit: 1, pinned_hits: `${live()}:3,${live()}:1`, sort_by: '_text_match:desc', per_page: 4 }, pages: 2 },
    { name: 'pins rewritten and deleted', params: { ...base, q: r.pick(words), group_limit: 3, pinned_hits: `${rewritten}:1,${deleted}:2`, sort_by: '_text_match:desc', per_page: 3 }, pages: 2 },
    { name: 'weighted fields', params: { ...base, q: r.pick(words), query_by_weights: '1,3,2', group_limit: 2, pinned_hits: `${live()}:2`, sort_by: '_text_match:desc,stock:asc', per_page: 3 }, pages: 2 },
    { name: 'every group on the page', params: { ...base, q: r.pick(words), group_limit: 99, pinned_hits: `${rewritten}:1`, sort_by: '_text_match:desc', per_page: 250 } },
  ];
}

// What must agree between the copies. A vector query without text scores each hit by its
// vector value, which every layout computes alike.
const view = (b, params = {}) => ({
  found: b.found,
  out_of: b.out_of,
  hits: (b.hits ?? []).map((h) => h.document.id),
  groups: (b.grouped_hits ?? []).map((g) => [g.group_key, g.found, g.hits.map((h) => h.document.id)]),
  facets: (b.facet_counts ?? []).map((f) => [
    f.field_name, f.counts.map((c) => [c.value, c.count, c.parent ?? null]), f.stats ?? null, f.total_values, f.sampled ?? false,
  ]),
  distances: (b.hits ?? []).map((h) => h.geo_distance_meters ?? null),
  scores: params.vector_query !== undefined
    ? Object.fromEntries([...(b.hits ?? []), ...(b.grouped_hits ?? []).flatMap((g) => g.hits)].map((h) => [
      h.document.id, [h.vector_distance ?? null, (params.q ?? '*') === '*' ? h.text_match : null]]))
    : null,
});

// The differences the design keeps, each compared as loosely as it must be.
const exceptions = {
  // Text scores come from each segment's own term statistics, so `text_match` values differ and
  // hits ranked by them may change places; which documents match, and every count, do not.
  // Asked with one page holding every hit, the hits are compared as a set.
  textScores: (one, many) => {
    const sorted = (v) => ({ ...v, hits: [...v.hits].sort() });
    return [sorted(one), sorted(many)];
  },
  // Typo and prefix candidates come from each segment's own vocabulary. The words above are far
  // apart, so every typo and prefix query of the table has the same candidates in every segment
  // and compares exactly, or as `textScores` when it is ranked by text scores.
};

// Looser comparisons that stand in for exact ones while a pending fault is open.
const loosened = {
};

// The request table. `pages` runs the request on pages 1..pages; `exception` names an entry of
// `exceptions`; `pending` names a known fault in the compacted (`segments`) or the overlay
// (`overlay`) comparison, which is skipped until the fault is fixed, or compared as `loosen` (an
// entry of `loosened`) when it has one; HALVEX_PROPERTY_PENDING=1 compares them exactly.
function requestTable(seed, docs, authors) {
  const r = rng(seed * 7919 + 1);
  const q = { q: '*', query_by: 'title' };
  const word = r.pick(words);
  const other = r.pick(words);
  const typo = `${word.slice(0, -1)}q`; // the last letter replaced
  const someIds = () => Array.from({ length: 3 }, () => r.pick(docs).id);
  const [p1, p2, p3] = someIds();
  const [h1, h2] = someIds();
  const origin = `${48 + r.int(0, 4)}, ${2 + r.int(0, 4)}`;
  const vec = `[${Array.from({ length: dims }, () => r.int(0, 10)).join(',')}]`;
  const n0 = r.int(0, 25);
  const all = { per_page: 250 };
  return [
    { name: 'field sort, pages', params: { ...q, sort_by: 'n:desc', per_page: 6 }, pages: 3 },
    { name: 'two field sorts', params: { ...q, sort_by: 'price:asc,n:desc', per_page: 5 }, pages: 3 },
    { name: 'numeric and string filters', params: { ...q, filter_by: `tag:=[tag1,tag2,tag5] || n:>${n0}`, sort_by: 'n:asc' } },
    { name: 'string[] filter, facets', params: { ...q, filter_by: 'labels:=[tag0,tag3]', facet_by: 'tag,labels,n' } },
    { name: 'facet values cut', params: { ...q, filter_by: `n:>${n0}`, facet_by: 'tag,labels', max_facet_values: 3 } },
    { name: 'numeric stats', params: { ...q, facet_by: 'n', filter_by: `price:<${r.int(20, 80)}` } },
    { name: 'decay sort', params: { ...q, sort_by: `n(func: gauss, origin: ${n0}, scale: 4):desc,price:asc`, per_page: 8 }, pages: 2 },
    { name: 'JOIN sort', params: { ...q, sort_by: `$${authors}(age):asc,price:desc`, per_page: 7 }, pages: 3 },
    { name: 'JOIN filter', params: { ...q, filter_by: `$${authors}(name:=[name0,name2])`, sort_by: 'price:asc', facet_by: 'labels,price' } },
    { name: 'geo sort', params: { ...q, sort_by: `loc(${origin}):asc,n:asc`, per_page: 6 }, pages: 3 },
    { name: 'geo filter', params: { ...q, filter_by: `loc:(${origin}, 150 km)`, sort_by: `loc(${origin}):desc,price:asc` } },
    { name: 'lone geo sort', params: { ...q, sort_by: `loc(${origin}):asc`, per_page: 6 }, pages: 3 },
    { name: 'reference facets', params: { ...q, facet_by: `$${authors}(name),$${authors}(age)` } },
    { name: 'group_by', params: { ...q, group_by: 'tag', group_limit: 2, sort_by: 'price:desc', per_page: 3 }, pages: 3 },
    { name: 'group_by, every group on the page', params: { ...q, group_by: 'tag', group_limit: 2, sort_by: 'price:desc', per_page: 10 } },
    { name: 'group_by, no sort clause', params: { ...q, group_by: 'tag', group_limit: 2, per_page: 10 } },
    { name: 'group_by two fields, no sort clause', params: { ...q, group_by: 'tag,labels', group_limit: 2, filter_by: `n:<${n0 + 3}`, per_page: 30 } },
    { name: 'group_by with facets', params: { ...q, group_by: 'tag', group_limit: 3, sort_by: 'n:asc,price:asc', facet_by: 'tag' } },
    { name: 'pinned and hidden hits', params: { ...q, sort_by: 'n:desc', pinned_hits: `${p1}:1,${p2}:4,${p3}:9`, hidden_hits: `${h1},${h2}`, per_page: 5 }, pages: 3 },
    { name: 'pinned hits, grouped', params: { ...q, sort_by: 'price:asc', group_by: 'tag', pinned_hits: `${p1}:2`, per_page: 10 } },
    { name: 'vector', params: { ...q, vector_query: `e:(${vec}, k:12)`, per_page: 5, facet_by: 'tag' }, pages: 3 },
    { name: 'vector by id', params: { ...q, vector_query: `e:(id: ${p1}, k:6)` } },
    { name: 'vector sorted by distance', params: { ...q, vector_query: `e:(${vec}, k:10)`, sort_by: '_vector_distance:asc,n:desc', per_page: 4 }, pages: 3 },
    { name: 'vector sorted by field then distance', params: { ...q, vector_query: `e:(${vec}, k:10)`, sort_by: 'n:asc,_vector_distance:asc' } },
    { name: 'vector, filtered and grouped', params: { ...q, vector_query: `e:(${vec}, k:9)`, filter_by: `n:<${Math.max(n0, 8)}`, group_by: 'tag' } },
    // Text.
    { name: 'text', params: { q: word, query_by: 'title', ...all, facet_by: 'tag' }, exception: 'textScores' },
    { name: 'text, field sort', params: { q: word, query_by: 'title', sort_by: 'n:desc,price:asc', per_page: 4 }, pages: 3 },
    { name: 'text, _text_match sort', params: { q: word, query_by: 'title', sort_by: '_text_match:desc,price:asc', ...all }, exception: 'textScores' },
    { name: 'typo', params: { q: typo, query_by: 'title', num_typos: 1, sort_by: 'price:asc', per_page: 5 }, pages: 2 },
    { name: 'prefix', params: { q: word.slice(0, 3), query_by: 'title', prefix: true, sort_by: 'n:asc,price:asc', facet_by: 'n' } },
    { name: 'two words, typo and prefix', params: { q: `${typo} ${other.slice(0, 3)}`, query_by: 'title', drop_tokens_threshold: 0, ...all }, exception: 'textScores' },
    { name: 'two words, dropped', params: { q: `${word} ${other}`, query_by: 'title', ...all }, exception: 'textScores' },
    // A word given again counts once (see onceEach).
    { name: 'repeated word', params: { q: `${word} ${word}`, query_by: 'title', ...all, facet_by: 'tag' }, exception: 'textScores' },
    { name: 'repeated word, field sort', params: { q: `${word} ${word.toUpperCase()}`, query_by: 'title', sort_by: 'n:desc,price:asc', per_page: 4 }, pages: 3 },
    { name: 'repeated word, typo', params: { q: `${typo} ${typo}`, query_by: 'title', num_typos: 1, sort_by: 'price:asc', per_page: 5 }, pages: 2 },
    { name: 'repeated word, prefix', params: { q: `${word.slice(0, 3)} ${word.slice(0, 3)}`, query_by: 'title', sort_by: 'n:asc,price:asc', facet_by: 'n' } },
    { name: 'repeated words, dropped both sides', params: { q: `${word} ${other} ${other} ${word} ${other}`, query_by: 'title', drop_tokens_mode: 'both_sides', ...all }, exception: 'textScores' },
    { name: 'repeated words, max_weight', params: { q: `${other} ${word} ${other}`, query_by: 'title,kind', text_match_type: 'max_weight', drop_tokens_threshold: 0, ...all }, exception: 'textScores' },
    // The text side of a fusion ranks by text scores.
    { name: 'hybrid', params: { q: word, query_by: 'title', vector_query: `e:(${vec}, k:8)`, ...all }, exception: 'textScores' },
    { name: 'hybrid, alpha', params: { q: word, query_by: 'title', vector_query: `e:(${vec}, k:8, alpha: 0.3)`, ...all, facet_by: 'tag,n' }, exception: 'textScores' },
    // Nested sort fields, missing values, vector and sort, geopoint[], decay, grouping order,
    // sampling and parents.
    { name: 'nested sort, missing values', params: { ...q, sort_by: 'attrs.w:asc,price:desc', per_page: 7 }, pages: 3 },
    { name: 'nested sort, descending', params: { ...q, sort_by: 'attrs.w:desc', per_page: 9 }, pages: 2 },
    { name: 'missing values, descending', params: { ...q, sort_by: 'm:desc', per_page: 8 }, pages: 3 },
    { name: 'missing values, two clauses', params: { ...q, sort_by: 'm:desc,n:asc', per_page: 8 }, pages: 2 },
    { name: 'missing values, grouped', params: { ...q, sort_by: 'm:desc', group_by: 'tag', group_limit: 3, per_page: 4 }, pages: 2 },
    { name: 'nested sort, grouped', params: { ...q, sort_by: 'attrs.w:asc', group_by: 'attrs.color', group_limit: 4 } },
    { name: 'cosine vector, field sort', params: { ...q, vector_query: `c:([${r.int(1, 4)},${r.int(1, 4)}], k:15)`, sort_by: 'n:asc', per_page: 5 }, pages: 3 },
    { name: 'cosine vector, descending sort', params: { ...q, vector_query: `c:([1,2], k:12)`, sort_by: 'm:desc', per_page: 12 } },
    { name: 'geopoint[] sort', params: { ...q, sort_by: `locs(${origin}):asc`, per_page: 6 }, pages: 3 },
    { name: 'geopoint[] sort, descending', params: { ...q, sort_by: `locs(${origin}):desc`, per_page: 10 } },
    { name: 'lone geo sort, missing points and ties', params: { ...q, sort_by: `spot(${origin}):asc`, per_page: 7 }, pages: 3 },
    { name: 'geo sort, missing points and ties', params: { ...q, sort_by: `spot(${origin}):desc`, group_by: 'tag', group_limit: 2, per_page: 4 }, pages: 2 },
    { name: 'lone decay sort', params: { ...q, sort_by: `n(func: linear, origin: ${n0}, scale: 7):desc`, per_page: 6 }, pages: 2 },
    { name: 'decay sort, grouped', params: { ...q, sort_by: `n(func: exp, origin: ${n0}, scale: 3):desc`, group_by: 'tag', per_page: 4 }, pages: 2 },
    { name: 'geo sort, grouped', params: { ...q, sort_by: `loc(${origin}):asc`, group_by: 'attrs.color', group_limit: 2 } },
    { name: 'group found, text', params: { q: word, query_by: 'title', sort_by: '_group_found:desc', group_by: 'tag', group_limit: 2, per_page: 3 }, pages: 2 },
    { name: 'group found ascending', params: { ...q, sort_by: '_group_found:asc,price:asc', group_by: 'n', group_limit: 1, per_page: 5 }, pages: 2 },
    { name: 'facet sampling', params: { ...q, facet_by: 'tag,labels,n,price', facet_sample_percent: 30, filter_by: `n:>${n0 - 10}` } },
    { name: 'facet sampling, threshold', params: { ...q, facet_by: 'tag,attrs.color', facet_sample_percent: 50, facet_sample_threshold: 20 } },
    { name: 'facet parents', params: { ...q, facet_by: 'attrs.color', facet_return_parent: 'attrs.color', filter_by: `n:<${n0 + 5}` } },
    { name: 'float statistics', params: { ...q, facet_by: 'price', filter_by: `n:>${n0}` } },
    // Exact filters on fields that segments hold no exact-value index for.
    { name: 'exact filter, non-facet string', params: { ...q, filter_by: 'kind:=kx', sort_by: 'price:asc' } },
    { name: 'exact filter, int32[]', params: { ...q, filter_by: 'nums:=[3,4]', sort_by: 'price:asc' } },
    // Geo filters on geopoint[] fields hold when any point of a document is inside.
    { name: 'geopoint[] radius filter', params: { ...q, filter_by: `locs:(${origin}, 120 km)`, sort_by: 'n:asc,price:asc', per_page: 6 }, pages: 2 },
    { name: 'geopoint[] box filter', params: { ...q, filter_by: 'locs:(49, 3, 50.5, 4.5)', sort_by: 'price:desc', facet_by: 'tag' } },
    { name: 'vector, geopoint[] filter', params: { ...q, vector_query: `e:(${vec}, k:12)`, filter_by: `locs:(${origin}, 150 km)`, per_page: 4 }, pages: 2 },
    // Vector queries with sort clauses of every kind; hits also carry their scores.
    { name: 'vector, geo sort', params: { ...q, vector_query: `e:(${vec}, k:12)`, sort_by: `loc(${origin}):asc`, per_page: 5 }, pages: 2 },
    { name: 'vector, geopoint[] sort and filter', params: { ...q, vector_query: 'c:([2,1], k:14)', sort_by: `locs(${origin}):desc,n:asc`, filter_by: `locs:(${origin}, 200 km) || locs:(48, 2, 49, 3)`, per_page: 6 }, pages: 2 },
    { name: 'vector, _text_match sort', params: { ...q, vector_query: `e:(${vec}, k:10)`, sort_by: '_text_match:asc,n:desc', per_page: 5 }, pages: 2 },
    { name: 'cosine vector, _text_match sort', params: { ...q, vector_query: 'c:([3,1], k:10)', sort_by: '_text_match:desc', per_page: 4 }, pages: 3 },
    { name: 'vector, decay and JOIN sort', params: { ...q, vector_query: `e:(${vec}, k:12)`, sort_by: `$${authors}(age):asc,n(func: gauss, origin: ${n0}, scale: 4):desc`, per_page: 5 }, pages: 2 },
    { name: 'vector, grouped and sorted', params: { ...q, vector_query: `e:(${vec}, k:12)`, group_by: 'tag', group_limit: 2, sort_by: `price:asc`, per_page: 4 }, pages: 2 },
    { name: 'vector, grouped by geo sort', params: { ...q, vector_query: `c:([1,3], k:12)`, group_by: 'tag', group_limit: 3, sort_by: `locs(${origin}):asc,_text_match:desc` } },
  ];
}

// `q` with each word at its first place only; the last word repeats none before it in the
// table's queries, so the prefix goes to the same word.
const onceEach = (q) => [...new Set(q.toLowerCase().split(/\s+/).filter(Boolean))].join(' ');
// The view with every hit's text score.
const withScores = (b, params) => ({
  ...view(b, params),
  text: [...(b.hits ?? []), ...(b.grouped_hits ?? []).flatMap((g) => g.hits)].map((h) => [h.document.id, h.text_match]),
});

// Runs one case on both copies, page by page; each difference is added to `faults`.
async function compareCase(faults, c, seed, left, right, pick = (v) => v, loosen = undefined) {
  const pages = c.pages ?? 1;
  for (let page = 1; page <= pages; page++) {
    const params = pages > 1 ? { ...c.params, page } : c.params;
    let one = pick(view(await search(left, params), params));
    let many = pick(view(await search(right, params), params));
    if (c.exception) [one, many] = exceptions[c.exception](one, many, params);
    if (loosen) [one, many] = loosened[loosen](one, many, params);
    try {
      assert.deepEqual(many, one);
    } catch {
      faults.push(`${c.name} (${right} vs ${left}): ${JSON.stringify(params)}\n` +
        `  one:  ${JSON.stringify(one)}\n  many: ${JSON.stringify(many)}`);
    }
  }
}
const noFaults = (faults, seed) =>
  assert.equal(faults.length, 0, `seed ${seed} (HALVEX_PROPERTY_SEED=${seed}):\n${faults.join('\n')}`);

const runPending = process.env.HALVEX_PROPERTY_PENDING === '1';
const loaded = new Map();

const shops = new Map();

before(async () => {
  srv = await startServer({ env: { HALVEX_STREAMING_SEGMENT_SIZE: String(binarySegmentSize) } });
  for (const seed of seeds) loaded.set(seed, await load(seed));
  for (const seed of seeds) shops.set(seed, await loadShop(seed));
});
after(async () => { await srv?.stop(); });

for (const seed of seeds) {
  test(`seed ${seed}: several compacted segments answer as one segment`, async () => {
    console.log(`property seed ${seed} (HALVEX_PROPERTY_SEED=${seed})`);
    const { final, names, authors } = loaded.get(seed);
    const faults = [];
    if (seed === seeds[0] && !runPending) {
      for (const c of requestTable(seed, final, authors)) {
        for (const mode of ['segments', 'overlay']) {
          if (c.pending?.[mode]) console.log(`pending (${mode}): ${c.name}: ${c.pending[mode]}`);
        }
      }
    }
    for (const c of requestTable(seed, final, authors)) {
      const pending = c.pending?.segments && !runPending;
      if (pending && !c.pending.loosen) continue;
      await compareCase(faults, c, seed, names.b, names.s, undefined, pending ? c.pending.loosen : undefined);
    }
    noFaults(faults, seed);
  });

  test(`seed ${seed}: an overlay over segments answers sorted requests as one segment, page by page`, async () => {
    const { final, names, authors } = loaded.get(seed);
    const faults = [];
    for (const c of requestTable(seed, final, authors)) {
      const p = c.params;
      // Text relevance (the overlay's own word-count score) and vector answers without sort
      // clauses are compared by the membership test below.
      if ((p.q ?? '*') !== '*' || (p.vector_query !== undefined && p.sort_by === undefined)) continue;
      if (c.pending?.overlay && !runPending) continue;
      await compareCase(faults, c, seed, names.b, names.o);
    }
    noFaults(faults, seed);

    // Paging through every page reaches each live document once, in the order one segment gives.
    const r = rng(seed * 31 + 7);
    const origin = `${48 + r.int(0, 4)}, ${2 + r.int(0, 4)}`;
    const ids = final.map((d) => d.id).sort();
    for (const sort_by of [undefined, 'n:desc', 'n:asc', 'price:asc,n:desc', `loc(${origin}):asc`, `spot(${origin}):asc`,
      `n(func: gauss, origin: ${r.int(0, 25)}, scale: 3):desc,price:asc`, `$${authors}(age):desc,price:asc`]) {
      const walk = async (name) => {
        const seen = [];
        for (let page = 1; ; page++) {
          const params = { q: '*', query_by: 'title', per_page: 7, page, ...(sort_by ? { sort_by } : {}) };
          const hits = (await search(name, params)).hits.map((h) => h.document.id);
          if (hits.length === 0) return seen;
          seen.push(...hits);
        }
      };
      const [one, over] = [await walk(names.b), await walk(names.o)];
      assert.deepEqual([...over].sort(), ids, `seed ${seed}, ${sort_by}: every live document once`);
      assert.deepEqual(over, one, `seed ${seed}, ${sort_by}: order`);
    }
  });

  test(`seed ${seed}: an overlay over segments keeps membership, counts and vector answers`, async () => {
    const { final, names, rounds, authors } = loaded.get(seed);
    const last = rounds[rounds.length - 1];
    // Membership: every live document once, none of the deleted ones.
    const everyId = async (name) => (await search(name, { q: '*', query_by: 'title', per_page: 250 })).hits.map((h) => h.document.id).sort();
    const ids = final.map((d) => d.id).sort();
    assert.deepEqual(await everyId(names.o), ids, `seed ${seed}: overlay membership`);
    for (const id of last.deletes) {
      const r = await srv.fetch(`/collections/${names.o}/documents/${id}`);
      await r.text();
      assert.equal(r.status, 404, `seed ${seed}: ${id} was deleted in the overlay`);
    }
    const counts = (v) => ({ found: v.found, out_of: v.out_of, hits: [...v.hits].sort(), facets: v.facets });
    const table = requestTable(seed, final, authors);
    const faults = [];
    for (const c of table) {
      if (c.pending?.overlay && !runPending) continue;
      const p = c.params;
      // The overlay matches each query word as it is written, and any one of them is a match:
      // queries with typos or with several words are left out.
      if (c.name.includes('typo') || onceEach(p.q ?? '*').split(' ').length > 1) continue;
      const vector = p.vector_query !== undefined && !p.group_by && !p.sort_by;
      if (vector) {
        // Vector and hybrid answers, ids and order, over every page.
        await compareCase(faults, c, seed, names.b, names.o);
      } else {
        // Everything else: which documents match, the counts and the facets, over one page
        // holding all.
        const all = { ...p, per_page: 250 };
        delete all.page, delete all.group_by, delete all.group_limit;
        delete all.pinned_hits, delete all.hidden_hits;
        await compareCase(faults, { ...c, pages: 1, params: all, exception: undefined }, seed, names.b, names.o, counts);
      }
    }
    noFaults(faults, seed);
  });

  test(`seed ${seed}: a word repeated in q answers as the word once, in every layout`, async () => {
    const { final, names, authors } = loaded.get(seed);
    const faults = [];
    const repeated = requestTable(seed, final, authors).filter((c) => onceEach(c.params.q) !== c.params.q.trim());
    assert.ok(repeated.length >= 5);
    for (const c of repeated) {
      for (const name of [names.b, names.s, names.o]) {
        const pages = c.pages ?? 1;
        for (let page = 1; page <= pages; page++) {
          const params = { ...c.params, ...(pages > 1 ? { page } : {}) };
          const once = withScores(await search(name, { ...params, q: onceEach(params.q) }), params);
          const got = withScores(await search(name, params), params);
          try {
            assert.deepEqual(got, once);
          } catch {
            faults.push(`${c.name} (${name}): ${JSON.stringify(params)}\n  once: ${JSON.stringify(once)}\n  got:  ${JSON.stringify(got)}`);
          }
        }
      }
    }
    const { final: shopFinal, rounds, names: shopNames } = shops.get(seed);
    for (const c of shopRequests(seed, shopFinal, rounds)) {
      const params = { ...c.params, q: `${c.params.q} ${c.params.q.toUpperCase()} ${c.params.q}` };
      for (const name of Object.values(shopNames)) {
        const once = withScores(await search(name, c.params), c.params);
        const got = withScores(await search(name, params), params);
        try {
          assert.deepEqual(got, once);
        } catch {
          faults.push(`${c.name} (${name}): ${JSON.stringify(params)}\n  once: ${JSON.stringify(once)}\n  got:  ${JSON.stringify(got)}`);
        }
      }
    }
    noFaults(faults, seed);
  });

  test(`seed ${seed}: grouped queries with pinned hits under max_weight answer alike in every layout`, async () => {
    const { final, rounds, names } = shops.get(seed);
    const faults = [];
    const table = shopRequests(seed, final, rounds);
    for (const c of table) {
      for (const layout of ['lines', 'binary', 'compacted']) await compareCase(faults, c, seed, names.one, names[layout]);
    }
    // Where scores differ (text statistics with deleted copies, the overlay's word-count
    // relevance), groups are ordered by their key instead, every group and hit on the page: the
    // pinned groups take their places (a rewritten document's by its newest copy, a deleted one
    // none), and every group holds the same documents.
    const byKey = (v) => ({ found: v.found, groups: v.groups.map(([key, found, hits]) => [key, found, [...hits].sort()]) });
    for (const c of table) {
      const params = { ...c.params, sort_by: 'stock:asc', group_limit: 99, per_page: 250 };
      for (const layout of ['rounds', 'overlay']) {
        await compareCase(faults, { ...c, pages: 1, params }, seed, names.one, names[layout], byKey);
      }
    }
    noFaults(faults, seed);
  });
}
