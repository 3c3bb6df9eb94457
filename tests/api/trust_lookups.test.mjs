// What a limited key reaches by naming things: a vector query's document id, a write's id, a
// conversation id, a preset and a curation set. A hidden document answers as an absent one, a
// conversation belongs to the rights that started it, and using a preset or a curation set
// needs the right to read it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startServer, scopedKey, sendWithKey } from './harness.mjs';

let srv;
let provider;
let parent; // a stored key with every action on every collection
let keyA; // parent scoped to tenant A
let keyB; // parent scoped to tenant B
let convModel;
let nlModel;

const HIDDEN = 'hidden-b';
const ABSENT = 'absent-x';
const admin = (method, path, body) => sendWithKey(srv.base, srv.apiKey, method, path, body);

// Realtime with every document in the overlay, realtime with every document in a segment, batch.
const collections = ['rt_overlay', 'rt_segment', 'batch'];
const schema = (name) => ({
  name,
  index_mode: name === 'batch' ? 'batch' : 'realtime',
  fields: [
    { name: 'title', type: 'string' },
    { name: 'tenant', type: 'string', facet: true },
    { name: 'emb', type: 'float[]', num_dim: 3 },
  ],
});
// Three documents of tenant A on the unit axes, and tenant B's document whose vector a lookup
// by id would give away.
const docs = [
  { id: 'a1', title: 'apple one', tenant: 'A', emb: [1, 0, 0] },
  { id: 'a2', title: 'apple two', tenant: 'A', emb: [0, 1, 0] },
  { id: 'a3', title: 'apple three', tenant: 'A', emb: [0, 0, 1] },
  { id: HIDDEN, title: 'apple hidden', tenant: 'B', emb: [0.6, 0.8, 0] },
];

