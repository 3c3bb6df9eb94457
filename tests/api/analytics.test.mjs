// Analytics: the rule endpoints and analytics_rules.json, events, status, search capture and
// the flush into destination collections, with failed writes and limited keys.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  DEST_FIELDS, KEY, catalogue, cleanup, createCollection, importDocs, listed, newDir, pqRule, scopedTo, serve, until,
} from './analytics_fixtures.mjs';

after(cleanup);

test('rules are echoed, read, listed and saved by name, refused whole, and deleted', async () => {
  const dir = newDir();
  let s = await serve(dir);
  try {
    assert.deepEqual(await s.answer('GET', '/analytics/rules'), [200, '{"rules":[]}']);
    // The answer is the body as sent, keys sorted; the rule layout keeps the declared order.
    assert.deepEqual(await s.answer('POST', '/analytics/rules', { ...pqRule, extra: 1 }),
      [200, '{"collection":"packages","event_type":"search","extra":1,"name":"pq","params":{"destination_collection":"pq_dest"},"type":"popular_queries"}']);
    assert.deepEqual(await s.answer('GET', '/analytics/rules/pq'),
      [200, '{"name":"pq","type":"popular_queries","collection":"packages","event_type":"search","params":{"destination_collection":"pq_dest"}}']);

    const refused = [
      [{ name: 'c', type: 'counter', collection: 'packages', event_type: 'click' }, 'Rule `c`: `counter` rules need `params.counter_field`.'],
      [{ name: 'p', type: 'Popular', collection: 'packages', event_type: 'search' }, 'Rule `p`: unknown analytics rule type `Popular`.'],
      [{ name: 'n', type: 'nohits_queries', collection: 'packages', event_type: 'search', params: {} }, 'Rule `n`: `nohits_queries` rules need `params.destination_collection`.'],
      [{ name: 'e', type: 'log', collection: 'packages' }, 'missing field `event_type`'],
      [[{ name: 'ok', type: 'log', collection: 'packages', event_type: 'x' }, { name: 'bad', type: 'nope', collection: 'packages', event_type: 'x' }],
        'Rule `bad`: unknown analytics rule type `nope`.'],
      [{ name: 'l', type: 'log', collection: 'packages', event_type: 'x', params: { limit: -1 } }, null],
    ];
    for (const [body, message] of refused) {
      const [status, text] = await s.answer('POST', '/analytics/rules', body);
      assert.equal(status, 400, text);
      if (message) assert.equal(JSON.parse(text).message, message);
    }
    assert.equal((await s.answer('GET', '/analytics/rules/ok'))[0], 404);

    // Byte order of names in the list and in the file; an array form rule is read too.
    for (const name of ['b', 'a', 'B']) {
      assert.equal((await s.answer('POST', '/analytics/rules', [[name, 'log', 'packages', 'click', null, null]]))[0], 200);
    }
    const listed = JSON.parse((await s.answer('GET', '/analytics/rules'))[1]).rules;
    assert.deepEqual(listed.map((r) => r.name), ['B', 'a', 'b', 'pq']);
    assert.deepEqual(Object.keys(listed[3]), ['collection', 'event_type', 'name', 'params', 'type']);
    const file = join(dir, 'analytics_rules.json');
    const text = readFileSync(file, 'utf8');
    assert.deepEqual(JSON.parse(text).map((r) => r.name), ['B', 'a', 'b', 'pq']);
    assert.ok(text.startsWith('[\n  {\n    "name": "B",\n    "type": "log",'), text);
    assert.ok(!text.endsWith('\n'));
    assert.equal(statSync(file).mode & 0o777, 0o600);

    // PUT: the path's name, missing members from the stored rule, params replaced whole.
    assert.deepEqual(await s.answer('PUT', '/analytics/rules/pq', { name: 'other', rule_tag: 't', params: { destination_collection: 'pq_dest', limit: 5 } }),
      [200, '{"name":"pq","type":"popular_queries","collection":"packages","event_type":"search","rule_tag":"t","params":{"destination_collection":"pq_dest","limit":5}}']);
    assert.deepEqual(await s.answer('PUT', '/analytics/rules/pq', { rule_tag: null }),
      [200, '{"name":"pq","type":"popular_queries","collection":"packages","event_type":"search","params":{"destination_collection":"pq_dest","limit":5}}']);
    assert.equal(JSON.parse((await s.answer('PUT', '/analytics/rules/fresh', { collection: 'x', event_type: 'y' }))[1]).message, 'missing field `type`');

    await s.stop();
    s = await serve(dir);
    assert.deepEqual(JSON.parse((await s.answer('GET', '/analytics/rules'))[1]).rules.map((r) => r.name), ['B', 'a', 'b', 'pq']);
    assert.deepEqual(await s.answer('DELETE', '/analytics/rules/pq'), [200, '{"name":"pq"}']);
    assert.deepEqual(await s.answer('DELETE', '/analytics/rules/pq'), [404, '{"message":"Analytics rule `pq` not found."}']);
    assert.deepEqual(await s.answer('GET', '/analytics/rules/pq'), [404, '{"message":"Analytics rule `pq` not found."}']);
  } finally {
    await s.stop();
  }
});

