// What a limited key may touch beyond documents: analytics rules and events, keys it mints,
// the fields it sees on every read path, override routes through aliases, and a multi-search
// that uses the very collection its key was checked against (HALVEX_TEST_HOLD_CHECKED_FILE
// holds a checked request while the file it names exists, so the alias can move in between).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { importLines, scopedKey, sendWithKey, startServer } from './harness.mjs';

const RESOURCE = 'API key is not allowed to access this resource.';
const COLLECTION = 'API key is not allowed to access this collection.';
const holdDir = mkdtempSync(join(tmpdir(), 'halvex-hold-'));
const holdFile = join(holdDir, 'hold');

let srv;
const keys = {};

const send = (key, method, path, body) => sendWithKey(srv.base, key, method, path, body);
const admin = (method, path, body) => send(srv.apiKey, method, path, body);

async function makeKey(actions, collections) {
  const r = await admin('POST', '/keys', { description: 'k', actions, collections });
  assert.equal(r.status, 200, r.text);
  return r.value.value;
}

const tenantFields = [
  { name: 'title', type: 'string' },
  { name: 'tenant', type: 'string', facet: true },
  { name: 'clicks', type: 'int32' },
];

before(async () => {
  srv = await startServer({ env: { HALVEX_TEST_HOLD_CHECKED_FILE: holdFile } });
  for (const name of ['books', 'authors', 'secret']) {
    assert.equal((await admin('POST', '/collections', { name, fields: tenantFields })).status, 200);
  }
  assert.equal((await admin('POST', '/collections', {
    name: 'secretdest', fields: [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }],
  })).status, 200);
  await importLines(srv, 'books', [
    { id: 'a1', title: 'first of a', tenant: 'A', clicks: 0 },
    { id: 'a2', title: 'second of a', tenant: 'A', clicks: 0 },
    { id: 'b1', title: 'first of b', tenant: 'B', clicks: 0 },
  ]);
  await importLines(srv, 'secret', [{ id: 's1', title: 'secret one', tenant: 'A', clicks: 0 }]);
  keys.c = await makeKey(['*'], ['books', 'authors']);
  keys.e = scopedKey(keys.c, { filter_by: 'tenant:=A' });
});

after(async () => {
  rmSync(holdDir, { recursive: true, force: true });
  await srv?.stop();
});

