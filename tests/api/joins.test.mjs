// Joins across collections: JOIN filters in both directions, JOIN sorts, reference facets and
// reference includes, on batch and realtime collections, with deletions, an overlay, two
// segments and a key that may search only one side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { scopedKey, startServer } from './harness.mjs';

let srv;
const json = { 'content-type': 'application/json' };
const post = (path, body, headers = {}) =>
  srv.fetch(path, { method: 'POST', headers: { ...json, ...headers }, body: JSON.stringify(body) });
const importDocs = async (coll, docs) => {
  const r = await srv.fetch(`/collections/${coll}/documents/import?action=upsert`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200, await r.text());
};
const productCollections = new Set(['products', 'rproducts', 'lp', 'sp', 'tp', 'xp']);
async function search(coll, params, headers = {}) {
  const query_by = productCollections.has(coll) ? 'name' : 'product_id';
  const q = new URLSearchParams({ q: '*', query_by, per_page: '250', ...params });
  const r = await srv.fetch(`/collections/${coll}/documents/search?${q}`, { headers });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body;
}
const ids = (body) => body.hits.map((h) => h.document.id);
const sorted = (a) => [...a].sort();
async function waitFor(predicate, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function logged(pattern) {
  await waitFor(async () => pattern.test(srv.output()), 5000);
}

const productSchema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'name', type: 'string' },
    { name: 'brand', type: 'string', facet: true },
    { name: 'price', type: 'int32', sort: true, optional: true },
    { name: 'flag', type: 'bool', optional: true },
  ],
});
const orderSchema = (name, mode, products) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'product_id', type: 'string[]', reference: `${products}.id` },
    { name: 'qty', type: 'int32', sort: true, facet: true },
  ],
});

const products = [
  { id: 'p1', name: 'Anvil', brand: 'acme', price: 30, flag: true },
  { id: 'p2', name: 'Rocket', brand: 'acme', price: 10 },
  { id: 'p3', name: 'Bolt', brand: 'bolt' },
  { id: 'p4', name: 'Core', brand: 'core', price: 20 },
  { id: 'p5', name: 'Gone', brand: 'core', price: 5 },
];
const orders = [
  { id: 'o1', product_id: ['p1'], qty: 1 },
  { id: 'o2', product_id: ['p2'], qty: 7 },
  { id: 'o3', product_id: ['p3'], qty: 2 },
  { id: 'o4', product_id: ['p4'], qty: 9 },
  { id: 'o5', product_id: ['p1', 'p4'], qty: 3 },
  { id: 'o6', product_id: ['p5'], qty: 6 },
  { id: 'o7', product_id: ['p9'], qty: 4 },
];

// Each mode gets its own pair; `products` and `orders` are the batch pair.
const pairs = [
  { mode: 'batch', p: 'products', o: 'orders' },
  { mode: 'realtime', p: 'rproducts', o: 'rorders' },
];

let ordersOnlyKey;

before(async () => {
  srv = await startServer();
  for (const { mode, p, o } of pairs) {
    assert.equal((await post('/collections', productSchema(p, mode))).status, 200);
    assert.equal((await post('/collections', orderSchema(o, mode, p))).status, 200);
    await importDocs(p, products);
    await importDocs(o, orders);
    if (mode === 'realtime') {
      // Into segments, so that the deletion below is an overlay tombstone over a segment copy.
      for (const c of [p, o]) assert.equal((await srv.fetch(`/collections/${c}/documents/compact`, { method: 'POST' })).status, 200);
    }
    const del = await srv.fetch(`/collections/${p}/documents/p5`, { method: 'DELETE' });
    assert.equal(del.status, 200);
  }
  const alias = await srv.fetch('/aliases/catalog', {
    method: 'PUT',
    headers: json,
    body: JSON.stringify({ collection_name: 'products' }),
  });
  assert.equal(alias.status, 200);
  assert.equal((await post('/collections', { name: 'other', fields: [{ name: 'x', type: 'int32' }] })).status, 200);

  const created = await post('/keys', { description: 'orders only', actions: ['documents:search'], collections: ['orders'] });
  assert.ok(created.ok);
  ordersOnlyKey = (await created.json()).value;
});
after(async () => {
  await srv?.stop();
});

