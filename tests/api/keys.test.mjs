import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';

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
