// Stemming dictionaries: import, list and read, stemming_dictionaries.json across restarts and
// failed writes, and a dictionary's roots in indexing and search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { newDataDir, serve, withCollection, ids } from './admin_server.mjs';

const importBody = (s, query, body) =>
  s.call(`/stemming/dictionaries/import${query}`, { method: 'POST', headers: { 'content-type': 'text/plain' }, body });

test('dictionary imports merge words and answer the accepted lines; lists and reads are sorted', async () => {
  const dir = newDataDir();
  const s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries'), [200, '{"dictionaries":[]}']);
    let r = await importBody(s, '?id=en1', '{"word":"ran","root":"run"}\r\n  \r\n["mice","mouse"]');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(await r.text(), '{"word":"ran","root":"run"}\n{"word":"mice","root":"mouse"}');

    // A second import replaces the roots it names and keeps the rest; a word twice keeps its last root.
    r = await importBody(s, '?id=en1', '{"word":"ran","root":"running","extra":1}\n{"word":"geese","root":"x"}\n{"word":"geese","root":"goose"}\n');
    assert.equal(await r.text(), '{"word":"ran","root":"running"}\n{"word":"geese","root":"x"}\n{"word":"geese","root":"goose"}');
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries/en1'),
      [200, '{"id":"en1","words":[{"word":"geese","root":"goose"},{"word":"mice","root":"mouse"},{"word":"ran","root":"running"}]}']);
    assert.equal((await importBody(s, '?id=alpha', '["a","b"]')).status, 200);
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries'), [200, '{"dictionaries":["alpha","en1"]}']);
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries/nope'), [404, '{"message":"Stemming dictionary `nope` not found."}']);

    const refusals = [
      ['?id=en1', '{"word":"a","root":"b"}\n{"word":"c","root":"d"} x', 400,
        /^\{"message":"Invalid dictionary line `\{\\"word\\":\\"c\\",\\"root\\":\\"d\\"\} x`: trailing characters at line 1 column \d+"\}$/],
      ['?id=en1', '{"word":"a"}', 400, /Invalid dictionary line `\{\\"word\\":\\"a\\"\}`: missing field `root`/],
      ['?id=en1', ' \n\r\n ', 400, /^\{"message":"Dictionary import body must contain at least one \{\\"word\\", \\"root\\"\} line\."\}$/],
      ['', '["a","b"]', 400, /^Failed to deserialize query string: missing field `id`$/],
      ['?id=a&id=b', '["a","b"]', 400, /^Failed to deserialize query string: duplicate field `id`$/],
    ];
    for (const [query, body, status, pattern] of refusals) {
      const res = await importBody(s, query, body);
      const text = await res.text();
      assert.equal(res.status, status, text);
      assert.match(text, pattern);
    }
    // Nothing of a refused import is kept.
    assert.equal(JSON.parse((await s.answer('GET', '/stemming/dictionaries/en1'))[1]).words.length, 3);
    assert.equal(readFileSync(join(dir, 'stemming_dictionaries.json'), 'utf8'),
      '[\n  {\n    "id": "alpha",\n    "words": [\n      {\n        "word": "a",\n        "root": "b"\n      }\n    ]\n  },\n' +
      '  {\n    "id": "en1",\n    "words": [\n      {\n        "word": "geese",\n        "root": "goose"\n      },\n' +
      '      {\n        "word": "mice",\n        "root": "mouse"\n      },\n      {\n        "word": "ran",\n        "root": "running"\n      }\n    ]\n  }\n]');
  } finally {
    await s.stop();
  }
});

test('a collection whose field names a dictionary indexes and searches by its roots', async () => {
  const s = await serve(newDataDir());
  try {
    assert.equal((await importBody(s, '?id=en1', '{"word":"ran","root":"run"}\n["mice","mouse"]')).status, 200);
    await withCollection(s, 'c', [
      { id: '1', title: 'she ran home', n: 1 },
      { id: '2', title: 'three mice', n: 2 },
      { id: '3', title: 'a long run', n: 3 },
    ], { stem_dictionary: 'en1' });
    assert.deepEqual(ids(await s.search('c', 'q=run&query_by=title&sort_by=n:asc')), ['1', '3']);
    assert.deepEqual(ids(await s.search('c', 'q=ran&query_by=title&sort_by=n:asc')), ['1', '3']);
    assert.deepEqual(ids(await s.search('c', 'q=mouse&query_by=title&sort_by=n:asc')), ['2']);

    // The dictionary grows; the next import indexes the stored documents by it too.
    assert.equal((await importBody(s, '?id=en1', '{"word":"long","root":"tall"}')).status, 200);
    const more = await s.call('/collections/c/documents/import?action=upsert', {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ id: '4', title: 'a tall tree', n: 4 }),
    });
    assert.equal(more.status, 200, await more.text());
    assert.deepEqual(ids(await s.search('c', 'q=tall&query_by=title&sort_by=n:asc&prefix=false')), ['3', '4']);
  } finally {
    await s.stop();
  }
});

test('dictionaries survive a restart; a failed write answers 500 and changes nothing; a broken file is moved aside', async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  try {
    assert.equal((await importBody(s, '?id=d', '["ran","run"]')).status, 200);
    await s.stop();
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries/d'), [200, '{"id":"d","words":[{"word":"ran","root":"run"}]}']);

    rmSync(join(dir, 'stemming_dictionaries.json'));
    mkdirSync(join(dir, 'stemming_dictionaries.json'));
    const r = await importBody(s, '?id=d', '["mice","mouse"]');
    assert.equal(r.status, 500);
    assert.match(await r.text(), /^\{"message":"Failed to persist stemming dictionaries: /);
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries/d'), [200, '{"id":"d","words":[{"word":"ran","root":"run"}]}']);
    rmSync(join(dir, 'stemming_dictionaries.json'), { recursive: true });
    await s.stop();

    // A later entry of one id replaces an earlier one whole; a broken file loads nothing.
    writeFileSync(join(dir, 'stemming_dictionaries.json'),
      '[{"id":"d","words":[["a","b"],["c","d"]]},["d",[{"word":"e","root":"f"}]]]');
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries/d'), [200, '{"id":"d","words":[{"word":"e","root":"f"}]}']);
    assert.match(s.output(), /Loaded stemming dictionaries from disk.*count.*2/);
    await s.stop();
    writeFileSync(join(dir, 'stemming_dictionaries.json'), '[{"id":"d"}]');
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/stemming/dictionaries'), [200, '{"dictionaries":[]}']);
    assert.equal(readdirSync(dir).filter((f) => f.startsWith('stemming_dictionaries.json.corrupt-')).length, 1);
    assert.match(s.output(), /Failed to load stemming dictionaries from disk: missing field `words`/);
  } finally {
    await s.stop();
  }
});