test('a JOIN filter selects in both directions, through an alias too', async () => {
  for (const { p, o } of pairs) {
    assert.deepEqual(sorted(ids(await search(o, { filter_by: `$${p}(brand:=acme)` }))), ['o1', 'o2', 'o5']);
    // p5 is deleted: o6 joins no core product.
    assert.deepEqual(sorted(ids(await search(o, { filter_by: `$${p}(brand:=core)` }))), ['o4', 'o5']);
    assert.deepEqual(sorted(ids(await search(p, { filter_by: `$${o}(qty:>5)` }))), ['p2', 'p4']);
    const combined = await search(o, { filter_by: `$${p}(brand:=acme) && qty:>1` });
    assert.deepEqual(sorted(ids(combined)), ['o2', 'o5']);
    assert.equal(combined.found, 2);
  }
  assert.deepEqual(sorted(ids(await search('orders', { filter_by: '$catalog(brand:=acme)' }))), ['o1', 'o2', 'o5']);
});

test('JOIN filters that cannot be resolved match nothing and say why', async () => {
  const unknown = await search('orders', { filter_by: '$nosuch(a:=1)' });
  assert.equal(unknown.found, 0);
  await logged(/JOIN filter references unknown collection.*nosuch/);
  const bad = await search('orders', { filter_by: '$products(nofield:=1)' });
  assert.equal(bad.found, 0);
  await logged(/Failed to parse JOIN inner filter.*products.*nofield/);
  const unrelated = await search('orders', { filter_by: '$other(x:=1)' });
  assert.equal(unrelated.found, 0);
  await logged(/No reference field found between collections \(checked both directions\).*orders.*other/);
});

test('a JOIN sort orders by the first referenced product, missing values last ascending', async () => {
  for (const { p, o } of pairs) {
    const asc = ids(await search(o, { sort_by: `$${p}(price):asc,qty:asc` }));
    assert.deepEqual(asc, ['o2', 'o4', 'o1', 'o5', 'o3', 'o7', 'o6']);
    const desc = ids(await search(o, { sort_by: `$${p}(price):desc,qty:asc` }));
    assert.deepEqual(desc, ['o3', 'o7', 'o6', 'o1', 'o5', 'o4', 'o2']);
  }
});

test('reference facets count referenced values and give numeric statistics', async () => {
  for (const { p, o } of pairs) {
    const body = await search(o, { facet_by: `$${p}(brand, price, flag)` });
    const byName = Object.fromEntries(body.facet_counts.map((f) => [f.field_name, f]));
    assert.deepEqual(Object.keys(byName).sort(), [`$${p}.brand`, `$${p}.price`]);
    assert.deepEqual(
      byName[`$${p}.brand`].counts.map((c) => [c.value, c.count]),
      [['acme', 3], ['core', 2], ['bolt', 1]],
    );
    assert.deepEqual(byName[`$${p}.price`].stats, { min: 10, max: 30, sum: 110, avg: 22 });
    assert.deepEqual(byName[`$${p}.price`].counts, []);

    const noPrice = await search(o, { filter_by: 'qty:=2', facet_by: `$${p}(price)` });
    assert.equal(noPrice.facet_counts.length, 1);
    assert.deepEqual(noPrice.facet_counts[0].counts, []);
    assert.equal(noPrice.facet_counts[0].stats, undefined);
  }
});

test('equal reference facet counts come out in byte order', async () => {
  assert.equal((await post('/collections', productSchema('tp', 'batch'))).status, 200);
  assert.equal((await post('/collections', orderSchema('to', 'batch', 'tp'))).status, 200);
  await importDocs('tp', ['b', 'a', 'c'].map((b) => ({ id: b, name: b, brand: b })));
  const refs = [...'bbbaaaccccc'];
  await importDocs('to', refs.map((r, i) => ({ id: `t${i}`, product_id: [r], qty: i })));
  const body = await search('to', { facet_by: '$tp(brand)' });
  assert.deepEqual(body.facet_counts[0].counts.map((c) => [c.value, c.count]), [['c', 5], ['a', 3], ['b', 3]]);
});

