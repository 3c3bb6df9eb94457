// Every path that names a collection checks it against the key; keys and aliases cannot be
// used to widen a key's rights; a scoped key's filter hides documents on every path.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, scopedKey } from './harness.mjs';

let srv;
let booksKey; // actions ["*"], collections ["books"]
let annParent; // actions ["*"], collections ["*"]: parent of scoped keys
const json = { 'content-type': 'application/json' };

const as = (key, path, init = {}) =>
  fetch(`${srv.base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': key, ...(init.headers ?? {}) } });
const send = (key, method, path, body) =>
  as(key, path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
const admin = (method, path, body) => send(srv.apiKey, method, path, body);

const schema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'author', type: 'string', facet: true },
  ],
});
const docs = Array.from({ length: 6 }, (_, i) => ({ id: `d${i}`, title: `title ${i}`, author: i % 2 ? 'bob' : 'ann' }));

before(async () => {
  srv = await startServer();
  for (const [name, mode] of [['books', 'batch'], ['secret', 'batch'], ['live', 'realtime']]) {
    assert.equal((await admin('POST', '/collections', schema(name, mode))).status, 200);
    const r = await as(srv.apiKey, `/collections/${name}/documents/import?action=upsert`, {
      method: 'POST',
      headers: { 'content-type': 'text/plain' },
      body: docs.map((d) => JSON.stringify(d)).join('\n'),
    });
    assert.equal(r.status, 200);
  }
  assert.equal((await admin('PUT', '/aliases/okalias', { collection_name: 'books' })).status, 200);
  assert.equal((await admin('PUT', '/aliases/secretalias', { collection_name: 'secret' })).status, 200);
  booksKey = (await (await admin('POST', '/keys', { description: 'b', actions: ['*'], collections: ['books'] })).json()).value;
  annParent = (await (await admin('POST', '/keys', { description: 'p', actions: ['*'], collections: ['*'] })).json()).value;
});

after(async () => {
  await srv?.stop();
});

test('document routes check the collection they name, through aliases too', async () => {
  const cases = [
    ['POST', '/collections/secret/documents', { id: 'x1', title: 't', author: 'ann' }],
    ['GET', '/collections/secret/documents/d0'],
    ['PATCH', '/collections/secret/documents/d0', { title: 'changed' }],
    ['DELETE', '/collections/secret/documents/d0'],
    ['GET', '/collections/secret'],
    ['GET', '/collections/secret/documents/search?q=*&query_by=title'],
    ['GET', '/collections/secretalias/documents/d0'],
    ['POST', '/collections/secretalias/documents', { id: 'x2', title: 't', author: 'ann' }],
    ['DELETE', '/collections/secretalias/documents/d1'],
  ];
  for (const [method, path, body] of cases) {
    const r = await send(booksKey, method, path, body);
    assert.equal(r.status, 403, `${method} ${path}`);
    assert.deepEqual(await r.json(), { message: 'API key is not allowed to access this collection.' });
  }
  // Nothing changed in secret.
  const d0 = await (await admin('GET', '/collections/secret/documents/d0')).json();
  assert.equal(d0.title, 'title 0');
  assert.equal((await admin('GET', '/collections/secret/documents/x1')).status, 404);
  // The key's own collection, directly and through an alias, is served.
  assert.equal((await send(booksKey, 'GET', '/collections/books/documents/d0')).status, 200);
  // Through an alias both the alias and its target must be allowed.
  assert.equal((await send(booksKey, 'GET', '/collections/okalias/documents/d0')).status, 403);
  const both = (await (await admin('POST', '/keys', { description: 'a', actions: ['*'], collections: ['books', 'okalias'] })).json()).value;
  assert.equal((await send(both, 'GET', '/collections/okalias/documents/d0')).status, 200);
  assert.equal((await send(booksKey, 'PATCH', '/collections/books/documents/d0', { title: 'title 0' })).status, 200);
  // Listings show only what the key may touch.
  const listed = (await (await send(booksKey, 'GET', '/collections')).json()).map((c) => c.name);
  assert.deepEqual(listed, ['books']);
  const aliases = (await (await send(booksKey, 'GET', '/aliases')).json()).aliases.map((a) => a.name);
  assert.deepEqual(aliases, ['okalias']);
});

test('a key creates only keys within its own rights', async () => {
  const wider = [
    { actions: ['*'], collections: ['*'] },
    { actions: ['*'], collections: ['secret'] },
    { actions: ['*'], collections: ['sec.*'] },
    { actions: ['documents:search'], collections: ['books', 'secret'] },
  ];
  for (const body of wider) {
    const r = await send(booksKey, 'POST', '/keys', { description: 'w', ...body });
    assert.equal(r.status, 403, JSON.stringify(body));
  }
  const narrower = await send(booksKey, 'POST', '/keys', { description: 'n', actions: ['documents:search'], collections: ['books'] });
  assert.equal(narrower.status, 200);
  const child = (await narrower.json()).value;
  assert.equal((await send(child, 'GET', '/collections/books/documents/search?q=*&query_by=title')).status, 200);
  assert.equal((await send(child, 'GET', '/collections/secret/documents/search?q=*&query_by=title')).status, 403);
  // A scoped key with a filter cannot mint a stored key that would drop its filter.
  const scoped = scopedKey(annParent, { filter_by: 'author:=ann' });
  assert.equal((await send(scoped, 'POST', '/keys', { description: 's', actions: ['*'], collections: ['*'] })).status, 403);
  // The bootstrap key keeps full rights.
  assert.equal((await admin('POST', '/keys', { description: 'all', actions: ['*'], collections: ['*'] })).status, 200);
});

test('a key changes only aliases whose old and new targets it may access', async () => {
  // Re-pointing an alias to, or away from, a collection the key may not touch is refused.
  assert.equal((await send(booksKey, 'PUT', '/aliases/okalias', { collection_name: 'secret' })).status, 403);
  assert.equal((await send(booksKey, 'PUT', '/aliases/secretalias', { collection_name: 'books' })).status, 403);
  assert.equal((await send(booksKey, 'PUT', '/aliases/newalias', { collection_name: 'secret' })).status, 403);
  assert.equal((await send(booksKey, 'DELETE', '/aliases/secretalias')).status, 403);
  assert.equal((await send(booksKey, 'GET', '/aliases/secretalias')).status, 403);
  assert.equal((await (await admin('GET', '/aliases/okalias')).json()).collection_name, 'books');
  assert.equal((await (await admin('GET', '/aliases/secretalias')).json()).collection_name, 'secret');
  assert.equal((await admin('GET', '/aliases/newalias')).status, 404);
  // Within its rights it may.
  assert.equal((await send(booksKey, 'PUT', '/aliases/mine', { collection_name: 'books' })).status, 200);
  assert.equal((await send(booksKey, 'DELETE', '/aliases/mine')).status, 200);
});

test("a scoped key's filter hides documents on the by-id paths", async () => {
  const ann = scopedKey(annParent, { filter_by: 'author:=ann' });
  for (const coll of ['books', 'live']) {
    // d1 is bob's: as absent for this key.
    assert.equal((await send(ann, 'GET', `/collections/${coll}/documents/d1`)).status, 404, coll);
    assert.equal((await send(ann, 'PATCH', `/collections/${coll}/documents/d1`, { title: 'x' })).status, 404, coll);
    assert.equal((await send(ann, 'DELETE', `/collections/${coll}/documents/d1`)).status, 404, coll);
    assert.equal((await send(ann, 'POST', `/collections/${coll}/documents?action=upsert`, { id: 'd1', title: 'x', author: 'ann' })).status, 403, coll);
    const imported = await as(ann, `/collections/${coll}/documents/import?action=upsert`, {
      method: 'POST',
      headers: { 'content-type': 'text/plain' },
      body: JSON.stringify({ id: 'd3', title: 'x', author: 'ann' }),
    });
    assert.equal(imported.status, 200);
    assert.equal((await imported.json()).success, false, coll);
    const d1 = await (await admin('GET', `/collections/${coll}/documents/d1`)).json();
    assert.deepEqual(d1, docs[1], coll);
    assert.equal((await (await admin('GET', `/collections/${coll}/documents/d3`)).json()).title, 'title 3');
    // Its own documents are served.
    const d0 = await send(ann, 'GET', `/collections/${coll}/documents/d0`);
    assert.equal(d0.status, 200, coll);
    assert.equal((await d0.json()).author, 'ann');
  }
  // A key filter that does not parse for the collection answers 400, never the document.
  const broken = scopedKey(annParent, { filter_by: 'nosuchfield:=1' });
  assert.equal((await send(broken, 'GET', '/collections/books/documents/d0')).status, 400);
});
