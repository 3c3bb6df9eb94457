// Ingest deletes under a busy server, cycle after cycle on one data directory, each cycle
// ended by SIGKILL at a seeded moment and followed by a restart on the same directory.
//
// A realtime collection fed only through the ingest port: batches of 20 new documents, a
// pause, and about one message in four a delete of 5 documents of an earlier acknowledged
// batch; its overlay passes the automatic compaction's threshold every second or two.
// Meanwhile other clients ask for the database compaction and for snapshots every 1-2 s,
// write single documents and by filter on a second realtime collection whose schema they
// change, and replace a batch collection by binary imports and ingest commits. The flush
// interval is the default second. After each restart every delete acknowledged in an earlier
// cycle, or more than `graceMs` before the signal, must hold, and every upsert acknowledged
// that long before it (and not deleted since) must be there.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { rng, startOn, stopChild } from './harness.mjs';
import { binaryDocumentFile, ingestConnection, msg, record } from './ingest_client.mjs';

const KEY = 'ingest-delete-key';
const JSON_TYPE = { 'content-type': 'application/json' };
const FIELDS = [
  { name: 'title', type: 'string' },
  { name: 'n', type: 'int32', sort: true },
];
// The feed's fields while its schema holds the optional field the schema changes add.
const FIELDS_TAGGED = [...FIELDS, { name: 'tag', type: 'string' }];
const FEED = 'feed';
const SIDE = 'side';
const SHELF = 'shelf';

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

async function start(dataDir, args) {
  return startOn(dataDir, { args, apiKey: KEY, startMs: 60000 });
}

// Calls `path` and checks the status against `ok` (a status or a list); returns the text.
async function expectStatus(s, path, init, ok, what) {
  const res = await s.call(path, init);
  const text = await res.text();
  const allowed = Array.isArray(ok) ? ok : [ok];
  assert.ok(allowed.includes(res.status), `${what}: ${res.status} ${text}`);
  return { status: res.status, text };
}

