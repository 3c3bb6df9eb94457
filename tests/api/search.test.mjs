import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, scopedKey } from './harness.mjs';

let srv;
const json = { 'content-type': 'application/json' };
const post = (path, body) =>
  srv.fetch(path, { method: 'POST', headers: json, body: JSON.stringify(body) });
const importDocs = (s, coll, docs) =>
  s.fetch(`/collections/${coll}/documents/import?action=upsert`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
const search = (query, headers = {}) =>
  srv.fetch(`/collections/books/documents/search?${query}`, { headers });

const authors = ['ann', 'bob', 'cid'];
const books = Array.from({ length: 30 }, (_, i) => ({
  id: `b${i}`,
  title: `book number ${i} ${i % 2 ? 'odd' : 'even'}`,
  author: authors[i % 3],
  price: i * 1.5,
  stock: i,
}));
const booksSchema = (name, mode = 'batch') => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'author', type: 'string', facet: true },
    { name: 'price', type: 'float' },
    { name: 'stock', type: 'int32', sort: true },
  ],
});

async function waitFor(predicate, ms = 15000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  srv = await startServer();
  assert.equal((await post('/collections', booksSchema('books'))).status, 200);
  assert.equal((await importDocs(srv, 'books', books)).status, 200);
});
after(async () => {
  await srv?.stop();
});

test('query strings are read strictly, with plain-text refusals', async () => {
  const cases = [
    ['q=a', 'missing field `query_by`'],
    ['q=a&q=b&query_by=title', 'duplicate field `q`'],
    ['q=a&query_by=title&per_page=-1', 'per_page: invalid digit found in string'],
    ['q=a&query_by=title&prefix=TRUE', 'prefix: provided string was not `true` or `false`'],
  ];
  for (const [query, reason] of cases) {
    const r = await search(query);
    assert.equal(r.status, 400, query);
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(await r.text(), `Failed to deserialize query string: ${reason}`);
  }
  const plus = await (await search('q=book+number&query_by=title&filter_by=stock:>+5')).json();
  assert.equal(plus.request_params.q, 'book number');
  assert.equal(plus.request_params.filter_by, 'stock:> 5');
});

test('paging rules and length limits', async () => {
  const page = async (q) => (await (await search(`q=*&query_by=title&${q}`)).json());
  assert.equal((await page('per_page=0')).per_page, 1);
  assert.equal((await page('per_page=500')).per_page, 250);
  const offset = await page('offset=25&per_page=10');
  assert.equal(offset.page, 3);
  assert.equal(offset.hits.length, 10);
  const long = await search(`q=${'a'.repeat(4097)}&query_by=title`);
  assert.equal(long.status, 400);
  assert.deepEqual(await long.json(), { message: '`q` is 4097 characters, exceeding the maximum of 4096.' });
});

test('unknown and empty collections', async () => {
  const missing = await srv.fetch('/collections/nope/documents/search?q=a&query_by=title');
  assert.equal(missing.status, 404);
  assert.equal(await missing.text(), '{"message":"Collection `nope` not found."}');

  assert.equal((await post('/collections', booksSchema('empty'))).status, 200);
  const r = await srv.fetch('/collections/empty/documents/search?q=a&query_by=title');
  assert.equal(r.status, 200);
  const body = await r.json();
  assert.deepEqual(Object.keys(body), [
    'found', 'out_of', 'page', 'per_page', 'hits', 'facet_counts',
    'search_time_ms', 'search_time_us', 'request_params', 'search_cutoff',
  ]);
  assert.equal(body.found, 0);
  assert.deepEqual(body.hits, []);
});

