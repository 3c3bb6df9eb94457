import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, until } from './harness.mjs';

let srv;
before(async () => {
  srv = await startServer();
});
after(async () => {
  await srv?.stop();
});

test('requests need a key except health', async () => {
  const health = await fetch(`${srv.base}/health`);
  assert.equal(health.status, 200);
  const none = await fetch(`${srv.base}/keys`);
  assert.equal(none.status, 401);
  assert.deepEqual(await none.json(), { message: 'No API key provided.' });
  const wrong = await fetch(`${srv.base}/keys`, { headers: { 'X-TYPESENSE-API-KEY': 'nope' } });
  assert.equal(wrong.status, 401);
  const viaQuery = await fetch(`${srv.base}/keys?x-typesense-api-key=${srv.apiKey}`);
  assert.equal(viaQuery.status, 200);
});

test('keys are created, listed, read and deleted', async () => {
  const created = await srv.fetch('/keys', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ description: 'search only', actions: ['documents:search'], collections: ['*'] }),
  });
  assert.equal(created.status, 200);
  const key = await created.json();
  assert.match(key.value, /^[0-9a-f]{64}$/);
  assert.equal(key.value_prefix, key.value.slice(0, 4));
  assert.deepEqual(Object.keys(key), [...Object.keys(key)].sort());

  const listed = await (await srv.fetch('/keys')).json();
  assert.ok(listed.keys.some((k) => k.id === key.id && !('value' in k)));

  const one = await srv.fetch(`/keys/${key.id}`);
  assert.equal(one.status, 200);
  const view = await one.json();
  assert.equal(Object.keys(view)[0], 'id');
  assert.ok(!('value' in view) && !('expires_at' in view));

  // A search-only key may not manage keys.
  const denied = await fetch(`${srv.base}/keys`, { headers: { 'X-TYPESENSE-API-KEY': key.value } });
  assert.equal(denied.status, 403);
  assert.deepEqual(await denied.json(), { message: "API key is not allowed to access this resource." });

  const removed = await srv.fetch(`/keys/${key.id}`, { method: 'DELETE' });
  assert.deepEqual(await removed.json(), { id: key.id });
  assert.equal((await srv.fetch(`/keys/${key.id}`)).status, 404);
  const gone = await fetch(`${srv.base}/health`, { headers: { 'X-TYPESENSE-API-KEY': key.value } });
  assert.equal(gone.status, 200);
});

// Rights asked to decide what an answer shows (which collections a list holds, whether the
// search parameters are echoed as the curation rules left them) refuse nothing and log no
// denial: a key scoped to one collection searched and listed once per request logged one WARN
// per collection it may not see, and one per search.
test('only a refused request logs an auth denial', async () => {
  const admin = (path, method = 'GET', body) => srv.fetch(path, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  for (const name of ['quiet_a', 'quiet_b', 'quiet_c']) {
    assert.ok([200, 201].includes((await admin('/collections', 'POST', { name, fields: [{ name: 'title', type: 'string' }] })).status));
    assert.equal((await admin(`/aliases/${name}_alias`, 'PUT', { collection_name: name })).status, 200);
  }
  assert.ok([200, 201].includes((await admin('/collections/quiet_a/documents', 'POST', { id: '1', title: 'hello' })).status));
  const key = (await (await admin('/keys', 'POST', {
    description: 'one collection',
    actions: ['documents:search', 'collections:list', 'aliases:list', 'collections:update', 'collections:get'],
    collections: ['quiet_a'],
  })).json()).value;
  const as = (path, init = {}) => fetch(`${srv.base}${path}`, {
    ...init, headers: { 'X-TYPESENSE-API-KEY': key, 'content-type': 'application/json', ...init.headers },
  });
  const denials = () => (srv.output().match(/auth denied/g) ?? []).length;
  const before = denials();
  const answered = [
    ['search', await as('/collections/quiet_a/documents/search?q=hello&query_by=title')],
    ['multi-search', await as('/multi_search', { method: 'POST', body: JSON.stringify({ searches: [{ collection: 'quiet_a', q: 'hello', query_by: 'title' }] }) })],
    ['collections', await as('/collections')],
    ['aliases', await as('/aliases')],
    ['schema change', await as('/collections/quiet_a', { method: 'PATCH', body: JSON.stringify({ fields: [{ name: 'tag', type: 'string', optional: true }] }) })],
  ];
  for (const [what, r] of answered) assert.equal(r.status, 200, `${what}: ${await r.text()}`);
  assert.deepEqual((await (await as('/collections')).json()).map((c) => c.name), ['quiet_a']);
  // A refused one still does. Its line comes after any the answered ones wrote, so once it is
  // read, theirs are too.
  assert.equal((await as('/collections/quiet_b/documents/search?q=hello&query_by=title')).status, 403);
  await until('the refusal\'s line', () => denials() > before);
  assert.equal(denials(), before + 1, 'an answered request logged an auth denial');
});