test('reference includes embed the referenced documents', async () => {
  for (const { p, o } of pairs) {
    const byId = (body) => Object.fromEntries(body.hits.map((h) => [h.document.id ?? h.document.qty, h.document]));
    const named = await search(o, { filter_by: 'qty:[1..3]', sort_by: 'qty:asc', include_fields: `qty,$${p}(name)` });
    assert.deepEqual(named.hits.map((h) => h.document), [
      { qty: 1, [p]: { id: 'p1', name: 'Anvil' } },
      { qty: 2, [p]: { id: 'p3', name: 'Bolt' } },
      { qty: 3, [p]: [{ id: 'p1', name: 'Anvil' }, { id: 'p4', name: 'Core' }] },
    ]);
    const whole = byId(await search(o, { include_fields: `$${p}(*)` }));
    assert.deepEqual(whole.o1[p], products[0]);
    assert.equal(whole.o6[p], undefined, 'a deleted product is never included');
    assert.equal(whole.o7[p], undefined);
    assert.deepEqual(whole.o1.product_id, ['p1']);
    const bare = byId(await search(o, { include_fields: `$${p}` }));
    assert.equal(bare.o1[p], undefined);
    assert.deepEqual(bare.o1.product_id, ['p1']);
  }
  const aliased = await search('orders', { filter_by: 'qty:=1', include_fields: '$catalog(name)' });
  assert.deepEqual(aliased.hits[0].document.catalog, { id: 'p1', name: 'Anvil' });
});

test('a key that may search only the orders reaches nothing through them', async () => {
  const key = { 'X-TYPESENSE-API-KEY': ordersOnlyKey };
  // An answer the bootstrap key asked to cache is not served to this key.
  assert.equal((await search('orders', { filter_by: '$products(brand:=acme)', use_cache: 'true' })).found, 3);
  assert.equal((await search('orders', { filter_by: '$products(brand:=acme)', use_cache: 'true' }, key)).found, 0);
  const before = srv.output().length;
  const filtered = await search('orders', { filter_by: '$products(brand:=acme)' }, key);
  assert.equal(filtered.found, 0);
  await waitFor(async () => /JOIN filter references unknown collection.*products/.test(srv.output().slice(before)), 5000);
  const faceted = await search('orders', { facet_by: '$products(brand),qty' }, key);
  assert.deepEqual(faceted.facet_counts.map((f) => f.field_name), ['qty']);
  const included = await search('orders', { include_fields: '$products(*)' }, key);
  assert.ok(included.hits.every((h) => h.document.products === undefined));
  const plain = ids(await search('orders', { sort_by: 'qty:asc' }, key));
  const joined = ids(await search('orders', { sort_by: '$products(price):asc,qty:asc' }, key));
  assert.deepEqual(joined, plain, 'the JOIN clause orders nothing');
  // The bootstrap key sees everything.
  assert.equal((await search('orders', { filter_by: '$products(brand:=acme)' })).found, 3);
});

test('realtime changes join at once: a re-branded product and a new order', async () => {
  await post('/collections', productSchema('lp', 'realtime'));
  await post('/collections', orderSchema('lo', 'realtime', 'lp'));
  await importDocs('lp', products);
  await importDocs('lo', orders);
  // Products and orders in segments; the re-branding and the new order in the overlays.
  for (const c of ['lp', 'lo']) {
    assert.equal((await srv.fetch(`/collections/${c}/documents/compact`, { method: 'POST' })).status, 200);
  }
  const upd = await srv.fetch('/collections/lp/documents/p3', {
    method: 'PATCH',
    headers: json,
    body: JSON.stringify({ brand: 'acme', price: 1 }),
  });
  assert.equal(upd.status, 200, await upd.text());
  assert.deepEqual(sorted(ids(await search('lo', { filter_by: '$lp(brand:=acme)' }))), ['o1', 'o2', 'o3', 'o5']);
  assert.equal((await post('/collections/lo/documents', { id: 'o8', product_id: ['p2'], qty: 5 })).status, 201);
  assert.deepEqual(sorted(ids(await search('lo', { filter_by: '$lp(brand:=acme)' }))), ['o1', 'o2', 'o3', 'o5', 'o8']);
  // The overlay order is found from the products' side too.
  assert.deepEqual(sorted(ids(await search('lp', { filter_by: '$lo(qty:=5)' }))), ['p2']);
  const body = await search('lo', { facet_by: '$lp(brand)', include_fields: '$lp(brand)', filter_by: 'qty:=2' });
  assert.deepEqual(body.facet_counts[0].counts.map((c) => [c.value, c.count]), [['acme', 1]]);
  assert.deepEqual(body.hits[0].document.lp, { id: 'p3', brand: 'acme' });
  const del = await srv.fetch('/collections/lp/documents/p2', { method: 'DELETE' });
  assert.equal(del.status, 200);
  assert.deepEqual(sorted(ids(await search('lo', { filter_by: '$lp(brand:=acme)' }))), ['o1', 'o3', 'o5']);
});

