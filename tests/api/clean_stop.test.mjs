// A clean stop (SIGTERM) and the analytics counts: a flush under way when the stop begins is
// waited for, however long it takes, and answers; what it took is written and what came after
// it is kept pending, each count once. A stop whose save of the counts fails says which are
// lost and exits non-zero. HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE holds each batch of a flush
// before its write, HALVEX_TEST_HOLD_JOB_FILE a flush before it starts, and
// HALVEX_TEST_DISK_FULL_FILE makes file writes fail with ENOSPC, while the file each names
// exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';

const KEY = 'clean-stop-key';
const json = { 'content-type': 'application/json' };

async function start(dataDir, env = {}) {
  const { call, child, closed, output } = await startOn(dataDir, { env, apiKey: KEY });
  const s = {
    call,
    output,
    closed,
    send: (method, path, body) => call(path, { method, headers: json, body: JSON.stringify(body) }),
    async ok(method, path, body) {
      const r = body === undefined ? await call(path, { method }) : await s.send(method, path, body);
      const text = await r.text();
      assert.equal(r.status, 200, `${method} ${path}: ${text}`);
      return JSON.parse(text);
    },
    async doc(collection, id) {
      const r = await call(`/collections/${collection}/documents/${id}`);
      return r.status === 200 ? r.json() : (await r.arrayBuffer(), null);
    },
    // Polls the output until `pattern` occurs; fails once the process has ended without it.
    async waitForLog(pattern) {
      const until = Date.now() + 60000;
      let ended = false;
      closed.then(() => { ended = true; });
      while (!pattern.test(output())) {
        if (ended || Date.now() > until) throw new Error(`never logged ${pattern}:\n${output()}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    terminate() {
      child.kill('SIGTERM');
      return closed;
    },
  };
  return s;
}

const fields = [{ name: 'title', type: 'string' }, { name: 'clicks', type: 'int32', optional: true }];
const DEST_FIELDS = [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }];
const rules = [
  { name: 'pq', type: 'popular_queries', collection: 'packages', event_type: 'search', params: { destination_collection: 'pq_dest' } },
  { name: 'clk', type: 'counter', collection: 'packages', event_type: 'click', params: { counter_field: 'clicks' } },
  { name: 'lg', type: 'log', collection: 'packages', event_type: 'view' },
];
const search = (q) => ({ name: 'pq', event_type: 'search', data: { q } });
const click = (id) => ({ name: 'clk', event_type: 'click', data: { doc_id: id } });

// packages (`mode`) with d1..d3, the destination pq_dest (`destMode`) and the three rules.
async function catalogue(s, mode, destMode) {
  assert.equal((await s.send('POST', '/collections', { name: 'packages', index_mode: mode, fields })).status, 200);
  const r = await s.call('/collections/packages/documents/import?action=upsert', {
    method: 'POST',
    body: ['d1', 'd2', 'd3'].map((id) => JSON.stringify({ id, title: `shoes ${id}`, clicks: 10 })).join('\n'),
  });
  assert.equal(r.status, 200);
  assert.doesNotMatch(await r.text(), /"success":false/);
  assert.equal((await s.send('POST', '/collections', { name: 'pq_dest', index_mode: destMode, fields: DEST_FIELDS })).status, 200);
  await s.ok('POST', '/analytics/rules', rules);
}

// The query counts in pq_dest and the clicks of d1..d3, as { shoes, hat, d1, d2, d3 }.
async function written(s) {
  const count = async (q) => (await s.doc('pq_dest', q))?.count ?? 0;
  const clicks = async (id) => (await s.doc('packages', id)).clicks;
  return { shoes: await count('shoes'), hat: await count('hat'), d1: await clicks('d1'), d2: await clicks('d2'), d3: await clicks('d3') };
}

for (const [mode, destMode] of [['realtime', 'batch'], ['batch', 'realtime']]) {
  test(`a stop beside a held flush waits for it, answers it, and keeps each count once (${mode} counters, ${destMode} destination)`, async () => {
    const dataDir = tempDir('stop-flush');
    const holds = tempDir('stop-hold');
    const hold = join(holds, 'flush');
    const holdJob = join(holds, 'job');
    let s = await start(dataDir, {
      HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE: hold, HALVEX_TEST_HOLD_JOB_FILE: holdJob, HALVEX_TEST_UNACKNOWLEDGED_WAIT_MS: '200',
    });
    await catalogue(s, mode, destMode);
    for (let i = 0; i < 3; i++) await s.ok('POST', '/analytics/events', search('shoes'));
    await s.ok('POST', '/analytics/events', click('d3'));

    writeFileSync(hold, '');
    const flushed = s.call('/analytics/flush', { method: 'POST' });
    await s.waitForLog(/Analytics flush held rule=pq/);
    // Answered 200 while the flush runs: neither taken by it nor lost.
    for (let i = 0; i < 2; i++) await s.ok('POST', '/analytics/events', search('hat'));
    await s.ok('POST', '/analytics/events', click('d1'));
    await s.ok('POST', '/analytics/events', click('d3'));
    // Another flush, held before it takes its turn until the stop has begun.
    writeFileSync(holdJob, '');
    const queued = s.call('/analytics/flush', { method: 'POST' });
    await s.waitForLog(/Job held job="analytics flush"/);

    const exited = s.terminate();
    // Past the limit of what is not acknowledged, and past the report's first second.
    await s.waitForLog(/INFO halvex_server: Shutdown waits for the analytics flush to end\n/);
    rmSync(holdJob);
    rmSync(hold);
    const answer = await flushed;
    assert.deepEqual([answer.status, await answer.text()], [200, '{"ok":true}']);
    // The flush that takes its turn once the stop has begun takes nothing.
    const late = await queued;
    assert.deepEqual([late.status, await late.json()], [503, { message: 'Server is shutting down' }]);
    assert.equal(await exited, 0, s.output());
    assert.match(s.output(), /INFO halvex_server: Halvex shut down cleanly\n/);
    assert.doesNotMatch(s.output(), /not written|not saved|gave up/);

    // The held flush's counts are written; those after it are pending, written by the next
    // flush, and once only: a stop after that flush brings none of them back.
    s = await start(dataDir);
    assert.deepEqual(await written(s), { shoes: 3, hat: 0, d1: 10, d2: 10, d3: 11 });
    const status = await s.ok('GET', '/analytics/status');
    // Pending: one query text and two documents.
    assert.deepEqual([status.popular_prefix_queries, status.doc_counter_events], [1, 2]);
    await s.ok('POST', '/analytics/flush');
    const all = { shoes: 3, hat: 2, d1: 11, d2: 10, d3: 12 };
    assert.deepEqual(await written(s), all);
    assert.equal(await s.terminate(), 0, s.output());
    s = await start(dataDir);
    await s.ok('POST', '/analytics/flush');
    assert.deepEqual(await written(s), all);
    assert.equal(await s.terminate(), 0, s.output());
  });
}

test('a stop whose save of the analytics counts fails names the counts lost and exits non-zero', async () => {
  const dataDir = tempDir('stop-full');
  const trigger = join(tempDir('stop-trigger'), 'disk-full');
  const s = await start(dataDir, { HALVEX_TEST_DISK_FULL_FILE: trigger });
  await catalogue(s, 'batch', 'batch');
  await s.ok('POST', '/analytics/events', search('shoes'));
  await s.ok('POST', '/analytics/events', search('hat'));
  await s.ok('POST', '/analytics/events', click('d2'));
  await s.ok('POST', '/analytics/events', { name: 'lg', event_type: 'view', data: { doc_id: 'd1', user_id: 'u' } });
  writeFileSync(trigger, '');
  assert.equal(await s.terminate(), 1, s.output());
  assert.match(s.output(),
    /ERROR halvex_server: Shutdown with analytics counts not saved to disk counts="pq in packages: 2 queries; clk in packages: 1 documents" error=/);
  assert.match(s.output(), /ERROR halvex_server: Shutdown with analytics events not saved to disk events=1 error=/);
  assert.doesNotMatch(s.output(), /shut down cleanly/);
});
