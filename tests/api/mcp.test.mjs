// The agent endpoint POST /api/mcp: JSON-RPC framing and errors, the constant answers, the
// request checks, the nine tools, key checks on every tool and writes that persist.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, renameSync, rmdirSync } from 'node:fs';
import { join } from 'node:path';
import { startOn as startOnDir, startServer, stopChild, scopedKey } from './harness.mjs';

const json = { 'content-type': 'application/json' };
let srv;

// A small JSON-RPC client: one POST per request, the raw text kept for exact comparisons.
async function post(server, body, { key = server.apiKey, headers = {}, method = 'POST' } = {}) {
  const keyHeader = key === null ? {} : { 'X-TYPESENSE-API-KEY': key };
  const r = await fetch(`${server.base}/api/mcp`, {
    method,
    headers: { ...json, ...keyHeader, ...headers },
    body: method === 'POST' ? (typeof body === 'string' ? body : JSON.stringify(body)) : undefined,
  });
  const text = await r.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : undefined;
  } catch {
    parsed = undefined;
  }
  return { status: r.status, type: r.headers.get('content-type'), text, json: parsed };
}

let nextId = 1;
// tools/call: { isError, text, value (the text read as JSON when it is JSON) }.
async function call(server, name, args, opts = {}) {
  const params = args === undefined ? { name } : { name, arguments: args };
  const id = nextId++;
  const r = await post(server, { jsonrpc: '2.0', id, method: 'tools/call', params }, opts);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.id, id);
  const { content, isError } = r.json.result;
  assert.equal(content.length, 1);
  assert.equal(content[0].type, 'text');
  let value;
  try {
    value = JSON.parse(content[0].text);
  } catch {
    value = undefined;
  }
  return { isError: isError === true, hasIsError: 'isError' in r.json.result, text: content[0].text, value };
}

const admin = (path, method = 'GET', body) =>
  srv.fetch(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });

const shopSchema = (name) => ({
  name,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'brand', type: 'string', facet: true },
    { name: 'price', type: 'string' },
  ],
});