test('a filtered key changes no analytics rule and its events name only documents it sees', async () => {
  const rule = { name: 'clk', type: 'counter', collection: 'books', event_type: 'click', params: { counter_field: 'clicks' } };
  // Rules are collection-wide: creating, changing and deleting them is refused.
  for (const [method, path, body] of [
    ['POST', '/analytics/rules', { ...rule, name: 'mine' }],
    ['PUT', '/analytics/rules/mine', { type: 'counter', collection: 'books', event_type: 'click', params: { counter_field: 'clicks' } }],
  ]) {
    const r = await send(keys.e, method, path, body);
    assert.equal(r.status, 403, `${method} ${path}: ${r.text}`);
    assert.equal(r.value.message, RESOURCE);
  }
  assert.equal((await admin('POST', '/analytics/rules', rule)).status, 200);
  const del = await send(keys.e, 'DELETE', '/analytics/rules/clk');
  assert.equal(del.status, 403, del.text);
  assert.equal((await admin('GET', '/analytics/rules/clk')).status, 200);
  assert.equal((await send(keys.e, 'GET', '/analytics/rules/clk')).status, 200);

  // A document outside the filter answers as an absent one, and nothing is counted for it.
  const event = (data) => send(keys.e, 'POST', '/analytics/events', { name: 'clk', event_type: 'click', data });
  for (const [data, id] of [
    [{ doc_id: 'b1' }, 'b1'],
    [{ doc_id: 'nosuch' }, 'nosuch'],
    [{ doc_ids: ['a1', 'b1'] }, 'b1'],
    [{ doc_id: 'a2', doc_ids: ['b1'] }, 'b1'],
  ]) {
    const r = await event(data);
    assert.deepEqual([r.status, r.value], [404, { message: `Document \`${id}\` not found.` }], JSON.stringify(data));
  }
  assert.equal((await event({ doc_id: 'a1' })).status, 200);
  // The flush writes whatever is pending for the collection: not for a filtered key.
  const flush = await send(keys.e, 'POST', '/analytics/flush');
  assert.deepEqual([flush.status, flush.value.message], [403, RESOURCE]);
  assert.equal((await admin('POST', '/analytics/flush')).status, 200);
  const clicks = async (id) => (await admin('GET', `/collections/books/documents/${id}`)).value.clicks;
  assert.deepEqual([await clicks('a1'), await clicks('a2'), await clicks('b1')], [1, 0, 0]);
  // A key without a filter still counts any document of its collections.
  assert.equal((await send(keys.c, 'POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'b1' } })).status, 200);
  assert.equal((await admin('DELETE', '/analytics/rules/clk')).status, 200);
});

test('an analytics rule is shown, deleted and fed only by a key for its source and destination', async () => {
  const pq = (name, collection, destination) => ({
    name, type: 'popular_queries', collection, event_type: 'search', params: { destination_collection: destination },
  });
  assert.equal((await admin('POST', '/analytics/rules', [pq('outdest', 'books', 'secretdest'), pq('indest', 'books', 'authors')])).status, 200);
  // Key c holds books and authors, not secretdest.
  for (const [method, path, body] of [
    ['GET', '/analytics/rules/outdest'],
    ['DELETE', '/analytics/rules/outdest'],
    ['PUT', '/analytics/rules/outdest', { params: { destination_collection: 'secretdest', limit: 5 } }],
    ['POST', '/analytics/events', { name: 'outdest', event_type: 'search', data: { q: 'x' } }],
  ]) {
    const r = await send(keys.c, method, path, body);
    assert.deepEqual([r.status, r.value?.message], [403, COLLECTION], `${method} ${path}`);
  }
  assert.equal((await admin('GET', '/analytics/rules/outdest')).status, 200);
  const listed = (await send(keys.c, 'GET', '/analytics/rules')).value.rules.map((r) => r.name);
  assert.deepEqual(listed, ['indest']);
  assert.equal((await send(keys.c, 'GET', '/analytics/rules/indest')).status, 200);
  assert.equal((await send(keys.c, 'POST', '/analytics/events', { name: 'indest', event_type: 'search', data: { q: 'x' } })).status, 200);
  for (const name of ['outdest', 'indest']) assert.equal((await admin('DELETE', `/analytics/rules/${name}`)).status, 200);
});

test('a scoped key with any restriction mints no key', async () => {
  const restrictions = [
    { include_fields: 'title' },
    { exclude_fields: 'tenant' },
    { filter_by: 'tenant:=A' },
    { limit_hits: 5 },
  ];
  for (const params of restrictions) {
    const scoped = scopedKey(keys.c, params);
    const r = await send(scoped, 'POST', '/keys', { description: 'x', actions: ['*'], collections: ['books'] });
    assert.equal(r.status, 403, `${JSON.stringify(params)}: ${r.text}`);
  }
  // A scoped key that restricts nothing keeps its parent's rights.
  const plain = scopedKey(keys.c, {});
  assert.equal((await send(plain, 'POST', '/keys', { description: 'x', actions: ['*'], collections: ['books'] })).status, 200);
});

test("a scoped key's fields apply on every route that returns its documents", async () => {
  const mcpGet = async (key, id) => {
    const r = await send(key, 'POST', '/api/mcp', {
      jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'get_document', arguments: { collection: 'books', id } },
    });
    assert.equal(r.status, 200, r.text);
    assert.ok(!r.value.result.isError, r.text);
    return JSON.parse(r.value.result.content[0].text);
  };
  // Each read gives the documents it returns (every document has the same fields).
  const reads = {
    'by id': async (key) => [(await send(key, 'GET', '/collections/books/documents/a1')).value],
    'mcp get_document': async (key) => [await mcpGet(key, 'a1')],
    export: async (key) => {
      const r = await send(key, 'GET', '/collections/books/documents/export');
      assert.equal(r.status, 200, r.text);
      return r.text.trim().split('\n').map((l) => JSON.parse(l));
    },
    // Searched by a field the key shows: one it hides is a field the collection does not have.
    search: async (key, shown) => {
      const by = shown.includes('title') ? 'title' : 'tenant';
      const r = await send(key, 'GET', `/collections/books/documents/search?q=*&query_by=${by}`);
      assert.equal(r.status, 200, r.text);
      return r.value.hits.map((h) => h.document);
    },
  };
  const cases = [
    [{ include_fields: 'title,tenant' }, ['tenant', 'title']],
    [{ exclude_fields: 'clicks,tenant' }, ['id', 'title']],
    [{ include_fields: 'title,clicks', exclude_fields: 'clicks' }, ['title']],
    [{ filter_by: 'tenant:=A', exclude_fields: 'title' }, ['clicks', 'id', 'tenant']],
  ];
  for (const [params, shown] of cases) {
    const key = scopedKey(keys.c, params);
    for (const [route, read] of Object.entries(reads)) {
      const docs = await read(key, shown);
      assert.ok(docs.length > 0, route);
      for (const doc of docs) {
        assert.deepEqual(Object.keys(doc).sort(), shown, `${route} with ${JSON.stringify(params)}`);
      }
    }
  }
});

test('override routes check the collection an alias names', async () => {
  assert.equal((await admin('PUT', '/aliases/hidden', { collection_name: 'secret' })).status, 200);
  // A key that lists the alias but not its target.
  const aliasOnly = await makeKey(['*'], ['hidden']);
  for (const [method, path] of [
    ['GET', '/collections/hidden/overrides'],
    ['GET', '/collections/hidden/overrides/o1'],
    ['PUT', '/collections/hidden/overrides/o1'],
    ['DELETE', '/collections/hidden/overrides/o1'],
  ]) {
    const r = await send(aliasOnly, method, path, method === 'PUT' ? {} : undefined);
    assert.deepEqual([r.status, r.value?.message], [403, COLLECTION], `${method} ${path}`);
  }
  // Names the key holds keep their fixed answers, existing or not.
  const both = await makeKey(['*'], ['hidden', 'secret', 'nowhere']);
  assert.deepEqual([(await send(both, 'GET', '/collections/hidden/overrides')).text], ['{"overrides":[]}']);
  assert.equal((await send(both, 'GET', '/collections/nowhere/overrides/o1')).status, 404);
  assert.equal((await admin('DELETE', '/aliases/hidden')).status, 200);
});

// Waits until the server's output shows `pattern`; the bound only stops a broken run.
async function untilLogged(pattern, from) {
  const deadline = Date.now() + 30000;
  while (!pattern.test(srv.output().slice(from))) {
    if (Date.now() > deadline) throw new Error(`never logged ${pattern}\n${srv.output()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a multi-search searches the collection its alias named when the key was checked', async () => {
  const booksOnly = await makeKey(['*'], ['books', 'shelf']);
  const cases = [
    ['plain', { searches: [{ collection: 'shelf', q: '*', query_by: 'title' }] }, (v) => v.results[0].hits],
    ['union', { union: true, searches: [{ collection: 'shelf', q: '*', query_by: 'title' }] }, (v) => v.hits],
  ];
  for (const [what, body, hitsOf] of cases) {
    assert.equal((await admin('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);
    writeFileSync(holdFile, '');
    const from = srv.output().length;
    let answer;
    try {
      answer = send(booksOnly, 'POST', '/multi_search', body);
      // Checked against books; the alias moves to a collection the key may not touch before
      // the search runs.
      await untilLogged(/Checked request held/, from);
      assert.equal((await admin('PUT', '/aliases/shelf', { collection_name: 'secret' })).status, 200);
    } finally {
      rmSync(holdFile, { force: true });
    }
    const r = await answer;
    assert.equal(r.status, 200, r.text);
    const ids = hitsOf(r.value).map((h) => h.document.id).sort();
    assert.deepEqual(ids, ['a1', 'a2', 'b1'], what);
    // Checked again, the moved alias is refused.
    assert.equal((await send(booksOnly, 'POST', '/multi_search', body)).status, 403, what);
  }
  assert.ok(!existsSync(holdFile));
  assert.equal((await admin('DELETE', '/aliases/shelf')).status, 200);
});

test("a conversation's turn goes to the history collection its alias named when the key was checked", async () => {
  const provider = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: 'an answer' } }] }));
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  try {
    const historyFields = ['conversation_id', 'model_id', 'role', 'message'].map((name) => ({ name, type: 'string' }))
      .concat([{ name: 'timestamp', type: 'int64' }]);
    for (const name of ['hist_checked', 'hist_other']) {
      assert.equal((await admin('POST', '/collections', { name, index_mode: 'realtime', fields: historyFields })).status, 200);
    }
    assert.equal((await admin('PUT', '/aliases/hist', { collection_name: 'hist_checked' })).status, 200);
    const model = await admin('POST', '/conversations/models', {
      model_name: 'openai/gpt-4o', vllm_url: `http://127.0.0.1:${provider.address().port}/v1/chat/completions`,
      max_bytes: 100000, history_collection: 'hist',
    });
    assert.equal(model.status, 200, model.text);
    const key = await makeKey(['*'], ['books', 'hist', 'hist_checked']);
    writeFileSync(holdFile, '');
    const from = srv.output().length;
    let answer;
    try {
      answer = send(key, 'GET', `/collections/books/documents/search?q=first&query_by=title&conversation=true&conversation_model_id=${model.value.id}`);
      await untilLogged(/Checked request held/, from);
      assert.equal((await admin('PUT', '/aliases/hist', { collection_name: 'hist_other' })).status, 200);
    } finally {
      rmSync(holdFile, { force: true });
    }
    const r = await answer;
    assert.equal(r.status, 200, r.text);
    const count = async (name) => (await admin('GET', `/collections/${name}`)).value.num_documents;
    assert.deepEqual([await count('hist_checked'), await count('hist_other')], [2, 0]);
  } finally {
    await new Promise((r) => provider.close(r));
  }
});
