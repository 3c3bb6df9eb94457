// Curation sets: the eight /curation_sets endpoints, curation_sets.json across restarts and
// failed writes, the fixed override answers, and curation rules applied to searches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { KEY, newDataDir, serve, ids } from './admin_server.mjs';

// `books`: curation_sets ["c"], six documents a..f ordered by n.
async function books(s, name = 'books', mode = 'batch') {
  const schema = {
    name,
    index_mode: mode,
    curation_sets: ['c'],
    fields: [
      { name: 'title', type: 'string' },
      { name: 'brand', type: 'string', facet: true },
      { name: 'a', type: 'int32' },
      { name: 'b', type: 'int32' },
      { name: 'c', type: 'int32' },
      { name: 'n', type: 'int32', sort: true },
    ],
  };
  const created = await s.send('POST', '/collections', schema);
  assert.equal(created.status, 200, await created.text());
  const docs = ['a', 'b', 'c', 'd', 'e', 'f'].map((id, i) => ({
    id, title: `book ${id}`, brand: i % 2 ? 'b' : 'a', a: 1, b: 2, c: 3, n: i,
  }));
  if (mode === 'batch') {
    const r = await s.call(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
    });
    assert.equal(r.status, 200);
  } else {
    for (const d of docs) assert.equal((await s.send('POST', `/collections/${name}/documents`, d)).status, 201);
  }
}

const put = async (s, items) => {
  const [status, text] = await s.answer('PUT', '/curation_sets/c', { items });
  assert.equal(status, 200, text);
};

