// Whatever a request stores in a registry file, the next start reads back: a value nested as
// deep as a request body may hold survives a restart wherever the file nests it further (a
// collection's metadata inside the list, a curation item's inside its set), and one level
// deeper is refused before anything is stored. The readers that take collections.json outside
// start-up (resume, snapshot) read it with the same limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startOn, stopChild, tempDir } from './harness.mjs';

const KEY = 'registry-limits-key';
const json = { 'content-type': 'application/json' };
// The nesting a request body may hold.
const BODY_DEPTH = 128;

async function start(dataDir) {
  const h = await startOn(dataDir, { apiKey: KEY });
  const send = (method, path, body) =>
    h.call(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
  return {
    ...h,
    send,
    async get(path) {
      const r = await h.call(path);
      return { status: r.status, body: await r.json() };
    },
    async stop() {
      h.child.kill('SIGTERM');
      assert.equal(await h.closed, 0, h.output());
    },
  };
}

// A value `depth` objects deep: {"v":{"v":...{"v":0}}}.
function nested(depth) {
  let v = 0;
  for (let i = 0; i < depth; i++) v = { v };
  return v;
}

const fields = [{ name: 'title', type: 'string' }];

// One row per place a request stores a free JSON value. `wrap` is how deep the request body
// holds the value (the body's own object counts); `store(s, depth)` sends a value of `depth`
// and resolves the answer; `read(s)` resolves { status, value } of what is served afterwards.
const rows = [
  {
    name: 'collections.json: metadata of a created collection',
    wrap: 1,
    store: (s, d, tag) => s.send('POST', '/collections', { name: `made_${tag}`, fields, metadata: nested(d) }),
    read: async (s, tag) => {
      const r = await s.get(`/collections/made_${tag}`);
      return { status: r.status, value: r.body.metadata };
    },
  },
  {
    name: 'collections.json: metadata of a changed collection',
    wrap: 1,
    before: (s, tag) => s.send('POST', '/collections', { name: `changed_${tag}`, fields, metadata: { v: 'first' } }),
    store: (s, d, tag) => s.send('PATCH', `/collections/changed_${tag}`, { metadata: nested(d) }),
    read: async (s, tag) => {
      const r = await s.get(`/collections/changed_${tag}`);
      return { status: r.status, value: r.body.metadata };
    },
    refusedLeaves: { status: 200, value: { v: 'first' } },
  },
  {
    name: 'presets.json: a preset value',
    wrap: 1,
    store: (s, d, tag) => s.send('PUT', `/presets/p_${tag}`, { value: nested(d) }),
    read: async (s, tag) => {
      const r = await s.get(`/presets/p_${tag}`);
      return { status: r.status, value: r.body.value };
    },
  },
  {
    name: 'curation_sets.json: item metadata in a set',
    wrap: 3,
    store: (s, d, tag) =>
      s.send('PUT', `/curation_sets/set_${tag}`, { items: [{ id: 'i', rule: { query: 'x', match: 'exact' }, metadata: nested(d) }] }),
    read: async (s, tag) => {
      const r = await s.get(`/curation_sets/set_${tag}/items/i`);
      return { status: r.status, value: r.body.metadata };
    },
  },
  {
    name: 'curation_sets.json: metadata of one item',
    wrap: 1,
    before: (s, tag) => s.send('PUT', `/curation_sets/items_${tag}`, { items: [] }),
    store: (s, d, tag) =>
      s.send('PUT', `/curation_sets/items_${tag}/items/i`, { rule: { query: 'x', match: 'exact' }, metadata: nested(d) }),
    read: async (s, tag) => {
      const r = await s.get(`/curation_sets/items_${tag}/items/i`);
      return { status: r.status, value: r.body.metadata };
    },
  },
  {
    name: 'nl_search_models.json: a model property',
    wrap: 1,
    store: (s, d, tag) => s.send('POST', '/nl_search_models', { id: `m_${tag}`, model_name: 'm', max_bytes: 1, extra: nested(d) }),
    read: async (s, tag) => {
      const r = await s.get(`/nl_search_models/m_${tag}`);
      return { status: r.status, value: r.body.extra };
    },
  },
];

test('a value at the request nesting limit survives a restart in every registry file; one deeper is refused unstored', async () => {
  const dataDir = tempDir('registry-limits');
  let s = await start(dataDir);
  for (const row of rows) {
    const deepest = BODY_DEPTH - row.wrap;
    for (const tag of ['at', 'past']) {
      if (row.before) assert.equal((await row.before(s, tag)).status, 200, row.name);
    }
    const at = await row.store(s, deepest, 'at');
    assert.equal(at.status, 200, `${row.name}: ${await at.text()}`);
    const past = await row.store(s, deepest + 1, 'past');
    const text = await past.text();
    assert.equal(past.status, 400, `${row.name}: ${text}`);
    assert.match(text, /recursion limit exceeded/, row.name);
  }
  // Resume reads collections.json, as does a snapshot.
  assert.equal((await s.send('POST', '/collections/made_at/suspend')).status, 200);
  const resumed = await s.send('POST', '/collections/made_at/resume');
  assert.equal(resumed.status, 200, await resumed.text());
  assert.equal((await s.send('POST', '/collections/made_at/documents', { id: 'd', title: 'kept' })).status, 201);
  const copy = join(tempDir('registry-limits-copy'), 'snap');
  const snap = await s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(copy)}`, { method: 'POST' });
  assert.equal(snap.status, 200, await snap.text());
  await s.stop();

  for (const dir of [dataDir, copy]) {
    s = await start(dir);
    try {
      assert.doesNotMatch(s.output(), /Failed to load|recursion limit/, s.output());
      for (const row of rows) {
        const deepest = BODY_DEPTH - row.wrap;
        assert.deepEqual(await row.read(s, 'at'), { status: 200, value: nested(deepest) }, `${dir}: ${row.name}`);
        const past = await row.read(s, 'past');
        if (row.refusedLeaves) assert.deepEqual(past, row.refusedLeaves, row.name);
        else assert.equal(past.status, 404, row.name);
      }
      const doc = await s.get('/collections/made_at/documents/d');
      assert.deepEqual([doc.status, doc.body.title], [200, 'kept'], dir);
    } finally {
      await stopChild(s.child);
    }
  }
});
