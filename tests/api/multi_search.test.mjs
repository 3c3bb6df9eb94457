// POST /multi_search: intake and its refusals, item failures, default merges and presets, the
// union answer, scoped keys on every search, and the time-out forced by a test seam.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { availableParallelism } from 'node:os';
import { startServer } from './harness.mjs';

let srv;
let parent; // a stored key allowed to search every collection
const json = { 'content-type': 'application/json' };
const call = (method, path, body) =>
  srv.fetch(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
const multi = (body, query = '', key, headers = json) =>
  fetch(`${srv.base}/multi_search${query}`, {
    method: 'POST',
    headers: { 'X-TYPESENSE-API-KEY': key ?? srv.apiKey, ...headers },
    body: typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
  });
const answer = async (r) => [r.status, await r.json()];

function scopedKey(params) {
  const text = JSON.stringify(params);
  const digest = createHmac('sha256', parent).update(text).digest('base64');
  return Buffer.from(digest + parent.slice(0, 4) + text).toString('base64');
}

const authors = ['ann', 'bob', 'cid'];
// 90 books, 30 of each author; titles share "book" and some "river".
const books = Array.from({ length: 90 }, (_, i) => ({
  id: `b${i}`,
  title: i % 4 === 0 ? `river book ${i}` : `book ${i}`,
  author: authors[i % 3],
  price: i * 10,
  stock: i,
}));
const schema = (name) => ({
  name,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'author', type: 'string', facet: true },
    { name: 'price', type: 'int32' },
    { name: 'stock', type: 'int32', sort: true },
  ],
});

before(async () => {
  srv = await startServer();
  for (const name of ['books', 'secret']) {
    assert.equal((await call('POST', '/collections', schema(name))).status, 200);
    const r = await srv.fetch(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST',
      headers: { 'content-type': 'text/plain' },
      body: books.map((d) => JSON.stringify(d)).join('\n'),
    });
    assert.equal(r.status, 200);
  }
  assert.equal((await call('PUT', '/aliases/b', { collection_name: 'books' })).status, 200);
  assert.equal((await call('PUT', '/aliases/sb', { collection_name: 'secret' })).status, 200);
  const created = await call('POST', '/keys', { description: 'p', actions: ['documents:search'], collections: ['*'] });
  parent = (await created.json()).value;
});
after(async () => {
  await srv?.stop();
});

const item = (extra = {}) => ({ collection: 'books', q: 'book', query_by: 'title', ...extra });

test('empty, union and too many searches', async () => {
  assert.deepEqual(await answer(await multi({ searches: [] })), [200, { results: [] }]);
  const u = await multi({ searches: [], union: true });
  assert.equal(u.status, 200);
  assert.match(await u.text(), /^\{"found":0,"hits":\[\],"out_of":0,"page":1,"search_time_ms":\d+,"union_request_params":\[\]\}$/);

  const fifty = await multi({ searches: Array.from({ length: 50 }, () => item({ per_page: 1 })) });
  assert.equal(fifty.status, 200);
  assert.equal((await fifty.json()).results.length, 50);
  assert.deepEqual(await answer(await multi({ searches: Array.from({ length: 51 }, () => item()) })),
    [400, { message: 'Too many searches: 51 exceeds maximum of 50.' }]);
});

test('every search of an answered request counts in halvex_queries', async () => {
  const count = async () => Number(/^halvex_queries_total (\d+)/m.exec(await (await srv.fetch('/metrics')).text())?.[1]);
  const before = await count();
  assert.equal((await multi({ searches: [item(), item(), item()] })).status, 200);
  assert.equal((await multi({ searches: [item(), {}] })).status, 400);
  assert.equal(await count(), before + 3);
});

test('bodies sent as text/plain read as JSON; other types are refused', async () => {
  const body = { searches: [item({ per_page: 3 })] };
  const expected = (await (await multi(body)).json()).results[0].hits.map((h) => h.document.id);
  for (const type of ['text/plain', 'text/plain;charset=UTF-8', 'Text/Plain ; charset=utf-8', 'application/vnd.x+json']) {
    const r = await multi(body, '', undefined, { 'content-type': type });
    assert.equal(r.status, 200, type);
    assert.deepEqual((await r.json()).results[0].hits.map((h) => h.document.id), expected, type);
  }
  // Bytes without a content type, and a form.
  for (const [sent, headers] of [[Buffer.from(JSON.stringify(body)), {}], [body, { 'content-type': 'application/x-www-form-urlencoded' }]]) {
    const r = await multi(sent, '', undefined, headers);
    assert.equal(r.status, 415);
    assert.equal(await r.text(), 'Expected request with `Content-Type: application/json`');
  }
});

