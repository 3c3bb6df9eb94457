// Synonym sets: the eight /synonym_sets endpoints, synonyms.json across restarts and failed
// writes, and the widening of query words in a search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { newDataDir, serve, withCollection, ids } from './admin_server.mjs';

test('synonym sets and their items are managed with their exact answers', async () => {
  const dir = newDataDir();
  const s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/synonym_sets'), [200, '{"synonym_sets":[]}']);
    const full = { id: 'a', synonyms: ['x', 'y'], root: 'x', locale: 'en', symbols_to_index: ['+'] };
    assert.deepEqual(await s.answer('PUT', '/synonym_sets/s', { name: 'other', items: [full, { id: 'b', synonyms: [], root: null }] }),
      [200, '{"name":"s","items":[{"id":"a","synonyms":["x","y"],"root":"x","locale":"en","symbols_to_index":["+"]},{"id":"b","synonyms":[]}]}']);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/other'), [404, '{"message":"Synonym set `other` not found."}']);
    assert.deepEqual(await s.answer('GET', '/synonym_sets'),
      [200, '{"synonym_sets":[{"items":[{"id":"a","locale":"en","root":"x","symbols_to_index":["+"],"synonyms":["x","y"]},{"id":"b","synonyms":[]}],"name":"s"}]}']);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/s/items'),
      [200, '[{"id":"a","synonyms":["x","y"],"root":"x","locale":"en","symbols_to_index":["+"]},{"id":"b","synonyms":[]}]']);

    // Items: replaced in place, appended, addressed by the path id, the body's id ignored.
    assert.deepEqual(await s.answer('PUT', '/synonym_sets/s/items/a', { id: 'zz', synonyms: ['p'] }), [200, '{"id":"a","synonyms":["p"]}']);
    assert.deepEqual(await s.answer('PUT', '/synonym_sets/s/items/2', { synonyms: ['tv'] }), [200, '{"id":"2","synonyms":["tv"]}']);
    assert.deepEqual(await s.answer('PUT', '/synonym_sets/s/items/3', ['ignored', ['q'], null, null, null]), [200, '{"id":"3","synonyms":["q"]}']);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/s/items'),
      [200, '[{"id":"a","synonyms":["p"]},{"id":"b","synonyms":[]},{"id":"2","synonyms":["tv"]},{"id":"3","synonyms":["q"]}]']);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/s/items/2'), [200, '{"id":"2","synonyms":["tv"]}']);
    assert.deepEqual(await s.answer('PUT', '/synonym_sets/nope/items/1', { synonyms: [] }), [404, '{"message":"Synonym set `nope` not found."}']);
    assert.equal((await s.call('/synonym_sets/nope')).status, 404);
    for (const method of ['GET', 'DELETE']) {
      assert.deepEqual(await s.answer(method, '/synonym_sets/nope/items/1'), [404, '{"message":"Synonym item `1` not found in set `nope`."}']);
      assert.deepEqual(await s.answer(method, '/synonym_sets/s/items/9'), [404, '{"message":"Synonym item `9` not found in set `s`."}']);
    }

    // Repeated ids: GET answers the first, DELETE removes all.
    assert.equal((await s.send('PUT', '/synonym_sets/r', { items: [{ id: 'x', synonyms: ['1'] }, { id: 'y', synonyms: [] }, { id: 'x', synonyms: ['2'] }] })).status, 200);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/r/items/x'), [200, '{"id":"x","synonyms":["1"]}']);
    assert.deepEqual(await s.answer('DELETE', '/synonym_sets/r/items/x'), [200, '{"id":"x"}']);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/r'), [200, '{"name":"r","items":[{"id":"y","synonyms":[]}]}']);

    const refusals = [
      ['/synonym_sets/s', { name: 's' }, /missing field `items`/],
      ['/synonym_sets/s', { items: [{ id: 'a' }] }, /missing field `synonyms`/],
      ['/synonym_sets/s', { items: [['a', []]] }, /invalid length 2, expected struct SynonymItem with 5 elements/],
      ['/synonym_sets/s', { items: 'x' }, /expected a sequence/],
      ['/synonym_sets/s/items/a', { id: 1, synonyms: [] }, /invalid type/],
      ['/synonym_sets/s/items/a', '{"synonyms":[],"synonyms":[]}', /duplicate field `synonyms`/],
    ];
    for (const [path, body, pattern] of refusals) {
      const [status, text] = await s.answer('PUT', path, body);
      assert.equal(status, 422, text);
      assert.match(text, pattern);
    }

    assert.deepEqual(await s.answer('DELETE', '/synonym_sets/r'), [200, '{"name":"r"}']);
    assert.deepEqual(await s.answer('DELETE', '/synonym_sets/r'), [404, '{"message":"Synonym set `r` not found."}']);
    // A second PUT replaces the items wholesale.
    assert.deepEqual(await s.answer('PUT', '/synonym_sets/s', { items: [] }), [200, '{"name":"s","items":[]}']);
    assert.equal(readFileSync(join(dir, 'synonyms.json'), 'utf8'), '[\n  {\n    "name": "s",\n    "items": []\n  }\n]');
  } finally {
    await s.stop();
  }
});

