#!/usr/bin/env node
// Joins over HTTP: 100 000 products (1 000 brands, a price) and 1 000 000 orders that each
// reference one product, both batch collections in one segment. Reports p50 / p99 latency of
//   - orders, filter_by=$products(brand:=X), X drawn at random, q=*, per_page 10;
//   - products, filter_by=$orders(qty:>5) (the reverse direction);
//   - orders, sort_by=$products(price):asc, q=* (every order a candidate).
//
//   node bench/search/http_joins.mjs [path/to/halvex]
//
// BENCH_ORDERS / BENCH_PRODUCTS change the sizes; BENCH_RUNS the forward-filter requests
// (the two heavier cases run a tenth as often). Requests are sent one after another on one
// connection; the load average is printed with the figures.
import { loadavg } from 'node:os';

import { startBenchServer, postParts as post } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const PRODUCTS = Number(process.env.BENCH_PRODUCTS ?? 100000);
const ORDERS = Number(process.env.BENCH_ORDERS ?? 1000000);
const BRANDS = 1000;
const RUNS = Number(process.env.BENCH_RUNS ?? 1000);

// Deterministic generator (xorshift32), so runs are comparable.
let state = 2463534242;
const rand = (n) => {
  state ^= state << 13;
  state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5;
  state >>>= 0;
  return state % n;
};

function lines(n, make) {
  const parts = [];
  for (let i = 0; i < n; i += 10000) {
    const end = Math.min(n, i + 10000);
    const chunk = [];
    for (let j = i; j < end; j++) chunk.push(JSON.stringify(make(j)));
    parts.push(Buffer.from(chunk.join('\n') + (end < n ? '\n' : '')));
  }
  return parts;
}


// A long time-out: the import of 1M orders takes longer than three default query time-outs
// on a loaded machine.
const server = await startBenchServer(BIN,
  ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '120000']);
const json = { ...server.headers, 'content-type': 'application/json' };
try {
  const create = async (schema) => {
    const r = await fetch(`${server.base}/collections`, { method: 'POST', headers: json, body: JSON.stringify(schema) });
    if (!r.ok) throw new Error(await r.text());
  };
  await create({
    name: 'products',
    fields: [
      { name: 'name', type: 'string' },
      { name: 'brand', type: 'string', facet: true },
      { name: 'price', type: 'int32', sort: true },
    ],
  });
  await create({
    name: 'orders',
    fields: [
      { name: 'product_id', type: 'string[]', reference: 'products.id' },
      { name: 'qty', type: 'int32', sort: true },
    ],
  });
  const t0 = performance.now();
  for (const [name, parts] of [
    ['products', lines(PRODUCTS, (i) => ({ id: `p${i}`, name: `product ${i}`, brand: `b${i % BRANDS}`, price: rand(10000) }))],
    ['orders', lines(ORDERS, (i) => ({ id: `o${i}`, product_id: [`p${rand(PRODUCTS)}`], qty: 1 + rand(10) }))],
  ]) {
    const r = await post(`${server.base}/collections/${name}/documents/import?action=create`,
      { ...server.headers, 'content-type': 'text/plain' }, parts);
    if (r.status !== 200) throw new Error(`${name}: ${r.status} ${r.text.slice(0, 200)}`);
  }
  const loadSeconds = (performance.now() - t0) / 1000;

  const search = async (coll, params) => {
    const q = new URLSearchParams({ q: '*', per_page: '10', ...params });
    const t = performance.now();
    const r = await fetch(`${server.base}/collections/${coll}/documents/search?${q}`, { headers: server.headers });
    const body = await r.json();
    const ms = performance.now() - t;
    if (r.status !== 200) throw new Error(JSON.stringify(body));
    return { ms, found: body.found };
  };
  const measure = async (runs, make) => {
    const times = [];
    let found = 0;
    for (let i = 0; i < runs; i++) {
      const { ms, found: f } = await make();
      times.push(ms);
      found += f;
    }
    times.sort((a, b) => a - b);
    const at = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
    return { runs, p50_ms: +at(0.5).toFixed(2), p99_ms: +at(0.99).toFixed(2), mean_found: Math.round(found / runs) };
  };

  const loadBefore = loadavg().map((x) => +x.toFixed(1));
  // A few warm-up requests per case.
  for (let i = 0; i < 5; i++) await search('orders', { query_by: 'product_id', filter_by: `$products(brand:=b${rand(BRANDS)})` });
  const forward = await measure(RUNS, () =>
    search('orders', { query_by: 'product_id', filter_by: `$products(brand:=b${rand(BRANDS)})` }));
  const reverse = await measure(Math.max(5, RUNS / 10), () =>
    search('products', { query_by: 'name', filter_by: '$orders(qty:>5)' }));
  const sorted = await measure(Math.max(5, RUNS / 10), () =>
    search('orders', { query_by: 'product_id', sort_by: '$products(price):asc' }));
  const loadAfter = loadavg().map((x) => +x.toFixed(1));

  console.log(JSON.stringify({
    products: PRODUCTS,
    orders: ORDERS,
    load_seconds: +loadSeconds.toFixed(1),
    forward_filter: forward,
    reverse_filter: reverse,
    join_sort: sorted,
    loadavg_before: loadBefore,
    loadavg_after: loadAfter,
  }, null, 2));
} finally {
  await server.stop();
}