async function importDocs(name, docs) {
  const r = await srv.fetch(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
}

before(async () => {
  srv = await startServer({ args: ['--cors-origins', 'http://a.example'] });
  for (const name of ['books', 'other', 'shop']) {
    assert.equal((await admin('/collections', 'POST', shopSchema(name))).status, 200);
  }
  await importDocs('books', [
    { id: 'b1', title: 'cheap apple book', brand: 'a', price: 'cheap' },
    { id: 'b2', title: 'dear apple book', brand: 'b', price: 'dear' },
    { id: 'b3', title: 'plain pear book', brand: 'a', price: 'cheap' },
  ]);
  await importDocs('other', [{ id: 'o1', title: 'apple', brand: 'a', price: 'cheap' }]);
  await importDocs(
    'shop',
    ['a', 'a', 'a', 'a', 'b'].map((brand, i) => ({ id: `s${i}`, title: `cheap apple ${i}`, brand, price: 'cheap' })),
  );
  assert.equal((await admin('/aliases/b', 'PUT', { collection_name: 'books' })).status, 200);
});

after(async () => {
  await srv?.stop();
});

test('JSON-RPC framing: ids, positional form, protocol errors', async () => {
  const cases = [
    [{ jsonrpc: '2.0', id: 1, method: 'ping' }, '{"jsonrpc":"2.0","id":1,"result":{}}'],
    ['["2.0",7,"ping"]', '{"jsonrpc":"2.0","id":7,"result":{}}'],
    ['["2.0","x","ping",{"a":1}]', '{"jsonrpc":"2.0","id":"x","result":{}}'],
    [{ jsonrpc: '2.0', id: null, method: 'ping' }, '{"jsonrpc":"2.0","result":{}}'],
    [{ jsonrpc: '2.0', method: 'ping', extra: [1, 2] }, '{"jsonrpc":"2.0","result":{}}'],
    [{ jsonrpc: '2.0', id: { b: 1, a: [true] }, method: 'ping' }, '{"jsonrpc":"2.0","id":{"a":[true],"b":1},"result":{}}'],
    [{ jsonrpc: '1.0', id: 1, method: 'ping' }, '{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Expected jsonrpc: \\"2.0\\""}}'],
    [{ jsonrpc: '2.0', id: 2, method: 'PING' }, '{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: PING"}}'],
  ];
  for (const [body, want] of cases) {
    const r = await post(srv, body);
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    assert.equal(r.text, want, JSON.stringify(body));
  }
  // Unreadable bodies: -32700 without an id.
  for (const body of ['', '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', '{"jsonrpc":"2.0","id":1,"method":"ping"} x',
    '{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}', '{"id":1,"method":"ping"}', '["2.0",1]']) {
    const r = await post(srv, body);
    assert.equal(r.status, 200);
    assert.equal(r.json.error.code, -32700, body);
    assert.match(r.json.error.message, /^Parse error: .+/);
    assert.ok(!('id' in r.json), body);
  }
  // tools/call without a string name.
  for (const params of [{ name: 5 }, [], undefined, null, {}]) {
    const body = { jsonrpc: '2.0', id: 3, method: 'tools/call' };
    if (params !== undefined) body.params = params;
    const r = await post(srv, body);
    assert.deepEqual(r.json, { jsonrpc: '2.0', id: 3, error: { code: -32602, message: "Missing 'name' in tools/call params" } });
  }
  // Notifications: 202 and nothing else, also with an id.
  const n = await post(srv, { jsonrpc: '2.0', id: 9, method: 'notifications/initialized' });
  assert.equal(n.status, 202);
  assert.equal(n.text, '');
  assert.equal(n.type, null);
  // Unknown tool.
  const u = await call(srv, 'nope', {});
  assert.equal(u.isError, true);
  assert.equal(u.text, 'Unknown tool: nope');
});

test('GET and DELETE answer 405; no key 401; bodies over 16 MiB 413', async () => {
  for (const method of ['GET', 'DELETE']) {
    const r = await post(srv, undefined, { method });
    assert.equal(r.status, 405);
    assert.equal(r.text, '');
  }
  const anon = await post(srv, { jsonrpc: '2.0', id: 1, method: 'ping' }, { key: null });
  assert.equal(anon.status, 401);
  const big = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', params: { pad: 'x'.repeat(16 * 1024 * 1024) } });
  const r = await post(srv, big);
  assert.equal(r.status, 413);
  assert.equal(r.text, 'length limit exceeded');
  // Just under the limit is read.
  const fits = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', params: { pad: 'x'.repeat(16 * 1024 * 1024 - 100) } });
  assert.equal((await post(srv, fits)).text, '{"jsonrpc":"2.0","id":1,"result":{}}');
});

test('initialize and tools/list are the constant answers', async () => {
  for (const params of [undefined, null, { protocolVersion: '2024-11-05' }]) {
    const body = { jsonrpc: '2.0', id: 1, method: 'initialize' };
    if (params !== undefined) body.params = params;
    const r = await post(srv, body);
    assert.equal(
      r.text,
      '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"halvex","version":"0.6.1"}}}',
    );
  }
  const r = await post(srv, { jsonrpc: '2.0', id: 2, method: 'tools/list', params: { cursor: 'x' } });
  const tools = r.json.result.tools;
  assert.deepEqual(Object.keys(r.json.result), ['tools']);
  assert.deepEqual(tools.map((t) => t.name), ['search', 'multi_search', 'collections', 'schema', 'get_document',
    'create_collection', 'upsert_document', 'delete_document', 'delete_collection']);
  for (const t of tools) assert.deepEqual(Object.keys(t), ['description', 'inputSchema', 'name', 'title']);
  assert.deepEqual(tools.filter((t) => 'additionalProperties' in t.inputSchema).map((t) => t.name), ['collections']);
  assert.deepEqual(tools[2].inputSchema, { additionalProperties: false, type: 'object' });
  assert.ok(r.text.includes(
    '{"description":"Get the full schema for a collection including field names, types, and attributes (facet, sort, index, optional).","inputSchema":{"properties":{"collection":{"description":"Collection name","type":"string"}},"required":["collection"],"type":"object"},"name":"schema","title":"Get Collection Schema"}',
  ));
  assert.deepEqual(tools[0].inputSchema.required, ['collection', 'q', 'query_by']);
  assert.deepEqual(Object.keys(tools[0].inputSchema.properties).slice(0, 4), ['collection', 'facet_by', 'filter_by', 'group_by']);
  assert.deepEqual(tools[1].inputSchema.properties.searches.items.properties.q, { type: 'string' });
  assert.deepEqual(tools[5].inputSchema.properties.fields.items.required, ['name', 'type']);
});

test('Origin and protocol-version checks', async () => {
  const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };
  for (const origin of ['http://evil.example', 'http://LOCALHOST', 'http://localhost.evil.example', 'http://a.example:80']) {
    const r = await post(srv, ping, { headers: { origin } });
    assert.equal(r.status, 403, origin);
    assert.equal(r.text, 'Origin not allowed');
  }
  for (const origin of ['http://localhost:3000', 'https://127.0.0.1', 'localhost', 'http://a.example']) {
    assert.equal((await post(srv, ping, { headers: { origin } })).status, 200, origin);
  }
  for (const version of ['2025-06-18', '']) {
    const r = await post(srv, ping, { headers: { 'mcp-protocol-version': version } });
    assert.equal(r.status, 400);
    assert.equal(r.text, 'Unsupported MCP-Protocol-Version');
  }
  assert.equal((await post(srv, ping, { headers: { 'mcp-protocol-version': '2025-11-25' } })).status, 200);
});

