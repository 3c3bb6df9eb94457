// Synonym sets, stop-word sets and stemming dictionaries as a key may read them, and curation as
// a key may see it. Naming a set in a search, or attaching one to a collection, needs the right
// to read it, and a set that does not exist is refused alike; what the operator attached applies
// to every search. A rule's pins and hides are echoed only to keys whose view is whole, and a
// rule's filter is read against the complete schema.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startServer, scopedKey, sendWithKey } from './harness.mjs';

let srv;
let provider;
let nlModel;
let limitedKey; // may search and change `shop` and `fresh`, read no server-wide set
let readerKey; // may search every collection and read synonym and stop-word sets
let keyA; // scoped to tenant A
let keyNoSecret; // scoped without the field `secret`

const admin = (method, path, body) => sendWithKey(srv.base, srv.apiKey, method, path, body);
const answer = (r) => [r.status, r.text];
const denied = [403, '{"message":"API key is not allowed to access this resource."}'];
const found = (r) => r.value?.found ?? r.value?.results?.[0]?.found;
const mcpCall = (key, name, args) => sendWithKey(srv.base, key, 'POST', '/api/mcp',
  { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } });

before(async () => {
  provider = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      // The NL model leaves the search as it is.
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: '{}' } }] }));
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  srv = await startServer();

  // Each set turns a word that no document holds into a match for `apple`.
  assert.equal((await admin('PUT', '/synonym_sets/syn', { items: [{ id: '1', synonyms: ['zebraword', 'apple'] }] })).status, 200);
  assert.equal((await admin('PUT', '/stopwords/stop', { stopwords: ['zebraword'] })).status, 200);
  const dict = await srv.fetch('/stemming/dictionaries/import?id=dict', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: '{"word":"zebraword","root":"apple"}',
  });
  assert.equal(dict.status, 200);

  assert.equal((await admin('POST', '/collections', { name: 'shop', fields: [{ name: 'title', type: 'string' }] })).status, 200);
  assert.equal((await admin('POST', '/collections/shop/documents', { id: '1', title: 'apple pie' })).status, 201);

  let r = await admin('POST', '/nl_search_models', {
    model_name: 'openai/o3-mini', api_url: `http://127.0.0.1:${provider.address().port}/v1/chat/completions`, max_bytes: 500,
  });
  assert.equal(r.status, 200, r.text);
  nlModel = r.value.id;

  r = await admin('POST', '/keys', {
    description: 'limited', actions: ['documents:search', 'collections:create', 'collections:update', 'collections:get'],
    collections: ['shop', 'fresh'],
  });
  assert.equal(r.status, 200, r.text);
  limitedKey = r.value.value;
  r = await admin('POST', '/keys', {
    description: 'reader', actions: ['documents:search', 'synonym_sets:get', 'stopwords:get'], collections: ['*'],
  });
  assert.equal(r.status, 200, r.text);
  readerKey = r.value.value;
  for (const path of ['/synonym_sets/syn', '/stopwords/stop', '/stemming/dictionaries/dict']) {
    assert.deepEqual(answer(await sendWithKey(srv.base, limitedKey, 'GET', path)), denied, path);
  }
  r = await admin('POST', '/keys', { description: 'parent', actions: ['*'], collections: ['*'] });
  assert.equal(r.status, 200, r.text);
  keyA = scopedKey(r.value.value, { filter_by: 'tenant:=A' });
  keyNoSecret = scopedKey(r.value.value, { exclude_fields: 'secret' });
});

after(async () => {
  await srv?.stop();
  provider?.closeAllConnections?.();
  provider?.close();
});

// Every road on which a search names sets: [road, (key, extra parameters) => answer]. The
// probe asks for `zebraword`, or for `apple zebraword` with no token dropped: found 0 without
// the set, 1 with it.
const search = (key, q, extra, more = '') => sendWithKey(srv.base, key, 'GET',
  `/collections/shop/documents/search?q=${encodeURIComponent(q)}&query_by=title&drop_tokens_threshold=0&${new URLSearchParams(extra)}${more}`);