test('an unreadable rules file is moved aside; a rules file that cannot be written answers 500 and changes nothing', async () => {
  const dir = newDir();
  writeFileSync(join(dir, 'analytics_rules.json'), '[{"name":"x","type":"log","collection":"c"}]');
  const trigger = join(newDir('trigger'), 'disk-full');
  const s = await serve(dir, { env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  try {
    assert.match(s.output(), /ERROR \S+: Failed to load analytics rules from disk: /);
    assert.ok(!existsSync(join(dir, 'analytics_rules.json')));
    assert.ok(readdirSync(dir).some((f) => /^analytics_rules\.json\.corrupt-\d+$/.test(f)), readdirSync(dir).join(' '));
    assert.deepEqual(await s.answer('GET', '/analytics/rules'), [200, '{"rules":[]}']);
    assert.equal((await s.answer('POST', '/analytics/rules', pqRule))[0], 200);
    writeFileSync(trigger, '');
    const [status, text] = await s.answer('POST', '/analytics/rules', { name: 'l', type: 'log', collection: 'packages', event_type: 'x' });
    assert.equal(status, 500);
    assert.match(JSON.parse(text).message, /^Failed to persist analytics rules: /);
    assert.equal((await s.answer('GET', '/analytics/rules/l'))[0], 404);
    assert.equal((await s.answer('DELETE', '/analytics/rules/pq'))[0], 500);
    assert.equal((await s.answer('GET', '/analytics/rules/pq'))[0], 200);
    rmSync(trigger);
  } finally {
    await s.stop();
  }
});

test('events: refusals, the log and its bound, user lookups and the status counters', async () => {
  const s = await serve(newDir());
  try {
    await createCollection(s, 'packages', [{ name: 'title', type: 'string' }]);
    const zeros = '{"doc_counter_events":0,"doc_log_events":0,"log_prefix_queries":0,"nohits_prefix_queries":0,"popular_prefix_queries":0,"query_counter_events":0,"query_log_events":0}';
    assert.deepEqual(await s.answer('GET', '/analytics/status'), [200, zeros]);
    await s.json('POST', '/analytics/rules', [pqRule,
      { name: 'log1', type: 'log', collection: 'packages', event_type: 'click' },
      { name: 'log2', type: 'log', collection: 'packages', event_type: 'click' }]);
    const refusals = [
      [{ name: 'nope', event_type: 'search', data: { q: 'a' } }, 'Analytics rule `nope` not found.'],
      [{ name: 'pq', event_type: 'Search', data: { q: 'a' } }, "Event type `Search` does not match rule `pq`'s event type `search`."],
      [{ name: 'pq', event_type: 'search', data: {} }, 'Query events need `data.q`.'],
      [{ name: 'pq', event_type: 'search', data: { q: 'x'.repeat(65537) } }, 'Analytics event data is 65537 bytes, exceeding the maximum of 65536.'],
      [{ name: 'log1', event_type: 'click', data: { doc_id: 'd', doc_ids: ['x'.repeat(65536)] } }, 'Analytics event data is 65537 bytes, exceeding the maximum of 65536.'],
      // The lower-cased text becomes a document id: one byte past an id, or grown past it.
      [{ name: 'pq', event_type: 'search', data: { q: 'x'.repeat(65536) } }, '`data.q` is longer than the 65535 bytes of a document id once lower-cased.'],
      [{ name: 'pq', event_type: 'search', data: { q: '\u0130'.repeat(30000) } }, '`data.q` is longer than the 65535 bytes of a document id once lower-cased.'],
    ];
    for (const [body, message] of refusals) {
      assert.deepEqual(await s.answer('POST', '/analytics/events', body), [400, JSON.stringify({ message })]);
    }
    assert.equal((await s.answer('POST', '/analytics/events', { name: 'pq', event_type: 'search' }))[0], 422);
    // An event is left behind in a collection: a rule whose collection does not exist takes none.
    await s.json('POST', '/analytics/rules', { name: 'ghost', type: 'log', collection: 'nowhere', event_type: 'click' });
    assert.deepEqual(await s.answer('POST', '/analytics/events', { name: 'ghost', event_type: 'click', data: { doc_id: 'x', user_id: 'u1' } }),
      [404, '{"message":"Collection `nowhere` not found."}']);
    assert.deepEqual(await s.answer('GET', '/analytics/status'), [200, zeros]);
    // Exactly at the id bound is accepted; the two texts count once each after lower-casing.
    assert.deepEqual(await s.answer('POST', '/analytics/events', { name: 'pq', event_type: 'search', data: { q: 'Y'.repeat(65535) } }), [200, '{"ok":true}']);
    for (const q of ['Shoes', 'shoes', '*', '']) {
      assert.deepEqual(await s.answer('POST', '/analytics/events', { name: 'pq', event_type: 'search', data: { q } }), [200, '{"ok":true}']);
    }

    const post = (name, user, i) => s.send('POST', '/analytics/events', { name, event_type: 'click', data: { q: `Q${i}`, doc_id: `d${i}`, doc_ids: [`e${i}`], user_id: user } });
    for (let i = 0; i < 3; i++) assert.equal((await post('log1', 'u1', i)).status, 200);
    assert.equal((await post('log2', 'u1', 9)).status, 200);
    assert.equal((await post('log1', 'u2', 8)).status, 200);
    let events = JSON.parse((await s.answer('GET', '/analytics/events?user_id=u1&name=log1&n=2'))[1]).events;
    assert.deepEqual(events.map((e) => e.doc_id), ['d2', 'd1']);
    assert.deepEqual(Object.keys(events[0]), ['collection', 'doc_id', 'doc_ids', 'event_type', 'name', 'query', 'timestamp', 'user_id']);
    assert.equal(events[0].query, 'Q2');
    for (const q of ['user_id=u1&name=log1&n=+7', 'user_id=u1&name=log1', 'user_id=u1&name=log1&n=-1', 'user_id=u1&n=1', 'user_id=u1&name=log1&n=1&n=2']) {
      assert.equal((await s.answer('GET', `/analytics/events?${q}`))[0], 400, q);
    }
    assert.equal(JSON.parse((await s.answer('GET', '/analytics/events?user_id=u1&name=log1&n=%2B7'))[1]).events.length, 3);
    assert.deepEqual(await s.answer('GET', '/analytics/status'),
      [200, '{"doc_counter_events":0,"doc_log_events":5,"log_prefix_queries":0,"nohits_prefix_queries":0,"popular_prefix_queries":4,"query_counter_events":0,"query_log_events":5}']);

    // 10,001 entries in all: the oldest (log1 u1 d0) goes.
    const more = 10001 - 5;
    for (let i = 0; i < more; i += 100) {
      const batch = [];
      for (let j = i; j < Math.min(more, i + 100); j++) batch.push(post('log2', 'u3', 100 + j).then((r) => r.arrayBuffer()));
      await Promise.all(batch);
    }
    events = JSON.parse((await s.answer('GET', '/analytics/events?user_id=u1&name=log1&n=1000'))[1]).events;
    assert.deepEqual(events.map((e) => e.doc_id), ['d2', 'd1']);
    events = JSON.parse((await s.answer('GET', '/analytics/events?user_id=u3&name=log2&n=5000'))[1]).events;
    assert.equal(events.length, 1000);
    assert.equal(JSON.parse((await s.answer('GET', '/analytics/status'))[1]).query_log_events, 10000);
  } finally {
    await s.stop();
  }
});

test('searches are counted and flushed into the destination, searchable at once and after a restart', async () => {
  const dir = newDir();
  let s = await serve(dir);
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS);
    await createCollection(s, 'nq_dest', DEST_FIELDS, 'realtime');
    await s.json('POST', '/analytics/rules', [pqRule,
      { name: 'nq', type: 'nohits_queries', collection: 'packages', event_type: 'search', params: { destination_collection: 'nq_dest' } },
      { name: 'quiet', type: 'popular_queries', collection: 'packages', event_type: 'search', params: { destination_collection: 'pq_dest', capture_search_requests: false } }]);
    for (const q of ['Shoes', 'shoes', '*', '', 'zzz']) await s.search('packages', q);
    await s.json('POST', '/analytics/events', { name: 'quiet', event_type: 'search', data: { q: 'hat' } });
    const status = await s.json('GET', '/analytics/status');
    assert.equal(status.popular_prefix_queries, 3);  // pq: shoes, zzz; quiet: hat
    assert.equal(status.nohits_prefix_queries, 1);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":2,"id":"shoes","q":"shoes"}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/hat'), [200, '{"count":1,"id":"hat","q":"hat"}']);
    assert.equal((await s.answer('GET', '/collections/nq_dest/documents/shoes'))[0], 404);
    assert.deepEqual(await s.answer('GET', '/collections/nq_dest/documents/zzz'), [200, '{"count":1,"id":"zzz","q":"zzz"}']);
    assert.equal((await s.search('pq_dest', 'shoes')).found, 1);
    assert.equal((await s.json('GET', '/analytics/status')).popular_prefix_queries, 0);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);

    await s.search('packages', 'SHOES');
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":3,"id":"shoes","q":"shoes"}']);
    await s.stop();
    s = await serve(dir);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":3,"id":"shoes","q":"shoes"}']);
    assert.equal((await s.search('pq_dest', 'shoes')).hits[0].document.count, 3);
    assert.deepEqual(await s.answer('GET', '/collections/nq_dest/documents/zzz'), [200, '{"count":1,"id":"zzz","q":"zzz"}']);
  } finally {
    await s.stop();
  }
});

