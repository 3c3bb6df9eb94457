// Every served route declares what it touches, and answers each kind of key as its declaration
// says. The server writes its route table (HALVEX_TEST_ROUTE_TABLE); a route added without a
// declaration, or with one this table cannot probe, fails here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scopedKey, sendWithKey, startServer } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const RESOURCE = 'API key is not allowed to access this resource.';
const COLLECTION = 'API key is not allowed to access this collection.';
const fields = [
  { name: 'title', type: 'string' },
  { name: 'author', type: 'string', facet: true },
];
// The routes whose body or query may name further collections, and what they name: each
// declares it, and its handler checks those collections too.
const namedCollections = {
  'GET /collections/{name}/documents/search': ['history_collection', 'join_targets'],
  'POST /multi_search': ['join_targets'],
  'POST /api/mcp': ['join_targets'],
  'POST /conversations/models': ['history_collection'],
  'PUT /conversations/models/{id}': ['history_collection'],
  'POST /analytics/rules': ['rule_collections'],
  'GET /analytics/rules': ['rule_collections'],
  'GET /analytics/rules/{name}': ['rule_collections'],
  'PUT /analytics/rules/{name}': ['rule_collections'],
  'DELETE /analytics/rules/{name}': ['rule_collections'],
  'POST /analytics/events': ['rule_collections'],
  'POST /analytics/flush': ['rule_collections'],
};

// Probes of a declared name: a request through the key's own collection that names one
// outside it. Rules: `pqdest` reads books, the key's own, and writes to secretdest.
const ruleProbes = {
  'POST /analytics/rules': { body: { name: 'pq3', type: 'popular_queries', collection: 'books', event_type: 'search', params: { destination_collection: 'secretdest' } } },
  'GET /analytics/rules/{name}': {},
  'PUT /analytics/rules/{name}': { body: { params: { destination_collection: 'secretdest', limit: 3 } } },
  'DELETE /analytics/rules/{name}': {},
  'POST /analytics/events': { path: '/analytics/events', body: { name: 'pqdest', event_type: 'search', data: { q: 'x' } } },
};
// JOINs: a books-only key's JOIN into secret finds nothing, as a JOIN into no collection.
const joinFilter = '$secret(title:secret)';
const joinProbes = {
  'GET /collections/{name}/documents/search': async (key) => {
    const r = await fetch(`${srv.base}/collections/books/documents/search?q=*&query_by=title&filter_by=${encodeURIComponent(joinFilter)}`, { headers: { 'X-TYPESENSE-API-KEY': key } });
    assert.equal(r.status, 200);
    return (await r.json()).found;
  },
  'POST /multi_search': async (key) => {
    const r = await fetch(`${srv.base}/multi_search`, {
      method: 'POST', headers: { ...json, 'X-TYPESENSE-API-KEY': key },
      body: JSON.stringify({ searches: [{ collection: 'books', q: '*', query_by: 'title', filter_by: joinFilter }] }),
    });
    assert.equal(r.status, 200);
    return (await r.json()).results[0].found;
  },
  'POST /api/mcp': async (key) => {
    const r = await fetch(`${srv.base}/api/mcp`, {
      method: 'POST', headers: { ...json, 'X-TYPESENSE-API-KEY': key },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'search', arguments: { collection: 'books', q: '*', query_by: 'title', filter_by: joinFilter } } }),
    });
    assert.equal(r.status, 200);
    const { result } = await r.json();
    assert.ok(!result.isError, result.content[0].text);
    return JSON.parse(result.content[0].text).found;
  },
};

const tableDir = mkdtempSync(join(tmpdir(), 'halvex-routes-'));
const tableFile = join(tableDir, 'routes.jsonl');

let srv;
const keys = {};
let allKeyId;

async function call(key, method, path, body) {
  const r = await sendWithKey(srv.base, key, method, path, body);
  return { status: r.status, message: r.value?.message };
}

const admin = (method, path, body) => call(srv.apiKey, method, path, body);
const fill = (pattern, values) => pattern.replace(/\{(\w+)\}/g, (_, p) => values[p] ?? `nosuch-${p}`);