test('two segments answer like their one-segment copy', async () => {
  await post('/collections', productSchema('sp', 'batch'));
  await importDocs('sp', Array.from({ length: 40 }, (_, i) => ({
    id: `s${i}`,
    name: `n${i}`,
    brand: `b${i % 4}`,
    ...(i % 5 === 0 ? {} : { price: (i * 37) % 100 }),
  })));
  const many = Array.from({ length: 2004 }, (_, i) => ({
    id: `m${i}`,
    product_id: i % 9 === 0 ? [`s${i % 40}`, `s${(i * 7) % 40}`] : [`s${(i * 13) % 41}`],
    qty: i,
  }));
  await post('/collections', orderSchema('segs', 'realtime', 'sp'));
  await post('/collections', orderSchema('one', 'batch', 'sp'));
  for (const part of [many.slice(0, 1002), many.slice(1002)]) {
    await importDocs('segs', part);
    // An import that takes the overlay past 1000 documents is compacted into a segment.
    await waitFor(async () => (await (await srv.fetch('/collections/segs')).json()).overlay?.num_documents === 0);
  }
  await importDocs('one', many);
  const cases = [
    { filter_by: '$sp(brand:=b1)', sort_by: 'qty:desc' },
    { filter_by: '$sp(brand:=[b0,b2]) && qty:<1500', sort_by: '$sp(price):asc,qty:asc', per_page: '30', page: '3' },
    { sort_by: '$sp(price):desc,qty:desc', per_page: '40' },
    { facet_by: '$sp(brand,price),qty', sort_by: 'qty:asc', per_page: '3' },
    { filter_by: 'qty:>1000', facet_by: '$sp(brand,price)', sort_by: 'qty:asc', per_page: '5' },
  ];
  for (const c of cases) {
    const a = await search('segs', c);
    const b = await search('one', c);
    assert.equal(a.found, b.found, JSON.stringify(c));
    assert.deepEqual(ids(a), ids(b), JSON.stringify(c));
    const facets = (x) => x.facet_counts.map((f) => [f.field_name, f.counts, f.stats]).sort();
    assert.deepEqual(facets(a), facets(b), JSON.stringify(c));
  }
});

test('multi-search items and the agent search tool join like the collection search', async () => {
  const key = { 'X-TYPESENSE-API-KEY': ordersOnlyKey };
  const multi = async (headers = {}) => {
    const r = await post('/multi_search', { searches: [
      { collection: 'orders', q: '*', query_by: 'product_id', per_page: 250, filter_by: '$products(brand:=acme)' },
      { collection: 'orders', q: '*', query_by: 'product_id', per_page: 250, include_fields: 'qty,$products(name)' },
    ] }, headers);
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    return body.results;
  };
  const [filtered, included] = await multi();
  assert.deepEqual(sorted(ids(filtered)), ['o1', 'o2', 'o5']);
  assert.ok(included.hits.some((h) => h.document.products?.name !== undefined), JSON.stringify(included.hits));
  assert.ok(included.hits.every((h) => Object.keys(h.document).every((k) => ['id', 'products', 'qty'].includes(k))));
  // The key may not search the products: the JOIN matches nothing, the include is absent.
  const [limited, bare] = await multi(key);
  assert.equal(limited.found, 0);
  assert.ok(bare.hits.every((h) => h.document.products === undefined));

  const call = async (headers = {}) => {
    const r = await srv.fetch('/api/mcp', {
      method: 'POST',
      headers: { ...json, accept: 'application/json, text/event-stream', 'mcp-protocol-version': '2025-11-25', ...headers },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'search', arguments: { collection: 'orders', q: '*', query_by: 'product_id', filter_by: '$products(brand:=acme)' } } }),
    });
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    assert.ok(!body.result.isError, JSON.stringify(body));
    return JSON.parse(body.result.content[0].text);
  };
  assert.equal((await call()).found, 3);
  assert.equal((await call(key)).found, 0);
});