test('counter rules move the counter field of the live documents', async () => {
  for (const mode of ['batch', 'realtime']) {
    const s = await serve(newDir());
    try {
      await catalogue(s, mode);
      await s.json('POST', '/analytics/rules', [
        { name: 'clk', type: 'counter', collection: 'packages', event_type: 'click', params: { counter_field: 'clicks', weight: 2 } },
        { name: 'down', type: 'counter', collection: 'packages', event_type: 'dislike', params: { counter_field: 'clicks', weight: -3 } }]);
      await s.json('POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'd1', doc_ids: ['d1', 'd2', 'gone'] } });
      await s.json('POST', '/analytics/events', { name: 'down', event_type: 'dislike', data: { doc_id: 'd3' } });
      assert.equal((await s.json('GET', '/analytics/status')).doc_counter_events, 4);
      assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
      const clicks = async (id) => JSON.parse((await s.answer('GET', `/collections/packages/documents/${id}`))[1]).clicks;
      assert.deepEqual([await clicks('d1'), await clicks('d2'), await clicks('d3')], [4, 2, 7], mode);
      assert.equal((await s.answer('GET', '/collections/packages/documents/gone'))[0], 404);
      assert.equal((await s.search('packages', 'shoes')).found, 2);
    } finally {
      await s.stop();
    }
  }
});

test('a failed destination write is answered and its counts wait for the next flush; concurrent flushes add up', async () => {
  const trigger = join(newDir('trigger'), 'disk-full');
  const s = await serve(newDir(), { env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS);
    await s.json('POST', '/analytics/rules', pqRule);
    await s.search('packages', 'shoes');
    await s.search('packages', 'shoes');
    writeFileSync(trigger, '');
    const [status, text] = await s.answer('POST', '/analytics/flush');
    assert.equal(status, 500, text);
    assert.match(JSON.parse(text).message, /^Failed to persist index to disk: /);
    rmSync(trigger);
    assert.equal((await s.answer('GET', '/collections/pq_dest/documents/shoes'))[0], 404);
    assert.equal((await s.json('GET', '/analytics/status')).popular_prefix_queries, 1);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":2,"id":"shoes","q":"shoes"}']);

    // Searches and flushes interleaved: every counted search lands exactly once.
    const work = [];
    for (let i = 0; i < 40; i++) {
      work.push(s.search('packages', 'shoes'));
      if (i % 10 === 0) work.push(s.answer('POST', '/analytics/flush').then(([st, t]) => assert.equal(st, 200, t)));
    }
    await Promise.all(work);
    await Promise.all([s.answer('POST', '/analytics/flush'), s.answer('POST', '/analytics/flush')]);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":42,"id":"shoes","q":"shoes"}']);
  } finally {
    await s.stop();
  }
});

test("a key limited to one collection manages and flushes only that collection's rules", async () => {
  const s = await serve(newDir());
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS);
    const limited = (await s.json('POST', '/keys', { description: 'l', actions: ['*'], collections: ['packages'] })).value;
    const forbidden = '{"message":"API key is not allowed to access this collection."}';
    assert.deepEqual(await s.answer('POST', '/analytics/rules', { ...pqRule, params: { destination_collection: 'other' } }, limited), [403, forbidden]);
    assert.deepEqual(await s.answer('POST', '/analytics/rules', { name: 'o', type: 'log', collection: 'other', event_type: 'x' }, limited), [403, forbidden]);
    await s.json('POST', '/analytics/rules', [pqRule, { name: 'o', type: 'log', collection: 'other', event_type: 'x' }]);
    assert.equal((await s.answer('POST', '/analytics/rules',
      { name: 'clk', type: 'counter', collection: 'packages', event_type: 'click', params: { counter_field: 'clicks' } }, limited))[0], 200);
    // pq writes to pq_dest, outside the key: not listed.
    assert.deepEqual(JSON.parse((await s.answer('GET', '/analytics/rules', undefined, limited))[1]).rules.map((r) => r.name), ['clk']);
    assert.deepEqual(await s.answer('GET', '/analytics/rules/o', undefined, limited), [403, forbidden]);
    assert.deepEqual(await s.answer('DELETE', '/analytics/rules/o', undefined, limited), [403, forbidden]);
    assert.deepEqual(await s.answer('POST', '/analytics/events', { name: 'o', event_type: 'x', data: {} }, limited), [403, forbidden]);

    await s.search('packages', 'shoes');
    assert.equal((await s.answer('POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'd1' } }, limited))[0], 200);
    assert.deepEqual(await s.answer('POST', '/analytics/flush', undefined, limited), [200, '{"ok":true}']);
    assert.equal(JSON.parse((await s.answer('GET', '/collections/packages/documents/d1'))[1]).clicks, 1);
    assert.equal((await s.json('GET', '/analytics/status')).popular_prefix_queries, 1);
    assert.equal((await s.answer('GET', '/collections/pq_dest/documents/shoes'))[0], 404);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":1,"id":"shoes","q":"shoes"}']);
  } finally {
    await s.stop();
  }
});

test('a realtime destination that cannot take writes refuses the flush; the counts wait', async () => {
  const trigger = join(newDir('trigger'), 'disk-full');
  const s = await serve(newDir(), { env: { HALVEX_TEST_DISK_FULL_FILE: trigger }, args: ['--overlay-flush-interval-ms', '50'] });
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS, 'realtime');
    await s.json('POST', '/analytics/rules', pqRule);
    await s.search('packages', 'shoes');
    writeFileSync(trigger, '');
    let n = 0;
    await until('the destination refuses writes', async () => {
      const r = await s.send('POST', '/collections/pq_dest/documents', { id: `p${n++}`, q: 'probe', count: 0 });
      await r.arrayBuffer();
      return r.status === 503;
    }, s.output);
    const [status, text] = await s.answer('POST', '/analytics/flush');
    assert.equal(status, 503, text);
    assert.match(JSON.parse(text).message, /^Writes to collection `pq_dest` are refused/);
    assert.equal((await s.answer('GET', '/collections/pq_dest/documents/shoes'))[0], 404);
    await s.search('packages', 'Shoes');
    rmSync(trigger);
    await until('the destination takes writes again', async () => {
      const r = await s.send('POST', '/collections/pq_dest/documents', { id: `q${n++}`, q: 'probe', count: 0 });
      await r.arrayBuffer();
      return r.status === 201;
    }, s.output);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":2,"id":"shoes","q":"shoes"}']);
  } finally {
    await s.stop();
  }
});

