// The language-model resources: /nl_search_models and /conversations/models, their files,
// masked keys, the history collection of a new conversation model, and restarts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { boot, newDataDir, removeDataDir } from './lifecycle_helpers.mjs';

const dataDir = newDataDir();
let s;
after(async () => {
  s?.kill();
  removeDataDir(dataDir);
});

test('NL and conversation models: masked keys, files, history collection, restart', async () => {
  s = await boot(dataDir);
  // NL models: max_bytes is required and positive.
  for (const bad of [{ model_name: 'm', max_bytes: 0 }, { model_name: 'm' }, { model_name: 'm', max_bytes: null }]) {
    const r = await s.send('POST', '/nl_search_models', bad);
    assert.equal(r.status, 400);
    assert.deepEqual(await r.json(), { message: 'Property `max_bytes` is not provided or not a positive integer.' });
  }
  let r = await s.send('POST', '/nl_search_models', {
    model_name: 'openai/gpt-4o', api_key: 'sk-secret-1', max_bytes: 500, temperature: 1, zz: { a: 1 }, aa: 2,
  });
  assert.equal(r.status, 200);
  const nlText = await r.text();
  const nl = JSON.parse(nlText);
  assert.match(nl.id, /^[0-9a-f]{32}$/);
  assert.equal(nlText, `{"id":"${nl.id}","model_name":"openai/gpt-4o","api_key":"sk-s***","temperature":1.0,"max_bytes":500,"aa":2,"zz":{"a":1}}`);
  r = await s.call('/nl_search_models');
  assert.equal(await r.text(), `[{"aa":2,"api_key":"sk-s***","id":"${nl.id}","max_bytes":500,"model_name":"openai/gpt-4o","temperature":1.0,"zz":{"a":1}}]`);
  // A PUT carrying the masked key keeps the stored one; the file holds it whole, 0600.
  r = await s.send('PUT', `/nl_search_models/${nl.id}`, { model_name: 'openai/gpt-4o', api_key: 'sk-s***', max_bytes: 400 });
  assert.equal(r.status, 200);
  assert.equal((await r.json()).api_key, 'sk-s***');
  const nlFile = join(dataDir, 'nl_search_models.json');
  assert.match(readFileSync(nlFile, 'utf8'), /"api_key": "sk-secret-1"/);
  assert.equal(statSync(nlFile).mode & 0o777, 0o600);
  r = await s.send('PUT', '/nl_search_models/nope', { model_name: 'x', max_bytes: 1 });
  assert.equal(r.status, 404);
  assert.deepEqual(await r.json(), { message: 'NL search model `nope` not found.' });

  // Conversation models: a generated id and a realtime history collection.
  r = await s.send('POST', '/conversations/models', { model_name: 'openai/gpt-4o', api_key: 'sk-secret-1', max_bytes: 0 });
  assert.equal(r.status, 200);
  const cm = await r.json();
  assert.match(cm.id, /^[0-9a-f]{32}$/);
  assert.equal(cm.api_key, 'sk-s***');
  assert.equal(cm.history_collection, `ts_conversation_history_${cm.id}`);
  const collections = JSON.parse(readFileSync(join(dataDir, 'collections.json'), 'utf8'));
  const entry = collections.find((c) => (c.schema?.name ?? c.name) === cm.history_collection);
  assert.ok(entry, JSON.stringify(collections));
  r = await s.call(`/collections/${cm.history_collection}`);
  const desc = await r.json();
  assert.deepEqual(desc.fields.map((f) => f.name), ['conversation_id', 'model_id', 'role', 'message', 'timestamp']);
  for (const path of [`/conversations/models/${cm.id}`, '/conversations/models']) {
    assert.doesNotMatch(await (await s.call(path)).text(), /sk-secret-1/);
  }
  // An alias holding the would-be history name: 409, nothing stored.
  assert.equal((await s.send('POST', '/collections', { name: 'target', fields: [{ name: 'a', type: 'string' }] })).status, 200);
  assert.equal((await s.send('PUT', '/aliases/ts_conversation_history_taken', { collection_name: 'target' })).status, 200);
  r = await s.send('POST', '/conversations/models', { id: 'taken', model_name: 'x', max_bytes: 1 });
  assert.equal(r.status, 409);
  assert.equal((await s.call('/conversations/models/taken')).status, 404);
  // A name collections cannot take: 500 with the creation error, nothing stored.
  r = await s.send('POST', '/conversations/models', { id: 'a.b', model_name: 'x', max_bytes: 1 });
  assert.equal(r.status, 500);
  assert.match((await r.json()).message, /^history collection (create failed: InvalidSchema\(|schema: )/);
  assert.equal((await s.call('/conversations/models/a.b')).status, 404);
  assert.doesNotMatch(s.output(), /sk-secret-1/);

  await s.stop();
  s = await boot(dataDir);
  assert.equal((await (await s.call(`/nl_search_models/${nl.id}`)).json()).max_bytes, 400);
  assert.equal((await (await s.call(`/conversations/models/${cm.id}`)).json()).history_collection, cm.history_collection);
  assert.match(s.output(), /Loaded conversation models from disk/);
  assert.match(s.output(), /Loaded NL search models from disk/);

  // A file that cannot be replaced (a directory holds its name): 500, the change is not kept.
  const saved = readFileSync(nlFile);
  rmSync(nlFile);
  mkdirSync(join(nlFile, 'inside'), { recursive: true });
  try {
    r = await s.send('DELETE', `/nl_search_models/${nl.id}`);
    assert.equal(r.status, 500);
    assert.match((await r.json()).message, /^Failed to persist NL search models: /);
    assert.equal((await s.call(`/nl_search_models/${nl.id}`)).status, 200);
  } finally {
    rmSync(nlFile, { recursive: true, force: true });
    writeFileSync(nlFile, saved);
  }
  r = await s.send('DELETE', `/conversations/models/${cm.id}`);
  assert.deepEqual(await r.json(), { id: cm.id });
  assert.equal((await s.call(`/conversations/models/${cm.id}`)).status, 404);
  await s.stop();
});