test('body and query-string refusals name the member and the position', async () => {
  const deser = 'Failed to deserialize the JSON body into the target type: ';
  const cases = [
    ['{"searches":[{},{"page":true}]}', 422, new RegExp(`^${deser}searches\\[1\\]\\.page: invalid type: boolean \`true\`, expected usize at line 1 column \\d+$`)],
    ['{}', 422, new RegExp(`^${deser}missing field \`searches\` at line 1 column \\d+$`)],
    ['{"searches":[],"union":null}', 422, /union: invalid type: null, expected a boolean at line 1/],
    ['{"searches":{}}', 422, /searches: invalid type: map, expected a sequence/],
    ['{"searches":["x"]}', 422, /searches\[0\]: invalid type: string "x", expected struct MultiSearchItem/],
    ['{"searches":[{"q":null}]}', 422, /searches\[0\]\.q: invalid type: null, expected a string/],
    ['{"searches":[{"per_page":"10"}]}', 422, /searches\[0\]\.per_page: invalid type: string "10", expected usize/],
    ['{"searches":[{"per_page":-1}]}', 422, /invalid value: integer `-1`, expected usize/],
    ['{"searches":[{"per_page":10.5}]}', 422, /invalid type: floating point `10.5`, expected usize/],
    ['{"searches":[{"q":"a","q":"b"}]}', 422, /searches\[0\]: duplicate field `q`/],
    ['{"searches":[{"q":"a"}', 400, /^Failed to parse the request body as JSON: /],
  ];
  for (const [body, status, pattern] of cases) {
    const r = await multi(body);
    const text = await r.text();
    assert.equal(r.status, status, `${body}: ${text}`);
    assert.match(text, pattern, body);
  }
  const queries = [
    ['?per_page=-1', 'per_page: invalid digit found in string'],
    ['?per_page=', 'per_page: cannot parse integer from empty string'],
    ['?prefix=TRUE', 'prefix: provided string was not `true` or `false`'],
    ['?q=a&q=b', 'duplicate field `q`'],
  ];
  for (const [query, reason] of queries) {
    const r = await multi({ searches: [] }, query);
    assert.equal(r.status, 400, query);
    assert.equal(await r.text(), `Failed to deserialize query string: ${reason}`);
  }
  // Ignored keys may repeat, and a null member is not given.
  assert.equal((await multi({ searches: [{ ...item(), use_cache: 1, conversation: 'x', prefix: null }] }, '?x=1&x=2')).status, 200);
});

test('each search fails or answers on its own terms, and one failure fails the request', async () => {
  const cases = [
    [[{}], '', 400, 'Parameter `collection` is required for each search.'],
    [[{}], '?collection=books', 400, 'Parameter `query_by` is required.'],
    [[{ collection: 'nope' }], '', 404, 'Collection `nope` not found.'],
    [[item(), { collection: 'books', q: 'x'.repeat(4097), query_by: 'title' }], '', 400, '`q` is 4097 characters, exceeding the maximum of 4096.'],
  ];
  for (const [searches, query, status, message] of cases) {
    assert.deepEqual(await answer(await multi({ searches }, query)), [status, { message }], message);
  }
  // Two failing searches: one error, never a partial answer.
  const two = await multi({ searches: [item(), { collection: 'nope' }, {}] });
  const body = await two.json();
  assert.ok([400, 404].includes(two.status));
  assert.deepEqual(Object.keys(body), ['message']);

  // An alias answers with its collection's name; the query string fills what a search lacks.
  const r = await (await multi({ searches: [{ collection: 'b' }, { q: 'river' }] }, '?collection=books&q=book&query_by=title&per_page=2')).json();
  assert.equal(r.results[0].request_params.collection_name, 'books');
  assert.equal(r.results[0].request_params.q, 'book');
  assert.equal(r.results[1].request_params.q, 'river');
  assert.equal(r.results[0].hits.length, 2);
  // Paging is clamped per search; offset wins over page.
  const paged = await (await multi({ searches: [item({ per_page: 0, page: 0 }), item({ per_page: 251, page: 1001 }), item({ offset: 25, per_page: 10, page: 7 })] })).json();
  assert.deepEqual(paged.results.map((x) => [x.request_params.per_page, x.request_params.page]), [[1, 1], [250, 1000], [10, 3]]);
});

