// Analytics counts a clean stop kept, and the lives they belong to: a deleted rule's counts
// after a kill, a flush killed (or copied by a snapshot) between its steps, a flush while a
// collection is suspended, and a collection list that lost its lives.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DEST_FIELDS, catalogue, cleanup, createCollection, newDir, pqRule, serve, until } from './analytics_fixtures.mjs';

after(cleanup);

const clkRule = { name: 'clk', type: 'counter', collection: 'packages', event_type: 'click', params: { counter_field: 'clicks' } };

async function clicks(s) {
  return JSON.parse((await s.answer('GET', '/collections/packages/documents/d1'))[1]).clicks;
}
async function queryCount(s, q) {
  const [status, text] = await s.answer('GET', `/collections/pq_dest/documents/${q}`);
  return status === 404 ? 0 : JSON.parse(text).count;
}
async function click(s, times) {
  for (let i = 0; i < times; i++) {
    await s.json('POST', '/analytics/events', { name: 'clk', event_type: 'click', data: { doc_id: 'd1' } });
  }
}

// The catalogue and destination in `mode` with the rules named (pq, clk): 3 searches for
// "shoes" and 4 clicks on d1 pending, kept by a clean stop.
async function keptCounts(dir, mode, rules = ['pq', 'clk']) {
  const s = await serve(dir);
  await catalogue(s, mode);
  await createCollection(s, 'pq_dest', DEST_FIELDS, mode);
  await s.json('POST', '/analytics/rules', [pqRule, clkRule].filter((r) => rules.includes(r.name)));
  if (rules.includes('pq')) for (let i = 0; i < 3; i++) await s.search('packages', 'shoes');
  if (rules.includes('clk')) await click(s, 4);
  await s.stop();
}

// Each kept count written once: 3 for "shoes", 4 clicks (for the rules named).
async function writtenOnce(s, rules, what) {
  assert.equal(await queryCount(s, 'shoes'), rules.includes('pq') ? 3 : 0, what);
  assert.equal(await clicks(s), rules.includes('clk') ? 4 : 0, what);
}

test("a deleted rule's counts never come back after a kill, not even to a rule created again under its name", async () => {
  for (const mode of ['batch', 'realtime']) {
    const dir = newDir();
    await keptCounts(dir, mode);
    let s = await serve(dir);
    try {
      for (const name of ['pq', 'clk']) {
        assert.deepEqual(await s.answer('DELETE', `/analytics/rules/${name}`), [200, `{"name":"${name}"}`]);
      }
      // analytics_pending.json still holds their counts after each of these kills.
      await s.kill();
      s = await serve(dir);
      await s.json('POST', '/analytics/rules', [pqRule, clkRule]);
      const status = await s.json('GET', '/analytics/status');
      assert.equal(status.popular_prefix_queries + status.doc_counter_events, 0, JSON.stringify(status));
      await s.kill();
      s = await serve(dir);
      assert.match(s.output(), /WARN \S+: Analytics counts of an earlier rule of the name dropped.*rule=clk/);
      assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
      assert.equal(await clicks(s), 0, mode);
      assert.equal(await queryCount(s, 'shoes'), 0, mode);
    } finally {
      await s.stop();
    }
  }
});

test('a flush killed at any step leaves each count a clean stop kept written or pending, once', async () => {
  const hold = join(newDir('hold'), 'hold-analytics');
  // held: before the first batch takes its collection; marked: the file marks the write, which
  // has not run; written: the write ran, the file still marks it. The step holds the first
  // batch (the query rule's, or the counter's alone).
  const cases = [
    { mode: 'batch', step: 'held' }, { mode: 'realtime', step: 'held' },
    { mode: 'batch', step: 'marked' }, { mode: 'realtime', step: 'marked', rules: ['clk'] },
    { mode: 'realtime', step: 'written' }, { mode: 'batch', step: 'written', rules: ['clk'] },
  ];
  for (const { mode, step, rules = ['pq', 'clk'] } of cases) {
    const what = `${mode} ${step} ${rules}`;
    const dir = newDir();
    await keptCounts(dir, mode, rules);
    writeFileSync(hold, step === 'held' ? '' : step);
    const env = step === 'held'
      ? { HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE: hold }
      : { HALVEX_TEST_HOLD_ANALYTICS_STEP_FILE: hold };
    let s = await serve(dir, { env });
    try {
      const flushing = s.answer('POST', '/analytics/flush').catch(() => null);
      await until(`${what}: the flush held`, () => /Analytics flush held/.test(s.output()), s.output);
      await s.kill();
      await flushing;
      rmSync(hold);
      for (let round = 0; round < 2; round++) {
        s = await serve(dir);
        assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}'], what);
        await writtenOnce(s, rules, `${what}, round ${round}`);
        // Nothing comes back after a later kill either.
        await s.kill();
      }
      s = await serve(dir);
    } finally {
      await s.stop();
    }
  }
});