test('curation sets and items are managed with their exact answers', async () => {
  const dir = newDataDir();
  const s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/curation_sets'), [200, '[]']);
    assert.deepEqual(
      await s.answer('PUT', '/curation_sets/c', {
        name: 'b', items: [{ id: 'i1', rule: { query: 'apple' }, metadata: { b: 1, a: 2 }, priority: 9 }],
      }),
      [200, '{"name":"c","items":[{"id":"i1","rule":{"query":"apple"},"metadata":{"a":2,"b":1}}]}']);
    assert.deepEqual(await s.answer('GET', '/curation_sets/b'), [404, '{"message":"Curation set `b` not found."}']);
    for (const name of ['b', 'a', 'B']) {
      assert.equal((await s.send('PUT', `/curation_sets/${name}`, { description: name, items: [] })).status, 200);
    }
    assert.deepEqual(await s.answer('GET', '/curation_sets'), [200,
      '[{"description":"B","items":[],"name":"B"},{"description":"a","items":[],"name":"a"},' +
      '{"description":"b","items":[],"name":"b"},' +
      '{"items":[{"id":"i1","metadata":{"a":2,"b":1},"rule":{"query":"apple"}}],"name":"c"}]']);

    // Refusals leave the set as it was.
    assert.deepEqual(
      await s.answer('PUT', '/curation_sets/c', { items: [{ id: 'ok', rule: {} }, { rule: {} }] }),
      [400, '{"message":"Every curation item must have an `id`."}']);
    const refusals = [
      ['/curation_sets/c', { items: [{ id: 'x', rule: {}, includes: [{ id: 'd', position: -1 }] }] },
        /invalid value: integer `-1`, expected usize/],
      ['/curation_sets/c', { items: [{ id: 'x', rule: {}, effective_from_ts: 1.5 }] },
        /invalid type: floating point `1.5`, expected i64/],
      ['/curation_sets/c', { items: [{ id: 'x' }] }, /missing field `rule`/],
      ['/curation_sets/c', { name: 'c' }, /missing field `items`/],
      ['/curation_sets/c', { items: [{ id: null, rule: {} }] }, /invalid type: null, expected a string/],
      ['/curation_sets/c', { items: [['x', {}]] }, /invalid length 2, expected struct CurationItem with 13 elements/],
      ['/curation_sets/c/items/x', '{"rule":{},"rule":{}}', /duplicate field `rule`/],
      ['/curation_sets/none/items/x', { id: 'x' }, /missing field `rule`/],
    ];
    for (const [path, body, pattern] of refusals) {
      const [status, text] = await s.answer('PUT', path, body);
      assert.equal(status, 422, text);
      assert.match(text, pattern);
    }
    assert.deepEqual(await s.answer('GET', '/curation_sets/c'),
      [200, '{"name":"c","items":[{"id":"i1","rule":{"query":"apple"},"metadata":{"a":2,"b":1}}]}']);

    // Items: the path id wins, new ids go last, an existing id keeps its place.
    assert.deepEqual(await s.answer('PUT', '/curation_sets/c/items/i2', { id: 'other', rule: {} }), [200, '{"id":"i2","rule":{}}']);
    assert.deepEqual(await s.answer('PUT', '/curation_sets/c/items/i0',
      ['ignored', { query: 'q', match: null, filter_by: null, tags: [] }, [], null, null, null, null, null, null, false, null, 5, null]),
    [200, '{"id":"i0","rule":{"query":"q","tags":[]},"includes":[],"stop_processing":false,"effective_to_ts":5}']);
    assert.deepEqual(await s.answer('PUT', '/curation_sets/c/items/i1', { rule: { query: 'pear' } }), [200, '{"id":"i1","rule":{"query":"pear"}}']);
    assert.deepEqual(await s.answer('GET', '/curation_sets/c/items'), [200,
      '[{"id":"i1","rule":{"query":"pear"}},{"id":"i2","rule":{}},' +
      '{"effective_to_ts":5,"id":"i0","includes":[],"rule":{"query":"q","tags":[]},"stop_processing":false}]']);
    assert.deepEqual(await s.answer('GET', '/curation_sets/c/items/i2'), [200, '{"id":"i2","rule":{}}']);
    assert.deepEqual(await s.answer('PUT', '/curation_sets/none/items/x', { rule: {} }), [404, '{"message":"Curation set `none` not found."}']);
    assert.deepEqual(await s.answer('GET', '/curation_sets/none/items'), [404, '{"message":"Curation set `none` not found."}']);
    for (const method of ['GET', 'DELETE']) {
      assert.deepEqual(await s.answer(method, '/curation_sets/none/items/x'), [404, '{"message":"Curation item `x` not found in set `none`."}']);
      assert.deepEqual(await s.answer(method, '/curation_sets/c/items/X'), [404, '{"message":"Curation item `X` not found in set `c`."}']);
    }

    // Two items x: GET gives the first, DELETE removes both.
    assert.equal((await s.send('PUT', '/curation_sets/r', {
      items: [{ id: 'x', rule: { query: '1' } }, { id: 'y', rule: {} }, { id: 'x', rule: { query: '2' } }],
    })).status, 200);
    assert.deepEqual(await s.answer('GET', '/curation_sets/r/items/x'), [200, '{"id":"x","rule":{"query":"1"}}']);
    assert.deepEqual(await s.answer('DELETE', '/curation_sets/r/items/x'), [200, '{"id":"x"}']);
    assert.deepEqual(await s.answer('GET', '/curation_sets/r'), [200, '{"name":"r","items":[{"id":"y","rule":{}}]}']);
    assert.deepEqual(await s.answer('DELETE', '/curation_sets/r/items/y'), [200, '{"id":"y"}']);
    assert.deepEqual(await s.answer('GET', '/curation_sets/r/items'), [200, '[]']);

    assert.deepEqual(await s.answer('DELETE', '/curation_sets/a'), [200, '{"name":"a"}']);
    assert.deepEqual(await s.answer('DELETE', '/curation_sets/a'), [404, '{"message":"Curation set `a` not found."}']);
    assert.equal(readFileSync(join(dir, 'curation_sets.json'), 'utf8').split('\n').slice(0, 5).join('\n'),
      '[\n  {\n    "name": "B",\n    "description": "B",\n    "items": []');
    for (const name of ['B', 'b', 'c', 'r']) assert.equal((await s.call(`/curation_sets/${name}`, { method: 'DELETE' })).status, 200);
    assert.equal(readFileSync(join(dir, 'curation_sets.json'), 'utf8'), '[]');
  } finally {
    await s.stop();
  }
});

