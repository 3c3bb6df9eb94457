// A numeric field compared with a value that is no number inside a JOIN answers 400 with the
// parser's message, as outside one, on every road: search, multi-search, export, update and
// delete by filter and the MCP search tool; a scoped key's own filter is refused on every road
// without a word of its text. A curation item whose filter a search of its collection would
// refuse is refused when stored, and a natural-language search with a key filter that does not
// parse is refused before the model is asked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { scopedKey, sendWithKey, startServer } from './harness.mjs';
import { filterRoads, joinFixture } from './filter_roads.mjs';

let srv;
let provider;
let modelCalls = 0;
let nlModel;
let allKey;
let productsOnlyKey;
const admin = (method, path, body) => sendWithKey(srv.base, srv.apiKey, method, path, body);

// [filter, the value the message names]
const bad = [
  ['$brands(score:>2x)', '2x'],
  ['$brands(score:!=2x)', '2x'],
  ['$brands(score:<9x)', '9x'],
  ['$brands(score:[1..abc])', 'abc'],
  ['$brands(score:=[1,2x])', '2x'],
  ['title:=one || $brands(score:>2x)', '2x'],
  ['(title:=one && $brands(score:>2x))', '2x'],
];
const message = (value) => `Invalid numeric value \`${value}\` for field \`score\` in filter expression.`;
// What a filter the request did not send answers: none of its text.
const hidden = 'A filter of the API key, a preset, a curation rule or a language model does not parse for this collection.';
const enc = encodeURIComponent;

// Every road a filter takes, as `key` sends it: { status, message, found }.
const roads = filterRoads(() => srv.base);

const exported = async () => (await admin('GET', '/collections/products/documents/export')).text;

before(async () => {
  provider = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      modelCalls += 1;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: JSON.stringify({ q: '*' }) } }] }));
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  srv = await startServer();
  ({ allKey, productsOnlyKey } = await joinFixture(srv, { curation_sets: ['promo'] }));
  const m = await admin('POST', '/nl_search_models', {
    model_name: 'openai/o3-mini', api_url: `http://127.0.0.1:${provider.address().port}/v1/chat/completions`, max_bytes: 500,
  });
  assert.equal(m.status, 200, m.text);
  nlModel = m.value.id;
});

after(async () => {
  await srv?.stop();
  provider?.closeAllConnections?.();
  provider?.close();
});

test('a value that is no number inside a JOIN answers 400 on every road and changes nothing', async () => {
  const before = await exported();
  for (const [f, value] of bad) {
    for (const [road, run] of Object.entries(roads)) {
      const r = await run(srv.apiKey, f);
      assert.deepEqual({ status: r.status, message: r.message }, { status: 400, message: message(value) }, `${road}: ${f}`);
    }
  }
  assert.equal(await exported(), before);
  // The same JOIN with a number answers as before.
  assert.equal((await roads.search(srv.apiKey, '$brands(score:>2)')).found, 1);
  assert.equal((await roads['multi-search'](srv.apiKey, '$brands(score:[1..abc]) || title:=one')).status, 400);
});

test("a scoped key's own JOIN with a value that is no number is refused, not empty", async () => {
  const before = await exported();
  for (const [f] of bad) {
    const key = scopedKey(allKey, { filter_by: f });
    for (const [road, run] of Object.entries(roads)) {
      const r = await run(key, 'price:>0');
      assert.deepEqual({ status: r.status, message: r.message }, { status: 400, message: hidden }, `${road}: ${f}`);
    }
    const byId = await sendWithKey(srv.base, key, 'GET', '/collections/products/documents/p1');
    assert.deepEqual({ status: byId.status, message: byId.value?.message }, { status: 400, message: hidden }, `GET by id: ${f}`);
  }
  assert.equal(await exported(), before);
  // A JOIN to a collection the key may not read tells nothing of its fields: it matches nothing.
  for (const [f] of bad.slice(0, 2)) {
    const r = await roads.search(scopedKey(productsOnlyKey, { filter_by: f }), 'price:>0');
    assert.deepEqual({ status: r.status, found: r.found }, { status: 200, found: 0 }, f);
    const own = await roads.search(productsOnlyKey, f);
    assert.deepEqual({ status: own.status, found: own.found }, { status: 200, found: 0 }, f);
  }
});

test('a curation item whose filter its collection refuses is refused when stored', async () => {
  const item = (filter_by) => ({ id: 'i1', rule: { query: '*' }, filter_by });
  for (const [f, want] of [
    ['price:>5x', 'Invalid numeric value `5x` for field `price` in filter expression.'],
    ['$brands(score:>2x)', message('2x')],
    ['nosuch:=1', 'Unknown field `nosuch` in filter expression.'],
  ]) {
    const set = await admin('PUT', '/curation_sets/promo', { items: [item(f)] });
    assert.deepEqual({ status: set.status, message: set.value?.message }, { status: 400, message: want }, `set: ${f}`);
    const one = await admin('PUT', '/curation_sets/promo/items/i1', item(f));
    assert.equal(one.status, 400, `item: ${f}`);
  }
  assert.equal((await admin('GET', '/curation_sets/promo')).status, 404);
  assert.equal((await admin('PUT', '/curation_sets/promo', { items: [item('price:>15')] })).status, 200);
  assert.equal((await admin('PUT', '/curation_sets/promo/items/i2', item('price:>5x'))).status, 400);
  assert.deepEqual((await admin('GET', '/curation_sets/promo')).value.items.map((i) => i.id), ['i1']);
  const s = await roads.search(srv.apiKey, '');
  assert.deepEqual({ status: s.status, found: s.found }, { status: 200, found: 1 });

  // A set no collection lists has no schema to be read by: it is stored, and a collection may
  // not list it later.
  assert.equal((await admin('PUT', '/curation_sets/later', { items: [item('price:>5x')] })).status, 200);
  const later = await admin('PATCH', '/collections/products', { curation_sets: ['later'] });
  assert.deepEqual({ status: later.status, message: later.value?.message }, {
    status: 400,
    message: 'The `filter_by` of curation item `i1` in set `later` does not parse for collection `products`: '
      + 'Invalid numeric value `5x` for field `price` in filter expression.',
  });
  // The collection still lists `promo` alone: its rule still narrows the search.
  const still = await roads.search(srv.apiKey, '');
  assert.deepEqual({ status: still.status, found: still.found }, { status: 200, found: 1 });
});

test('a natural-language search whose key filter does not parse is refused before the model is asked', async () => {
  const nl = (key) => sendWithKey(srv.base, key, 'GET',
    `/collections/products/documents/search?q=${enc('cheap things')}&query_by=title&nl_query=true&nl_model_id=${nlModel}`);
  for (const f of ['$brands(score:>2x)', 'price:>5x', 'nosuch:=1']) {
    modelCalls = 0;
    const r = await nl(scopedKey(allKey, { filter_by: f }));
    assert.deepEqual({ status: r.status, message: r.value?.message, calls: modelCalls }, { status: 400, message: hidden, calls: 0 }, f);
  }
  modelCalls = 0;
  const ok = await nl(scopedKey(allKey, { filter_by: '$brands(score:>2)' }));
  assert.equal(ok.status, 200, ok.text);
  assert.equal(modelCalls, 1);
});