test('a query text too long for an id is refused at once; the rest of the batch still reaches the destination', async () => {
  const dir = newDir();
  let s = await serve(dir);
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS, 'realtime');
    await s.json('POST', '/analytics/rules', pqRule);
    const event = (q) => s.answer('POST', '/analytics/events', { name: 'pq', event_type: 'search', data: { q } });
    for (const q of ['x'.repeat(65536), '\u0130'.repeat(30000)]) assert.equal((await event(q))[0], 400);
    // 21,845 × U+0130 lower-cases to exactly 65,535 bytes: the longest id, written with the rest.
    assert.deepEqual(await event('\u0130'.repeat(21845)), [200, '{"ok":true}']);
    assert.deepEqual(await event('Shoes'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":1,"id":"shoes","q":"shoes"}']);
    assert.equal((await s.json('GET', '/collections/pq_dest')).num_documents, 2);
    // Later counts keep arriving.
    await s.search('packages', 'shoes');
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":2,"id":"shoes","q":"shoes"}']);
    // The longest id is read back after a restart.
    await s.stop();
    s = await serve(dir);
    assert.equal((await s.json('GET', '/collections/pq_dest')).num_documents, 2);
    const longest = await s.search('pq_dest', 'i');
    assert.ok(longest.hits.some((h) => h.document.id.length === 43690), JSON.stringify(longest.hits.map((h) => h.document.id.length)));
  } finally {
    await s.stop();
  }
});