test('override routes give fixed answers for any collection', async () => {
  const s = await serve(newDataDir());
  try {
    assert.deepEqual(await s.answer('GET', '/collections/any/overrides'), [200, '{"overrides":[]}']);
    for (const method of ['GET', 'DELETE']) {
      assert.deepEqual(await s.answer(method, '/collections/any/overrides/o%201'), [404, '{"message":"Override `o 1` not found."}']);
    }
    for (const body of ['{"rule":{}}', 'not json', '']) {
      assert.deepEqual(await s.answer('PUT', '/collections/any/overrides/o', body), [400, '{"message":"Overrides are not supported."}']);
    }
    const r = await s.call('/collections/any/overrides/o', { method: 'PUT', body: 'x', headers: { 'content-type': 'text/plain' } });
    assert.equal(r.status, 400);
    assert.equal((await s.call('/collections/any/overrides/o')).status, 404);
  } finally {
    await s.stop();
  }
});

test('rules match the query and filter of a search and fold their effects into it', async () => {
  const s = await serve(newDataDir());
  try {
    await books(s);
    const search = (query) => s.search('books', `query_by=title&sort_by=n:asc&${query}`);
    const meta = async (query) => (await search(query)).metadata;

    await put(s, [{ id: '1', rule: { query: 'Shoes' }, metadata: { hit: 1 } }]);
    assert.deepEqual(await meta('q=SHOES'), { hit: 1 });
    assert.equal(await meta('q=%20shoes'), undefined);
    assert.equal(await meta('q=red%20shoes'), undefined);

    await put(s, [{ id: '1', rule: { query: 'red shoes', match: 'contains' }, metadata: { hit: 1 } }]);
    assert.deepEqual(await meta('q=Big%20RED%20%20%20shoes%20now'), { hit: 1 });
    assert.equal(await meta('q=red%20big%20shoes'), undefined);
    await put(s, [{ id: '1', rule: { query: 'red shoes', match: 'Contains' }, metadata: { hit: 1 } }]);
    assert.equal(await meta('q=Big%20red%20shoes'), undefined);
    assert.deepEqual(await meta('q=red%20shoes'), { hit: 1 });

    await put(s, [{ id: '1', rule: { query: 'red', match: 'contains' }, remove_matched_tokens: true }]);
    assert.equal((await search('q=Red%20Shoes')).request_params.q, 'Shoes');
    assert.equal((await search('q=red')).request_params.q, '*');

    // Filters: each parsed alone, echoed joined.
    await put(s, [
      { id: '1', rule: { query: '*' }, filter_by: 'a:=1', stop_processing: false },
      { id: '2', rule: { query: '*' }, filter_by: 'b:=2' },
    ]);
    const filtered = await search('q=*&filter_by=c:=3');
    assert.equal(filtered.request_params.filter_by, '(c:=3) && ((a:=1) && (b:=2))');
    assert.equal(filtered.found, 6);
    await put(s, [{ id: '1', rule: { query: '*' }, filter_by: 'brand:=a' }]);
    const [status] = await s.answer('GET', '/collections/books/documents/search?q=*&query_by=title&filter_by=' +
      encodeURIComponent('x:=1) || (brand:=b'));
    assert.equal(status, 400);
    assert.deepEqual(ids(await search('q=*')), ['a', 'c', 'e']);
    // A rule filter that does not parse for the collection is refused when stored.
    const [refused, message] = await s.answer('PUT', '/curation_sets/c', { items: [{ id: '1', rule: { query: '*' }, filter_by: 'nosuch:=1' }] });
    assert.equal(refused, 400);
    assert.match(message, /nosuch/);
    assert.deepEqual(ids(await search('q=*')), ['a', 'c', 'e']);

    // Pins: rules first, then the request's own; the smaller item id decides a position.
    await put(s, [
      { id: '1', rule: { query: '*' }, includes: [{ id: 'e', position: 1 }, { id: 'f', position: 4 }], stop_processing: false },
      { id: '2', rule: { query: '*' }, includes: [{ id: 'e', position: 5 }] },
    ]);
    const pinned = await search('q=*&pinned_hits=c:2');
    assert.equal(pinned.request_params.pinned_hits, 'e:1,f:4,c:2');
    assert.deepEqual(ids(pinned).slice(0, 5), ['e', 'c', 'a', 'f', 'b']);

    // stop_processing absent ends the walk; false lets the next item apply.
    await put(s, [{ id: '1', rule: { query: '*' }, excludes: [{ id: 'a' }] }, { id: '2', rule: { query: '*' }, excludes: [{ id: 'b' }] }]);
    assert.equal((await search('q=*')).request_params.hidden_hits, 'a');
    await put(s, [{ id: '1', rule: { query: '*' }, excludes: [{ id: 'a' }], stop_processing: false }, { id: '2', rule: { query: '*' }, excludes: [{ id: 'b' }] }]);
    const hidden = await search('q=*');
    assert.equal(hidden.request_params.hidden_hits, 'a,b');
    assert.deepEqual(ids(hidden), ['c', 'd', 'e', 'f']);

    // Time window: both ends inclusive. A round is judged only when it ran within one second
    // of the clock; one that straddles a second says nothing and is tried again.
    for (let attempt = 0; attempt < 20; attempt++) {
      const now = Math.floor(Date.now() / 1000);
      await put(s, [
        { id: '1', rule: { query: '*' }, effective_from_ts: now + 1, metadata: { late: 1 }, stop_processing: false },
        { id: '2', rule: { query: '*' }, effective_to_ts: now, metadata: { now: 1 } },
      ]);
      const answer = await meta('q=*');
      if (Math.floor(Date.now() / 1000) !== now) continue;
      assert.deepEqual(answer, { now: 1 });
      break;
    }

    // Tags and the switches.
    await put(s, [{ id: '1', rule: { query: '*', tags: ['vip'] }, metadata: { vip: 1 } }]);
    assert.equal(await meta('q=*'), undefined);
    assert.deepEqual(await meta('q=*&curation_tags=%20x,%20vip,'), { vip: 1 });
    await put(s, [{ id: '1', rule: { query: '*' }, metadata: { on: 1 } }]);
    assert.equal(await meta('q=*&enable_curations=false&enable_overrides=true'), undefined);
    assert.equal(await meta('q=*&enable_overrides=false'), undefined);
    assert.deepEqual(await meta('q=*&enable_curations=true&enable_overrides=false'), { on: 1 });
  } finally {
    await s.stop();
  }
});