test('search: paging clamps, argument errors, limits', async () => {
  const base = { collection: 'b', q: '*', query_by: 'title' };
  for (const [extra, perPage, page] of [
    [{ per_page: 0 }, 1, 1], [{ per_page: 500 }, 250, 1], [{ per_page: '20' }, 10, 1], [{ per_page: -5 }, 10, 1],
    [{ per_page: 12.5 }, 10, 1], [{ page: 0 }, 10, 1], [{ page: 5000 }, 10, 1000],
  ]) {
    const r = await call(srv, 'search', { ...base, ...extra });
    assert.equal(r.isError, false, r.text);
    assert.equal(r.value.per_page, perPage, JSON.stringify(extra));
    assert.equal(r.value.page, page, JSON.stringify(extra));
  }
  const hit = await call(srv, 'search', { collection: 'b', q: 'pear', query_by: 'title' });
  assert.deepEqual(Object.keys(hit.value), ['found', 'out_of', 'page', 'per_page', 'hits', 'facet_counts',
    'search_time_ms', 'search_time_us', 'search_cutoff']);
  assert.deepEqual(hit.value.hits.map((h) => h.document.id), ['b3']);
  const facets = await call(srv, 'search', { ...base, facet_by: 'brand', filter_by: 'brand:=a' });
  assert.equal(facets.value.found, 2);
  assert.equal(facets.value.facet_counts[0].field_name, 'brand');

  const failures = [
    [{}, "Missing required 'collection' argument"],
    [{ ...base, collection: 5 }, "Missing required 'collection' argument"],
    [{ collection: 'b' }, "Missing required 'q' argument"],
    [{ collection: 'b', q: '*' }, "Missing required 'query_by' argument"],
    [{ ...base, collection: 'nope' }, "Collection 'nope' not found"],
    [{ ...base, q: 'x'.repeat(4097) }, '`q` is 4097 characters, exceeding the maximum of 4096.'],
  ];
  for (const [args, message] of failures) {
    const r = await call(srv, 'search', args);
    assert.equal(r.isError, true);
    assert.equal(r.text, message);
  }
  const badFilter = await call(srv, 'search', { ...base, filter_by: 'nofield:=1' });
  assert.equal(badFilter.isError, true);
  const missingArgs = await call(srv, 'search', undefined);
  assert.equal(missingArgs.text, "Missing required 'collection' argument");
});