const searchRoads = [
  ['search', (key, q, extra) => search(key, q, extra)],
  ['search, cached', (key, q, extra) => search(key, q, extra, '&use_cache=true')],
  ['nl search', (key, q, extra) => search(key, q, extra, `&nl_query=true&nl_model_id=${nlModel}`)],
  ['multi_search item', (key, q, extra) => sendWithKey(srv.base, key, 'POST', '/multi_search',
    { searches: [{ collection: 'shop', q, query_by: 'title', drop_tokens_threshold: 0, ...extra }] })],
  ['multi_search common parameters', (key, q, extra) => sendWithKey(srv.base, key, 'POST',
    `/multi_search?${new URLSearchParams(extra)}`,
    { searches: [{ collection: 'shop', q, query_by: 'title', drop_tokens_threshold: 0 }] })],
];
// [kind, query, the set's name, name => parameters]
const probes = [
  ['synonym set', 'zebraword', 'syn', (name) => ({ synonym_sets: name })],
  ['stop-word set', 'apple zebraword', 'stop', (name) => ({ stopwords: name })],
];

test('a search names a synonym or stop-word set only with the right to read it', async () => {
  for (const [road, send] of searchRoads) {
    for (const [kind, q, real, named] of probes) {
      const what = `${kind} on ${road}`;
      // Without the set nothing is found; with it the bootstrap key and a reader find the document.
      const control = await send(limitedKey, q, {});
      assert.equal(control.status, 200, `${what}: ${control.text}`);
      assert.equal(found(control), 0, what);
      for (const key of [srv.apiKey, readerKey]) {
        const r = await send(key, q, named(real));
        assert.equal(r.status, 200, `${what}: ${r.text}`);
        assert.equal(found(r), 1, what);
      }
      // The limited key is refused, for a set that exists and one that does not alike.
      assert.deepEqual(answer(await send(limitedKey, q, named(real))), denied, what);
      assert.deepEqual(answer(await send(limitedKey, q, named('nothing_here'))), denied, what);
    }
  }
  // A list of no names names no set.
  const blank = await search(limitedKey, 'zebraword', { synonym_sets: ' , ' });
  assert.equal(blank.status, 200, blank.text);
  assert.equal(found(blank), 0);
});

test('a preset names a synonym or stop-word set only with the right to read it', async () => {
  const presetKey = async (actions) => {
    const r = await admin('POST', '/keys', { description: 'presets', collections: ['*'],
      actions: ['documents:search', 'presets:create', 'presets:get', ...actions] });
    assert.equal(r.status, 200, r.text);
    return r.value.value;
  };
  const writer = await presetKey([]);
  const reader = await presetKey(['synonym_sets:get', 'stopwords:get']);
  const put = (key, id, value) => sendWithKey(srv.base, key, 'PUT', `/presets/${id}`, { value });
  // [query, the preset's value]: found 0 without the set, 1 with it.
  const naming = [
    ['zebraword', { synonym_sets: 'syn' }],
    ['apple zebraword', { stopwords: 'stop' }],
    ['apple zebraword', { searches: [{ collection: 'shop' }, { stopwords: 'stop' }] }],
  ];
  for (const [q, value] of naming) {
    const what = JSON.stringify(value);
    assert.deepEqual(answer(await put(writer, 'mine', value)), denied, what);
    const unknown = JSON.parse(JSON.stringify(value).replace(/"(syn|stop)"/, '"nothing_here"'));
    assert.deepEqual(answer(await put(writer, 'mine', unknown)), denied, what);
    assert.equal((await admin('GET', '/presets/mine')).status, 404, what);
    const used = await search(writer, q, { preset: 'mine' });
    assert.equal(used.status, 200, used.text);
    assert.equal(found(used), 0, what);
    // A key that may read the set writes the preset, and every key that may use it gets the set.
    assert.equal((await put(reader, 'theirs', value)).status, 200, what);
    if (!value.searches) assert.equal(found(await search(writer, q, { preset: 'theirs' })), 1, what);
  }
  // A preset that names no set needs no such right.
  for (const value of [{ per_page: 5 }, { synonym_sets: ' , ' }]) {
    assert.equal((await put(writer, 'plain', value)).status, 200, JSON.stringify(value));
  }
  for (const id of ['theirs', 'plain']) assert.equal((await admin('DELETE', `/presets/${id}`)).status, 200);
});

