// An ingest write that looked up its collection before a schema change, a drop or a suspend
// took the collection away is never acknowledged on the collection that left: it reaches the
// collection that holds the name now, or is refused. HALVEX_TEST_HOLD_INGEST_FILE holds the
// write between its lookup and its write while the other change completes.
import assert from 'node:assert/strict';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startOn, stopChild, tempDir } from './harness.mjs';
import { ingestConnection, msg, record } from './ingest_client.mjs';

const FIELDS = [
  { name: 'title', type: 'string' },
  { name: 'n', type: 'int32' },
];
const JSON_TYPE = { 'content-type': 'application/json' };

async function waitForLog(s, text, count) {
  const deadline = Date.now() + 30000;
  while (s.output().split(text).length - 1 < count) {
    assert.ok(Date.now() < deadline, `no "${text}" in:\n${s.output().slice(-2000)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Each case: the change made while the ingest write is held, and what the write must answer.
const cases = [
  {
    name: 'a schema change',
    change: (s) => s.call('/collections/feed', { method: 'PATCH', headers: JSON_TYPE,
      body: JSON.stringify({ fields: [{ name: 'tag', type: 'string', optional: true }] }) }),
    // The delete reaches the replacement: acknowledged, and the document is gone, also after
    // a restart.
    answer: 'ack',
  },
  {
    name: 'a drop',
    change: (s) => s.call('/collections/feed', { method: 'DELETE' }),
    answer: 'error',
  },
  {
    name: 'a suspend',
    change: (s) => s.call('/collections/feed/suspend', { method: 'POST' }),
    answer: 'error',
  },
];

for (const c of cases) {
  test(`an ingest delete held across ${c.name} is not acknowledged on the collection that left`, async () => {
    const dataDir = tempDir('ingest-retired');
    const hold = join(dataDir, '..', `${dataDir.split('/').pop()}.hold`);
    const args = ['--allow-drop-collection'];
    const env = { HALVEX_TEST_HOLD_INGEST_FILE: hold };
    let s = await startOn(dataDir, { args, env });
    let conn;
    try {
      let res = await s.call('/collections', { method: 'POST', headers: JSON_TYPE,
        body: JSON.stringify({ name: 'feed', index_mode: 'realtime', fields: FIELDS }) });
      assert.equal(res.status, 200, await res.text());
      conn = await ingestConnection(s.ingestPort);
      const ids = ['a', 'b', 'c'];
      const up = await conn.send(msg.upsert('feed', ids.map((id, n) => record(FIELDS, { id, title: `t ${id}`, n }))));
      assert.deepEqual([up.type, up.count], ['ack', 3], JSON.stringify(up));

      writeFileSync(hold, '');
      const pending = conn.send(msg.remove('feed', ['b']));
      await waitForLog(s, 'Ingest write held', 1);
      res = await c.change(s);
      assert.equal(res.status, 200, await res.text());
      rmSync(hold);
      const answer = await pending;
      assert.equal(answer.type, c.answer, JSON.stringify(answer));
      if (c.answer === 'error') {
        assert.match(answer.message, /not found/, answer.message);
        return;
      }
      const read = async (id) => {
        const r = await s.call(`/collections/feed/documents/${id}`);
        await r.arrayBuffer();
        return r.status;
      };
      assert.deepEqual([await read('a'), await read('b'), await read('c')], [200, 404, 200]);
      // The store holds the delete: it survives a kill.
      conn.close();
      conn = null;
      const written = await s.call('/operations/snapshot', { method: 'POST' });
      assert.equal(written.status, 200, await written.text());
      s.child.kill('SIGKILL');
      await s.closed;
      s = await startOn(dataDir, { args });
      assert.deepEqual([await read('a'), await read('b'), await read('c')], [200, 404, 200]);
    } finally {
      conn?.close();
      if (existsSync(hold)) rmSync(hold);
      await stopChild(s.child);
    }
  });
}