test('multi_search runs each item as a search', async () => {
  const r = await call(srv, 'multi_search', {
    searches: [{ collection: 'books', q: 'apple', query_by: 'title' }, { collection: 'nope', q: '*', query_by: 'title' }],
  });
  assert.equal(r.hasIsError, false);
  assert.equal(r.value.results.length, 2);
  assert.equal(r.value.results[0].found, 2);
  assert.deepEqual(r.value.results[1], { error: "Collection 'nope' not found" });
  assert.ok(r.text.startsWith('{\n  "results": [\n'));

  const empty = await call(srv, 'multi_search', { searches: [] });
  assert.equal(empty.text, '{\n  "results": []\n}');
  const search = { collection: 'books', q: '*', query_by: 'title' };
  const tooMany = await call(srv, 'multi_search', { searches: Array(51).fill(search) });
  assert.equal(tooMany.isError, true);
  assert.equal(tooMany.text, 'Too many searches: maximum is 50');
  assert.equal((await call(srv, 'multi_search', { searches: Array(50).fill(search) })).value.results.length, 50);
  const notArray = await call(srv, 'multi_search', { searches: {} });
  assert.equal(notArray.text, "Missing required 'searches' array");
});

test('read tools: collections, schema, get_document', async () => {
  const list = await call(srv, 'collections');
  const books = list.value.collections.find((c) => c.name === 'books');
  assert.deepEqual(books, { name: 'books', num_documents: 3, num_fields: 3 });
  const schema = await call(srv, 'schema', { collection: 'b' });
  assert.equal(schema.value.name, 'books');
  assert.equal(schema.value.default_sorting_field, null);
  assert.deepEqual(schema.value.fields[1], { facet: true, name: 'brand', stem: true, type: 'string' });
  assert.equal(schema.value.num_documents, 3);
  const doc = await call(srv, 'get_document', { collection: 'b', id: 'b2' });
  assert.equal(doc.text, '{\n  "brand": "b",\n  "id": "b2",\n  "price": "dear",\n  "title": "dear apple book"\n}');
  assert.equal((await call(srv, 'get_document', { collection: 'books', id: 'zz' })).text, "Document 'zz' not found");
  assert.equal((await call(srv, 'get_document', { collection: 'books' })).text, "Missing required 'id' argument");
});

