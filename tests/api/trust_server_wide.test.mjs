// State that no collection owns needs a key for every collection; a key limited to some
// collections sees only theirs in server-wide reads; a scoped key with a document filter writes
// only its own documents and changes no collection as a whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, scopedKey } from './harness.mjs';
import { record } from './ingest_client.mjs';

const json = { 'content-type': 'application/json' };
const RESOURCE = { message: 'API key is not allowed to access this resource.' };
const COLLECTION = { message: 'API key is not allowed to access this collection.' };
const fields = [
  { name: 'title', type: 'string' },
  { name: 'author', type: 'string', facet: true },
];
// 30 documents: ann a0..a9, bob b0..b9, cid c0..c9.
const docs = ['a', 'b', 'c'].flatMap((p, k) =>
  Array.from({ length: 10 }, (_, i) => ({ id: `${p}${i}`, title: `title ${p}${i}`, author: ['ann', 'bob', 'cid'][k] })));

let srv;
let booksOnly; // actions ["*"], collections ["books", "booksrt"]
let allKey; // actions ["*"], collections ["*"]
let allKeyId;
let scoped; // filter_by author:=ann, parent limited to bcopy and bcopyrt
let limited; // limit_hits 5, same parent
const scratch = [];

const as = (key, path, init = {}) =>
  fetch(`${srv.base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': key, ...(init.headers ?? {}) } });
const send = (key, method, path, body) =>
  as(key, path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
const admin = (method, path, body) => send(srv.apiKey, method, path, body);
const found = async (name) =>
  (await (await admin('GET', `/collections/${name}/documents/search?q=*&query_by=title&per_page=0`)).json()).found;

function hvbf(records) {
  const h = Buffer.alloc(16);
  h.write('HVBF', 0, 'latin1');
  h.writeUInt32LE(1, 4);
  h.writeUInt32LE(records.length, 8);
  return Buffer.concat([h, ...records.map((d) => record(fields, d))]);
}

async function expectRefused(key, method, path, body, message = RESOURCE) {
  const r = await send(key, method, path, body);
  assert.equal(r.status, 403, `${method} ${path}`);
  assert.deepEqual(await r.json(), message, `${method} ${path}`);
}

before(async () => {
  srv = await startServer();
  const sets = { curation_sets: ['cs_secret'] };
  for (const [name, mode, extra] of [['books', 'batch'], ['booksrt', 'realtime'], ['secret', 'batch', sets],
    ['bcopy', 'batch'], ['bcopyrt', 'realtime']]) {
    assert.equal((await admin('POST', '/collections', { name, index_mode: mode, fields, ...extra })).status, 200, name);
    const r = await as(srv.apiKey, `/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
    });
    assert.equal(r.status, 200);
  }
  const key = async (collections) =>
    (await (await admin('POST', '/keys', { description: 'k', actions: ['*'], collections })).json());
  booksOnly = (await key(['books', 'booksrt'])).value;
  const all = await key(['*']);
  allKey = all.value;
  allKeyId = all.id;
  const parent = (await key(['bcopy', 'bcopyrt'])).value;
  scoped = scopedKey(parent, { filter_by: 'author:=ann' });
  limited = scopedKey(parent, { limit_hits: 5 });
});

after(async () => {
  await srv?.stop();
  for (const d of scratch) rmSync(d, { recursive: true, force: true });
});

test('a start without test-only variables warns of none', async () => {
  assert.doesNotMatch(srv.output(), /Test-only environment variables/);
});

test('a key limited to some collections changes no server-wide state', async () => {
  const target = join(mkdtempSync(join(tmpdir(), 'halvex-snap-')), 'x');
  scratch.push(join(target, '..'));
  await expectRefused(booksOnly, 'POST', `/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`);
  assert.equal(existsSync(target), false, 'nothing written at the caller-chosen path');

  const hideAll = { rule: { query: '*' }, excludes: docs.map((d) => ({ id: d.id })) };
  const changes = [
    ['PUT', '/curation_sets/cs_secret', { items: [{ id: 'hide-all', ...hideAll }] }],
    ['PUT', '/curation_sets/cs_secret/items/hide-all', hideAll],
    ['DELETE', '/curation_sets/cs_secret'],
    ['PUT', '/synonym_sets/s1', { items: [{ id: 'x', synonyms: ['title', 'nothing'] }] }],
    ['PUT', '/synonym_sets/s1/items/x', { synonyms: ['title', 'nothing'] }],
    ['PUT', '/stopwords/sw1', { stopwords: ['title'] }],
    ['PUT', '/presets/p1', { value: { q: 'nothing' } }],
    ['POST', '/stemming/dictionaries/import?id=d1', undefined],
    ['POST', '/operations/db/compact'],
    ['POST', '/operations/cache/clear'],
    ['POST', '/config', { 'log-slow-requests-time-ms': 1 }],
  ];
  for (const [method, path, body] of changes) await expectRefused(booksOnly, method, path, body);
  // Reads of shared sets that cannot be filtered by collection need every collection too.
  for (const path of ['/curation_sets', '/synonym_sets', '/presets', '/stopwords', '/stemming/dictionaries']) {
    await expectRefused(booksOnly, 'GET', path);
  }
  assert.equal(await found('secret'), 30, 'no curation was planted');

  // A key for every collection may make the same change.
  const r = await send(allKey, 'PUT', '/curation_sets/cs_other', { items: [] });
  assert.equal(r.status, 200);
});

