// Aliases: the /aliases endpoints, the shared namespace with collections, collection,
// document and search requests through an alias, and aliases.json across restarts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, freePort, launch, spawnHalvex } from './harness.mjs';

const KEY = 'alias-test-key';
const JSON_TYPE = { 'content-type': 'application/json' };
const running = new Set();
const dirs = [];

after(() => {
  for (const s of running) s.child.kill('SIGKILL');
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

function newDataDir() {
  const d = mkdtempSync(join(tmpdir(), 'halvex-alias-'));
  dirs.push(d);
  return d;
}

// Starts the server on `dataDir` and waits for /health.
async function serve(dataDir) {
  const h = await launch(BIN, ['--data-dir', dataDir, '--api-key', KEY]);
  running.add(h);
  const { base } = h;
  const call = (path, init = {}, key = KEY) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': key, ...(init.headers ?? {}) } });
  return {
    call,
    output: h.output,
    send: (method, path, body, key) =>
      call(path, { method, headers: JSON_TYPE, body: typeof body === 'string' ? body : JSON.stringify(body) }, key),
    async stop() {
      h.child.kill('SIGTERM');
      const { code } = await h.closed;
      running.delete(h);
      assert.equal(code, 0, h.output());
    },
  };
}

// Status and exact body text.
async function answer(response) {
  return [response.status, await response.text()];
}

const schema = (name) => ({
  name,
  index_mode: 'realtime',
  fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32', sort: true }],
});

async function withCollections(s, ...names) {
  for (const name of names) assert.equal((await s.send('POST', '/collections', schema(name))).status, 200);
}

test('aliases are created, repointed, read, listed and deleted with their exact answers', async () => {
  const s = await serve(newDataDir());
  await withCollections(s, 'books', 'films');

  assert.deepEqual(await answer(await s.call('/aliases')), [200, '{"aliases":[]}']);
  // Members the request does not name are ignored.
  assert.deepEqual(await answer(await s.send('PUT', '/aliases/shelf', { collection_name: 'books', more: [1] })),
    [200, '{"name":"shelf","collection_name":"books"}']);
  assert.deepEqual(await answer(await s.call('/aliases')),
    [200, '{"aliases":[{"collection_name":"books","name":"shelf"}]}']);
  assert.deepEqual(await answer(await s.call('/aliases/shelf')),
    [200, '{"name":"shelf","collection_name":"books"}']);

  // Repointing answers like a creation; the one-element array form is a body too.
  assert.deepEqual(await answer(await s.send('PUT', '/aliases/shelf', ['films'])),
    [200, '{"name":"shelf","collection_name":"films"}']);
  assert.equal((await (await s.call('/collections/shelf')).json()).name, 'films');
  assert.equal((await s.send('PUT', '/aliases/Shelf', { collection_name: 'books' })).status, 200);
  const listed = (await (await s.call('/aliases')).json()).aliases;
  assert.deepEqual(listed.sort((a, b) => (a.name < b.name ? -1 : 1)),
    [{ collection_name: 'books', name: 'Shelf' }, { collection_name: 'films', name: 'shelf' }]);

  assert.deepEqual(await answer(await s.call('/aliases/shelf', { method: 'DELETE' })),
    [200, '{"name":"shelf","collection_name":"films"}']);
  for (const method of ['GET', 'DELETE']) {
    assert.deepEqual(await answer(await s.call('/aliases/shelf', { method })),
      [404, '{"message":"Alias `shelf` not found."}'], method);
  }
  assert.equal((await s.call('/aliases/Shelf')).status, 200, 'names are case-sensitive');
  await s.stop();
});

test('alias upserts are refused with their messages and change nothing', async () => {
  const s = await serve(newDataDir());
  await withCollections(s, 'books');
  assert.equal((await s.send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);

  const cases = [
    // [label, path, body, content type, status, body text or its start]
    ['alias named like a collection', '/aliases/books', { collection_name: 'books' }, null, 409,
      '{"message":"A collection with name `books` already exists \u2014 alias names cannot shadow collection names."}'],
    ['target is an alias, not a collection', '/aliases/other', { collection_name: 'shelf' }, null, 404,
      '{"message":"Collection `shelf` not found."}'],
    ['target does not exist', '/aliases/other', { collection_name: 'nope' }, null, 404,
      '{"message":"Collection `nope` not found."}'],
    ['no collection_name', '/aliases/other', { name: 'books' }, null, 422,
      /^Failed to deserialize the JSON body into the target type: missing field `collection_name`/],
    ['collection_name not a text', '/aliases/other', { collection_name: 7 }, null, 422,
      /^Failed to deserialize the JSON body into the target type: collection_name: invalid type: integer `7`/],
    ['malformed JSON', '/aliases/other', '{"collection_name": ', null, 400,
      /^Failed to parse the request body as JSON: /],
    ['not JSON', '/aliases/other', 'books', 'text/plain', 415,
      'Expected request with `Content-Type: application/json`'],
  ];
  for (const [label, path, body, type, status, expected] of cases) {
    const r = await s.call(path, {
      method: 'PUT',
      headers: { 'content-type': type ?? 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await r.text();
    assert.equal(r.status, status, `${label}: ${text}`);
    if (expected instanceof RegExp) assert.match(text, expected, label);
    else assert.equal(text, expected, label);
  }
  assert.deepEqual(await answer(await s.call('/aliases')),
    [200, '{"aliases":[{"collection_name":"books","name":"shelf"}]}']);
  await s.stop();
});

test('collections, documents and searches reach the target through an alias', async () => {
  const s = await serve(newDataDir());
  await withCollections(s, 'books');
  assert.equal((await s.send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);

  // A collection cannot take an alias's name.
  assert.deepEqual(await answer(await s.send('POST', '/collections', schema('shelf'))),
    [409, '{"message":"An alias with name `shelf` already exists \u2014 collection names cannot shadow alias names."}']);

  const viaAlias = await s.call('/collections/shelf');
  const direct = await s.call('/collections/books');
  assert.equal(viaAlias.status, 200);
  assert.equal(await viaAlias.text(), await direct.text());

  // Documents written, read, changed and deleted through the alias land in the target.
  const created = await s.send('POST', '/collections/shelf/documents', { id: '1', title: 'dune', n: 1 });
  assert.equal(created.status, 201, await created.text());
  assert.equal((await s.send('POST', '/collections/shelf/documents', { id: '2', title: 'emma', n: 2 })).status, 201);
  assert.deepEqual(await (await s.call('/collections/books/documents/1')).json(), { id: '1', title: 'dune', n: 1 });
  assert.equal((await s.send('PATCH', '/collections/shelf/documents/1', { n: 5 })).status, 200);
  assert.deepEqual(await (await s.call('/collections/shelf/documents/1')).json(), { id: '1', title: 'dune', n: 5 });
  assert.deepEqual(await answer(await s.call('/collections/shelf/documents/2', { method: 'DELETE' })),
    [200, '{"id":"2"}']);
  assert.equal((await s.call('/collections/books/documents/2')).status, 404);
  const imported = await s.call('/collections/shelf/documents/import', {
    method: 'POST', body: '{"id":"3","title":"ubik","n":3}',
  });
  assert.deepEqual(await answer(imported), [200, '{"success": true}']);
  assert.equal((await s.call('/collections/books/documents/3')).status, 200);
  await s.call('/collections/books/documents/3', { method: 'DELETE' });

  // A search through the alias searches the target and echoes the target's name.
  for (const cache of ['false', 'true', 'true']) {
    const r = await s.call(`/collections/shelf/documents/search?q=dune&query_by=title&use_cache=${cache}`);
    assert.equal(r.status, 200);
    const body = await r.json();
    assert.equal(body.found, 1);
    assert.equal(body.hits[0].document.n, 5);
    assert.equal(body.request_params.collection_name, 'books');
  }

  // Repointing moves the next request; an alias whose target is gone answers 404 naming the
  // name as the path spells it.
  await withCollections(s, 'films');
  assert.equal((await s.send('PUT', '/aliases/shelf', ['films'])).status, 200);
  assert.equal((await (await s.call('/collections/shelf/documents/search?q=dune&query_by=title')).json()).found, 0);
  for (const path of ['/collections/nothing', '/collections/nothing/documents/1',
    '/collections/nothing/documents/search?q=a&query_by=title']) {
    assert.deepEqual(await answer(await s.call(path)), [404, '{"message":"Collection `nothing` not found."}'], path);
  }
  await s.stop();
});

test('a key limited to some collections reaches an alias target only when it allows the target', async () => {
  const s = await serve(newDataDir());
  await withCollections(s, 'books');
  assert.equal((await s.send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);
  const key = async (collections) =>
    (await (await s.send('POST', '/keys', { description: 'k', actions: ['*'], collections })).json()).value;
  const aliasOnly = await key(['shelf']);
  const both = await key(['shelf', 'books']);
  const search = '/collections/shelf/documents/search?q=*&query_by=title';
  for (const path of [search, '/collections/shelf']) {
    assert.deepEqual(await answer(await s.call(path, {}, aliasOnly)),
      [403, '{"message":"API key is not allowed to access this collection."}'], path);
    assert.equal((await s.call(path, {}, both)).status, 200, path);
  }
  await s.stop();
});

test('aliases survive a restart; an alias blocks its name even when its target is gone', async () => {
  const dir = newDataDir();
  let s = await serve(dir);
  await withCollections(s, 'books');
  assert.equal((await s.send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);
  assert.equal((await s.send('PUT', '/aliases/temp', { collection_name: 'books' })).status, 200);
  assert.equal((await s.call('/aliases/temp', { method: 'DELETE' })).status, 200);
  await s.stop();
  assert.equal(readFileSync(join(dir, 'aliases.json'), 'utf8'),
    '[\n  {\n    "name": "shelf",\n    "collection_name": "books"\n  }\n]');

  // Loaded as the file holds it: a record whose target is no collection stays.
  writeFileSync(join(dir, 'aliases.json'),
    '[{"name":"shelf","collection_name":"books"},["ghost","gone"]]');
  s = await serve(dir);
  assert.match(s.output(), /Loaded aliases from disk.*count.*2/);
  assert.deepEqual(await (await s.call('/aliases/shelf')).json(), { name: 'shelf', collection_name: 'books' });
  assert.equal((await s.call('/collections/shelf')).status, 200);
  assert.deepEqual(await answer(await s.call('/collections/ghost')),
    [404, '{"message":"Collection `ghost` not found."}']);
  assert.deepEqual(await answer(await s.send('POST', '/collections', schema('ghost'))),
    [409, '{"message":"An alias with name `ghost` already exists \u2014 collection names cannot shadow alias names."}']);

  // The last alias deleted leaves an empty array.
  for (const name of ['shelf', 'ghost']) assert.equal((await s.call(`/aliases/${name}`, { method: 'DELETE' })).status, 200);
  await s.stop();
  assert.equal(readFileSync(join(dir, 'aliases.json'), 'utf8'), '[]');
});

test('a corrupt aliases.json is moved aside and the server starts without aliases', async () => {
  const dir = newDataDir();
  for (const text of ['[{"name":"a"}]', '{"name":"a","collection_name":"b"}', '']) {
    for (const f of readdirSync(dir)) rmSync(join(dir, f), { recursive: true, force: true });
    writeFileSync(join(dir, 'aliases.json'), text);
    const s = await serve(dir);
    assert.match(s.output(), /Failed to load aliases from disk: /, text);
    assert.deepEqual(await answer(await s.call('/aliases')), [200, '{"aliases":[]}'], text);
    const moved = readdirSync(dir).filter((f) => f.startsWith('aliases.json.corrupt-'));
    assert.equal(moved.length, 1, text);
    assert.equal(readFileSync(join(dir, moved[0]), 'utf8'), text);
    assert.ok(!existsSync(join(dir, 'aliases.json')), text);
    await s.stop();
  }
});

test('an alias change that cannot be written is refused and not kept', async () => {
  const dir = newDataDir();
  const s = await serve(dir);
  await withCollections(s, 'books', 'films');
  assert.equal((await s.send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);
  rmSync(join(dir, 'aliases.json'));
  mkdirSync(join(dir, 'aliases.json'));  // no file can be renamed onto it

  for (const [method, path, body] of [['PUT', '/aliases/more', { collection_name: 'books' }],
    ['PUT', '/aliases/shelf', { collection_name: 'films' }], ['DELETE', '/aliases/shelf']]) {
    const r = body ? await s.send(method, path, body) : await s.call(path, { method });
    assert.equal(r.status, 500, `${method} ${path}`);
    assert.match((await r.json()).message, /^Failed to persist aliases: /);
  }
  assert.deepEqual(await answer(await s.call('/aliases')),
    [200, '{"aliases":[{"collection_name":"books","name":"shelf"}]}']);
  assert.equal((await s.call('/collections/more')).status, 404);
  await s.stop();
});

test('an aliases.json that cannot be read at all stops start-up and is left alone', async () => {
  const dir = newDataDir();
  mkdirSync(join(dir, 'aliases.json'));  // exists, but reading it fails
  const port = await freePort();
  const h = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', dir, '--api-key', KEY], { env: { NO_COLOR: '1' } });
  running.add(h);
  const timer = setTimeout(() => h.child.kill('SIGKILL'), 20000);
  const { code } = await h.closed;
  clearTimeout(timer);
  running.delete(h);
  assert.equal(code, 1, h.output());
  assert.match(h.output(), /Failed to load aliases from disk: /);
  assert.ok(existsSync(join(dir, 'aliases.json')));
  assert.deepEqual(readdirSync(dir).filter((f) => f.includes('corrupt')), []);
});