before(async () => {
  provider = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      // The NL model asks for JSON; the conversation model gets the same text as its answer.
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: '{}' } }] }));
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${provider.address().port}/v1/chat/completions`;
  srv = await startServer();
  for (const name of collections) {
    assert.equal((await admin('POST', '/collections', schema(name))).status, 200);
    const r = await srv.fetch(`/collections/${name}/documents/import?action=create`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
    });
    assert.equal(r.status, 200);
    assert.ok((await r.text()).split('\n').every((l) => JSON.parse(l).success), name);
  }
  assert.equal((await admin('POST', '/collections/rt_segment/documents/compact')).status, 200);
  const described = (await admin('GET', '/collections/rt_segment')).value;
  assert.equal(described.overlay.num_documents, 0, JSON.stringify(described));
  assert.equal((await admin('GET', '/collections/rt_overlay')).value.overlay.num_documents, docs.length);

  const created = await admin('POST', '/keys', { description: 'parent', actions: ['*'], collections: ['*'] });
  assert.equal(created.status, 200, created.text);
  parent = created.value.value;
  keyA = scopedKey(parent, { filter_by: 'tenant:=A' });
  keyB = scopedKey(parent, { filter_by: 'tenant:=B' });
  let r = await admin('POST', '/conversations/models', { model_name: 'openai/gpt-4o', vllm_url: url, max_bytes: 100000 });
  assert.equal(r.status, 200, r.text);
  convModel = r.value;
  r = await admin('POST', '/nl_search_models', { model_name: 'openai/o3-mini', api_url: url, max_bytes: 500 });
  assert.equal(r.status, 200, r.text);
  nlModel = r.value.id;
});

after(async () => {
  await srv?.stop();
  provider?.closeAllConnections?.();
  provider?.close();
});

// Every road that takes a vector query by document id: [name, (collection, vector query, key)
// => { status, text }].
const vectorRoads = [
  ['search', (c, vq, key) => sendWithKey(srv.base, key, 'GET',
    `/collections/${c}/documents/search?q=*&query_by=title&vector_query=${encodeURIComponent(vq)}`)],
  ['multi_search', (c, vq, key) => sendWithKey(srv.base, key, 'POST', '/multi_search',
    { searches: [{ collection: c, q: '*', query_by: 'title', vector_query: vq }] })],
  ['multi_search union', (c, vq, key) => sendWithKey(srv.base, key, 'POST', '/multi_search',
    { union: true, searches: [{ collection: c, q: '*', query_by: 'title', vector_query: vq }] })],
  ['conversation', (c, vq, key) => sendWithKey(srv.base, key, 'GET',
    `/collections/${c}/documents/search?q=apple&query_by=title&conversation=true&conversation_model_id=${convModel.id}&vector_query=${encodeURIComponent(vq)}`)],
  ['nl search', (c, vq, key) => sendWithKey(srv.base, key, 'GET',
    `/collections/${c}/documents/search?q=apple&query_by=title&nl_query=true&nl_model_id=${nlModel}&vector_query=${encodeURIComponent(vq)}`)],
];

const byId = (id) => `emb:(id:${id}, k:10)`;
// The answer with the id named in it made neutral, so two ids' answers compare.
const neutral = (answer, id) => [answer.status, answer.text.replaceAll(id, 'ID')];
const hitIds = (value) => (value.hits ?? value.results?.[0]?.hits ?? []).map((h) => h.document.id).sort();

test("a vector query by id looks the document up as the key sees the collection", async () => {
  for (const c of collections) {
    for (const [road, send] of vectorRoads) {
      const what = `${road} on ${c}`;
      // The document is there, and the key's own documents are found by their ids.
      const full = await send(c, byId(HIDDEN), srv.apiKey);
      assert.equal(full.status, 200, `${what}: ${full.text}`);
      const own = await send(c, byId('a1'), keyA);
      assert.equal(own.status, 200, `${what}: ${own.text}`);
      if (road !== 'conversation') assert.deepEqual(hitIds(own.value), ['a1', 'a2', 'a3'], what);

      // Tenant B's document is to key A what an id that names nothing is: no ranking by its
      // vector, and no way to tell it from an absent one.
      const hidden = await send(c, byId(HIDDEN), keyA);
      const absent = await send(c, byId(ABSENT), keyA);
      assert.deepEqual(neutral(hidden, HIDDEN), neutral(absent, ABSENT), what);
      assert.match(hidden.text, /Document `hidden-b` not found for vector lookup\./, what);
      // Key B may use it.
      assert.equal((await send(c, byId(HIDDEN), keyB)).status, 200, what);
    }
  }
});

test('a write whose body cannot be typed answers alike for a hidden id and an absent one', async () => {
  for (const c of collections) {
    for (const action of ['create', 'upsert', 'emplace']) {
      const what = `${action} on ${c}`;
      const write = (id) => sendWithKey(srv.base, keyA, 'POST', `/collections/${c}/documents?action=${action}`,
        { id, title: 'x', tenant: 7, emb: [0, 0, 1] });
      const hidden = await write(HIDDEN);
      const absent = await write(ABSENT);
      assert.equal(hidden.status, 400, `${what}: ${hidden.text}`);
      assert.deepEqual(neutral(hidden, HIDDEN), neutral(absent, ABSENT), what);
      // Nothing was written.
      const stored = await admin('GET', `/collections/${c}/documents/${HIDDEN}`);
      assert.deepEqual([stored.status, stored.value.tenant, stored.value.title], [200, 'B', 'apple hidden'], what);
      assert.equal((await admin('GET', `/collections/${c}/documents/${ABSENT}`)).status, 404, what);
    }
    // A body that types still meets the key's filter: tenant B's id stays out of reach.
    const typed = await sendWithKey(srv.base, keyA, 'POST', `/collections/${c}/documents?action=upsert`,
      { id: HIDDEN, title: 'x', tenant: 'A', emb: [0, 0, 1] });
    assert.equal(typed.status, 403, typed.text);
  }
});

test('a conversation belongs to the rights of the key that started it', async () => {
  const history = convModel.history_collection;
  const turn = (key, id) => sendWithKey(srv.base, key, 'GET',
    `/collections/batch/documents/search?q=apple&query_by=title&conversation=true&conversation_model_id=${convModel.id}` +
    (id ? `&conversation_id=${id}` : ''));
  const started = await turn(keyA);
  assert.equal(started.status, 200, started.text);
  const id = started.value.conversation.conversation_id;
  assert.match(id, /^[0-9a-f]{32}$/);
  const stored = async () => (await admin('GET', `/collections/${history}`)).value.num_documents;
  const before = await stored();

  const unknown = await turn(keyB, 'f'.repeat(32));
  assert.deepEqual([unknown.status, unknown.text], [400, '{"message":"Conversation not found."}']);
  // Other rights: another filter, the parent itself, the bootstrap key.
  for (const other of [keyB, parent, srv.apiKey]) {
    const r = await turn(other, id);
    assert.deepEqual([r.status, r.text], [unknown.status, unknown.text]);
  }
  assert.equal(await stored(), before, 'no turn was appended');

  // The same rights continue it: key A, and key A made again with an expiry.
  const again = await turn(keyA, id);
  assert.equal(again.status, 200, again.text);
  assert.equal(again.value.conversation.conversation_history.length, 4);
  const renewed = scopedKey(parent, { filter_by: 'tenant:=A', expires_at: 4102444800 });
  const third = await turn(renewed, id);
  assert.equal(third.status, 200, third.text);
  assert.equal(third.value.conversation.conversation_id, id);
  assert.equal(third.value.conversation.conversation_history.length, 6);
});

// A key that may search and change `batch` and `shop` but read neither presets nor curation
// sets; made once.
let limitedKey;
const denied = [403, '{"message":"API key is not allowed to access this resource."}'];
const answer = (r) => [r.status, r.text];
async function limited() {
  if (limitedKey) return limitedKey;
  const made = await admin('POST', '/keys', {
    description: 'limited', actions: ['documents:search', 'collections:create', 'collections:update', 'collections:get'],
    collections: ['batch', 'shop', 'fresh'],
  });
  assert.equal(made.status, 200, made.text);
  limitedKey = made.value.value;
  for (const path of ['/presets/tenant_b', '/curation_sets/cur']) {
    assert.deepEqual(answer(await sendWithKey(srv.base, limitedKey, 'GET', path)), denied, path);
  }
  return limitedKey;
}

test('a preset is used only by a key that may read it', async () => {
  assert.equal((await admin('PUT', '/presets/tenant_b', { value: { filter_by: 'tenant:=B', sort_by: '_text_match:desc' } })).status, 200);
  const key = await limited();
  // A named preset and an unknown one answer alike, on every road that takes one.
  const presetRoads = [
    ['search', (k, p) => sendWithKey(srv.base, k, 'GET', `/collections/batch/documents/search?q=*&query_by=title&preset=${p}`)],
    ['search, cached', (k, p) => sendWithKey(srv.base, k, 'GET', `/collections/batch/documents/search?q=*&query_by=title&use_cache=true&preset=${p}`)],
    ['multi_search item', (k, p) => sendWithKey(srv.base, k, 'POST', '/multi_search',
      { searches: [{ collection: 'batch', q: '*', query_by: 'title', preset: p }] })],
    ['multi_search', (k, p) => sendWithKey(srv.base, k, 'POST', '/multi_search',
      { preset: p, searches: [{ collection: 'batch', q: '*', query_by: 'title' }] })],
  ];
  for (const [road, send] of presetRoads) {
    // A key that may read presets gets the preset's filter (and fills the cache).
    const full = await send(srv.apiKey, 'tenant_b');
    assert.equal(full.status, 200, `${road}: ${full.text}`);
    const refused = await send(key, 'tenant_b');
    assert.doesNotMatch(refused.text, /tenant:=B/, road);
    assert.deepEqual(answer(refused), denied, road);
    assert.deepEqual(neutral(await send(key, 'nothing_here'), 'nothing_here'), neutral(refused, 'tenant_b'), road);
  }
});

test('a curation set is attached only by a key that may read it', async () => {
  assert.equal((await admin('PUT', '/curation_sets/cur', {
    items: [{ id: 'i1', rule: { query: 'apple' }, metadata: { note: 'set metadata' } }],
  })).status, 200);
  assert.equal((await admin('POST', '/collections', { name: 'shop', fields: [{ name: 'title', type: 'string' }] })).status, 200);
  assert.equal((await admin('POST', '/collections/shop/documents', { id: '1', title: 'apple' })).status, 201);
  const key = await limited();
  // By a schema change, a new collection or the agent tool.
  assert.deepEqual(answer(await sendWithKey(srv.base, key, 'PATCH', '/collections/shop', { curation_sets: ['cur'] })), denied);
  const fresh = { name: 'fresh', fields: [{ name: 'title', type: 'string' }], curation_sets: ['cur'] };
  assert.deepEqual(answer(await sendWithKey(srv.base, key, 'POST', '/collections', fresh)), denied);
  const tool = await sendWithKey(srv.base, key, 'POST', '/api/mcp',
    { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'create_collection', arguments: fresh } });
  assert.equal(tool.status, 200, tool.text);
  assert.equal(tool.value.result.isError, true, tool.text);
  assert.equal((await admin('GET', '/collections/fresh')).status, 404);
  const search = await sendWithKey(srv.base, key, 'GET', '/collections/shop/documents/search?q=apple&query_by=title');
  assert.equal(search.value.metadata, undefined, search.text);
  // A change that names no set goes on as before; the bootstrap key attaches the set.
  assert.equal((await sendWithKey(srv.base, key, 'PATCH', '/collections/shop', { metadata: { a: 1 } })).status, 200);
  assert.equal((await admin('PATCH', '/collections/shop', { curation_sets: ['cur'] })).status, 200);
  const curated = await sendWithKey(srv.base, key, 'GET', '/collections/shop/documents/search?q=apple&query_by=title');
  assert.deepEqual(curated.value.metadata, { note: 'set metadata' });
});