test('a collection attaches a synonym set or a stemming dictionary only with the right to read it', async () => {
  const dictField = (dict) => [{ name: 'title', type: 'string', stem_dictionary: dict }];
  // [what, name => request by the limited key]
  const attachRoads = [
    ['create, synonym set', (name) => sendWithKey(srv.base, limitedKey, 'POST', '/collections',
      { name: 'fresh', fields: [{ name: 'title', type: 'string' }], synonym_sets: [name] })],
    ['create, dictionary', (name) => sendWithKey(srv.base, limitedKey, 'POST', '/collections',
      { name: 'fresh', fields: dictField(name) })],
    ['change, synonym set', (name) => sendWithKey(srv.base, limitedKey, 'PATCH', '/collections/shop',
      { synonym_sets: [name] })],
    ['change, dictionary', (name) => sendWithKey(srv.base, limitedKey, 'PATCH', '/collections/shop',
      { fields: [{ name: 'body', type: 'string', optional: true, stem_dictionary: name }] })],
  ];
  for (const [what, send] of attachRoads) {
    assert.deepEqual(answer(await send('syn')), denied, what);
    assert.deepEqual(answer(await send('dict')), denied, what);
    assert.deepEqual(answer(await send('nothing_here')), denied, what);
  }
  for (const args of [
    { name: 'fresh', fields: [{ name: 'title', type: 'string' }], synonym_sets: ['syn'] },
    { name: 'fresh', fields: dictField('dict') },
    { name: 'fresh', fields: dictField('nothing_here') },
  ]) {
    const tool = await mcpCall(limitedKey, 'create_collection', args);
    assert.equal(tool.status, 200, tool.text);
    assert.equal(tool.value.result.isError, true, tool.text);
    assert.match(tool.value.result.content[0].text, /not allowed to access this resource/);
  }
  assert.equal((await admin('GET', '/collections/fresh')).status, 404);
  const shop = (await admin('GET', '/collections/shop')).value;
  assert.equal(shop.synonym_sets, undefined, JSON.stringify(shop));
  assert.deepEqual(shop.fields.map((f) => f.name), ['title']);
  assert.equal(found(await search(limitedKey, 'zebraword', {})), 0);

  // What the operator attaches applies to every search of the collection.
  assert.equal((await admin('PATCH', '/collections/shop', { synonym_sets: ['syn'] })).status, 200);
  assert.equal(found(await search(limitedKey, 'zebraword', {})), 1);
  assert.equal((await admin('PATCH', '/collections/shop', { synonym_sets: [] })).status, 200);
  assert.equal((await admin('POST', '/collections', { name: 'stemmed', fields: dictField('dict') })).status, 200);
  assert.equal((await admin('POST', '/collections/stemmed/documents', { id: '1', title: 'apple pie' })).status, 201);
  const stemmed = await sendWithKey(srv.base, readerKey, 'GET', '/collections/stemmed/documents/search?q=zebraword&query_by=title');
  assert.equal(found(stemmed), 1, stemmed.text);
});

