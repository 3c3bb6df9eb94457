// A key whose embedded filter is a JOIN reads and writes by id exactly the documents its
// search finds: by id, by import, by filter and through MCP, on a batch collection and on a
// realtime one with documents in a segment and in the overlay, in both JOIN directions. A
// document outside the JOIN answers as an absent one, a write that would move a document out
// of it is refused, and a JOIN to a collection the key may not read admits nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, scopedKey, sendJson, startServer } from './harness.mjs';
import { record } from './ingest_client.mjs';

let srv;
const NOT_PERMITTED = 'API key is not allowed to access this document.';
const keys = {};

const brands = [
  { id: 'b1', country: 'se' },
  { id: 'b2', country: 'se' },
  { id: 'b3', country: 'no' },
];
// p1..p3 join a Swedish brand, p4 and p5 do not.
const products = [
  { id: 'p1', title: 'one', brand_id: 'b1' },
  { id: 'p2', title: 'two', brand_id: 'b2' },
  { id: 'p3', title: 'three', brand_id: 'b1' },
  { id: 'p4', title: 'four', brand_id: 'b3' },
  { id: 'p5', title: 'five', brand_id: 'b3' },
];
// batch: one segment; realtime: p1, p2, p4 in a segment, the rest (and every write) in the overlay.
const layouts = [
  { coll: 'products', mode: 'batch' },
  { coll: 'rproducts', mode: 'realtime' },
];