// The loops of one cycle; each ends at `stop.done`, and a failure after the signal (the
// process gone) is the cut-off request, not a finding.
function cycleLoops(s, r, state, cycle, stop) {
  const cut = (err) => {
    if (!stop.done) throw err;
  };
  const { ids, batches } = state;

  // The ingest feed: new batches, and one message in four a delete of an earlier batch.
  const feed = (async () => {
    const conn = await ingestConnection(s.ingestPort);
    try {
      for (let round = 0; !stop.done; round++) {
        if (round % 4 === 3 && batches.length > 1) {
          const from = batches[r.int(0, batches.length - 2)];
          const gone = from.filter((id) => ids.get(id).del === null).slice(0, 5);
          if (gone.length > 0) {
            const d = await conn.send(msg.remove(FEED, gone));
            if (d === null) return;
            if (d.type === 'ack') {
              assert.equal(d.count, gone.length, JSON.stringify(d));
              const t = performance.now();
              for (const id of gone) Object.assign(ids.get(id), { del: t, delCycle: cycle });
            } else {
              assert.equal(d.type, 'backpressure', JSON.stringify(d));
            }
          }
        } else {
          const b = state.nextBatch++;
          const batch = Array.from({ length: 20 }, (_, j) => `${FEED}-${b}-${j}`);
          for (const id of batch) ids.set(id, { put: null, del: null, delCycle: null });
          const fields = state.feedTagged ? FIELDS_TAGGED : FIELDS;
          const up = await conn.send(msg.upsert(FEED,
            batch.map((id, j) => record(fields, { id, title: `f${b} feed`, n: j }))));
          if (up === null) return;
          if (up.type === 'error') {
            // Encoded for the schema a change has just replaced: refused, nothing applied.
            assert.match(up.message, /field count mismatch/, JSON.stringify(up));
            for (const id of batch) ids.delete(id);
          } else if (up.type === 'ack') {
            assert.equal(up.count, 20, JSON.stringify(up));
            const t = performance.now();
            for (const id of batch) ids.get(id).put = t;
            batches.push(batch);
          } else {
            assert.equal(up.type, 'backpressure', JSON.stringify(up));
            for (const id of batch) ids.delete(id);
          }
        }
        await sleep(20);
      }
    } finally {
      conn.close();
    }
  })().catch(cut);

  // The database compaction and snapshots, each every 1-2 s.
  const compactions = (async () => {
    while (!stop.done) {
      await sleep(r.int(1000, 2000));
      if (stop.done) return;
      await expectStatus(s, '/operations/db/compact', { method: 'POST' }, 200, 'db compact');
    }
  })().catch(cut);
  const snapshots = (async () => {
    for (let i = 0; !stop.done; i++) {
      await sleep(r.int(1000, 2000));
      if (stop.done) return;
      // A new directory each time; the one before is removed.
      const target = join(state.snapshots, `c${cycle}-s${i}`);
      const path = i % 2 === 0 ? '/operations/snapshot'
        : `/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`;
      await expectStatus(s, path, { method: 'POST' }, 200, 'snapshot');
      if (i % 2 === 1) rmSync(target, { recursive: true, force: true });
    }
  })().catch(cut);

  // Single and by-filter writes on another realtime collection, and changes of its schema.
  const side = (async () => {
    for (let i = 0; !stop.done; i++) {
      const id = `${SIDE}-${r.int(0, 39)}`;
      const roll = r.next();
      const n = cycle * 100000 + i;
      if (roll < 0.5) {
        await expectStatus(s, `/collections/${SIDE}/documents?action=upsert`, { method: 'POST',
          headers: JSON_TYPE, body: JSON.stringify({ id, title: `s${n} side`, n }) },
        [200, 201, 429], 'side upsert');
      } else if (roll < 0.65) {
        await expectStatus(s, `/collections/${SIDE}/documents/${id}`, { method: 'DELETE' },
          [200, 404], 'side delete');
      } else if (roll < 0.8) {
        const filter = encodeURIComponent(`n:<${n - r.int(0, 200)}`);
        await expectStatus(s, `/collections/${SIDE}/documents?filter_by=${filter}`, {
          method: 'PATCH', headers: JSON_TYPE, body: JSON.stringify({ title: `s${n} patched` }) },
        [200, 429], 'side patch by filter');
      } else if (roll < 0.9) {
        const filter = encodeURIComponent(`n:<${n - r.int(100, 400)}`);
        await expectStatus(s, `/collections/${SIDE}/documents?filter_by=${filter}`,
          { method: 'DELETE' }, 200, 'side delete by filter');
      } else {
        // Adds the optional field, or drops it when the schema holds it; one change in four
        // is the feed's, whose deletes then race the replacement of the collection.
        const target = r.next() < 0.25 ? FEED : SIDE;
        const info = await (await s.call(`/collections/${target}`)).json();
        const has = info.fields.some((f) => f.name === 'tag');
        const change = { name: 'tag', type: 'string', ...(has ? { drop: true } : { optional: true }) };
        await expectStatus(s, `/collections/${target}`, { method: 'PATCH', headers: JSON_TYPE,
          body: JSON.stringify({ fields: [change] }) }, 200, `${target} schema change`);
        if (target === FEED) state.feedTagged = !has;
      }
      await sleep(r.int(5, 30));
    }
  })().catch(cut);

  // Whole-collection replacements of a batch collection: binary imports and ingest commits.
  const shelf = (async () => {
    let conn = null;
    try {
      for (let i = 0; !stop.done; i++) {
        const docs = Array.from({ length: r.int(5, 40) },
          (_, j) => ({ id: `${SHELF}-${j}`, title: `w${i} shelf`, n: i }));
        if (r.next() < 0.5) {
          await expectStatus(s, `/collections/${SHELF}/documents/import-binary`,
            { method: 'POST', body: binaryDocumentFile(FIELDS, docs) }, 200, 'shelf import-binary');
        } else {
          conn ??= await ingestConnection(s.ingestPort);
          const started = await conn.send(msg.start(SHELF));
          if (started === null) return;
          assert.equal(started.type, 'ack', JSON.stringify(started));
          const sent = await conn.send(msg.docs(docs.map((d) => record(FIELDS, d))));
          if (sent === null) return;
          assert.equal(sent.type, 'ack', JSON.stringify(sent));
          const committed = await conn.send(msg.commit());
          if (committed === null) return;
          assert.equal(committed.type, 'ack', JSON.stringify(committed));
        }
        await sleep(r.int(100, 400));
      }
    } finally {
      conn?.close();
    }
  })().catch(cut);

  return [feed, compactions, snapshots, side, shelf];
}