test('text search, filter, facets, sort and projection', async () => {
  const r = await search('q=odd&query_by=title&filter_by=author:=ann&facet_by=author&sort_by=stock:desc&include_fields=title,stock&exclude_fields=stock');
  assert.equal(r.status, 200);
  const body = await r.json();
  // odd stock values of ann: 3, 9, 15, 21, 27
  assert.equal(body.found, 5);
  assert.deepEqual(body.hits.map((h) => h.document.title), [27, 21, 15, 9, 3].map((i) => `book number ${i} odd`));
  assert.deepEqual(Object.keys(body.hits[0].document), ['title']);
  assert.deepEqual(body.facet_counts[0].counts, [{ value: 'ann', highlighted: 'ann', count: 5 }]);

  const ranked = await (await search('q=odd&query_by=title&per_page=3')).json();
  assert.equal(ranked.found, 15);
  assert.ok(ranked.hits.every((h) => h.text_match > 0 && h.document.title.endsWith('odd')));
  assert.deepEqual(ranked.hits[0].highlights[0].matched_tokens, ['odd']);
});

test('numbers and member order in the compact answer', async () => {
  assert.equal((await post('/collections', {
    name: 'nums',
    fields: [
      { name: 'zeta', type: 'string' },
      { name: 'alpha', type: 'string' },
      { name: 'v', type: 'float', facet: true },
    ],
  })).status, 200);
  assert.equal((await importDocs(srv, 'nums', [
    { id: 'small', zeta: 'z', alpha: 'a', v: 0.000001 },
    { id: 'big', zeta: 'z', alpha: 'a', v: 1234 },
  ])).status, 200);
  const text = async (filter) =>
    (await srv.fetch(`/collections/nums/documents/search?q=*&query_by=zeta&facet_by=v&filter_by=v:${filter}`)).text();
  const small = await text('<1');
  assert.match(small, /"stats":\{"min":1e-6,"max":1e-6,"sum":1e-6,"avg":1e-6\}/);
  assert.match(small, /"document":\{"alpha":"a","id":"small","v":1e-6,"zeta":"z"\}/);
  assert.match(await text('>1'), /"avg":1234\.0\}/);
});

test('two segments answer a page exactly as one segment does', async () => {
  assert.equal((await post('/collections', booksSchema('split', 'realtime'))).status, 200);
  assert.equal((await post('/collections', booksSchema('whole'))).status, 200);
  const many = Array.from({ length: 2002 }, (_, i) => ({
    id: `m${i}`,
    title: `word${i % 7} common ${i % 5 ? 'alpha' : 'beta'}`,
    author: authors[i % 3],
    price: (i % 11) * 2.5,
    stock: i,
  }));
  for (const part of [many.slice(0, 1001), many.slice(1001)]) {
    assert.equal((await importDocs(srv, 'split', part)).status, 200);
    // Each import above 1000 overlay documents is compacted into a segment of its own.
    await waitFor(async () => (await (await srv.fetch('/collections/split')).json()).overlay?.num_documents === 0);
  }
  assert.equal((await (await srv.fetch('/collections/split')).json()).num_documents, 2002);
  assert.equal((await importDocs(srv, 'whole', many)).status, 200);
  for (const q of [
    'q=*&query_by=title&sort_by=stock:desc&page=2&per_page=15',
    'q=common+beta&query_by=title&page=2&per_page=20&sort_by=_text_match:desc,stock:asc',
    'q=word3&query_by=title&filter_by=author:=bob&facet_by=author&page=2&per_page=10&sort_by=stock:asc',
  ]) {
    const a = await (await srv.fetch(`/collections/split/documents/search?${q}`)).json();
    const b = await (await srv.fetch(`/collections/whole/documents/search?${q}`)).json();
    assert.equal(a.found, b.found, q);
    assert.ok(a.hits.length > 0, q);
    assert.deepEqual(a.hits.map((h) => [h.document.id, h.text_match]), b.hits.map((h) => [h.document.id, h.text_match]), q);
    assert.deepEqual(a.facet_counts, b.facet_counts, q);
  }
});

test('use_cache answers identically until the collection changes', async () => {
  assert.equal((await post('/collections', booksSchema('cached', 'realtime'))).status, 200);
  assert.equal((await importDocs(srv, 'cached', books.slice(0, 10))).status, 200);
  const q = '/collections/cached/documents/search?q=book&query_by=title&use_cache=true';
  const first = await (await srv.fetch(q)).text();
  const second = await (await srv.fetch(q)).text();
  assert.equal(second, first);
  assert.equal(JSON.parse(first).found, 10);
  assert.equal((await post('/collections/cached/documents', books[10])).status, 201);
  const third = await (await srv.fetch(q)).json();
  assert.equal(third.found, 11);
});

