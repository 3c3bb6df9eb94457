// Every writer of a collection takes its turn: an ingest upsert or delete sent while a
// read-modify-write (PATCH, update or delete by filter, an update import, an analytics flush)
// is held between its read and its write is applied after that write, never under it. The
// read-modify-write must not write an older copy over the acknowledged ingest write, nor
// bring back what it deleted; the result holds after a clean restart.
// HALVEX_TEST_HOLD_READ_FILE holds the read-modify-write; the ingest write is then either
// acknowledged at once (applied beside the held write) or waits for the collection's turn.
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startOn, stopChild, tempDir, until } from './harness.mjs';
import { ingestConnection, msg, record } from './ingest_client.mjs';

const FIELDS = [
  { name: 'title', type: 'string' },
  { name: 'n', type: 'int32' },
];
const JSON_TYPE = { 'content-type': 'application/json' };
const SEED = [
  { id: 'a', title: 'seed a', n: 1 },
  { id: 'b', title: 'seed b', n: 2 },
];
const upsertA = { id: 'a', title: 'ingest', n: 50 };
const clickRule = { name: 'clk', type: 'counter', collection: 'feed', event_type: 'click', params: { counter_field: 'n' } };

// Each case: the held writer (its step in the hold file and its request), the ingest write
// sent while it is held, and what `a` must be afterwards (null: absent).
const cases = [
  {
    name: 'a PATCH and an ingest upsert', step: 'patch',
    write: (s) => send(s, 'PATCH', '/collections/feed/documents/a', { n: 5 }),
    ingest: msg.upsert('feed', [record(FIELDS, upsertA)]),
    // Either order of the two is sound; the PATCH's older copy of `a` is not.
    check: (a) => assert.equal(a?.title, 'ingest', JSON.stringify(a)),
  },
  {
    name: 'a PATCH and an ingest delete', step: 'patch',
    write: (s) => send(s, 'PATCH', '/collections/feed/documents/a', { n: 5 }),
    ingest: msg.remove('feed', ['a']),
    check: (a) => assert.equal(a, null),
  },
  {
    name: 'an update by filter and an ingest upsert', step: 'update by filter',
    write: (s) => send(s, 'PATCH', '/collections/feed/documents?filter_by=n:<10', { title: 'patched' }),
    ingest: msg.upsert('feed', [record(FIELDS, upsertA)]),
    // The ingest upsert moved `a` out of the filter, or came after the update.
    check: (a) => assert.deepEqual([a?.title, a?.n], ['ingest', 50], JSON.stringify(a)),
  },
  {
    name: 'an update by filter and an ingest delete', step: 'update by filter',
    write: (s) => send(s, 'PATCH', '/collections/feed/documents?filter_by=n:<10', { title: 'patched' }),
    ingest: msg.remove('feed', ['a']),
    check: (a) => assert.equal(a, null),
  },
  {
    name: 'a delete by filter and an ingest upsert', step: 'delete by filter',
    write: (s) => s.call('/collections/feed/documents?filter_by=n:<10', { method: 'DELETE' }),
    ingest: msg.upsert('feed', [record(FIELDS, upsertA)]),
    check: (a) => assert.deepEqual([a?.title, a?.n], ['ingest', 50], JSON.stringify(a)),
  },
  {
    name: 'an update import and an ingest delete', step: 'import',
    write: (s) => s.call('/collections/feed/documents/import?action=update', {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ id: 'a', title: 'imported', n: 3 }),
    }),
    ingest: msg.remove('feed', ['a']),
    check: (a) => assert.equal(a, null),
  },
  {
    name: 'an analytics flush and an ingest upsert', step: 'analytics flush', clicks: 3,
    write: (s) => s.call('/analytics/flush', { method: 'POST' }),
    ingest: msg.upsert('feed', [record(FIELDS, upsertA)]),
    // The counts land on the ingest's copy, or the ingest's copy comes after them.
    check: (a) => {
      assert.equal(a?.title, 'ingest', JSON.stringify(a));
      assert.ok(a.n === 50 || a.n === 53, JSON.stringify(a));
    },
  },
  {
    name: 'an analytics flush and an ingest delete', step: 'analytics flush', clicks: 3,
    write: (s) => s.call('/analytics/flush', { method: 'POST' }),
    ingest: msg.remove('feed', ['a']),
    check: (a) => assert.equal(a, null),
  },
];

function send(s, method, path, body) {
  return s.call(path, { method, headers: JSON_TYPE, body: JSON.stringify(body) });
}

async function documentA(s) {
  const r = await s.call('/collections/feed/documents/a');
  const text = await r.text();
  if (r.status === 404) return null;
  assert.equal(r.status, 200, text);
  return JSON.parse(text);
}

for (const c of cases) {
  test(`${c.name}: the acknowledged ingest write is not undone`, async () => {
    const dataDir = tempDir('writes-in-turn');
    const hold = join(dataDir, '..', `${dataDir.split('/').pop()}.hold`);
    // Debug: the write queue says when a write waits for its turn.
    const args = ['--log-level', 'debug'];
    let s = await startOn(dataDir, { args, env: { HALVEX_TEST_HOLD_READ_FILE: hold } });
    let conn;
    try {
      let r = await send(s, 'POST', '/collections', { name: 'feed', index_mode: 'realtime', fields: FIELDS });
      assert.equal(r.status, 200, await r.text());
      conn = await ingestConnection(s.ingestPort);
      const seeded = await conn.send(msg.upsert('feed', SEED.map((d) => record(FIELDS, d))));
      assert.deepEqual([seeded.type, seeded.count], ['ack', SEED.length], JSON.stringify(seeded));
      if (c.clicks) {
        r = await send(s, 'POST', '/analytics/rules', [clickRule]);
        assert.equal(r.status, 200, await r.text());
        for (let i = 0; i < c.clicks; i++) {
          r = await send(s, 'POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'a' } });
          assert.equal(r.status, 200, await r.text());
        }
      }

      writeFileSync(hold, c.step);
      const written = c.write(s);
      written.catch(() => {});
      await until('the write held between its read and its write',
        () => s.output().includes(`Write held between its read and its write collection=feed write=${c.step.includes(' ') ? `"${c.step}"` : c.step}`));
      let answered = null;
      const ingested = conn.send(c.ingest).then((a) => (answered = a));
      // Acknowledged beside the held write, or waiting for the collection's turn.
      await until('the ingest write acknowledged or waiting for its turn',
        () => answered !== null || /Write waits for its turn collection=feed owner=ingest/.test(s.output()));
      rmSync(hold);
      r = await written;
      assert.equal(r.status, 200, await r.text());
      const answer = await ingested;
      assert.equal(answer?.type, 'ack', JSON.stringify(answer));

      c.check(await documentA(s));
      conn.close();
      conn = null;
      await stopChild(s.child);
      assert.equal(await s.closed, 0, s.output());
      s = await startOn(dataDir, { args });
      c.check(await documentA(s));
    } finally {
      conn?.close();
      if (existsSync(hold)) rmSync(hold);
      await stopChild(s.child);
    }
  });
}
