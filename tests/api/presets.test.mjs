// Presets: the /presets endpoints, presets.json across restarts and failed writes, and the
// parameters a preset fills in a search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { newDataDir, serve, withCollection, ids } from './admin_server.mjs';

test('presets are stored under the path id, read, listed and deleted with their exact answers', async () => {
  const dir = newDataDir();
  const s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/presets'), [200, '{"presets":[]}']);
    const stored = '{"id":"p1","value":{"per_page":5,"sort_by":"a:desc"}}';
    assert.deepEqual(await s.answer('PUT', '/presets/p1', { id: 'p1', value: { sort_by: 'a:desc', per_page: 5 } }),
      [200, stored]);
    // The body's id is not used; without one the path gives it.
    assert.deepEqual(await s.answer('PUT', '/presets/p1', { id: 'zz', value: { sort_by: 'a:desc', per_page: 5 } }),
      [200, stored]);
    assert.deepEqual(await s.answer('PUT', '/presets/p1', { value: { sort_by: 'a:desc', per_page: 5 } }), [200, stored]);
    assert.deepEqual(await s.answer('GET', '/presets/zz'), [404, '{"message":"Preset `zz` not found."}']);
    assert.deepEqual(await s.answer('GET', '/presets/p1'), [200, stored]);

    // Untagged values: a Multi drops its other members; anything else that is an object is a Single.
    const cases = [
      [{ searches: [{ q: 'a' }], q: 'b' }, '{"searches":[{"q":"a"}]}'],
      [{ searches: [] }, '{"searches":[]}'],
      [{ searches: 'x', q: 'b' }, '{"q":"b","searches":"x"}'],
      [{ searches: [1] }, '{"searches":[1]}'],
      [{}, '{}'],
    ];
    for (const [value, written] of cases) {
      assert.deepEqual(await s.answer('PUT', '/presets/m', { id: 'm', value }), [200, `{"id":"m","value":${written}}`]);
    }
    // "searches" given twice is not a Multi: a Single with the last value.
    assert.deepEqual(await s.answer('PUT', '/presets/m', '{"id":"m","value":{"searches":[{"q":"a"}],"searches":[2]}}'),
      [200, '{"id":"m","value":{"searches":[2]}}']);

    const [status, body] = await s.answer('PUT', '/presets/bad', { id: 'bad', value: [1] });
    assert.equal(status, 422);
    assert.match(body, /^Failed to deserialize the JSON body into the target type: .*data did not match any variant of untagged enum PresetValue/);
    for (const body of [{ id: 5, value: {} }, { id: 'x' }]) {
      assert.equal((await s.send('PUT', '/presets/bad', body)).status, 422, JSON.stringify(body));
    }
    assert.equal((await s.send('PUT', '/presets/bad', '{"value":')).status, 400);
    assert.deepEqual(await s.answer('GET', '/presets/bad'), [404, '{"message":"Preset `bad` not found."}']);

    const list = JSON.parse((await s.answer('GET', '/presets'))[1]).presets.map((p) => p.id).sort();
    assert.deepEqual(list, ['m', 'p1']);
    assert.deepEqual(await s.answer('DELETE', '/presets/m'), [200, '{"id":"m"}']);
    assert.deepEqual(await s.answer('DELETE', '/presets/m'), [404, '{"message":"Preset `m` not found."}']);
    assert.deepEqual(await s.answer('DELETE', '/presets/p1'), [200, '{"id":"p1"}']);
    assert.equal(readFileSync(join(dir, 'presets.json'), 'utf8'), '[]');
  } finally {
    await s.stop();
  }
});