test('a counter its field cannot hold is reported by the flush, and the other targets are moved', async () => {
  for (const mode of ['batch', 'realtime']) {
    const s = await serve(newDir());
    try {
      await createCollection(s, 'items', [{ name: 'title', type: 'string' }, { name: 'clicks', type: 'int32', optional: true },
        { name: 'rating', type: 'float', optional: true }], mode);
      await importDocs(s, 'items', [{ id: 'a', title: 'a', clicks: 10 }, { id: 'b', title: 'b', clicks: 1 }, { id: 'c', title: 'c', rating: 4.5 }]);
      await s.json('POST', '/analytics/rules', [
        { name: 'big', type: 'counter', collection: 'items', event_type: 'buy', params: { counter_field: 'clicks', weight: 2147483640 } },
        { name: 'rate', type: 'counter', collection: 'items', event_type: 'rate', params: { counter_field: 'rating' } }]);
      const doc = async (id) => JSON.parse((await s.answer('GET', `/collections/items/documents/${id}`))[1]);
      // a: 10 + 2147483640 passes int32; b: 1 + 2147483640 fits; c: a float is no count.
      await s.json('POST', '/analytics/events', { name: 'big', event_type: 'buy', data: { doc_ids: ['a', 'b'] } });
      await s.json('POST', '/analytics/events', { name: 'rate', event_type: 'rate', data: { doc_id: 'c' } });
      const [status, text] = await s.answer('POST', '/analytics/flush');
      assert.equal(status, 400, `${mode}: ${text}`);
      assert.match(JSON.parse(text).message, /^Rule `(big|rate)`: the counter of document `(a|c)` was not moved: /);
      assert.equal((await doc('a')).clicks, 10, mode);
      assert.equal((await doc('b')).clicks, 2147483641, mode);
      assert.equal((await doc('c')).rating, 4.5, mode);
      assert.match(s.output(), /WARN \S+: analytics flush: counter update rejected by schema.*rule=big/);
      assert.match(s.output(), /WARN \S+: analytics flush: counter update rejected by schema.*rule=rate/);
      // Reported once, not held back: the next flush has nothing to say.
      assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    } finally {
      await s.stop();
    }
  }
});