// Routes whose collections come from the body or the items they name: a request naming
// `secret` that the books-only key must not get through, built per registration.
const mcpCall = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'schema', arguments: { collection: 'secret' } } };
const requestSamples = {
  'POST /collections': { body: { name: 'secret2', fields } },
  'POST /multi_search': { body: { searches: [{ collection: 'secret', q: '*', query_by: 'title' }] } },
  'PUT /aliases/{name}': { params: { name: 'newalias' }, body: { collection_name: 'secret' } },
  'GET /aliases/{name}': { params: { name: 'secretalias' } },
  'DELETE /aliases/{name}': { params: { name: 'secretalias' } },
  'POST /analytics/rules': {
    body: { name: 'pq2', type: 'popular_queries', collection: 'secret', event_type: 'search', params: { destination_collection: 'secretdest' } },
  },
  'GET /analytics/rules/{name}': { params: { name: 'pqsecret' } },
  'PUT /analytics/rules/{name}': {
    params: { name: 'pqsecret' },
    body: { type: 'popular_queries', collection: 'secret', event_type: 'search', params: { destination_collection: 'secretdest' } },
  },
  'DELETE /analytics/rules/{name}': { params: { name: 'pqsecret' } },
  'POST /analytics/events': { body: { name: 'pqsecret', event_type: 'search', data: { q: 'x' } } },
  // Flushes only the rules of the key's collections: nothing to refuse but the filtered key.
  'POST /analytics/flush': { filtered: true },
  'POST /keys': {
    body: { description: 'k', actions: ['*'], collections: ['secret'] },
    message: 'API key is not allowed to create a key with more rights than its own.',
  },
  'GET /keys/{id}': { params: () => ({ id: String(allKeyId) }), message: RESOURCE },
  'DELETE /keys/{id}': { params: () => ({ id: String(allKeyId) }), message: RESOURCE },
  // Each tool checks its collection and answers in JSON-RPC: the route itself admits the key.
  'POST /api/mcp': { body: mcpCall, filtered: true },
  'GET /api/mcp': { filtered: true },
  'DELETE /api/mcp': { filtered: true },
};

before(async () => {
  srv = await startServer({ args: ['--api-base', 'http://127.0.0.1:1'], env: { HALVEX_TEST_ROUTE_TABLE: tableFile } });
  for (const [name, mode] of [['books', 'batch'], ['booksrt', 'realtime'], ['secret', 'batch'], ['bcopy', 'batch'], ['bcopyrt', 'realtime']]) {
    assert.equal((await admin('POST', '/collections', { name, index_mode: mode, fields })).status, 200);
  }
  assert.equal((await admin('POST', '/collections', { name: 'secretdest', fields: [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }] })).status, 200);
  assert.equal((await admin('PUT', '/aliases/secretalias', { collection_name: 'secret' })).status, 200);
  // A books document that references a secret one, for the JOIN probes.
  assert.equal((await admin('PATCH', '/collections/books', { fields: [{ name: 'sid', type: 'string', reference: 'secret.id', optional: true }] })).status, 200);
  assert.equal((await admin('POST', '/collections/secret/documents', { id: 's1', title: 'secret', author: 'x' })).status, 201);
  assert.equal((await admin('POST', '/collections/books/documents', { id: 'b1', title: 'book', author: 'y', sid: 's1' })).status, 201);
  assert.equal((await admin('POST', '/analytics/rules', {
    name: 'pqdest', type: 'popular_queries', collection: 'books', event_type: 'search', params: { destination_collection: 'secretdest' },
  })).status, 200);
  assert.equal((await admin('POST', '/analytics/rules', {
    name: 'pqsecret', type: 'popular_queries', collection: 'secret', event_type: 'search', params: { destination_collection: 'secretdest' },
  })).status, 200);
  const make = async (collections) => {
    const r = await fetch(`${srv.base}/keys`, {
      method: 'POST', headers: { ...json, 'X-TYPESENSE-API-KEY': srv.apiKey },
      body: JSON.stringify({ description: 'k', actions: ['*'], collections }),
    });
    return r.json();
  };
  keys.bootstrap = srv.apiKey;
  const all = await make(['*']);
  keys.all = all.value;
  allKeyId = all.id;
  keys.booksOnly = (await make(['books', 'booksrt'])).value;
  keys.scoped = scopedKey((await make(['bcopy', 'bcopyrt'])).value, { filter_by: 'author:=ann' });
});

after(async () => {
  await srv?.stop();
  rmSync(tableDir, { recursive: true, force: true });
});

const admitted = (r, what) => assert.ok(r.status !== 401 && r.status !== 403, `${what}: ${r.status} ${r.message}`);
function refused(r, message, what) {
  assert.equal(r.status, 403, `${what}: ${r.status} ${r.message}`);
  assert.equal(r.message, message, what);
}

