// JOINs do not nest: a JOIN written inside a JOIN's filter answers 400 with one message on every
// road a filter takes (search, multi-search, export, update and delete by filter, the MCP search
// tool), whatever the collections named, and changes nothing. A filter the request did not send
// (a scoped key's own, a preset's, a curation rule's) answers a message that names no
// collection. JOINs side by side, and a `$` inside a quoted value of a JOIN, are no nesting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { scopedKey, sendWithKey, startServer } from './harness.mjs';
import { filterRoads, joinFixture } from './filter_roads.mjs';

let srv;
let allKey;
let productsOnlyKey;
const admin = (method, path, body) => sendWithKey(srv.base, srv.apiKey, method, path, body);

const nested = (inner, outer) => `JOINs do not nest: \`$${inner}(...)\` is inside the filter of \`$${outer}(...)\`.`;
// The message for a filter of another source than the request.
const NESTED_ELSEWHERE = 'JOINs do not nest: a filter of the API key, a preset, a curation rule or a language model '
  + 'holds a JOIN inside a JOIN\'s filter.';
// [filter, the message]
const bad = [
  ['$brands($products(price:>1))', nested('products', 'brands')],
  ['$brands($products(price:>1x))', nested('products', 'brands')],
  ['$brands(score:>1 && ($products(price:>1) || country:=se))', nested('products', 'brands')],
  ['title:=one || $brands($brands(score:>1))', nested('brands', 'brands')],
  // Alike for a collection that does not exist (and, below, one the key may not read).
  ['$nosuch($other(x:=1))', nested('other', 'nosuch')],
];

// Every road a filter takes, as `key` sends it: { status, message, found }.
const roads = filterRoads(() => srv.base);

const exported = async () => (await admin('GET', '/collections/products/documents/export')).text;

before(async () => {
  srv = await startServer();
  ({ allKey, productsOnlyKey } = await joinFixture(srv));
});

after(async () => {
  await srv?.stop();
});

test('a JOIN inside a JOIN\'s filter answers 400 on every road and changes nothing', async () => {
  const before = await exported();
  const got = [];
  const want = [];
  for (const [f, message] of bad) {
    for (const key of [srv.apiKey, productsOnlyKey]) {
      for (const [road, run] of Object.entries(roads)) {
        const r = await run(key, f);
        const label = `${road}, ${key === srv.apiKey ? 'admin' : 'products-only key'}: ${f} -> `;
        got.push(label + `${r.status} ${r.message}`);
        want.push(label + `400 ${message}`);
      }
    }
  }
  assert.deepEqual(got, want);
  assert.equal(await exported(), before);
});

test('JOINs side by side and a `$` in a quoted JOIN value are no nesting', async () => {
  for (const [f, found] of [
    ['$brands(score:>2) && $brands(country:=se)', 1],
    ['$brands(score:>2) || ($brands(country:=no))', 2],
    ['$brands(country:="$products(price:>1)")', 0],
    ['title:="$brands($products(x:=1))"', 0],
  ]) {
    for (const road of ['search', 'multi-search', 'MCP search']) {
      const r = await roads[road](srv.apiKey, f);
      assert.deepEqual({ status: r.status, found: r.found }, { status: 200, found }, `${road}: ${f}`);
    }
  }
});

test("a scoped key whose own filter nests a JOIN is refused when it is used, not empty, naming no collection", async () => {
  const before = await exported();
  const got = [];
  const want = [];
  for (const [f] of bad) {
    for (const parent of [allKey, productsOnlyKey]) {
      const key = scopedKey(parent, { filter_by: f });
      const label = (road) => `${road}, ${parent === allKey ? 'all' : 'products-only'} parent: ${f} -> `;
      for (const [road, run] of Object.entries(roads)) {
        const r = await run(key, 'price:>0');
        got.push(label(road) + `${r.status} ${r.message}`);
        want.push(label(road) + `400 ${NESTED_ELSEWHERE}`);
      }
      const byId = await sendWithKey(srv.base, key, 'GET', '/collections/products/documents/p1');
      got.push(label('GET by id') + `${byId.status} ${byId.value?.message}`);
      want.push(label('GET by id') + `400 ${NESTED_ELSEWHERE}`);
    }
  }
  assert.deepEqual(got, want);
  assert.equal(await exported(), before);
  // The same key shape without the nesting reads as before.
  const ok = await roads.search(scopedKey(allKey, { filter_by: '$brands(score:>2)' }), 'price:>0');
  assert.deepEqual({ status: ok.status, found: ok.found }, { status: 200, found: 1 });
});

test('a curation rule\'s or a preset\'s filter that nests a JOIN answers 400 naming no collection', async () => {
  // Neither joined collection is one the products-only key may read (`secret` does not exist).
  const f = '$brands($secret(x:=1))';
  let r = await admin('PUT', '/curation_sets/nesting', { items: [{ id: 'n', rule: { query: 'one', match: 'exact' }, filter_by: f }] });
  assert.equal(r.status, 200, r.text);
  r = await admin('PUT', '/presets/nesting', { value: { filter_by: f } });
  assert.equal(r.status, 200, r.text);
  // A collection may not list a set whose rule its searches would refuse (curation.test.mjs
  // shows the answer its searches give when one does all the same).
  r = await admin('PATCH', '/collections/products', { curation_sets: ['nesting'] });
  assert.deepEqual([r.status, r.value?.message], [400, 'The `filter_by` of curation item `n` in set `nesting` does not '
    + 'parse for collection `products`: JOINs do not nest: `$secret(...)` is inside the filter of `$brands(...)`.']);
  try {
    const got = [];
    const want = [];
    // Naming a preset needs a key that may read presets: the admin's.
    for (const [what, params, keys] of [
      ['preset', { q: '*', preset: 'nesting' }, [srv.apiKey]],
    ]) {
      for (const key of keys) {
        const label = `${what}, ${key === srv.apiKey ? 'admin' : 'products-only key'}`;
        const one = await sendWithKey(srv.base, key, 'GET', `/collections/products/documents/search?${new URLSearchParams({ query_by: 'title', ...params })}`);
        got.push(`${label}, search: ${one.status} ${one.value?.message}`);
        const multi = await sendWithKey(srv.base, key, 'POST', '/multi_search', { searches: [{ collection: 'products', query_by: 'title', ...params }] });
        const item = multi.value?.results?.[0];
        got.push(`${label}, multi-search: ${item?.code ?? multi.status} ${item?.error ?? multi.value?.message}`);
        want.push(`${label}, search: 400 ${NESTED_ELSEWHERE}`, `${label}, multi-search: 400 ${NESTED_ELSEWHERE}`);
      }
    }
    assert.deepEqual(got, want);
    // The request's own filter still names them.
    const own = await roads.search(productsOnlyKey, f);
    assert.deepEqual([own.status, own.message], [400, nested('secret', 'brands')]);
  } finally {
    r = await admin('PATCH', '/collections/products', { curation_sets: [] });
    assert.equal(r.status, 200, r.text);
  }
});