test('a clean stop keeps the pending counts and the event log', async () => {
  for (const mode of ['realtime', 'batch']) await cleanStopKeeps(mode);
});

async function cleanStopKeeps(mode) {
  const dir = newDir();
  let s = await serve(dir);
  try {
    await catalogue(s, mode);
    await createCollection(s, 'pq_dest', DEST_FIELDS, mode);
    await s.json('POST', '/analytics/rules', [pqRule,
      { name: 'clk', type: 'counter', collection: 'packages', event_type: 'click', params: { counter_field: 'clicks' } },
      { name: 'lg', type: 'log', collection: 'packages', event_type: 'view' }]);
    await s.search('packages', 'Shoes');
    await s.json('POST', '/analytics/events', { name: 'pq', event_type: 'search', data: { q: 'shoes' } });
    await s.json('POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'd3' } });
    for (const id of ['d1', 'd2']) {
      await s.json('POST', '/analytics/events', { name: 'lg', event_type: 'view', data: { doc_id: id, user_id: 'u' } });
    }
    await s.stop();
    const file = join(dir, 'analytics_events.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    s = await serve(dir);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":2,"id":"shoes","q":"shoes"}'], mode);
    assert.equal(JSON.parse((await s.answer('GET', '/collections/packages/documents/d3'))[1]).clicks, 11, mode);
    const events = JSON.parse((await s.answer('GET', '/analytics/events?user_id=u&name=lg&n=10'))[1]).events;
    assert.deepEqual(events.map((e) => e.doc_id), ['d2', 'd1']);
    assert.equal((await s.json('GET', '/analytics/status')).doc_log_events, 2);
    await s.stop();

    // A file that does not parse is moved aside; the log starts empty.
    writeFileSync(file, '[{"name":"lg"}]');
    s = await serve(dir);
    assert.match(s.output(), /ERROR \S+: Failed to load analytics events from disk: /);
    assert.ok(readdirSync(dir).some((f) => /^analytics_events\.json\.corrupt-\d+$/.test(f)), readdirSync(dir).join(' '));
    assert.equal((await s.json('GET', '/analytics/status')).doc_log_events, 0);
  } finally {
    await s.stop();
  }
}

test('an event logged through an alias stays with the collection it was logged in, after a restart too', async () => {
  const dir = newDir();
  let s = await serve(dir);
  try {
    for (const name of ['secret', 'tmpc']) {
      await createCollection(s, name, [{ name: 'title', type: 'string' }]);
      await importDocs(s, name, [{ id: `${name[0]}1`, title: name }]);
    }
    await s.json('PUT', '/aliases/al', { collection_name: 'secret' });
    await s.json('POST', '/analytics/rules', { name: 'al_log', type: 'log', collection: 'al', event_type: 'click' });
    await s.json('POST', '/analytics/events', { name: 'al_log', event_type: 'click', data: { doc_id: 's1', q: 'secret query', user_id: 'u1' } });
    await s.json('PUT', '/aliases/al', { collection_name: 'tmpc' });
    await s.json('POST', '/analytics/events', { name: 'al_log', event_type: 'click', data: { doc_id: 't1', q: 'open query', user_id: 'u1' } });
    const aliasAndNew = await scopedTo(s, ['al', 'tmpc']);
    const secretOnly = await scopedTo(s, ['secret']);
    for (let round = 0; round < 2; round++) {
      assert.deepEqual(await listed(s, 'al_log', aliasAndNew), ['tmpc/t1'], `round ${round}`);
      assert.deepEqual(await listed(s, 'al_log', secretOnly), ['secret/s1'], `round ${round}`);
      assert.deepEqual(await listed(s, 'al_log', KEY), ['tmpc/t1', 'secret/s1'], `round ${round}`);
      await s.stop();
      s = await serve(dir);
    }
  } finally {
    await s.stop();
  }
});