test('pins and hides honour the overlay and a scoped key', async () => {
  const s = await serve(newDataDir());
  try {
    await books(s, 'rt', 'realtime');
    assert.equal((await s.send('POST', '/collections/rt/documents/compact')).status, 200);
    assert.equal((await s.call('/collections/rt/documents/a', { method: 'DELETE' })).status, 200);
    assert.equal((await s.send('PATCH', '/collections/rt/documents/b', { title: 'new b' })).status, 200);
    assert.equal((await s.send('POST', '/collections/rt/documents', { id: 'g', title: 'book g', brand: 'a', a: 1, b: 2, c: 3, n: 9 })).status, 201);
    await put(s, [{
      id: '1', rule: { query: '*' }, includes: [{ id: 'a', position: 1 }, { id: 'b', position: 2 }], excludes: [{ id: 'g' }],
    }]);
    const answer = await s.search('rt', 'q=*&query_by=title&sort_by=n:asc&per_page=10');
    assert.ok(!ids(answer).includes('a'), 'a deleted document is never pinned');
    assert.ok(!ids(answer).includes('g'), 'a hidden overlay document stays hidden');
    assert.equal(ids(answer)[1], 'b');
    assert.equal(answer.hits[1].document.title, 'new b');
    assert.equal(ids(answer).filter((id) => id === 'b').length, 1);

    // A scoped key bounds pinned documents whatever filter_curated_hits says.
    await books(s);
    await put(s, [{ id: '1', rule: { query: '*' }, includes: [{ id: 'b', position: 1 }] }]);
    const created = await s.send('POST', '/keys', { description: 'search', actions: ['documents:search'], collections: ['*'] });
    const parent = (await created.json()).value;
    const text = JSON.stringify({ filter_by: 'brand:=a' });
    const digest = createHmac('sha256', parent).update(text).digest('base64');
    const scoped = Buffer.from(digest + parent.slice(0, 4) + text).toString('base64');
    for (const name of ['books', 'rt']) {
      const r = await s.call(`/collections/${name}/documents/search?q=*&query_by=title&sort_by=n:asc`,
        { headers: { 'X-TYPESENSE-API-KEY': scoped } });
      assert.equal(r.status, 200);
      const hits = (await r.json()).hits;
      assert.ok(hits.length > 0);
      assert.ok(hits.every((h) => h.document.brand === 'a'), name);
    }
  } finally {
    await s.stop();
  }
});