test('a preset fills the parameters a search leaves open, within the paging ranges', async () => {
  const s = await serve(newDataDir());
  try {
    const docs = Array.from({ length: 30 }, (_, i) => ({ id: `d${i}`, title: i < 25 ? `shoes ${i}` : `boots ${i}`, n: i }));
    await withCollection(s, 'shop', docs);
    assert.equal((await s.send('PUT', '/presets/p', { id: 'p', value: { q: 'shoes', per_page: 20, sort_by: 'n:desc' } })).status, 200);

    let a = await s.search('shop', 'q=*&query_by=title&preset=p');
    assert.equal(a.found, 25);
    assert.equal(a.hits.length, 20);
    assert.equal(a.hits[0].document.id, 'd24');
    assert.equal(a.request_params.q, 'shoes');
    assert.equal(a.request_params.per_page, 20);

    // The request's own values win; per_page=10 counts as left open.
    a = await s.search('shop', 'q=boots&query_by=title&per_page=11&preset=p&sort_by=n:asc');
    assert.deepEqual(ids(a), ['d25', 'd26', 'd27', 'd28', 'd29']);
    assert.equal(a.request_params.per_page, 11);
    a = await s.search('shop', 'q=boots&query_by=title&per_page=10&preset=p');
    assert.equal(a.request_params.per_page, 20);
    assert.equal(a.request_params.sort_by, 'n:desc');

    // Preset numbers are held to the request's ranges.
    assert.equal((await s.send('PUT', '/presets/big', { id: 'big', value: { per_page: 5000, page: 0 } })).status, 200);
    a = await s.search('shop', 'q=*&query_by=title&preset=big');
    assert.equal(a.request_params.per_page, 250);
    assert.equal(a.page, 1);
    assert.equal(a.hits.length, 30);

    // Values of the wrong JSON type, and an unknown id, change nothing.
    assert.equal((await s.send('PUT', '/presets/typed', { id: 'typed', value: { per_page: '20', page: 2.0, q: 7 } })).status, 200);
    for (const preset of ['typed', 'nope']) {
      a = await s.search('shop', `q=*&query_by=title&preset=${preset}`);
      assert.equal(a.request_params.per_page, 10);
      assert.equal(a.request_params.q, '*');
      assert.equal(a.found, 30);
    }
  } finally {
    await s.stop();
  }
});

test('presets survive a restart; a failed write answers 500 and changes nothing', async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  try {
    assert.equal((await s.send('PUT', '/presets/keep', { id: 'keep', value: { q: 'x' } })).status, 200);
    assert.equal(readFileSync(join(dir, 'presets.json'), 'utf8'),
      '[\n  {\n    "id": "keep",\n    "value": {\n      "q": "x"\n    }\n  }\n]');
    await s.stop();
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/presets/keep'), [200, '{"id":"keep","value":{"q":"x"}}']);

    // A directory where the file belongs: the rewrite fails.
    rmSync(join(dir, 'presets.json'));
    mkdirSync(join(dir, 'presets.json'));
    const [status, body] = await s.answer('PUT', '/presets/keep', { id: 'keep', value: { q: 'y' } });
    assert.equal(status, 500);
    assert.match(body, /^\{"message":"Failed to persist presets: /);
    assert.deepEqual(await s.answer('GET', '/presets/keep'), [200, '{"id":"keep","value":{"q":"x"}}']);
    assert.equal((await s.call('/presets/keep', { method: 'DELETE' })).status, 500);
    assert.equal((await s.call('/presets/keep')).status, 200);
    assert.match(s.output(), /Failed to persist presets: /);
    rmSync(join(dir, 'presets.json'), { recursive: true });
  } finally {
    await s.stop();
  }
});

test('an unreadable presets.json is moved aside and start-up goes on; later registries load', async () => {
  const dir = newDataDir();
  writeFileSync(join(dir, 'presets.json'), '[{"id":"a","value":{}},{"id":"b"}]');
  writeFileSync(join(dir, 'stopwords.json'), '[{"id":"s","stopwords":["x"]}]');
  const s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/presets'), [200, '{"presets":[]}']);
    assert.equal((await s.call('/stopwords/s')).status, 200);
    assert.ok(!existsSync(join(dir, 'presets.json')));
    assert.equal(readdirSync(dir).filter((f) => f.startsWith('presets.json.corrupt-')).length, 1);
    assert.match(s.output(), /Failed to load presets from disk: missing field `value`/);
  } finally {
    await s.stop();
  }
});