test('query-string defaults win over the multi preset, which fills searches by position', async () => {
  assert.equal((await call('PUT', '/presets/m3', {
    value: { searches: [{ filter_by: 'author:=bob' }, { filter_by: 'author:=cid' }, { filter_by: 'author:=ann' }] },
  })).status, 200);
  const two = await (await multi({ preset: 'm3', searches: [item(), item()] })).json();
  assert.deepEqual(two.results.map((x) => x.request_params.filter_by), ['author:=bob', 'author:=cid']);
  const four = await (await multi({ preset: 'm3', searches: [item(), item(), item(), item()] })).json();
  assert.deepEqual(four.results.map((x) => x.request_params.filter_by), ['author:=bob', 'author:=cid', 'author:=ann', undefined]);
  const query = await (await multi({ preset: 'm3', searches: [item(), item({ filter_by: '' })] }, '?filter_by=author:=ann')).json();
  assert.deepEqual(query.results.map((x) => x.request_params.filter_by), ['author:=ann', 'author:=ann']);
  // A default of the wrong JSON type leaves the whole search as it was.
  assert.equal((await call('PUT', '/presets/bad', { value: { searches: [{ per_page: '20', filter_by: 'author:=bob' }] } })).status, 200);
  const bad = await (await multi({ preset: 'bad', searches: [item()] })).json();
  assert.equal(bad.results[0].request_params.filter_by, undefined);
  assert.equal(bad.results[0].request_params.per_page, 10);
  // An unknown preset, or a single one, changes nothing.
  for (const preset of ['nope', 'single']) {
    if (preset === 'single') await call('PUT', '/presets/single', { value: { filter_by: 'author:=bob' } });
    const r = await (await multi({ preset, searches: [item()] })).json();
    assert.equal(r.results[0].request_params.filter_by, undefined, preset);
  }
});

test("an item preset fills the search and its lengths are checked afterwards", async () => {
  assert.equal((await call('PUT', '/presets/river', { value: { q: 'river', per_page: 5000 } })).status, 200);
  const r = await (await multi({ searches: [{ collection: 'books', query_by: 'title', preset: 'river' }] })).json();
  assert.equal(r.results[0].request_params.q, 'river');
  assert.equal(r.results[0].request_params.per_page, 250);
  assert.ok(r.results[0].hits.every((h) => h.document.title.startsWith('river')));
  const long = 'x'.repeat(4097);
  assert.equal((await call('PUT', '/presets/long', { value: { filter_by: long } })).status, 200);
  // The query string can name it as the item preset of every search.
  assert.deepEqual(await answer(await multi({ searches: [item()] }, '?preset=long')),
    [400, { message: '`filter_by` is 4097 characters, exceeding the maximum of 4096.' }]);
});

test('union pools the hits of every search and pages the pool', async () => {
  const searches = [item({ q: 'river' }), item({ collection: 'b', q: 'book' })];
  const pages = await (await multi({ searches }, '?per_page=5&page=2')).json();
  const pool = pages.results.flatMap((r) => r.hits);
  const stable = pool.map((h, i) => [h, i]).sort((a, b) => (b[0].text_match - a[0].text_match) || (a[1] - b[1])).map(([h]) => h);
  const u = await (await multi({ searches, union: true }, '?per_page=5&page=2')).json();
  assert.deepEqual(Object.keys(u), ['found', 'hits', 'out_of', 'page', 'search_time_ms', 'union_request_params']);
  assert.deepEqual(u.hits.map((h) => h.document.id), stable.slice(5, 10).map((h) => h.document.id));
  assert.equal(u.found, pages.results[0].found + pages.results[1].found);
  assert.equal(u.out_of, 180, 'the same collection counts twice');
  assert.equal(u.page, 2);
  assert.deepEqual(u.union_request_params, pages.results.map((r) => r.request_params));

  const far = await multi({ searches, union: true }, '?page=18446744073709551615');
  assert.equal(far.status, 200);
  assert.deepEqual((await far.json()).hits, []);
  for (const [body, query] of [[{ searches: [item({ group_by: '' })], union: true }, ''], [{ searches: [item()], union: true }, '?group_by=author']]) {
    assert.deepEqual(await answer(await multi(body, query)), [400, { message: 'union does not support group_by searches.' }]);
  }
});