test('a test-only variable set at start is named by a WARN', async () => {
  const plain = srv.output().replace(/\x1b\[[0-9;]*m/g, '');
  assert.match(plain, /WARN halvex_server: Test-only environment variables are set variables=HALVEX_TEST_ROUTE_TABLE/);
});

test('every route declares what it touches and answers every key by it', async () => {
  const routes = readFileSync(tableFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(routes.length >= 94, `${routes.length} registrations`);
  const undeclared = routes.filter((r) => r.scope === 'undeclared').map((r) => `${r.method} ${r.pattern}`);
  assert.deepEqual(undeclared, [], 'routes without a declaration');

  for (const { method, pattern, scope } of routes) {
    const what = `${method} ${pattern} (${scope})`;
    const at = (values) => fill(pattern, values);
    switch (scope) {
      case 'open':
        if (pattern.startsWith('/api/update')) break; // answers without a key; not probed
        for (const key of Object.values(keys)) admitted(await call(key, method, at({})), what);
        break;
      case 'path':
      case 'path_whole': {
        // Another collection than the key's: refused by the collection check.
        refused(await call(keys.booksOnly, method, at({ name: 'secret' })), COLLECTION, `${what} books-only`);
        refused(await call(keys.scoped, method, at({ name: 'secret' })), COLLECTION, `${what} scoped`);
        // Keys for every collection pass; a missing collection keeps the probe harmless.
        admitted(await call(keys.all, method, at({ name: 'nosuch' })), `${what} all`);
        admitted(await call(keys.bootstrap, method, at({ name: 'nosuch' })), `${what} bootstrap`);
        if (scope === 'path') {
          // The key's own collection, with no body: a refused or empty write at most.
          admitted(await call(keys.booksOnly, method, at({ name: 'books' })), `${what} books-only own`);
          admitted(await call(keys.scoped, method, at({ name: 'bcopyrt' })), `${what} scoped own`);
        } else {
          refused(await call(keys.scoped, method, at({ name: 'bcopyrt' })), RESOURCE, `${what} scoped own`);
        }
        break;
      }
      case 'request':
      case 'request_whole': {
        const sample = requestSamples[`${method} ${pattern}`];
        assert.ok(sample, `${what}: no probe in this table`);
        const params = typeof sample.params === 'function' ? sample.params() : sample.params ?? {};
        const path = at(params);
        if (sample.filtered) {
          for (const [name, key] of Object.entries(keys)) {
            const r = await call(key, method, path, sample.body);
            if (scope === 'request_whole' && name === 'scoped') refused(r, RESOURCE, `${what} scoped`);
            else admitted(r, `${what} ${name}`);
          }
          break;
        }
        refused(await call(keys.booksOnly, method, path, sample.body), sample.message ?? COLLECTION, `${what} books-only`);
        if (scope === 'request_whole') {
          refused(await call(keys.scoped, method, path, sample.body), RESOURCE, `${what} scoped`);
        }
        // Keys for every collection pass the checks: probed where that changes nothing.
        if (method === 'GET') {
          admitted(await call(keys.all, method, path), `${what} all`);
          admitted(await call(keys.bootstrap, method, path), `${what} bootstrap`);
        }
        break;
      }
      case 'server_read':
        for (const key of Object.values(keys)) admitted(await call(key, method, at({})), what);
        break;
      case 'server_read_all':
      case 'server_change':
        refused(await call(keys.booksOnly, method, at({})), RESOURCE, `${what} books-only`);
        refused(await call(keys.scoped, method, at({})), RESOURCE, `${what} scoped`);
        // No body and missing ids: the probe changes nothing.
        admitted(await call(keys.all, method, at({})), `${what} all`);
        admitted(await call(keys.bootstrap, method, at({})), `${what} bootstrap`);
        break;
      default:
        assert.fail(`${what}: unknown declaration`);
    }
  }
  // Every route that names further collections declares them, and no other route does.
  for (const { method, pattern, names } of routes) {
    assert.deepEqual([...names].sort(), namedCollections[`${method} ${pattern}`] ?? [], `${method} ${pattern} names`);
  }
  for (const { method, pattern, names } of routes.filter((r) => r.names.includes('rule_collections'))) {
    const route = `${method} ${pattern}`;
    if (method === 'GET' && pattern === '/analytics/rules') {
      const r = await fetch(`${srv.base}/analytics/rules`, { headers: { 'X-TYPESENSE-API-KEY': keys.booksOnly } });
      assert.deepEqual((await r.json()).rules, [], `${route}: a rule writing outside the key is not listed`);
      continue;
    }
    if (route === 'POST /analytics/flush') continue; // flushes only what the key may touch
    const probe = ruleProbes[route];
    assert.ok(probe, `${route}: no rule probe`);
    const path = probe.path ?? fill(pattern, { name: 'pqdest' });
    refused(await call(keys.booksOnly, method, path, probe.body), COLLECTION, `${route} destination outside the key`);
  }
  for (const { method, pattern, names } of routes.filter((r) => r.names.includes('join_targets'))) {
    const probe = joinProbes[`${method} ${pattern}`];
    assert.ok(probe, `${method} ${pattern}: no JOIN probe`);
    assert.equal(await probe(keys.all), 1, `${method} ${pattern} all`);
    assert.equal(await probe(keys.booksOnly), 0, `${method} ${pattern} books-only`);
  }
  assert.equal((await admin('GET', '/analytics/rules/pqdest')).status, 200);

  // The fixtures are as they were.
  const names = (await (await fetch(`${srv.base}/collections`, { headers: { 'X-TYPESENSE-API-KEY': srv.apiKey } })).json()).map((c) => c.name).sort();
  assert.deepEqual(names, ['bcopy', 'bcopyrt', 'books', 'booksrt', 'secret', 'secretdest']);
});