test('a search widens its words by the named sets, else the schema\'s, at once after each change', async () => {
  const s = await serve(newDataDir());
  try {
    const docs = [
      { id: 'car', title: 'red car', n: 1 },
      { id: 'automobile', title: 'blue automobile', n: 2 },
      { id: 'auto', title: 'fast auto', n: 3 },
      { id: 'laptop', title: 'laptop bag', n: 4 },
      { id: 'notebook', title: 'notebook cover', n: 5 },
    ];
    await withCollection(s, 'shop', docs);
    const found = async (query) => ids(await s.search('shop', `query_by=title&sort_by=n:asc&${query}`));
    assert.deepEqual(await found('q=car'), ['car']);
    assert.equal((await s.send('PUT', '/synonym_sets/s', { items: [{ id: '1', synonyms: ['Car', 'automobile', 'AUTO'] }] })).status, 200);
    assert.deepEqual(await found('q=car&synonym_sets=s'), ['car', 'automobile', 'auto']);
    assert.deepEqual(await found('q=automobile&synonym_sets=s'), ['car', 'automobile', 'auto']);
    assert.deepEqual(await found('q=car&synonym_sets=s&enable_synonyms=false'), ['car']);
    assert.deepEqual(await found('q=car&synonym_sets=nope'), ['car']);

    // A rooted item widens one way only.
    assert.equal((await s.send('PUT', '/synonym_sets/s/items/2', { synonyms: ['notebook'], root: 'Laptop' })).status, 200);
    assert.deepEqual(await found('q=laptop&synonym_sets=s'), ['laptop', 'notebook']);
    assert.deepEqual(await found('q=notebook&synonym_sets=s'), ['notebook']);
    // Deleting the item takes effect at once.
    assert.equal((await s.call('/synonym_sets/s/items/1', { method: 'DELETE' })).status, 200);
    assert.deepEqual(await found('q=car&synonym_sets=s'), ['car']);

    // The schema's sets apply when the request names none.
    const created = await s.send('POST', '/collections', {
      name: 'shop2', synonym_sets: ['s'], fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32', sort: true }],
    });
    assert.equal(created.status, 200, await created.text());
    await s.call('/collections/shop2/documents/import', { method: 'POST', body: docs.map((d) => JSON.stringify(d)).join('\n') });
    assert.deepEqual(ids(await s.search('shop2', 'q=laptop&query_by=title&sort_by=n:asc')), ['laptop', 'notebook']);
    assert.deepEqual(ids(await s.search('shop2', 'q=laptop&query_by=title&sort_by=n:asc&synonym_sets=other')), ['laptop']);
  } finally {
    await s.stop();
  }
});

test('synonym sets survive a restart; a broken synonyms.json is moved aside; a failed write answers 500', async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  try {
    assert.equal((await s.send('PUT', '/synonym_sets/keep', { items: [{ id: '1', synonyms: ['tv', 'television'] }] })).status, 200);
    await s.stop();
    writeFileSync(join(dir, 'presets.json'), '[{"id":"p","value":{}}]');
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/keep'), [200, '{"name":"keep","items":[{"id":"1","synonyms":["tv","television"]}]}']);
    await withCollection(s, 'tv', [{ id: '1', title: 'television set', n: 1 }]);
    assert.equal((await s.search('tv', 'q=tv&query_by=title&synonym_sets=keep')).found, 1, 'the lookup is rebuilt at start-up');

    rmSync(join(dir, 'synonyms.json'));
    mkdirSync(join(dir, 'synonyms.json'));
    const [status, body] = await s.answer('PUT', '/synonym_sets/keep/items/2', { synonyms: ['x'] });
    assert.equal(status, 500);
    assert.match(body, /^\{"message":"Failed to persist synonyms: /);
    assert.equal((await s.call('/synonym_sets/keep', { method: 'DELETE' })).status, 500);
    assert.deepEqual(await s.answer('GET', '/synonym_sets/keep/items'), [200, '[{"id":"1","synonyms":["tv","television"]}]']);
    rmSync(join(dir, 'synonyms.json'), { recursive: true });
    await s.stop();

    writeFileSync(join(dir, 'synonyms.json'), '{');
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/synonym_sets'), [200, '{"synonym_sets":[]}']);
    assert.ok(!existsSync(join(dir, 'synonyms.json')));
    assert.equal(readdirSync(dir).filter((f) => f.startsWith('synonyms.json.corrupt-')).length, 1);
    assert.match(s.output(), /Failed to load synonyms from disk: /);
    assert.equal((await s.call('/presets/p')).status, 200, 'the files after it still load');
  } finally {
    await s.stop();
  }
});