test("a scoped key binds every search, union included, and names only collections it may search", async () => {
  const ann = scopedKey({ filter_by: 'author:=ann', limit_hits: 25, exclude_fields: 'price' });
  const searches = [item({ q: '*', sort_by: 'stock:asc' }), item({ collection: 'secret', q: 'book', filter_by: 'stock:>=0' })];
  for (const union of [false, true]) {
    const r = await multi({ searches, union }, '?per_page=10&page=3', ann);
    assert.equal(r.status, 200);
    const body = await r.json();
    const answers = union ? [body] : body.results;
    for (const a of answers) {
      assert.ok(a.found <= (union ? 50 : 25), JSON.stringify(a.found));
      assert.ok(a.hits.every((h) => h.document.author === 'ann' && !('price' in h.document)));
      if (!union) assert.equal(a.hits.length, 5);
    }
    if (!union) assert.equal(body.results[1].request_params.filter_by, '(author:=ann) && (stock:>=0)');
  }
  // Highlights of a field the key excludes are dropped too, and its include_fields narrows.
  const noTitle = scopedKey({ exclude_fields: 'title' });
  assert.deepEqual(await answer(await multi({ searches: [item()] }, '', noTitle)), [400, { message: 'Field `title` not found in schema.' }]);
  const byAuthor = item({ q: 'ann', query_by: 'author', highlight_fields: 'title,author' });
  const hidden = await (await multi({ searches: [byAuthor] }, '', noTitle)).json();
  assert.ok(hidden.results[0].hits.length > 0);
  for (const h of hidden.results[0].hits) {
    assert.ok(!('title' in h.document));
    assert.ok(h.highlights.every((x) => x.field !== 'title'), JSON.stringify(h.highlights));
    assert.ok(!h.highlight || !('title' in h.highlight));
  }
  // The collection search drops them alike.
  const single = await (await fetch(`${srv.base}/collections/books/documents/search?q=ann&query_by=author&highlight_fields=title,author`, {
    headers: { 'X-TYPESENSE-API-KEY': noTitle },
  })).json();
  assert.ok(single.hits.length > 0);
  for (const h of single.hits) {
    assert.ok(!('title' in h.document) && h.highlights.every((x) => x.field !== 'title'));
  }
  const narrow = scopedKey({ include_fields: 'id,author' });
  const slim = await (await multi({ searches: [item({ q: '*', query_by: 'author', include_fields: 'id,title,author' })] }, '', narrow)).json();
  assert.deepEqual(Object.keys(slim.results[0].hits[0].document).sort(), ['author', 'id']);

  // A key for books only: a search on another collection, or on an alias, is refused before
  // any search runs (the first search would fail with 400 otherwise).
  const booksOnly = (await (await call('POST', '/keys', { description: 'b', actions: ['documents:search'], collections: ['books'] })).json()).value;
  const refused = { message: 'API key is not allowed to access this collection.' };
  for (const other of ['secret', 'sb', 'b']) {
    assert.deepEqual(await answer(await multi({ searches: [{ collection: 'books' }, item({ collection: other })] }, '', booksOnly)), [403, refused], other);
  }
  assert.equal((await multi({ searches: [item()] }, '', booksOnly)).status, 200);
});

test('a run past twice the query time-out answers 408 at once, and holds no HTTP worker', async () => {
  const slow = await startServer({
    args: ['--query-timeout-ms', '2000'],
    env: { HALVEX_TEST_MULTI_SEARCH_STALL: '1' },
  });
  try {
    const searches = Array.from({ length: 10 }, () => item());
    // More requests than the server has workers: were they waiting in their handlers, the
    // health check would wait for them.
    const n = availableParallelism() * 2 + 2;
    let firstDone = null;
    const runs = Array.from({ length: n }, () =>
      slow.fetch('/multi_search', { method: 'POST', headers: json, body: JSON.stringify({ searches }) })
        .then(async (r) => { firstDone ??= 'multi'; return [r.status, await r.text()]; }));
    await new Promise((r) => setTimeout(r, 200));
    const health = await slow.fetch('/health');
    firstDone ??= 'health';
    assert.equal(health.status, 200);
    for (const [status, text] of await Promise.all(runs)) {
      assert.deepEqual([status, text], [408, '{"message":"Multi-search timed out after 4000ms."}']);
    }
    assert.equal(firstDone, 'health');
    assert.match(slow.output(), /Multi-search timed out/);
  } finally {
    await slow.stop();
  }
});