async function send(key, method, path, body, type = 'application/json') {
  const r = await fetch(`${srv.base}${path}`, {
    method,
    headers: { 'X-TYPESENSE-API-KEY': key, 'content-type': type },
    body: body === undefined || typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await r.text();
  try {
    return { status: r.status, body: JSON.parse(text) };
  } catch {
    return { status: r.status, body: text };
  }
}
// The one result line of a one-line import.
const importLine = async (key, coll, doc, action = 'upsert') => {
  const r = await send(key, 'POST', `/collections/${coll}/documents/import?action=${action}`, JSON.stringify(doc), 'text/plain');
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
};
// A binary import body (version 1) of the collections' two fields.
function hvbf(docs) {
  const head = Buffer.alloc(16);
  head.write('HVBF', 0, 'latin1');
  head.writeUInt32LE(1, 4);
  head.writeUInt32LE(docs.length, 8);
  const fields = [{ name: 'title', type: 'string' }, { name: 'brand_id', type: 'string' }];
  return Buffer.concat([head, ...docs.map((d) => record(fields, d))]);
}
const binary = async (key, coll, docs) => {
  const r = await fetch(`${srv.base}/collections/${coll}/documents/import-binary`, {
    method: 'POST', headers: { 'X-TYPESENSE-API-KEY': key }, body: hvbf(docs),
  });
  return { status: r.status, body: await r.text() };
};
let rpcId = 1;
async function tool(key, name, args) {
  const r = await send(key, 'POST', '/api/mcp', { jsonrpc: '2.0', id: rpcId++, method: 'tools/call', params: { name, arguments: args } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return { isError: r.body.result.isError === true, text: r.body.result.content[0].text };
}
const found = async (key, coll) => {
  const r = await send(key, 'GET', `/collections/${coll}/documents/search?q=*&query_by=title&per_page=50`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.hits.map((h) => h.document.id).sort();
};
const exported = async (coll) => {
  const r = await send(srv.apiKey, 'GET', `/collections/${coll}/documents/export`);
  assert.equal(r.status, 200);
  return Object.fromEntries(r.body === '' ? [] : String(r.body).split('\n').map((l) => JSON.parse(l)).map((d) => [d.id, d]));
};

async function reset(coll, mode) {
  await send(srv.apiKey, 'DELETE', `/collections/${coll}`);
  const created = await sendJson(srv, 'POST', '/collections', {
    name: coll,
    index_mode: mode,
    fields: [{ name: 'title', type: 'string' }, { name: 'brand_id', type: 'string', reference: 'brands.id' }],
  });
  assert.equal(created.status, 200, await created.text());
  if (mode === 'realtime') {
    await importLines(srv, coll, products.filter((p) => ['p1', 'p2', 'p4'].includes(p.id)));
    assert.equal((await srv.fetch(`/collections/${coll}/documents/compact`, { method: 'POST' })).status, 200);
    await importLines(srv, coll, products.filter((p) => !['p1', 'p2', 'p4'].includes(p.id)));
  } else {
    await importLines(srv, coll, products);
  }
}

before(async () => {
  srv = await startServer();
  assert.equal((await sendJson(srv, 'POST', '/collections', {
    name: 'brands', fields: [{ name: 'country', type: 'string' }],
  })).status, 200);
  await importLines(srv, 'brands', brands);
  const stored = async (collections) =>
    (await (await sendJson(srv, 'POST', '/keys', { description: 'k', actions: ['*'], collections })).json()).value;
  const all = await stored(['products', 'rproducts', 'brands']);
  keys.se = scopedKey(all, { filter_by: '$brands(country:=se)' });
  // The joined collection is not the key's: its JOIN admits nothing, by search or by id.
  keys.blind = scopedKey(await stored(['products', 'rproducts']), { filter_by: '$brands(country:=se)' });
  // The other direction: brands that some product of theirs joins.
  keys.reverse = scopedKey(all, { filter_by: '$products(title:=[one,two])' });
});

after(async () => {
  await srv?.stop();
});

test('a JOIN-scoped key reads, changes and deletes by id exactly the documents its search finds', async () => {
  for (const { coll, mode } of layouts) {
    await reset(coll, mode);
    const key = keys.se;
    assert.deepEqual(await found(key, coll), ['p1', 'p2', 'p3'], coll);
    const before = await exported(coll);
    const doc = (id) => `/collections/${coll}/documents/${id}`;
    // [what, inside (p1..p3), outside (p4, p5)]: the answers a plain-filter key gives.
    const routes = [
      ['GET by id', () => send(key, 'GET', doc('p1')), { status: 200 }, () => send(key, 'GET', doc('p4')), { status: 404 }],
      ['MCP get_document', () => tool(key, 'get_document', { collection: coll, id: 'p1' }), { isError: false },
        () => tool(key, 'get_document', { collection: coll, id: 'p4' }), { isError: true }],
      ['PATCH by id', () => send(key, 'PATCH', doc('p1'), { title: 'uno' }), { status: 200 },
        () => send(key, 'PATCH', doc('p4'), { title: 'cuatro' }), { status: 404 }],
      ['POST upsert', () => send(key, 'POST', `/collections/${coll}/documents?action=upsert`, { id: 'p2', title: 'dos', brand_id: 'b2' }),
        { status: 200 },
        () => send(key, 'POST', `/collections/${coll}/documents?action=upsert`, { id: 'p4', title: 'cuatro', brand_id: 'b1' }),
        { status: 403 }],
      ['import upsert', () => importLine(key, coll, { id: 'n1', title: 'new', brand_id: 'b2' }),
        { success: true },
        () => importLine(key, coll, { id: 'p5', title: 'cinco', brand_id: 'b1' }), { success: false, error: NOT_PERMITTED }],
      ['PATCH by filter', () => send(key, 'PATCH', `/collections/${coll}/documents?filter_by=${encodeURIComponent('title:=[uno,dos,three]')}`, { title: 'x' }),
        { status: 200, body: { num_updated: 3 } },
        () => send(key, 'PATCH', `/collections/${coll}/documents?filter_by=${encodeURIComponent('title:=[four,five]')}`, { title: 'x' }),
        { status: 200, body: { num_updated: 0 } }],
      ['DELETE by id', () => send(key, 'DELETE', doc('p3')), { status: 200 }, () => send(key, 'DELETE', doc('p5')), { status: 404 }],
    ];
    if (mode === 'realtime') {
      routes.push(['import-binary', () => binary(key, coll, [{ id: 'n1', title: 'new', brand_id: 'b2' }]), { status: 200 },
        () => binary(key, coll, [{ id: 'n1', title: 'new', brand_id: 'b2' }, { id: 'p4', title: 'cuatro', brand_id: 'b1' }]), { status: 403 }]);
    }
    for (const [what, inside, wantIn, outside, wantOut] of routes) {
      const a = await inside();
      const b = await outside();
      const pick = (r, want) => Object.fromEntries(Object.keys(want).map((k) => [k, r[k]]));
      assert.deepEqual(pick(a, wantIn), wantIn, `${coll}: ${what} inside: ${JSON.stringify(a)}`);
      assert.deepEqual(pick(b, wantOut), wantOut, `${coll}: ${what} outside: ${JSON.stringify(b)}`);
    }
    const after = await exported(coll);
    assert.deepEqual(Object.keys(after).sort(), ['n1', 'p1', 'p2', 'p4', 'p5'], coll);
    assert.equal(after.p1.title, 'x');
    assert.equal(after.p2.title, 'x');
    for (const id of ['p4', 'p5']) assert.deepEqual(after[id], before[id], `${coll}: ${id}`);
    assert.deepEqual(await found(key, coll), ['n1', 'p1', 'p2'], coll);
  }
});

test('a write that moves a document out of the key\'s JOIN is refused on every path', async () => {
  for (const { coll, mode } of layouts) {
    await reset(coll, mode);
    const key = keys.se;
    const before = await exported(coll);
    const out = { brand_id: 'b3' };
    const refused = [
      ['PATCH by id', () => send(key, 'PATCH', `/collections/${coll}/documents/p1`, out), { status: 403 }],
      ['POST update', () => send(key, 'POST', `/collections/${coll}/documents?action=update`, { id: 'p1', ...out }), { status: 403 }],
      ['PATCH by filter', () => send(key, 'PATCH', `/collections/${coll}/documents?filter_by=title:=one`, out), { status: 403 }],
      ['import upsert', () => importLine(key, coll, { id: 'p1', title: 'one', ...out }),
        { success: false, error: NOT_PERMITTED }],
      ['MCP upsert_document', () => tool(key, 'upsert_document', { collection: coll, document: { id: 'p1', title: 'one', ...out } }),
        { isError: true, text: NOT_PERMITTED }],
    ];
    for (const [what, run, want] of refused) {
      const r = await run();
      const got = Object.fromEntries(Object.keys(want).map((k) => [k, r[k]]));
      assert.deepEqual(got, want, `${coll}: ${what}: ${JSON.stringify(r)}`);
    }
    assert.deepEqual(await exported(coll), before, coll);
  }
});

test('a JOIN to a collection the key may not read admits no document by id; the other direction admits its own', async () => {
  const coll = 'products';
  await reset(coll, 'batch');
  assert.deepEqual(await found(keys.blind, coll), []);
  for (const id of ['p1', 'p4']) {
    assert.equal((await send(keys.blind, 'GET', `/collections/${coll}/documents/${id}`)).status, 404, id);
    assert.equal((await send(keys.blind, 'PATCH', `/collections/${coll}/documents/${id}`, { title: 'x' })).status, 404, id);
  }
  assert.equal((await send(keys.blind, 'POST', `/collections/${coll}/documents`, { id: 'n1', title: 'x', brand_id: 'b1' })).status, 403);

  // brands whose products hold "one" or "two": b1 and b2.
  const r = await send(keys.reverse, 'GET', '/collections/brands/documents/search?q=*&query_by=country');
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body.hits.map((h) => h.document.id).sort(), ['b1', 'b2']);
  for (const [id, status] of [['b1', 200], ['b2', 200], ['b3', 404]]) {
    assert.equal((await send(keys.reverse, 'GET', `/collections/brands/documents/${id}`)).status, status, id);
  }
  assert.equal((await send(keys.reverse, 'PATCH', '/collections/brands/documents/b2', { country: 'dk' })).status, 200);
  assert.equal((await send(keys.reverse, 'PATCH', '/collections/brands/documents/b3', { country: 'dk' })).status, 404);
  assert.equal((await send(srv.apiKey, 'PATCH', '/collections/brands/documents/b2', { country: 'se' })).status, 200);
});