test('keys: each tool checks its collections with its route action; scoped keys restrict searches', async () => {
  const created = await admin('/keys', 'POST', { description: 'search books', actions: ['documents:search'], collections: ['books'] });
  const key = (await created.json()).value;
  const as = { key };
  // Session methods need only a valid key.
  assert.equal((await post(srv, { jsonrpc: '2.0', id: 1, method: 'ping' }, as)).text, '{"jsonrpc":"2.0","id":1,"result":{}}');
  assert.equal((await post(srv, { jsonrpc: '2.0', id: 1, method: 'tools/list' }, as)).json.result.tools.length, 9);
  assert.equal((await call(srv, 'search', { collection: 'books', q: 'apple', query_by: 'title' }, as)).value.found, 2);
  const denied = await call(srv, 'search', { collection: 'other', q: '*', query_by: 'title' }, as);
  assert.equal(denied.isError, true);
  assert.equal(denied.text, 'API key is not allowed to access this collection.');
  // The alias b is not listed in the key: both names must be allowed.
  assert.equal((await call(srv, 'search', { collection: 'b', q: '*', query_by: 'title' }, as)).text,
    'API key is not allowed to access this collection.');
  const upsert = await call(srv, 'upsert_document', { collection: 'books', document: { id: 'x', title: 't', brand: 'a', price: 'p' } }, as);
  assert.equal(upsert.text, 'API key is not allowed to access this resource.');
  for (const [tool, args] of [['schema', { collection: 'books' }], ['get_document', { collection: 'books', id: 'b1' }],
    ['delete_document', { collection: 'books', id: 'b1' }], ['delete_collection', { collection: 'books' }],
    ['create_collection', { name: 'books2', fields: [{ name: 'title', type: 'string' }] }], ['collections', {}]]) {
    const r = await call(srv, tool, args, as);
    assert.equal(r.text, 'API key is not allowed to access this resource.', tool);
  }
  const multi = await call(srv, 'multi_search', {
    searches: [{ collection: 'books', q: '*', query_by: 'title' }, { collection: 'other', q: '*', query_by: 'title' }],
  }, as);
  assert.equal(multi.value.results[0].found, 3);
  assert.deepEqual(multi.value.results[1], { error: 'API key is not allowed to access this collection.' });
  assert.equal((await admin('/collections/books/documents/b1')).status, 200);

  // The collections tool lists what GET /collections would.
  const lister = (await (await admin('/keys', 'POST', { description: 'l', actions: ['collections:list'], collections: ['shop'] })).json()).value;
  assert.deepEqual((await call(srv, 'collections', {}, { key: lister })).value.collections.map((c) => c.name), ['shop']);

  // A scoped key: filter ANDed, hits limited, a field hidden from documents and highlights.
  const parent = (await (await admin('/keys', 'POST', { description: 'p', actions: ['documents:search'], collections: ['*'] })).json()).value;
  const scoped = scopedKey(parent, { filter_by: 'brand:=a', limit_hits: 2, exclude_fields: 'price' });
  // A field the key hides is one the collection does not have.
  const byPrice = await call(srv, 'search', { collection: 'shop', q: 'cheap', query_by: 'title,price' }, { key: scoped });
  assert.deepEqual([byPrice.isError, byPrice.text], [true, 'Field `price` not found in schema.']);
  for (const args of [{ collection: 'shop', q: 'cheap', query_by: 'title', per_page: 10 },
    { collection: 'shop', q: 'cheap', query_by: 'title', filter_by: 'brand:=[a,b]' }]) {
    const r = await call(srv, 'search', args, { key: scoped });
    assert.equal(r.isError, false, r.text);
    assert.ok(r.value.found <= 2, r.text);
    assert.ok(r.value.hits.length <= 2 && r.value.hits.length > 0);
    for (const h of r.value.hits) {
      assert.equal(h.document.brand, 'a');
      assert.ok(!('price' in h.document));
      assert.ok(h.highlights.every((x) => x.field !== 'price'), JSON.stringify(h.highlights));
      assert.ok(!('price' in (h.highlight ?? {})));
    }
  }
  const viaMulti = await call(srv, 'multi_search', { searches: [{ collection: 'shop', q: 'cheap', query_by: 'price' }, { collection: 'shop', q: 'cheap', query_by: 'title' }] }, { key: scoped });
  assert.deepEqual(viaMulti.value.results[0], { error: 'Field `price` not found in schema.' });
  assert.ok(viaMulti.value.results[1].found <= 2);
  for (const h of viaMulti.value.results[1].hits) assert.ok(!('price' in h.document) && h.highlights.every((x) => x.field !== 'price'));
});

test('create_collection and its refusals', async () => {
  const r = await call(srv, 'create_collection', { name: 'notes', fields: [{ name: 'title', type: 'string' }] });
  assert.equal(r.isError, false, r.text);
  assert.match(r.text, /\n {2}"num_documents": 0,\n/);
  assert.equal(r.value.name, 'notes');
  assert.deepEqual(Object.keys(r.value), [...Object.keys(r.value)].sort());
  assert.equal((await call(srv, 'create_collection', {})).text, 'Invalid schema: missing field `name`');
  assert.equal((await call(srv, 'create_collection', { name: 'b', fields: [] })).text, "An alias with name 'b' already exists");
  assert.equal((await call(srv, 'create_collection', { name: 'notes', fields: [{ name: 't', type: 'string' }] })).text,
    'Collection `notes` already exists.');

  // collections.json cannot be written: an error, and the collection is not kept.
  const file = join(srv.dataDir, 'collections.json');
  renameSync(file, `${file}.saved`);
  mkdirSync(file);
  try {
    const failed = await call(srv, 'create_collection', { name: 'notes2', fields: [{ name: 'title', type: 'string' }] });
    assert.equal(failed.isError, true);
    assert.match(failed.text, /^Failed to persist collections: /);
    const names = (await call(srv, 'collections')).value.collections.map((c) => c.name);
    assert.ok(!names.includes('notes2'));
    assert.equal((await admin('/collections/notes2')).status, 404);
  } finally {
    rmdirSync(file);
    renameSync(`${file}.saved`, file);
  }
});

