import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

let srv;
before(async () => {
  srv = await startServer();
});
after(async () => {
  await srv?.stop();
});

const json = { 'content-type': 'application/json' };
const post = (path, body, headers = json) =>
  srv.fetch(path, { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });

const books = {
  name: 'books',
  fields: [
    { name: 'title', type: 'string' },
    { name: 'year', type: 'int32', sort: true },
  ],
  default_sorting_field: 'year',
};

test('creation answers the description in its member order, then 409', async () => {
  const r = await post('/collections', books);
  assert.equal(r.status, 200);
  const text = await r.text();
  const d = JSON.parse(text);
  assert.deepEqual(Object.keys(d), [
    'name', 'num_documents', 'fields', 'default_sorting_field', 'enable_nested_fields',
    'created_at', 'num_memory_shards',
  ]);
  assert.equal(d.num_documents, 0);
  assert.deepEqual(Object.keys(d.fields[0]), ['name', 'type', 'facet', 'index', 'optional', 'sort', 'stem']);
  assert.ok(Math.abs(d.created_at - Date.now() / 1000) < 30);

  const again = await post('/collections', books);
  assert.equal(again.status, 409);
  assert.deepEqual(await again.json(), { message: 'Collection `books` already exists.' });

  const file = join(srv.dataDir, 'collections.json');
  const entries = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(entries.length, 1);
  assert.equal(entries[0].name, 'books');
  assert.equal(entries[0].index_mode, 'batch');
  assert.equal(entries[0].created_at, d.created_at);
  assert.equal(statSync(file).mode & 0o777, 0o600);
});

test('creation refusals: validation, content type, duplicate keys', async () => {
  const cases = [
    [{ name: 'bad name', fields: [{ name: 'a', type: 'string' }] }, 400,
      'Collection name `bad name` is invalid. Only alphanumeric characters, underscores, and hyphens are allowed.'],
    [{ name: 'x', fields: [{ name: 'id', type: 'string' }] }, 400,
      '`id` is a reserved field name and cannot be used.'],
    [{ name: 'x', fields: [] }, 400, 'A collection must have at least one field.'],
  ];
  for (const [body, status, message] of cases) {
    const r = await post('/collections', body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.deepEqual(await r.json(), { message });
  }
  const plain = await post('/collections', books, { 'content-type': 'text/plain' });
  assert.equal(plain.status, 415);
  assert.match(plain.headers.get('content-type'), /^text\/plain/);
  assert.equal(await plain.text(), 'Expected request with `Content-Type: application/json`');

  const dup = await post('/collections', '{"name":"a","name":"b","fields":[{"name":"t","type":"string"}]}');
  assert.equal(dup.status, 422);
  assert.match(await dup.text(), /^Failed to deserialize the JSON body into the target type: .*duplicate field `name`/);

  const broken = await post('/collections', '{"name":');
  assert.equal(broken.status, 400);
  assert.match(await broken.text(), /^Failed to parse the request body as JSON: /);
});

test('description, listing order, paging and exclude_fields', async () => {
  for (const name of ['zeta', 'alpha']) {
    const r = await post('/collections', { name, fields: [{ name: 't', type: 'string' }], index_mode: 'realtime' });
    assert.equal(r.status, 200);
  }
  const one = await srv.fetch('/collections/alpha');
  assert.equal(one.status, 200);
  const d = await one.json();
  assert.equal(d.index_mode, 'realtime');
  assert.deepEqual(d.overlay, { num_documents: 0, num_tombstones: 0, last_compaction_at: 0 });

  const missing = await srv.fetch('/collections/nope');
  assert.equal(missing.status, 404);
  assert.deepEqual(await missing.json(), { message: 'Collection `nope` not found.' });

  const list = await (await srv.fetch('/collections')).json();
  const names = list.map((c) => c.name);
  assert.equal(names.length, 3);
  // Newest first; equal seconds by name.
  const sorted = [...list].sort((a, b) => b.created_at - a.created_at || (a.name < b.name ? -1 : 1));
  assert.deepEqual(names, sorted.map((c) => c.name));
  for (const c of list) {
    assert.deepEqual(Object.keys(c), [...Object.keys(c)].sort());
    assert.ok(!('overlay' in c));
  }

  const page = await (await srv.fetch('/collections?offset=1&limit=1')).json();
  assert.deepEqual(page.map((c) => c.name), [names[1]]);
  assert.deepEqual(await (await srv.fetch('/collections?limit=0')).json(), []);
  assert.deepEqual(await (await srv.fetch('/collections?offset=3')).json(), []);
  const slim = await (await srv.fetch('/collections?exclude_fields=fields,%20name')).json();
  assert.ok(slim.every((c) => !('fields' in c) && !('name' in c) && 'created_at' in c));

  const badLimit = await srv.fetch('/collections?limit=x');
  assert.equal(badLimit.status, 400);
  assert.equal(await badLimit.text(), 'Failed to deserialize query string: invalid digit found in string');
  const twice = await srv.fetch('/collections?limit=1&limit=2');
  assert.equal(twice.status, 400);
  assert.equal(await twice.text(), 'Failed to deserialize query string: duplicate field `limit`');
});
