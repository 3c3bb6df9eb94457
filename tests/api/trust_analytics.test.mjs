// Analytics events are writes: a key with a document filter adds no count that would take a
// document out of its filter, sends no query events (their counts become documents of another
// collection), and lists only the logged events whose documents it sees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, scopedKey, sendWithKey, startServer } from './harness.mjs';

const RESOURCE = 'API key is not allowed to access this resource.';
const DOCUMENT = 'API key is not allowed to access this document.';

let srv;
const keys = {};
const send = (key, method, path, body) => sendWithKey(srv.base, key, method, path, body);
const admin = (method, path, body) => send(srv.apiKey, method, path, body);
const event = (key, name, event_type, data) => send(key, 'POST', '/analytics/events', { name, event_type, data });

const fields = [
  { name: 'title', type: 'string' },
  { name: 'tenant', type: 'string', facet: true },
  { name: 'popularity', type: 'int32' },
];

before(async () => {
  srv = await startServer();
  for (const [name, index_mode] of [['rt', 'realtime'], ['bt', 'batch']]) {
    assert.equal((await admin('POST', '/collections', { name, index_mode, fields })).status, 200);
    await importLines(srv, name, [
      { id: 'i1', title: 'one', tenant: 'A', popularity: 0 },
      { id: 'i2', title: 'two', tenant: 'A', popularity: 3 },
      { id: 'i3', title: 'three', tenant: 'A', popularity: 0 },
      { id: 'i4', title: 'four', tenant: 'A', popularity: 0 },
      { id: 'b1', title: 'of b', tenant: 'B', popularity: 0 },
    ]);
  }
  assert.equal((await admin('POST', '/collections', {
    name: 'queries', fields: [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }],
  })).status, 200);
  const made = await admin('POST', '/keys', { description: 'k', actions: ['*'], collections: ['rt', 'bt', 'queries'] });
  assert.equal(made.status, 200, made.text);
  keys.all = made.value.value;
  keys.low = scopedKey(keys.all, { filter_by: 'popularity:<5' });
  keys.a = scopedKey(keys.all, { filter_by: 'tenant:=A' });
});

after(async () => {
  await srv?.stop();
});

test('a counter event from a filtered key that would take its document out of the filter is refused', async () => {
  for (const coll of ['rt', 'bt']) {
    const clicks = `clicks_${coll}`;
    const likes = `likes_${coll}`;
    assert.equal((await admin('POST', '/analytics/rules', [
      { name: clicks, type: 'counter', collection: coll, event_type: 'click', params: { counter_field: 'popularity' } },
      { name: likes, type: 'counter', collection: coll, event_type: 'like', params: { counter_field: 'popularity', weight: 2 } },
    ])).status, 200);
    const popularity = async (id) => (await admin('GET', `/collections/${coll}/documents/${id}`)).value.popularity;
    const refused = async (what, key, name, type, data) => {
      const r = await event(key, name, type, data);
      assert.deepEqual([r.status, r.value], [403, { message: DOCUMENT }], `${coll}: ${what}`);
    };
    // The write the events add up to is refused when asked for directly.
    assert.equal((await send(keys.low, 'PATCH', `/collections/${coll}/documents/i1`, { popularity: 6 })).status, 403);

    // i1 (0): four clicks keep it inside popularity < 5; the fifth and sixth would not.
    for (let i = 0; i < 4; i++) assert.equal((await event(keys.low, clicks, 'click', { doc_id: 'i1' })).status, 200);
    await refused('fifth click', keys.low, clicks, 'click', { doc_id: 'i1' });
    await refused('sixth click', keys.low, clicks, 'click', { doc_id: 'i1' });
    // i2 (3) counts once per naming: [i3, i2] fits, [i3, i2, i2] would reach 6 and counts
    // nothing, not even for i3.
    assert.equal((await event(keys.low, clicks, 'click', { doc_ids: ['i3', 'i2'] })).status, 200);
    await refused('i2 named twice', keys.low, clicks, 'click', { doc_id: 'i3', doc_ids: ['i2', 'i2'] });
    // Counts another key left pending are part of the effect: i3 at 1 + 3 pending + 1.
    for (let i = 0; i < 3; i++) assert.equal((await event(keys.all, clicks, 'click', { doc_id: 'i3' })).status, 200);
    await refused('over pending clicks', keys.low, clicks, 'click', { doc_id: 'i3' });
    // So are another rule's counts on the same field: i4 at 0 + 2 likes of weight 2 + 1.
    for (let i = 0; i < 2; i++) assert.equal((await event(keys.all, likes, 'like', { doc_id: 'i4' })).status, 200);
    await refused('over pending likes', keys.low, clicks, 'click', { doc_id: 'i4' });
    assert.equal((await event(keys.low, likes, 'like', { doc_id: 'i3' })).status, 403);

    const flushed = await admin('POST', '/analytics/flush');
    assert.equal(flushed.status, 200, flushed.text);
    assert.deepEqual(
      [await popularity('i1'), await popularity('i2'), await popularity('i3'), await popularity('i4')],
      [4, 4, 4, 4], coll);
    const seen = await send(keys.low, 'GET', `/collections/${coll}/documents/i1`);
    assert.equal(seen.status, 200, `${coll}: i1 is still the filtered key's`);
    // A key without a filter still counts past it.
    assert.equal((await event(keys.all, clicks, 'click', { doc_id: 'i1' })).status, 200);
    assert.equal((await admin('POST', '/analytics/flush')).status, 200);
    assert.equal(await popularity('i1'), 5);
    for (const name of [clicks, likes]) assert.equal((await admin('DELETE', `/analytics/rules/${name}`)).status, 200);
  }
});