test("a drop takes its collection's events and pending counts; a collection created again under the name starts with none", async () => {
  const dir = newDir();
  let s = await serve(dir);
  const fields = [{ name: 'title', type: 'string' }, { name: 'clicks', type: 'int32', optional: true }];
  const again = async () => {
    assert.equal((await s.answer('DELETE', '/collections/gone'))[0], 200);
    await createCollection(s, 'gone', fields);
    await importDocs(s, 'gone', [{ id: 'g1', title: 'new hello', clicks: 0 }]);
  };
  try {
    await createCollection(s, 'gone', fields);
    await importDocs(s, 'gone', [{ id: 'g1', title: 'old hello', clicks: 0 }]);
    await createCollection(s, 'pq_dest', DEST_FIELDS);
    await s.json('POST', '/analytics/rules', [
      { name: 'g_log', type: 'log', collection: 'gone', event_type: 'click' },
      { name: 'g_pop', type: 'popular_queries', collection: 'gone', event_type: 'search', params: { destination_collection: 'pq_dest' } },
      { name: 'g_clk', type: 'counter', collection: 'gone', event_type: 'like', params: { counter_field: 'clicks' } }]);
    const log = () => s.json('POST', '/analytics/events', { name: 'g_log', event_type: 'click', data: { doc_id: 'g1', q: 'old query', user_id: 'u1' } });
    await log();
    await s.search('gone', 'hello');
    await s.json('POST', '/analytics/events', { name: 'g_clk', event_type: 'like', data: { doc_id: 'g1' } });
    const oldKey = await scopedTo(s, ['gone']);
    assert.deepEqual(await listed(s, 'g_log', oldKey), ['gone/g1']);
    // A schema change, a suspend and a resume keep the collection's life.
    await s.json('PATCH', '/collections/gone', { fields: [{ name: 'extra', type: 'string', optional: true }] });
    assert.deepEqual(await listed(s, 'g_log', oldKey), ['gone/g1']);
    await s.json('POST', '/collections/gone/suspend');
    assert.deepEqual(await listed(s, 'g_log', oldKey), []);
    await s.json('POST', '/collections/gone/resume');
    assert.deepEqual(await listed(s, 'g_log', oldKey), ['gone/g1']);

    // In the running server.
    await again();
    const newKey = await scopedTo(s, ['gone']);
    for (const key of [oldKey, newKey, KEY]) assert.deepEqual(await listed(s, 'g_log', key), []);
    const status = await s.json('GET', '/analytics/status');
    assert.equal(status.popular_prefix_queries + status.doc_counter_events, 0, JSON.stringify(status));
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.equal((await s.answer('GET', '/collections/pq_dest/documents/hello'))[0], 404);
    assert.equal(JSON.parse((await s.answer('GET', '/collections/gone/documents/g1'))[1]).clicks, 0);

    // Across restarts: an event kept by a clean stop, its collection dropped and created again,
    // then a clean stop, or a kill that leaves the events file as it was.
    for (const end of ['stop', 'kill']) {
      await log();
      await s.stop();
      s = await serve(dir);
      assert.deepEqual(await listed(s, 'g_log', KEY), ['gone/g1'], end);
      await again();
      if (end === 'stop') await s.stop(); else await s.kill();
      s = await serve(dir);
      assert.deepEqual(await listed(s, 'g_log', KEY), [], end);
      assert.deepEqual(await listed(s, 'g_log', newKey), [], end);
    }
    // Events of the present life are shown.
    await log();
    assert.deepEqual(await listed(s, 'g_log', newKey), ['gone/g1']);
  } finally {
    await s.stop();
  }
});

test('an events file written before events kept their collection life loads under the names it names, from their creation on', async () => {
  const dir = newDir();
  let s = await serve(dir);
  try {
    await createCollection(s, 'books', [{ name: 'title', type: 'string' }]);
    await s.json('POST', '/analytics/rules', { name: 'lg', type: 'log', collection: 'books', event_type: 'view' });
    await s.stop();
    const createdAt = JSON.parse(readFileSync(join(dir, 'collections.json'), 'utf8'))[0].created_at;
    // As the build before wrote it (no life): b0 was logged before this collection of the name
    // was created, so in an earlier one (dropped and created again since).
    const entry = (collection, doc, timestamp) => ({ name: 'lg', event_type: 'view', collection, doc_id: doc, q: `q ${doc}`, user_id: 'u1', timestamp });
    writeFileSync(join(dir, 'analytics_events.json'), JSON.stringify([
      entry('books', 'b0', createdAt - 1), entry('books', 'b1', createdAt), entry('nowhere', 'n1', createdAt), entry('books', 'b2', createdAt + 5),
    ], null, 2));
    s = await serve(dir);
    assert.match(s.output(), /WARN \S+: Analytics events of collections that do not exist were not loaded.*events=1/);
    assert.match(s.output(), /WARN \S+: Analytics events logged before their collection was created were not loaded.*events=1/);
    // Also once saved again with their lives.
    for (let round = 0; round < 2; round++) {
      const books = await scopedTo(s, ['books']);
      assert.deepEqual(await listed(s, 'lg', books), ['books/b2', 'books/b1'], `round ${round}`);
      assert.deepEqual(await listed(s, 'lg', KEY), ['books/b2', 'books/b1'], `round ${round}`);
      await s.stop();
      s = await serve(dir);
    }
    assert.doesNotMatch(readFileSync(join(dir, 'analytics_events.json'), 'utf8'), /b0/);
  } finally {
    await s.stop();
  }
});