test('sets survive a restart; a failed write answers 500 and changes nothing; cached searches follow changes', async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  try {
    await books(s);
    await put(s, [{ id: '1', rule: { query: '*' }, metadata: { v: 1 } }]);
    await s.stop();
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/curation_sets/c'), [200, '{"name":"c","items":[{"id":"1","rule":{"query":"*"},"metadata":{"v":1}}]}']);
    const cached = async () => (await s.search('books', 'q=*&query_by=title&use_cache=true')).metadata;
    assert.deepEqual(await cached(), { v: 1 });
    assert.deepEqual(await s.answer('PUT', '/curation_sets/c/items/1', { rule: { query: '*' }, metadata: { v: 2 } }),
      [200, '{"id":"1","rule":{"query":"*"},"metadata":{"v":2}}']);
    assert.deepEqual(await cached(), { v: 2 });

    rmSync(join(dir, 'curation_sets.json'));
    mkdirSync(join(dir, 'curation_sets.json'));
    const [status, body] = await s.answer('PUT', '/curation_sets/c', { items: [] });
    assert.equal(status, 500);
    assert.match(body, /^\{"message":"Failed to persist curation sets: /);
    assert.equal((await s.call('/curation_sets/c/items/1', { method: 'DELETE' })).status, 500);
    assert.deepEqual(await s.answer('GET', '/curation_sets/c/items'), [200, '[{"id":"1","metadata":{"v":2},"rule":{"query":"*"}}]']);
    rmSync(join(dir, 'curation_sets.json'), { recursive: true });
  } finally {
    await s.stop();
  }
});

const fieldsWithQty = [{ name: 'title', type: 'string' }, { name: 'qty', type: 'int32' }];
const rulesHidden = 'A filter of the API key, a preset, a curation rule or a language model does not parse for this collection.';
// Broken rule filters: [filter_by, the parser's message for the operator, the message a search
// answers]. `stock` is a collection of fieldsWithQty.
const brokenRules = [
  ['SECRETFIELD42:=1', 'Unknown field `SECRETFIELD42` in filter expression.', rulesHidden],
  ['qty:=SECRETVAL42', 'Invalid numeric value `SECRETVAL42` for field `qty` in filter expression.', rulesHidden],
  ['title:=`SECRET one', 'Unclosed backtick (`) at position 7', rulesHidden],
  ['$stock(qty:>SECRETVAL42)', 'Invalid numeric value `SECRETVAL42` for field `qty` in filter expression.', rulesHidden],
  ['$stock($SECRET(x:=1))', 'JOINs do not nest: `$SECRET(...)` is inside the filter of `$stock(...)`.',
    'JOINs do not nest: a filter of the API key, a preset, a curation rule or a language model holds a JOIN inside a JOIN\'s filter.'],
];

async function makeKey(s, actions, collections) {
  const r = await s.send('POST', '/keys', { description: actions.join(' '), actions, collections });
  assert.equal(r.status, 200);
  return (await r.json()).value;
}

test('a collection may not list a set whose rule its searches would refuse, when created or changed', async () => {
  const s = await serve(newDataDir());
  try {
    for (const name of ['stock', 'plain']) {
      assert.equal((await s.send('POST', '/collections', { name, fields: fieldsWithQty })).status, 200);
    }
    for (const [i, [filter_by, parser]] of brokenRules.entries()) {
      const set = `later${i}`;
      // No collection lists the set yet: it is stored as sent.
      const [stored] = await s.answer('PUT', `/curation_sets/${set}`, { items: [{ id: 'i1', rule: { query: '*' }, filter_by }] });
      assert.equal(stored, 200, filter_by);
      const why = (name) => `The \`filter_by\` of curation item \`i1\` in set \`${set}\` does not parse for collection \`${name}\`: ${parser}`;
      assert.deepEqual(await s.answer('POST', '/collections', { name: `new${i}`, fields: fieldsWithQty, curation_sets: [set] }),
        [400, JSON.stringify({ message: why(`new${i}`) })], filter_by);
      assert.deepEqual(await s.answer('PATCH', '/collections/plain', { curation_sets: [set] }),
        [400, JSON.stringify({ message: why('plain') })], filter_by);
      assert.equal((await s.call(`/collections/new${i}`)).status, 404);
    }
    // `plain` lists none of them: its searches (which every rule above would fail) answer.
    assert.equal((await s.search('plain', 'q=*&query_by=title')).found, 0);

    // A change of fields that breaks a listed rule is refused too; the refusal quotes the rule's
    // error only to a key that may read curation sets.
    assert.equal((await s.answer('PUT', '/curation_sets/good', { items: [{ id: 'q', rule: { query: '*' }, filter_by: 'qty:>1' }] }))[0], 200);
    assert.equal((await s.answer('PATCH', '/collections/plain', { curation_sets: ['good'] }))[0], 200);
    const updater = await makeKey(s, ['collections:update', 'collections:get'], ['plain']);
    const drop = JSON.stringify({ fields: [{ name: 'qty', type: 'int32', drop: true }] });
    const base = 'The `filter_by` of curation item `q` in set `good` does not parse for collection `plain`';
    for (const [key, message] of [[updater, `${base}.`], [KEY, `${base}: Unknown field \`qty\` in filter expression.`]]) {
      const r = await s.call('/collections/plain', {
        method: 'PATCH', headers: { 'X-TYPESENSE-API-KEY': key, 'content-type': 'application/json' }, body: drop,
      });
      assert.deepEqual([r.status, await r.text()], [400, JSON.stringify({ message })]);
    }
    const plain = await (await s.call('/collections/plain')).json();
    assert.deepEqual(plain.fields.map((f) => f.name), ['title', 'qty']);

    // A suspended collection keeps listing its sets: a rule it would refuse is refused when stored.
    assert.equal((await s.send('POST', '/collections', { name: 'held', fields: fieldsWithQty, curation_sets: ['dormant'] })).status, 200);
    assert.equal((await s.send('POST', '/collections/held/suspend')).status, 200);
    assert.deepEqual(await s.answer('PUT', '/curation_sets/dormant', { items: [{ id: 'd', rule: { query: '*' }, filter_by: 'SECRETFIELD42:=1' }] }),
      [400, JSON.stringify({ message: brokenRules[0][1] })]);
    assert.equal((await s.send('POST', '/collections/held/resume')).status, 200);
  } finally {
    await s.stop();
  }
});

// A rule stored before its collection's searches could refuse it (here: written to the file
// while the server was down) fails those searches without a word of its text, for every key.
test("a rule's broken filter answers every key's searches without quoting it", async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  try {
    for (const name of ['stock', 'shop']) {
      const created = await s.send('POST', '/collections', { name, fields: fieldsWithQty, curation_sets: ['promos'] });
      assert.equal(created.status, 200);
      const r = await s.send('POST', `/collections/${name}/documents`, { id: '1', title: 'one', qty: 3 });
      assert.equal(r.status, 201);
    }
    const items = brokenRules.map((_, i) => ({ id: `r${i}`, rule: { query: `w${i}`, match: 'exact' }, filter_by: 'qty:>0' }));
    assert.equal((await s.answer('PUT', '/curation_sets/promos', { items }))[0], 200);
    await s.stop();
    const file = join(dir, 'curation_sets.json');
    const sets = JSON.parse(readFileSync(file, 'utf8'));
    for (const [i, [filter_by]] of brokenRules.entries()) sets[0].items[i].filter_by = filter_by;
    writeFileSync(file, JSON.stringify(sets));
    s = await serve(dir);

    const all = await makeKey(s, ['documents:search'], ['*']);
    const text = JSON.stringify({ filter_by: 'qty:>0' });
    const digest = createHmac('sha256', all).update(text).digest('base64');
    const keys = {
      admin: KEY,
      'search-only key on shop': await makeKey(s, ['documents:search'], ['shop']),
      'scoped key with a filter': Buffer.from(digest + all.slice(0, 4) + text).toString('base64'),
      'key that may read neither the set nor the rule': await makeKey(s, ['documents:search', 'collections:get'], ['*']),
    };
    const got = [];
    const want = [];
    for (const [i, [filter_by, , searched]] of brokenRules.entries()) {
      for (const [label, key] of Object.entries(keys)) {
        const headers = { 'X-TYPESENSE-API-KEY': key };
        const one = await s.call(`/collections/shop/documents/search?q=w${i}&query_by=title`, { headers });
        const oneText = await one.text();
        const multi = await s.call('/multi_search', {
          method: 'POST', headers: { ...headers, 'content-type': 'application/json' },
          body: JSON.stringify({ searches: [{ collection: 'shop', q: `w${i}`, query_by: 'title' }] }),
        });
        const multiText = await multi.text();
        const multiBody = JSON.parse(multiText);
        const item = multiBody.results?.[0];
        // A JOIN on a collection the key may not read matches nothing: nothing to refuse (a
        // nested JOIN fails the parse itself).
        const joinUnread = filter_by.startsWith('$stock(qty') && label === 'search-only key on shop';
        got.push(`${filter_by}, ${label}: ${one.status} ${one.status === 400 ? JSON.parse(oneText).message : ''}`,
          `${filter_by}, ${label}, multi-search: ${item?.code ?? multi.status} ${item?.error ?? multiBody.message ?? ''}`);
        want.push(`${filter_by}, ${label}: ${joinUnread ? '200 ' : `400 ${searched}`}`,
          `${filter_by}, ${label}, multi-search: ${joinUnread ? '200 ' : `400 ${searched}`}`);
        if (one.status === 400) assert.ok(!oneText.includes('SECRET'), oneText);
        if (multi.status === 400 || item?.code) assert.ok(!multiText.includes('SECRET'), multiText);
      }
    }
    assert.deepEqual(got, want);
  } finally {
    await s.stop();
  }
});

test("a rule's filter is echoed only to keys that may read curation sets", async () => {
  const s = await serve(newDataDir());
  try {
    await books(s);
    await put(s, [{ id: '1', rule: { query: '*' }, filter_by: 'brand:=a' }]);
    const keys = [
      ['admin', KEY, '(c:=3) && (brand:=a)'],
      ['a key that may read the sets', await makeKey(s, ['*'], ['*']), '(c:=3) && (brand:=a)'],
      ['a search-only key', await makeKey(s, ['documents:search'], ['books']), 'c:=3'],
      ['a search-only key on every collection', await makeKey(s, ['documents:search'], ['*']), 'c:=3'],
    ];
    for (const [label, key, echoed] of keys) {
      const r = await s.call('/collections/books/documents/search?q=*&query_by=title&filter_by=c:=3', {
        headers: { 'X-TYPESENSE-API-KEY': key },
      });
      const body = await r.json();
      assert.equal(r.status, 200, label);
      // The rule applies to every key's search: only its echo differs.
      assert.equal(body.found, 3, label);
      assert.equal(body.request_params.filter_by, echoed, label);
    }
  } finally {
    await s.stop();
  }
});