test('document writes and delete_collection', async () => {
  assert.equal((await call(srv, 'create_collection', { name: 'drop_me', fields: [{ name: 'title', type: 'string' }] })).isError, false);
  const doc = { id: 'n1', title: 'first' };
  assert.equal((await call(srv, 'upsert_document', { collection: 'drop_me', document: doc })).text, '{"id":"n1","success":true}');
  assert.equal((await call(srv, 'upsert_document', { collection: 'drop_me', document: { ...doc, title: 'second' } })).isError, false);
  assert.equal((await call(srv, 'schema', { collection: 'drop_me' })).value.num_documents, 1);
  assert.equal((await call(srv, 'get_document', { collection: 'drop_me', id: 'n1' })).value.title, 'second');

  const failures = [
    ['upsert_document', { collection: 'nope' }, "Missing required 'document' argument"],
    ['upsert_document', { collection: 'nope', document: doc }, "Collection 'nope' not found"],
    ['upsert_document', { collection: 'drop_me', document: { title: 'no id' } }, "Invalid document: Missing or invalid 'id' field"],
    ['upsert_document', { document: doc }, "Missing required 'collection' argument"],
    ['delete_document', { collection: 'drop_me' }, "Missing required 'id' argument"],
    ['delete_document', { collection: 'drop_me', id: 'zz' }, "Document 'zz' not found"],
  ];
  for (const [tool, args, message] of failures) {
    const r = await call(srv, tool, args);
    assert.equal(r.isError, true);
    assert.equal(r.text, message, `${tool} ${JSON.stringify(args)}`);
  }
  const wrongType = await call(srv, 'upsert_document', { collection: 'drop_me', document: { id: 'n2', title: 5 } });
  assert.equal(wrongType.isError, true);
  assert.match(wrongType.text, /^Invalid document: /);

  assert.equal((await admin('/aliases/n1', 'PUT', { collection_name: 'drop_me' })).status, 200);
  for (const name of ['drop_me', 'n1']) {
    assert.equal((await call(srv, 'delete_collection', { collection: name })).text,
      "Cannot delete collection 'drop_me': it has active aliases: n1. Delete the aliases first.");
  }
  assert.equal((await admin('/aliases/n1', 'DELETE')).status, 200);
  assert.equal((await call(srv, 'delete_collection', { collection: 'drop_me' })).text, '{"deleted":true,"name":"drop_me"}');
  assert.equal((await call(srv, 'delete_collection', { collection: 'drop_me' })).text, 'Collection `drop_me` not found.');
  assert.equal((await admin('/collections/drop_me')).status, 404);
  // The files go in a job after the answer: wait (bounded) until they are gone.
  const gone = () => !readdirSync(srv.dataDir).some((f) => f.startsWith('drop_me'));
  for (let i = 0; i < 200 && !gone(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(gone(), readdirSync(srv.dataDir).join(','));
});

test('delete_document honours every segment and the overlay', async () => {
  const live = { name: 'live', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }] };
  assert.equal((await call(srv, 'create_collection', live)).isError, false);
  assert.equal((await call(srv, 'upsert_document', { collection: 'live', document: { id: 'r1', title: 'x' } })).isError, false);
  assert.equal((await call(srv, 'delete_document', { collection: 'live', id: 'r1' })).text, '{"deleted":true,"id":"r1"}');
  assert.equal((await call(srv, 'delete_document', { collection: 'live', id: 'r1' })).text, "Document 'r1' not found");
  assert.equal((await call(srv, 'get_document', { collection: 'live', id: 'r1' })).text, "Document 'r1' not found");
  // Batch: deleting the only document leaves an empty collection.
  assert.equal((await call(srv, 'create_collection', { name: 'single', fields: [{ name: 'title', type: 'string' }] })).isError, false);
  assert.equal((await call(srv, 'upsert_document', { collection: 'single', document: { id: 'a', title: 'x' } })).isError, false);
  assert.equal((await call(srv, 'delete_document', { collection: 'single', id: 'a' })).isError, false);
  assert.equal((await call(srv, 'schema', { collection: 'single' })).value.num_documents, 0);
  assert.equal((await call(srv, 'delete_document', { collection: 'single', id: 'a' })).text, "Document 'a' not found");
});