test('an export with a JOIN filter exports what a search with it finds, in every layout', async () => {
  // xo: o1..o4 in a segment, o5..o7 in the overlay; xp: p3 re-branded in the overlay.
  assert.equal((await post('/collections', productSchema('xp', 'realtime'))).status, 200);
  assert.equal((await post('/collections', orderSchema('xo', 'realtime', 'xp'))).status, 200);
  await importDocs('xp', products);
  await importDocs('xo', orders.slice(0, 4));
  for (const c of ['xp', 'xo']) assert.equal((await srv.fetch(`/collections/${c}/documents/compact`, { method: 'POST' })).status, 200);
  await importDocs('xo', orders.slice(4));
  await importDocs('xp', [{ ...products[2], brand: 'acme' }]);
  const exported = async (coll, filter_by, headers = {}) => {
    const r = await srv.fetch(`/collections/${coll}/documents/export?${new URLSearchParams({ filter_by })}`, { headers });
    const text = await r.text();
    assert.equal(r.status, 200, text);
    return sorted(text.split('\n').filter(Boolean).map((l) => JSON.parse(l).id));
  };
  const layouts = [...pairs, { p: 'xp', o: 'xo' }];
  for (const { p, o } of layouts) {
    for (const [coll, filter_by] of [
      [o, `$${p}(brand:=acme)`], [o, `$${p}(brand:=core) || qty:=4`], [o, `$${p}(price:>5) && qty:<9`],
      [p, `$${o}(qty:>5)`], [p, `$${o}(qty:<3) || brand:=bolt`],
    ]) {
      const found = sorted(ids(await search(coll, { filter_by })));
      assert.deepEqual(await exported(coll, filter_by), found, `${coll}: ${filter_by}`);
    }
  }
  assert.deepEqual(await exported('orders', '$products(brand:=acme)'), ['o1', 'o2', 'o5']);
  assert.deepEqual(await exported('xo', '$xp(brand:=acme)'), ['o1', 'o2', 'o3', 'o5']);
  // A scoped key's own JOIN filter narrows the export as it narrows a search.
  const created = await post('/keys', { description: 'all', actions: ['*'], collections: ['*'] });
  const parent = (await created.json()).value;
  const key = { 'X-TYPESENSE-API-KEY': scopedKey(parent, { filter_by: '$xp(brand:=acme)' }) };
  assert.deepEqual(await exported('xo', 'qty:<5', key), ['o1', 'o3', 'o5']);
  assert.deepEqual(sorted(ids(await search('xo', { filter_by: 'qty:<5' }, key))), ['o1', 'o3', 'o5']);
});

test('writes by a JOIN filter change what a search with it finds, in every layout', async () => {
  for (const mode of ['batch', 'realtime']) {
    const p = `wp_${mode}`;
    const o = `wo_${mode}`;
    assert.equal((await post('/collections', productSchema(p, mode))).status, 200);
    assert.equal((await post('/collections', orderSchema(o, mode, p))).status, 200);
    await importDocs(p, products);
    await importDocs(o, orders.slice(0, 4));
    if (mode === 'realtime') {
      for (const c of [p, o]) assert.equal((await srv.fetch(`/collections/${c}/documents/compact`, { method: 'POST' })).status, 200);
    }
    await importDocs(o, orders.slice(4));
    const filter_by = `$${p}(brand:=acme)`;
    const query = new URLSearchParams({ filter_by });
    const found = sorted(ids(await search(o, { filter_by })));
    assert.deepEqual(found, ['o1', 'o2', 'o5'], mode);

    const patched = await srv.fetch(`/collections/${o}/documents?${query}`, {
      method: 'PATCH', headers: json, body: JSON.stringify({ qty: 100 }),
    });
    assert.equal(patched.status, 200, mode);
    assert.deepEqual(await patched.json(), { num_updated: 3 }, mode);
    assert.deepEqual(sorted(ids(await search(o, { filter_by: 'qty:=100' }))), found, mode);

    const deleted = await srv.fetch(`/collections/${o}/documents?${query}`, { method: 'DELETE' });
    assert.equal(deleted.status, 200, mode);
    assert.deepEqual(await deleted.json(), { num_deleted: 3 }, mode);
    assert.deepEqual(sorted(ids(await search(o, { filter_by: 'qty:>0' }))), ['o3', 'o4', 'o6', 'o7'], mode);
  }
});
