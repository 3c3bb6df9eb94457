// JOINs do not nest: a JOIN written inside a JOIN's filter answers 400 with one message on every
// road a filter takes (search, multi-search, export, update and delete by filter, the MCP search
// tool, a scoped key's own filter), whatever the collections named, and changes nothing. JOINs
// side by side, and a `$` inside a quoted value of a JOIN, are no nesting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { scopedKey, sendWithKey, startServer } from './harness.mjs';
import { filterRoads, joinFixture } from './filter_roads.mjs';

let srv;
let allKey;
let productsOnlyKey;
const admin = (method, path, body) => sendWithKey(srv.base, srv.apiKey, method, path, body);

const nested = (inner, outer) => `JOINs do not nest: \`$${inner}(...)\` is inside the filter of \`$${outer}(...)\`.`;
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

test("a scoped key whose own filter nests a JOIN is refused when it is used, not empty", async () => {
  const before = await exported();
  const got = [];
  const want = [];
  for (const [f, message] of bad) {
    for (const parent of [allKey, productsOnlyKey]) {
      const key = scopedKey(parent, { filter_by: f });
      const label = (road) => `${road}, ${parent === allKey ? 'all' : 'products-only'} parent: ${f} -> `;
      for (const [road, run] of Object.entries(roads)) {
        const r = await run(key, 'price:>0');
        got.push(label(road) + `${r.status} ${r.message}`);
        want.push(label(road) + `400 ${message}`);
      }
      const byId = await sendWithKey(srv.base, key, 'GET', '/collections/products/documents/p1');
      got.push(label('GET by id') + `${byId.status} ${byId.value?.message}`);
      want.push(label('GET by id') + `400 ${message}`);
    }
  }
  assert.deepEqual(got, want);
  assert.equal(await exported(), before);
  // The same key shape without the nesting reads as before.
  const ok = await roads.search(scopedKey(allKey, { filter_by: '$brands(score:>2)' }), 'price:>0');
  assert.deepEqual({ status: ok.status, found: ok.found }, { status: 200, found: 1 });
});