test('a collection list entry with a life of 0 keeps the events logged in it over clean restarts', async () => {
  for (const edit of [{ life: 0 }, { life: 0, created_at: 0 }]) {
    const dir = newDir();
    let s = await serve(dir);
    try {
      await createCollection(s, 'books', [{ name: 'title', type: 'string' }]);
      await s.json('POST', '/analytics/rules', { name: 'lg', type: 'log', collection: 'books', event_type: 'view' });
      await s.stop();
      const listFile = join(dir, 'collections.json');
      const list = JSON.parse(readFileSync(listFile, 'utf8'));
      Object.assign(list[0], edit);
      writeFileSync(listFile, JSON.stringify(list, null, 2));
      s = await serve(dir);
      await s.json('POST', '/analytics/events', { name: 'lg', event_type: 'view', data: { doc_id: 'b1', user_id: 'u1' } });
      for (let round = 0; round < 3; round++) {
        assert.deepEqual(await listed(s, 'lg', KEY), ['books/b1'], `${JSON.stringify(edit)}, round ${round}`);
        await s.stop();
        s = await serve(dir);
      }
    } finally {
      await s.stop();
    }
  }
});

test('a clean stop keeps every pending count however long a flush would take; the next start holds them pending', async () => {
  const dir = newDir();
  const hold = join(newDir('hold'), 'hold-analytics-flush');
  const env = { HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE: hold };
  let s = await serve(dir, { env });
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS);
    await s.json('POST', '/analytics/rules', [pqRule,
      { name: 'clk', type: 'counter', collection: 'packages', event_type: 'click', params: { counter_field: 'clicks' } }]);
    for (let i = 0; i < 3; i++) await s.search('packages', 'shoes');
    for (let i = 0; i < 2; i++) await s.json('POST', '/analytics/events', { name: 'pq', event_type: 'search', data: { q: 'Hat' } });
    await s.json('POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'd3' } });
    const segments = join(dir, 'indexes', 'pq_dest', 'segments');
    const before = existsSync(segments) ? readdirSync(segments).sort() : [];
    // Any flush now waits until the file goes: the stop must not lose the counts to it.
    writeFileSync(hold, '');
    await s.stop();
    assert.doesNotMatch(s.output(), /gave up waiting for the analytics flush/);
    assert.deepEqual(existsSync(segments) ? readdirSync(segments).sort() : [], before);
    assert.equal(statSync(join(dir, 'analytics_pending.json')).mode & 0o777, 0o600);
    rmSync(hold);

    s = await serve(dir, { env });
    const status = await s.json('GET', '/analytics/status');
    assert.equal(status.popular_prefix_queries, 2, JSON.stringify(status));
    assert.equal(status.doc_counter_events, 1, JSON.stringify(status));
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":3,"id":"shoes","q":"shoes"}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/hat'), [200, '{"count":2,"id":"hat","q":"hat"}']);
    assert.equal(JSON.parse((await s.answer('GET', '/collections/packages/documents/d3'))[1]).clicks, 11);
    // Written once: a kill after the flush brings none of them back.
    await s.kill();
    s = await serve(dir, { env });
    assert.equal((await s.json('GET', '/analytics/status')).popular_prefix_queries, 0);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.deepEqual(await s.answer('GET', '/collections/pq_dest/documents/shoes'), [200, '{"count":3,"id":"shoes","q":"shoes"}']);
    await s.stop();

    // A file that does not parse is moved aside; nothing is pending.
    writeFileSync(join(dir, 'analytics_pending.json'), '[{"rule":1}]');
    s = await serve(dir, { env });
    assert.match(s.output(), /ERROR \S+: Failed to load analytics counts from disk: /);
    assert.ok(readdirSync(dir).some((f) => /^analytics_pending\.json\.corrupt-\d+$/.test(f)), readdirSync(dir).join(' '));
    assert.equal((await s.json('GET', '/analytics/status')).popular_prefix_queries, 0);
  } finally {
    await s.stop();
  }
});