// A collection with tenants A and B and a hidden field, and a curation set the operator
// attached: a rule that pins and hides documents of both tenants, and one that filters by the
// hidden field. Made once.
let tenantsReady;
function tenants() {
  tenantsReady ??= (async () => {
    assert.equal((await admin('POST', '/collections', {
      name: 'tenants',
      fields: [
        { name: 'title', type: 'string' },
        { name: 'tenant', type: 'string' },
        { name: 'secret', type: 'bool' },
      ],
    })).status, 200);
    const docs = [
      { id: 'a1', title: 'apple one', tenant: 'A', secret: true },
      { id: 'a2', title: 'apple two', tenant: 'A', secret: false },
      { id: 'b1', title: 'apple bee', tenant: 'B', secret: true },
      { id: 'b2', title: 'apple bee two', tenant: 'B', secret: false },
    ];
    for (const d of docs) assert.equal((await admin('POST', '/collections/tenants/documents', d)).status, 201);
    assert.equal((await admin('PUT', '/curation_sets/pins', {
      items: [
        { id: 'p', rule: { query: 'apple' }, includes: [{ id: 'b1', position: 1 }, { id: 'a1', position: 2 }], excludes: [{ id: 'b2' }] },
        { id: 'q', rule: { query: 'classified' }, filter_by: 'secret:=true', replace_query: '*' },
      ],
    })).status, 200);
    assert.equal((await admin('PATCH', '/collections/tenants', { curation_sets: ['pins'] })).status, 200);
  })();
  return tenantsReady;
}

// [road, (key, parameters) => answer of the one search]
const curatedRoads = [
  ['search', (key, params) => sendWithKey(srv.base, key, 'GET',
    `/collections/tenants/documents/search?query_by=title&${new URLSearchParams(params)}`)],
  ['multi_search', async (key, params) => {
    const r = await sendWithKey(srv.base, key, 'POST', '/multi_search',
      { searches: [{ collection: 'tenants', query_by: 'title', ...params }] });
    const one = r.value?.results?.[0];
    return { status: one?.code ?? r.status, value: one, text: one ? JSON.stringify(one) : r.text };
  }],
];
const hitIds = (r) => r.value.hits.map((h) => h.document.id);

test("a filtered key is shown no rule's pin or hide outside its filter", async () => {
  await tenants();
  for (const [road, send] of curatedRoads) {
    // The bootstrap key is shown the rule's pins and hides.
    let r = await send(srv.apiKey, { q: 'apple' });
    assert.equal(r.status, 200, `${road}: ${r.text}`);
    assert.equal(r.value.request_params.pinned_hits, 'b1:1,a1:2', road);
    assert.equal(r.value.request_params.hidden_hits, 'b2', road);
    // Tenant A's key gets its own documents, and no id of tenant B anywhere in the answer.
    r = await send(keyA, { q: 'apple' });
    assert.equal(r.status, 200, `${road}: ${r.text}`);
    assert.deepEqual(hitIds(r).sort(), ['a1', 'a2'], road);
    assert.doesNotMatch(r.text, /b1|b2/, road);
    // Its own pins are echoed as it gave them.
    r = await send(keyA, { q: 'apple', pinned_hits: 'a2:1' });
    assert.equal(r.value.request_params.pinned_hits, 'a2:1', `${road}: ${r.text}`);
    assert.equal(hitIds(r)[0], 'a2', road);
  }
});

test("a rule's filter on a field hidden from the key applies as the operator wrote it", async () => {
  await tenants();
  for (const [road, send] of curatedRoads) {
    const full = await send(srv.apiKey, { q: 'classified' });
    assert.deepEqual(hitIds(full).sort(), ['a1', 'b1'], `${road}: ${full.text}`);
    // The key's searches that trigger the rule answer, and nothing names the field.
    let r = await send(keyNoSecret, { q: 'classified' });
    assert.equal(r.status, 200, `${road}: ${r.text}`);
    assert.deepEqual(hitIds(r).sort(), ['a1', 'b1'], road);
    assert.doesNotMatch(r.text, /secret/, road);
    // The key's own parameters still do not know the field.
    r = await send(keyNoSecret, { q: 'apple', filter_by: 'secret:=true' });
    assert.equal(r.status, 400, `${road}: ${r.text}`);
  }
});
