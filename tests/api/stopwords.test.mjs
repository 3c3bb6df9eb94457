// Stop-word sets: the /stopwords endpoints, stopwords.json across restarts, the words a search
// leaves out, and the result cache after a change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { newDataDir, serve, withCollection, ids } from './admin_server.mjs';

test('stop-word sets are stored, read, listed and deleted with their exact answers', async () => {
  const dir = newDataDir();
  const s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/stopwords'), [200, '{"stopwords":[]}']);
    assert.deepEqual(await s.answer('PUT', '/stopwords/s', { id: 'other', stopwords: ['The', 'the', 'THE', 'the'], locale: 'en' }),
      [200, '{"id":"s","stopwords":["The","the","THE"],"locale":"en"}']);
    assert.deepEqual(await s.answer('GET', '/stopwords/other'), [404, '{"message":"Stopword set `other` not found."}']);
    assert.deepEqual(await s.answer('GET', '/stopwords'),
      [200, '{"stopwords":[{"id":"s","locale":"en","stopwords":["The","the","THE"]}]}']);
    // A PUT without locale (and without id) replaces the set whole.
    assert.deepEqual(await s.answer('PUT', '/stopwords/s', { stopwords: ['a'] }), [200, '{"id":"s","stopwords":["a"]}']);
    assert.deepEqual(await s.answer('GET', '/stopwords/s'), [200, '{"id":"s","stopwords":["a"]}']);
    assert.deepEqual(await s.answer('PUT', '/stopwords/e', ['e', [], null]), [200, '{"id":"e","stopwords":[]}']);

    const refusals = [
      [{ id: 's' }, 422, /missing field `stopwords`/],
      [{ id: 's', stopwords: [1] }, 422, /invalid type: integer `1`, expected a string/],
      [{ id: 1, stopwords: [] }, 422, /invalid type/],
      ['{"id":"s","stopwords":[],"stopwords":[]}', 422, /duplicate field `stopwords`/],
      ['["s"]', 422, /invalid length 1, expected struct StopwordSet with 3 elements/],
      ['{', 400, /^Failed to parse the request body as JSON: /],
    ];
    for (const [body, status, pattern] of refusals) {
      const [st, text] = await s.answer('PUT', '/stopwords/s', body);
      assert.equal(st, status, text);
      assert.match(text, pattern);
    }
    const plain = await s.call('/stopwords/s', { method: 'PUT', body: '{"stopwords":[]}' });
    assert.equal(plain.status, 415);

    assert.deepEqual(await s.answer('DELETE', '/stopwords/s'), [200, '{"id":"s"}']);
    assert.deepEqual(await s.answer('DELETE', '/stopwords/s'), [404, '{"message":"Stopword set `s` not found."}']);
    assert.deepEqual(await s.answer('DELETE', '/stopwords/e'), [200, '{"id":"e"}']);
    assert.equal(readFileSync(join(dir, 'stopwords.json'), 'utf8'), '[]');
  } finally {
    await s.stop();
  }
});

test('a search leaves the named set\'s words out of its query; the cache sees the change', async () => {
  const s = await serve(newDataDir());
  try {
    await withCollection(s, 'pets', [
      { id: '1', title: 'the cat sat', n: 1 },
      { id: '2', title: 'a cat', n: 2 },
      { id: '3', title: 'the dog', n: 3 },
    ]);
    assert.equal((await s.send('PUT', '/stopwords/s', { id: 's', stopwords: ['The', 'the', 'THE'], locale: 'en' })).status, 200);
    const plain = await s.search('pets', 'q=cat&query_by=title&sort_by=n:asc');
    const stopped = await s.search('pets', 'q=the%20cat&query_by=title&sort_by=n:asc&stopwords=s');
    assert.deepEqual(ids(stopped), ids(plain));
    assert.deepEqual(ids(stopped), ['1', '2']);
    // Without the set "the" is a query word of its own; an unknown set drops nothing.
    for (const q of ['q=the%20cat&query_by=title&sort_by=n:asc', 'q=the%20cat&query_by=title&sort_by=n:asc&stopwords=nope']) {
      assert.deepEqual(ids(await s.search('pets', q)), ['1'], q);
    }

    // use_cache: the same answer twice, then a stop-word change gives a fresh one.
    const q = 'q=the%20dog&query_by=title&stopwords=s&use_cache=true';
    const first = await s.call(`/collections/pets/documents/search?${q}`).then((r) => r.text());
    const second = await s.call(`/collections/pets/documents/search?${q}`).then((r) => r.text());
    assert.equal(second, first);
    assert.equal(JSON.parse(first).found, 1);
    assert.equal((await s.send('PUT', '/stopwords/s', { id: 's', stopwords: ['dog'] })).status, 200);
    const third = JSON.parse(await s.call(`/collections/pets/documents/search?${q}`).then((r) => r.text()));
    assert.deepEqual(third.hits.map((h) => h.document.id).sort(), ['1', '3'], 'now "the" is searched, "dog" left out');
  } finally {
    await s.stop();
  }
});

test('stop-word sets survive a restart; a failed write answers 500 and changes nothing', async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  try {
    assert.equal((await s.send('PUT', '/stopwords/keep', { id: 'keep', stopwords: ['Ab'], locale: 'fr' })).status, 200);
    assert.equal(readFileSync(join(dir, 'stopwords.json'), 'utf8'),
      '[\n  {\n    "id": "keep",\n    "stopwords": [\n      "Ab"\n    ],\n    "locale": "fr"\n  }\n]');
    await s.stop();
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/stopwords/keep'), [200, '{"id":"keep","stopwords":["Ab"],"locale":"fr"}']);
    await withCollection(s, 'c', [{ id: '1', title: 'ab cd', n: 1 }]);
    assert.equal((await s.search('c', 'q=ab%20zz&query_by=title&stopwords=keep')).found, 0);

    rmSync(join(dir, 'stopwords.json'));
    mkdirSync(join(dir, 'stopwords.json'));
    const [status, body] = await s.answer('PUT', '/stopwords/keep', { id: 'keep', stopwords: [] });
    assert.equal(status, 500);
    assert.match(body, /^\{"message":"Failed to persist stopwords: /);
    assert.equal((await s.call('/stopwords/keep', { method: 'DELETE' })).status, 500);
    assert.deepEqual(await s.answer('GET', '/stopwords/keep'), [200, '{"id":"keep","stopwords":["Ab"],"locale":"fr"}']);
    rmSync(join(dir, 'stopwords.json'), { recursive: true });
  } finally {
    await s.stop();
  }
});