// Reads the feed collection after a restart and checks it against the acknowledged writes.
async function checkFeed(s, state, cycle, killedAt, graceMs, context) {
  const exported = await s.call(`/collections/${FEED}/documents/export`);
  assert.equal(exported.status, 200, context);
  const held = new Set((await exported.text()).split('\n').filter((l) => l !== '')
    .map((l) => JSON.parse(l).id));
  const mustBefore = killedAt - graceMs;
  const undone = [];
  const lost = [];
  for (const [id, w] of state.ids) {
    const deleted = w.del !== null && (w.delCycle < cycle || w.del < mustBefore);
    if (deleted && held.has(id)) {
      undone.push(`${id} (deleted ${w.delCycle < cycle ? `in cycle ${w.delCycle}`
        : `${((killedAt - w.del) / 1000).toFixed(1)} s before the kill`})`);
    }
    if (w.del === null && w.put !== null && w.put < mustBefore && !held.has(id)) lost.push(id);
  }
  assert.deepEqual(undone, [], `${context}: acknowledged deletes undone`);
  assert.deepEqual(lost, [], `${context}: acknowledged upserts lost`);
  // A single read by id agrees with the export.
  for (const id of undone.concat([...held].slice(0, 5))) {
    const res = await s.call(`/collections/${FEED}/documents/${encodeURIComponent(id)}`);
    await res.arrayBuffer();
    assert.equal(res.status, 200, `${context}: ${id} exported but not read`);
  }
  // What the restarted server holds is the next cycle's starting point.
  for (const [id, w] of state.ids) {
    if (held.has(id)) {
      w.put ??= killedAt;
      if (w.del !== null) Object.assign(w, { del: null, delCycle: null });
    } else if (w.del === null) {
      Object.assign(w, { del: killedAt, delCycle: cycle });
    }
  }
  return held.size;
}

// Runs `cycles` SIGKILL cycles; throws with the seed and cycle on a finding.
export async function runBusyIngestDeleteCycles({
  seed,
  cycles,
  graceMs = 2000,
  runMs = [3000, 8000],
  args = [],
  log = () => {},
}) {
  const r = rng(seed);
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-ingest-delete-'));
  const state = {
    ids: new Map(),  // id -> { put: ack time or null, del: ack time or null, delCycle }
    batches: [],
    nextBatch: 0,
    feedTagged: false,
    snapshots: mkdtempSync(join(tmpdir(), 'halvex-ingest-delete-snapshots-')),
  };
  let s;
  let keep = false;
  let output = '';
  try {
    s = await start(dataDir, args);
    for (const [name, mode] of [[FEED, 'realtime'], [SIDE, 'realtime'], [SHELF, 'batch']]) {
      await expectStatus(s, '/collections', { method: 'POST', headers: JSON_TYPE,
        body: JSON.stringify({ name, index_mode: mode, fields: FIELDS }) }, 200, `create ${name}`);
    }
    for (let cycle = 0; cycle < cycles; cycle++) {
      const context = `seed ${seed} cycle ${cycle}`;
      const runFor = r.int(runMs[0], runMs[1]);
      const stop = { done: false };
      const running = cycleLoops(s, rng(r.int(0, 2 ** 31)), state, cycle, stop);
      const failed = Promise.race(running.map((p) => p.then(() => new Promise(() => {}))));
      await Promise.race([sleep(runFor), failed]);
      const killedAt = performance.now();
      s.child.kill('SIGKILL');
      stop.done = true;
      await Promise.all(running);
      await s.closed;
      output = s.output();
      s = await start(dataDir, args);
      // A schema change the signal cut off may or may not have been kept.
      const feedInfo = await (await s.call(`/collections/${FEED}`)).json();
      state.feedTagged = feedInfo.fields.some((f) => f.name === 'tag');
      let held;
      try {
        held = await checkFeed(s, state, cycle, killedAt, graceMs, context);
      } catch (err) {
        err.message += `\nkilled server output:\n${output.slice(-4000)}`
          + `\nrestarted server output:\n${s.output().slice(-3000)}`;
        throw err;
      }
      log(`${context}: ran ${runFor} ms, ${state.ids.size} ids, ${held} held`);
    }
    await stopChild(s.child);
  } catch (err) {
    keep = true;
    err.message += `\ndata directory kept: ${dataDir}`;
    throw err;
  } finally {
    if (s) await stopChild(s.child, 0);
    if (!keep) rmSync(dataDir, { recursive: true, force: true });
    rmSync(state.snapshots, { recursive: true, force: true });
  }
}