test('a document in a later segment is found and deleted; deleted copies stay deleted', async () => {
  assert.equal((await call(srv, 'create_collection', shopSchema('multi'))).isError, false);
  await importDocs('multi', ['a', 'b', 'c'].map((brand, i) => ({ id: `m${i + 1}`, title: `t${i}`, brand, price: 'p' })));
  // An update by filter writes the changed document into a segment of its own and marks the
  // old copy deleted in the first.
  const patched = await admin(`/collections/multi/documents?filter_by=${encodeURIComponent('brand:=b')}`, 'PATCH', { price: 'z' });
  const patchedText = await patched.text();
  assert.equal(patched.status, 200, patchedText);
  assert.equal(JSON.parse(patchedText).num_updated, 1, patchedText);
  assert.equal((await call(srv, 'get_document', { collection: 'multi', id: 'm2' })).value.price, 'z');
  assert.equal((await call(srv, 'delete_document', { collection: 'multi', id: 'm2' })).text, '{"deleted":true,"id":"m2"}');
  assert.equal((await call(srv, 'get_document', { collection: 'multi', id: 'm2' })).text, "Document 'm2' not found");
  assert.equal((await call(srv, 'delete_document', { collection: 'multi', id: 'm2' })).text, "Document 'm2' not found");
  const left = await call(srv, 'search', { collection: 'multi', q: '*', query_by: 'title' });
  assert.deepEqual(left.value.hits.map((h) => h.document.id).sort(), ['m1', 'm3']);
  // Upserting an id again replaces it once, whatever segment held it.
  assert.equal((await call(srv, 'upsert_document', { collection: 'multi', document: { id: 'm3', title: 'new', brand: 'a', price: 'p' } })).isError, false);
  assert.equal((await call(srv, 'search', { collection: 'multi', q: '*', query_by: 'title' })).value.found, 2);
});

test('the banner lists the endpoint', () => {
  assert.match(srv.output(), /MCP\S*\s+\S*http:\/\/127\.0\.0\.1:\d+\/api\/mcp/);
});

// Starts the binary on `dataDir` and resolves once /health answers.
async function startOn(dataDir, env = {}) {
  const s = await startOnDir(dataDir, { env, apiKey: 'restart-key' });
  return { base: s.base, apiKey: 'restart-key', child: s.child };
}

test('batch upserts persist across a restart; deletion can be disabled', async () => {
  const dir = join(srv.dataDir, 'restart');
  mkdirSync(dir);
  let s = await startOn(dir);
  try {
    assert.equal((await call(s, 'create_collection', { name: 'kept', fields: [{ name: 'title', type: 'string' }] })).isError, false);
    for (const title of ['one', 'two']) {
      assert.equal((await call(s, 'upsert_document', { collection: 'kept', document: { id: 'k1', title } })).isError, false);
    }
    assert.equal((await call(s, 'collections')).value.collections[0].num_documents, 1);
  } finally {
    await stopChild(s.child);
  }
  s = await startOn(dir, { HALVEX_ALLOW_DROP_COLLECTION: 'false' });
  try {
    assert.equal((await call(s, 'get_document', { collection: 'kept', id: 'k1' })).value.title, 'two');
    assert.equal((await call(s, 'schema', { collection: 'kept' })).value.num_documents, 1);
    const refused = await call(s, 'delete_collection', {});
    assert.equal(refused.text, 'Collection deletion is disabled on this server. Enable via --allow-drop-collection.');
    assert.ok(existsSync(join(dir, 'collections.json')));
  } finally {
    await stopChild(s.child);
  }
});