test('a scoped key restricts the filter and the hit count', async () => {
  const created = await post('/keys', { description: 'search', actions: ['documents:search'], collections: ['*'] });
  assert.ok(created.ok);
  const parent = (await created.json()).value;

  const ann = { 'X-TYPESENSE-API-KEY': scopedKey(parent, { filter_by: 'author:=ann' }) };
  const escape = await fetch(`${srv.base}/collections/books/documents/search?q=*&query_by=title&filter_by=${encodeURIComponent('x:=1) || (author:=bob')}`, { headers: ann });
  assert.equal(escape.status, 400);
  const bob = await (await fetch(`${srv.base}/collections/books/documents/search?q=*&query_by=title&filter_by=author:=bob`, { headers: ann })).json();
  assert.equal(bob.found, 0);
  const own = await (await fetch(`${srv.base}/collections/books/documents/search?q=*&query_by=title&per_page=50`, { headers: ann })).json();
  assert.equal(own.found, 10);
  assert.ok(own.hits.every((h) => h.document.author === 'ann'));

  const limited = { 'X-TYPESENSE-API-KEY': scopedKey(parent, { limit_hits: 25, exclude_fields: 'price' }) };
  const page = async (n) => (await (await fetch(`${srv.base}/collections/books/documents/search?q=*&query_by=title&sort_by=stock:asc&per_page=10&page=${n}&exclude_fields=stock`, { headers: limited })).json());
  const third = await page(3);
  assert.equal(third.hits.length, 5);
  assert.equal(third.found, 25);
  assert.deepEqual(third.hits.map((h) => h.document.id), ['b20', 'b21', 'b22', 'b23', 'b24']);
  assert.deepEqual(Object.keys(third.hits[0].document).sort(), ['author', 'id', 'title']);
  const fourth = await page(4);
  assert.equal(fourth.hits.length, 0);
  assert.equal(fourth.found, 25);

  // A field the key hides is a field the collection does not have, and is not shown through
  // highlights either.
  const noTitle = { 'X-TYPESENSE-API-KEY': scopedKey(parent, { exclude_fields: 'title' }) };
  const byTitle = await fetch(`${srv.base}/collections/books/documents/search?q=book&query_by=title`, { headers: noTitle });
  assert.deepEqual([byTitle.status, await byTitle.json()], [400, { message: 'Field `title` not found in schema.' }]);
  const hidden = await (await fetch(`${srv.base}/collections/books/documents/search?q=ann&query_by=author&highlight_fields=title,author&highlight_full_fields=title`, { headers: noTitle })).json();
  assert.ok(hidden.found > 0);
  for (const h of hidden.hits) {
    assert.equal(h.document.title, undefined);
    assert.ok(!(h.highlights ?? []).some((x) => x.field === 'title'), JSON.stringify(h));
    assert.equal(h.highlight?.title, undefined);
  }
});

test('a search past query_timeout_ms answers 408', async () => {
  // The seam starts every search past its deadline: the answer does not depend on speed. The
  // request time-out layer (3 x 5000 ms) stays far away.
  const slow = await startServer({
    args: ['--query-timeout-ms', '5000'],
    env: { HALVEX_TEST_QUERY_DEADLINE_PASSED: '1' },
  });
  try {
    assert.equal((await slow.fetch('/collections', {
      method: 'POST', headers: json, body: JSON.stringify(booksSchema('heavy')),
    })).status, 200);
    assert.equal((await importDocs(slow, 'heavy', books)).status, 200);
    const r = await slow.fetch('/collections/heavy/documents/search?q=book&query_by=title&facet_by=author');
    assert.equal(r.status, 408);
    assert.equal(await r.text(), '{"message":"Query timed out after 5000ms."}');
    // Other reads are not searches and answer as usual.
    assert.equal((await slow.fetch('/collections/heavy/documents/b1')).status, 200);
  } finally {
    await slow.stop();
  }
});