test("a conversation model's history collection is one the request touches", async () => {
  const model = { model_name: 'openai/gpt-4o', api_key: 'sk-test', max_bytes: 100 };
  await expectRefused(booksOnly, 'POST', '/conversations/models', { ...model, history_collection: 'secret' });
  await expectRefused(booksOnly, 'POST', '/conversations/models', model);
  const names = (await (await admin('GET', '/collections')).json()).map((c) => c.name);
  assert.equal(names.some((n) => n.startsWith('ts_conversation_history_')), false, names.join());

  // A model made by the server's owner that writes into secret: searching books with it as a
  // books-only key would read and write secret.
  const made = await admin('POST', '/conversations/models', { ...model, id: 'into-secret', history_collection: 'secret' });
  assert.equal(made.status, 200);
  const r = await as(booksOnly,
    '/collections/books/documents/search?q=title&query_by=title&conversation=true&conversation_model_id=into-secret');
  assert.equal(r.status, 403);
  assert.deepEqual(await r.json(), COLLECTION);
});

test('server-wide reads show only what the key may access', async () => {
  for (const path of ['/admin/stats', '/stats.json']) {
    const body = await (await as(booksOnly, path)).json();
    assert.deepEqual(body.collections.map((c) => c.name).sort(), ['books', 'booksrt'], path);
    const everything = await (await as(allKey, path)).json();
    assert.ok(everything.collections.some((c) => c.name === 'secret'), path);
  }
  // Keys: a limited key sees and deletes only keys within its own rights.
  const listed = await (await as(booksOnly, '/keys')).json();
  assert.ok(listed.keys.length > 0);
  for (const k of listed.keys) assert.deepEqual(k.collections.filter((c) => c !== 'books' && c !== 'booksrt'), [], JSON.stringify(k));
  await expectRefused(booksOnly, 'GET', `/keys/${allKeyId}`);
  await expectRefused(booksOnly, 'DELETE', `/keys/${allKeyId}`);
  assert.equal((await admin('GET', `/keys/${allKeyId}`)).status, 200, 'the key is still there');
  // A new collection's name is a collection the request touches.
  await expectRefused(booksOnly, 'POST', '/collections', { name: 'other', fields }, COLLECTION);
});

test('a scoped key with a document filter writes only its own documents', async () => {
  // Binary import, realtime: b1 is bob's.
  let r = await as(scoped, '/collections/bcopyrt/documents/import-binary',
    { method: 'POST', body: hvbf([{ id: 'b1', title: 'stolen', author: 'ann' }]) });
  assert.equal(r.status, 403);
  assert.deepEqual(await r.json(), { message: 'API key is not allowed to access this document.' });
  assert.equal((await (await admin('GET', '/collections/bcopyrt/documents/b1')).json()).title, 'title b1');
  // Its own documents and new ones it may write.
  r = await as(scoped, '/collections/bcopyrt/documents/import-binary',
    { method: 'POST', body: hvbf([{ id: 'a1', title: 'mine', author: 'ann' }, { id: 'n1', title: 'new', author: 'ann' }]) });
  assert.equal(r.status, 200);
  assert.equal((await (await admin('GET', '/collections/bcopyrt/documents/a1')).json()).title, 'mine');

  // Binary import, batch: it would replace the whole index.
  for (const method of ['POST', 'PUT']) {
    r = await as(scoped, '/collections/bcopy/documents/import-binary',
      { method, body: hvbf([{ id: 'a0', title: 'only', author: 'ann' }]) });
    assert.equal(r.status, 403, method);
    assert.deepEqual(await r.json(), RESOURCE);
  }
  assert.equal(await found('bcopy'), 30);

  // Collection-wide changes.
  const wide = [
    ['DELETE', '/collections/bcopy'],
    ['PATCH', '/collections/bcopyrt', { fields: [{ name: 'author', drop: true }] }],
    ['POST', '/collections/bcopy/suspend'],
    ['POST', '/collections/bcopy/resume'],
    ['POST', '/collections/bcopyrt/documents/compact'],
    ['DELETE', '/collections/bcopy/documents?truncate=true'],
    ['PUT', '/aliases/bcopyalias', { collection_name: 'bcopy' }],
  ];
  for (const [method, path, body] of wide) await expectRefused(scoped, method, path, body);
  assert.equal(await found('bcopy'), 30);
  const described = await (await admin('GET', '/collections/bcopyrt')).json();
  assert.ok(described.fields.some((f) => f.name === 'author'));
});

test("a scoped key's limit_hits bounds a union multi-search as a whole", async () => {
  const item = { collection: 'bcopy', q: '*', query_by: 'title', per_page: 50 };
  const r = await send(limited, 'POST', '/multi_search?per_page=50', { union: true, searches: [item, { ...item, collection: 'bcopyrt' }] });
  assert.equal(r.status, 200);
  const body = await r.json();
  assert.equal(body.hits.length, 5);
  assert.ok(body.found <= 5, `found ${body.found}`);
});