test('a filtered key sends no query events: their counts are documents of the destination', async () => {
  assert.equal((await admin('POST', '/analytics/rules', [
    { name: 'pop', type: 'popular_queries', collection: 'rt', event_type: 'search', params: { destination_collection: 'queries' } },
    { name: 'none', type: 'nohits_queries', collection: 'rt', event_type: 'search', params: { destination_collection: 'queries' } },
  ])).status, 200);
  for (const key of [keys.low, keys.a]) {
    for (const name of ['pop', 'none']) {
      const r = await event(key, name, 'search', { q: `from a filtered key ${name}` });
      assert.deepEqual([r.status, r.value], [403, { message: RESOURCE }], name);
    }
  }
  assert.equal((await event(keys.all, 'pop', 'search', { q: 'from the parent' })).status, 200);
  const status = (await admin('GET', '/analytics/status')).value;
  assert.deepEqual([status.popular_prefix_queries, status.nohits_prefix_queries], [1, 0]);
  assert.equal((await admin('POST', '/analytics/flush')).status, 200);
  const written = await admin('GET', '/collections/queries/documents/export');
  const docs = written.text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(docs.map((d) => [d.q, d.count]), [['from the parent', 1]]);
  for (const name of ['pop', 'none']) assert.equal((await admin('DELETE', `/analytics/rules/${name}`)).status, 200);
});

test('a filtered key lists only the logged events whose documents it sees', async () => {
  assert.equal((await admin('POST', '/analytics/rules', { name: 'views', type: 'log', collection: 'rt', event_type: 'view' })).status, 200);
  const logged = [
    { user_id: 'u', doc_id: 'i1' },
    { user_id: 'u', doc_ids: ['i2', 'i3'] },
    { user_id: 'u', doc_id: 'b1' },
    { user_id: 'u', doc_ids: ['i1', 'b1'] },
    { user_id: 'u', doc_id: 'i2', doc_ids: ['b1'] },
    { user_id: 'u', doc_id: 'nosuch' },
    { user_id: 'u', q: 'a query names no document' },
  ];
  for (const data of logged) assert.equal((await event(keys.all, 'views', 'view', data)).status, 200);
  const list = async (key, n) => {
    const r = await send(key, 'GET', `/analytics/events?user_id=u&name=views&n=${n}`);
    assert.equal(r.status, 200, r.text);
    return r.value.events.map((e) => e.doc_id ?? e.doc_ids?.join(',') ?? e.query);
  };
  assert.deepEqual(await list(keys.all, 10), ['a query names no document', 'nosuch', 'i2', 'i1,b1', 'b1', 'i2,i3', 'i1']);
  assert.deepEqual(await list(keys.a, 10), ['i2,i3', 'i1']);
  // `n` counts the entries shown, not those passed over.
  assert.deepEqual(await list(keys.a, 1), ['i2,i3']);
  // A document that leaves the filter takes its events with it.
  assert.equal((await admin('PATCH', '/collections/rt/documents/i3', { tenant: 'B' })).status, 200);
  assert.deepEqual(await list(keys.a, 10), ['i1']);
  assert.equal((await admin('DELETE', '/analytics/rules/views')).status, 200);
});