test("a flush killed while its document's last write waits for the overlay store keeps each count written or pending, once", async () => {
  const hold = join(newDir('hold'), 'hold-overlay');
  const dir = newDir();
  await keptCounts(dir, 'realtime', ['clk']);
  // Debug: the flush says when it waits for the overlay store.
  let s = await serve(dir, { env: { HALVEX_TEST_HOLD_FLUSH_FILE: hold }, args: ['--log-level', 'debug'] });
  try {
    writeFileSync(hold, '');
    // Acknowledged in memory; its commit to the overlay store is held, so the disk keeps d1 as
    // it was (no clicks).
    await s.json('POST', '/collections/packages/documents?action=upsert', { id: 'd1', title: 'red shoes', clicks: 20 });
    const flushing = s.answer('POST', '/analytics/flush').catch(() => null);
    // The flush waits for the overlay store before its mark, or marked the value memory holds.
    const pending = join(dir, 'analytics_pending.json');
    await until('the flush waiting for the overlay store or marked',
      () => /analytics flush waits for the overlay store to write/.test(s.output()) ||
        (existsSync(pending) && readFileSync(pending, 'utf8').includes('"flushing"')),
      s.output);
    await s.kill();
    await flushing;
    rmSync(hold);
    for (let round = 0; round < 2; round++) {
      s = await serve(dir);
      assert.doesNotMatch(s.output(), /match neither value of their documents/);
      assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
      // The write the kill cut short is not on disk; the 4 kept clicks land on d1 as it was.
      assert.equal(await clicks(s), 4, `round ${round}`);
      await s.kill();
    }
    s = await serve(dir);
  } finally {
    if (existsSync(hold)) rmSync(hold);
    await s.stop();
  }
});

test('a snapshot taken while a flush writes kept counts holds each of them written or pending, once', async () => {
  const hold = join(newDir('hold'), 'hold-analytics');
  for (const { mode, step } of [{ mode: 'batch', step: 'held' }, { mode: 'realtime', step: 'written' }]) {
    const what = `${mode} ${step}`;
    const dir = newDir();
    const copy = join(newDir('copy'), 'snapshot');
    await keptCounts(dir, mode);
    writeFileSync(hold, step === 'held' ? '' : step);
    const env = step === 'held'
      ? { HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE: hold }
      : { HALVEX_TEST_HOLD_ANALYTICS_STEP_FILE: hold };
    let s = await serve(dir, { env });
    try {
      const flushing = s.answer('POST', '/analytics/flush');
      await until(`${what}: the flush held`, () => /Analytics flush held/.test(s.output()), s.output);
      // Before the write: the copy does not wait for the flush. Between a realtime write's mark
      // and its end it waits for the end.
      const snapshot = s.answer('POST', `/operations/snapshot?snapshot_path=${encodeURIComponent(copy)}`);
      if (step === 'held') assert.deepEqual(await snapshot, [200, '{"success":true}'], what);
      rmSync(hold);
      assert.deepEqual(await flushing, [200, '{"ok":true}'], what);
      assert.deepEqual(await snapshot, [200, '{"success":true}'], what);
      await s.stop();
      s = await serve(copy);
      assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}'], what);
      await writtenOnce(s, ['pq', 'clk'], what);
    } finally {
      await s.stop();
    }
  }
});

test('a flush while a collection is suspended keeps its counts pending until it is resumed', async () => {
  const dir = newDir();
  let s = await serve(dir);
  try {
    await catalogue(s);
    await createCollection(s, 'pq_dest', DEST_FIELDS);
    await s.json('POST', '/analytics/rules', [pqRule, clkRule]);
    await s.search('packages', 'shoes');
    await click(s, 2);
    // The counters' and the query rule's source, then the destination.
    for (const suspended of ['packages', 'pq_dest']) {
      await s.json('POST', `/collections/${suspended}/suspend`);
      assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}'], suspended);
      await s.json('POST', `/collections/${suspended}/resume`);
      if (suspended === 'packages') await s.search('packages', 'shoes');
    }
    assert.doesNotMatch(s.output(), /counts of an earlier collection dropped|collection missing/);
    // The clicks were written while only the destination was suspended; the searches wait.
    assert.equal(await clicks(s), 2);
    assert.equal(await queryCount(s, 'shoes'), 0);
    assert.equal((await s.json('GET', '/analytics/status')).popular_prefix_queries, 1);
    assert.deepEqual(await s.answer('POST', '/analytics/flush'), [200, '{"ok":true}']);
    assert.equal(await queryCount(s, 'shoes'), 2);
  } finally {
    await s.stop();
  }
});

test('counts of a collection life the collection list no longer holds are dropped with a WARN naming them', async () => {
  const dir = newDir();
  await keptCounts(dir, 'batch');
  // As a build that kept no lives rewrites the list: each collection's life is then read as
  // its creation time.
  const listFile = join(dir, 'collections.json');
  const list = JSON.parse(readFileSync(listFile, 'utf8'));
  for (const entry of list) delete entry.life;
  writeFileSync(listFile, JSON.stringify(list, null, 2));
  const s = await serve(dir);
  try {
    for (const rule of ['pq', 'clk']) {
      assert.match(s.output(),
        new RegExp(`WARN \\S+: Analytics counts of an earlier life of their collection dropped rule=${rule} collection=packages keys=1`));
    }
    const status = await s.json('GET', '/analytics/status');
    assert.equal(status.popular_prefix_queries + status.doc_counter_events, 0, JSON.stringify(status));
  } finally {
    await s.stop();
  }
});
