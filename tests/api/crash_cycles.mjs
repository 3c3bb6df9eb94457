// Crash cycles: writers against the real binary, a signal at a seeded random moment, a
// restart on the same data directory, and a check of every document against what was sent.
// The writes: single documents and JSON imports on every collection, by-filter updates and
// deletes on a batch collection and on a realtime one, ingest upserts and deletes on another
// realtime one (while the scheduled compaction folds their overlays), schema changes of the
// ingest-fed collection (an optional field added and dropped again), and whole-collection
// binary imports and ingest commits on another batch collection, with snapshots beside them,
// and drops and creations again of the same names (a batch and a realtime one) beside them all.
//
// Each writer owns its ids and waits for each answer before its next request, so the writes
// of one id are ordered and their acknowledgements known. After the restart an id must hold
// the state of some prefix of its writes that includes every write that had to reach disk:
// under SIGKILL those acknowledged more than `graceMs` before the kill, under SIGTERM every
// acknowledged one. A write without an answer may or may not be there. The by-id reads, the
// full listing by search and a search for each document's own word must agree, and no id
// that was never written may appear.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { BIN, launch, rng, startOn as startWithEnv, stopChild } from './harness.mjs';

import { binaryDocumentFile, ingestConnection, msg, record } from './ingest_client.mjs';

const KEY = 'crash-key-1';
const JSON_TYPE = { 'content-type': 'application/json' };


async function startOn(dataDir, args) {
  const { child, closed, base, ingestPort, output } = await launch(BIN,
    ['--data-dir', dataDir, '--api-key', KEY, ...args], { startMs: 60000 });
  const call = (path, init = {}) =>
    fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': KEY, ...(init.headers ?? {}) } });
  return { child, closed, call, ingestPort, output };
}

const FIELDS = [
  { name: 'title', type: 'string' },
  { name: 'n', type: 'int32', sort: true },
];
const schema = (name, mode) => ({ name, index_mode: mode, fields: FIELDS });
// The ingest-fed collection's fields while its schema holds the optional field its schema
// changes add.
const FIELDS_TAGGED = [...FIELDS, { name: 'tag', type: 'string', optional: true }];

// The document of write `seq`: its own word `v<seq>` makes it findable by search.
const docOf = (id, seq) => ({ id, title: `v${seq} crash`, n: seq });
const seqOfTitle = (title) => Number(/^v(\d+) crash$/.exec(title)?.[1] ?? NaN);

// One id's known state (`base`: a seq, or null when absent) and this cycle's writes, each
// { seq, put, acked }: `put` false for a delete, `acked` the answer's time or null.
class IdHistory {
  constructor() {
    this.base = null;
    this.writes = [];
  }
  // The state the id has in the writer's view: its last write, acknowledged or not.
  current() {
    const last = this.writes.at(-1);
    if (!last) return this.base;
    return last.put ? last.seq : null;
  }
  // The states allowed after the restart: every prefix that holds each write acknowledged
  // before `mustBefore`.
  allowed(mustBefore) {
    let need = -1;
    this.writes.forEach((w, i) => {
      if (w.acked !== null && w.acked < mustBefore) need = i;
    });
    const states = new Set();
    if (need < 0) states.add(this.base);
    for (let i = Math.max(need, 0); i < this.writes.length; i++) {
      states.add(this.writes[i].put ? this.writes[i].seq : null);
    }
    return states;
  }
}

const hvbf = (docs) => binaryDocumentFile(FIELDS, docs);

// One collection under test: its ids, split among its writers, and their histories. `extra`
// names the writes besides single documents and imports: 'filter' (by-filter updates and
// deletes), 'ingest' (ingest upserts and deletes) or 'whole' (binary imports and ingest
// commits, each replacing the whole collection; one writer only).
class Target {
  constructor(name, mode, writers, idsPerWriter, pauseMs, extra = null) {
    this.name = name;
    this.mode = mode;
    this.pauseMs = pauseMs;
    this.extra = extra;
    this.owned = Array.from({ length: writers }, (_, w) =>
      Array.from({ length: idsPerWriter }, (_, k) => `${name}-${w}-${k}`));
    this.ids = new Map(this.owned.flat().map((id) => [id, new IdHistory()]));
    this.tagged = false;  // whether the schema holds the optional field 'tag'
  }
}

// Writes through `s` until `stop.done`; every answer is checked, a failed request (the
// process is gone) ends the writer with that write unacknowledged.
async function writer(s, target, w, r, seqs, stop) {
  const mine = target.owned[w];
  const note = (id, put) => {
    const entry = { seq: seqs.next++, put, acked: null };
    target.ids.get(id).writes.push(entry);
    return entry;
  };
  let conn = null;
  // One ingest message; null when the connection ended (the process is gone).
  const ingest = async (payload) => {
    conn ??= await ingestConnection(s.ingestPort);
    const answer = await conn.send(payload);
    if (answer === null) throw new Error('ingest connection closed');
    return answer;
  };
  try {
    while (!stop.done) {
      await writeOnce();
      if (target.pauseMs) await new Promise((res) => setTimeout(res, r.int(0, target.pauseMs)));
    }
  } finally {
    conn?.close();
  }

  async function writeOnce() {
    const id = r.pick(mine);
    const h = target.ids.get(id);
    const present = h.current() !== null;
    const roll = r.next();
    const extraRoll = r.next();
    try {
      if (target.extra === 'whole' && roll < 0.4) {
        // The whole collection becomes a random subset of the writer's ids.
        const keep = mine.filter(() => r.next() < 0.6);
        const entries = mine.map((mid) => [mid, note(mid, keep.includes(mid))]);
        const docs = entries.filter(([, e]) => e.put).map(([mid, e]) => docOf(mid, e.seq));
        if (extraRoll < 0.5) {
          const res = await s.call(`/collections/${target.name}/documents/import-binary`,
            { method: 'POST', body: hvbf(docs) });
          const text = await res.text();
          assert.equal(res.status, 200, `import-binary: ${text}`);
          assert.equal(JSON.parse(text).num_imported, docs.length, text);
        } else {
          assert.equal((await ingest(msg.start(target.name))).type, 'ack');
          if (docs.length > 0) {
            const batch = await ingest(msg.docs(docs.map((d) => record(FIELDS, d))));
            assert.equal(batch.type, 'ack', JSON.stringify(batch));
          }
          const committed = await ingest(msg.commit());
          assert.deepEqual([committed.type, committed.count], ['ack', docs.length],
            JSON.stringify(committed));
        }
        const now = performance.now();
        for (const [, e] of entries) e.acked = now;
      } else if (target.extra === 'filter' && present && roll < 0.3) {
        // One document selected by its own number, deleted or rewritten through the filter.
        const filter = `filter_by=${encodeURIComponent(`n:=${h.current()}`)}`;
        const drop = extraRoll < 0.5;
        const e = note(id, !drop);
        const res = drop
          ? await s.call(`/collections/${target.name}/documents?${filter}`, { method: 'DELETE' })
          : await s.call(`/collections/${target.name}/documents?${filter}`, { method: 'PATCH',
            headers: JSON_TYPE, body: JSON.stringify({ title: `v${e.seq} crash`, n: e.seq }) });
        const text = await res.text();
        assert.equal(res.status, 200, `by filter ${id}: ${text}`);
        assert.deepEqual(JSON.parse(text), drop ? { num_deleted: 1 } : { num_updated: 1 }, text);
        e.acked = performance.now();
      } else if (target.extra === 'ingest' && roll < 0.5) {
        const drop = present && extraRoll < 0.6;
        const e = note(id, !drop);
        const fields = target.tagged ? FIELDS_TAGGED : FIELDS;
        const answer = await ingest(drop ? msg.remove(target.name, [id])
          : msg.upsert(target.name, [record(fields, docOf(id, e.seq))]));
        if (answer.type === 'backpressure'
          || (answer.type === 'error' && /field count mismatch/.test(answer.message))) {
          // Refused whole (encoded for the schema a change has just replaced): nothing applies.
          h.writes.pop();
          return;
        }
        assert.deepEqual([answer.type, answer.count], ['ack', 1], JSON.stringify(answer));
        e.acked = performance.now();
      } else if (roll < 0.15) {
        // An import of several ids, each line answered on its own.
        const batch = [...new Set(Array.from({ length: r.int(2, 6) }, () => r.pick(mine)))];
        const entries = batch.map((bid) => [bid, note(bid, true)]);
        const body = entries.map(([bid, e]) => JSON.stringify(docOf(bid, e.seq))).join('\n');
        const res = await s.call(`/collections/${target.name}/documents/import?action=upsert`,
          { method: 'POST', headers: { 'content-type': 'text/plain' }, body });
        const text = await res.text();
        assert.equal(res.status, 200, text);
        const lines = text.split('\n').filter((l) => l !== '');
        assert.equal(lines.length, entries.length, text);
        lines.forEach((l) => assert.deepEqual(JSON.parse(l), { success: true }, l));
        const now = performance.now();
        for (const [, e] of entries) e.acked = now;
      } else if (present && roll < 0.35) {
        const e = note(id, false);
        const res = await s.call(`/collections/${target.name}/documents/${id}`, { method: 'DELETE' });
        const text = await res.text();
        assert.equal(res.status, 200, `delete ${id}: ${text}`);
        e.acked = performance.now();
      } else if (!present && roll < 0.7) {
        const e = note(id, true);
        const res = await s.call(`/collections/${target.name}/documents`,
          { method: 'POST', headers: JSON_TYPE, body: JSON.stringify(docOf(id, e.seq)) });
        const text = await res.text();
        assert.equal(res.status, 201, `create ${id}: ${text}`);
        e.acked = performance.now();
      } else {
        const e = note(id, true);
        const res = await s.call(`/collections/${target.name}/documents?action=upsert`,
          { method: 'POST', headers: JSON_TYPE, body: JSON.stringify(docOf(id, e.seq)) });
        const text = await res.text();
        assert.ok(res.status === 200 || res.status === 201, `upsert ${id}: ${res.status} ${text}`);
        e.acked = performance.now();
      }
    } catch (err) {
      if (stop.done) return;  // the request the signal cut off; its write stays unacknowledged
      throw err;
    }
  }
}

// Snapshots until `stop.done`, in place or into a copy under `copies`, a random pause of up to
// `pauseMs` apart: each saves every collection, whole-collection builds of another writer
// included.
async function snapshotter(s, r, stop, copies, pauseMs) {
  for (let i = 0; !stop.done; i++) {
    const path = r.next() < 0.5 ? '/operations/snapshot'
      : `/operations/snapshot?snapshot_path=${encodeURIComponent(join(copies, `s${i % 2}`))}`;
    try {
      const res = await s.call(path, { method: 'POST' });
      const text = await res.text();
      assert.equal(res.status, 200, `snapshot: ${text}`);
    } catch (err) {
      if (stop.done) return;
      throw err;
    }
    await new Promise((res) => setTimeout(res, r.int(0, pauseMs)));
  }
}

// Adds the optional field 'tag' to the target's schema, or drops it, every 0.3-0.9 s while
// its ingest writers feed it, until `stop.done`.
async function schemaChanges(s, target, r, stop, summary) {
  try {
    while (!stop.done) {
      await new Promise((res) => setTimeout(res, r.int(300, 900)));
      if (stop.done) return;
      const change = { name: 'tag', type: 'string', ...(target.tagged ? { drop: true } : { optional: true }) };
      const res = await s.call(`/collections/${target.name}`, { method: 'PATCH', headers: JSON_TYPE,
        body: JSON.stringify({ fields: [change] }) });
      const text = await res.text();
      assert.equal(res.status, 200, `schema change of ${target.name}: ${text}`);
      target.tagged = !target.tagged;
      summary.schemaChanges++;
    }
  } catch (err) {
    if (!stop.done) throw err;  // else the request the signal cut off
  }
}

// A name that is created, written to, dropped and created again, one request at a time. Each
// life's ids carry its number, so a document of a dropped life is known wherever it shows up.
class Lives {
  constructor(name, mode) {
    this.name = name;
    this.mode = mode;
    this.life = 0;  // the latest life created (0: none yet)
    this.exists = false;  // as the answers left it
    this.pending = null;  // 'create' or 'drop' sent and not answered (the signal cut it off)
    this.ids = new Map();  // the current life's ids -> IdHistory
    this.drops = 0;
  }

  idOf(k) {
    return `${this.name}-L${this.life}-${k}`;
  }
}

// Creates, writes to and drops `lives`'s name until `stop.done`: once gone it is created again,
// and while it lives one request in eight drops it; the others upsert or delete one of its 6
// ids.
async function dropCycles(s, lives, r, stop) {
  const name = lives.name;
  while (!stop.done) {
    try {
      if (!lives.exists) {
        lives.pending = 'create';
        const res = await s.call('/collections', { method: 'POST', headers: JSON_TYPE,
          body: JSON.stringify(schema(name, lives.mode)) });
        const text = await res.text();
        assert.equal(res.status, 200, `create ${name} again: ${text}`);
        Object.assign(lives, { life: lives.life + 1, exists: true, pending: null, ids: new Map() });
      } else if (r.next() < 0.125) {
        lives.pending = 'drop';
        const res = await s.call(`/collections/${name}`, { method: 'DELETE' });
        const text = await res.text();
        assert.equal(res.status, 200, `drop ${name}: ${text}`);
        Object.assign(lives, { exists: false, pending: null, ids: new Map() });
        lives.drops++;
      } else {
        const id = lives.idOf(r.int(0, 5));
        if (!lives.ids.has(id)) lives.ids.set(id, new IdHistory());
        const h = lives.ids.get(id);
        const drop = h.current() !== null && r.next() < 0.3;
        const e = { seq: lives.seqs.next++, put: !drop, acked: null };
        h.writes.push(e);
        const res = drop
          ? await s.call(`/collections/${name}/documents/${id}`, { method: 'DELETE' })
          : await s.call(`/collections/${name}/documents?action=upsert`, { method: 'POST',
            headers: JSON_TYPE, body: JSON.stringify(docOf(id, e.seq)) });
        const text = await res.text();
        assert.ok([200, 201].includes(res.status), `${drop ? 'delete' : 'upsert'} ${id}: ${res.status} ${text}`);
        e.acked = performance.now();
      }
    } catch (err) {
      if (stop.done) return;  // the request the signal cut off
      throw err;
    }
    await new Promise((res) => setTimeout(res, r.int(0, 30)));
  }
}

// A value `depth` objects deep: {"v":{"v":...0}}.
function nestedValue(depth) {
  let v = 0;
  for (let i = 0; i < depth; i++) v = { v };
  return v;
}

// Registry records nested as deep as a request body may hold (128 levels, its own object
// counted), stored once before the cycles: each restart must serve them whole, a registry file
// its reader refused being moved aside and served empty.
const AT_LIMIT = [
  { path: '/collections/live', pick: (b) => b.metadata, depth: 127 },
  { path: '/presets/deep', pick: (b) => b.value, depth: 127,
    store: ['PUT', '/presets/deep', { value: nestedValue(127) }] },
  { path: '/curation_sets/deep/items/i', pick: (b) => b.metadata, depth: 125,
    store: ['PUT', '/curation_sets/deep', { items: [{ id: 'i', rule: { query: 'x', match: 'exact' }, metadata: nestedValue(125) }] }] },
];

async function storeAtLimit(s) {
  for (const { store } of AT_LIMIT) {
    if (!store) continue;
    const [method, path, body] = store;
    const res = await s.call(path, { method, headers: JSON_TYPE, body: JSON.stringify(body) });
    assert.equal(res.status, 200, await res.text());
  }
}

async function verifyAtLimit(s, context) {
  for (const { path, pick, depth } of AT_LIMIT) {
    const res = await s.call(path);
    assert.equal(res.status, 200, `${context}: ${path}`);
    assert.deepEqual(pick(await res.json()), nestedValue(depth), `${context}: ${path}`);
  }
}

// After the restart: the name exists as its last answered creation or drop left it (a request
// the signal cut off may have been kept or not), and holds documents of its current life only,
// each as its writes allow; a life created by a cut-off request holds none. The state found is
// the next cycle's start.
async function verifyLives(s, lives, mustBefore, context) {
  const name = lives.name;
  const info = await s.call(`/collections/${name}`);
  const exists = info.status === 200;
  const body = await info.json();
  if (lives.pending === null) {
    assert.equal(exists, lives.exists, `${context}: ${name} ${lives.exists ? 'lost' : 'dropped, yet back'}`);
  }
  if (exists && lives.pending === 'create') {
    Object.assign(lives, { life: lives.life + 1, ids: new Map() });
  } else if (!exists) {
    lives.ids = new Map();
  }
  Object.assign(lives, { exists, pending: null });
  if (!exists) return;
  const { seen, found } = await listBySearch(s, name);
  const prefix = `${name}-L${lives.life}-`;
  const foreign = [...seen.keys()].filter((id) => !id.startsWith(prefix) || !lives.ids.has(id));
  assert.deepEqual(foreign, [], `${context}: ${name} (life ${lives.life}) holds documents of no write of its life`);
  assert.equal(body.num_documents, found, `${context}: ${name} num_documents`);
  for (const [id, h] of lives.ids) {
    const got = seen.has(id) ? seqOfTitle(seen.get(id)) : null;
    const allowed = h.allowed(mustBefore);
    assert.ok(allowed.has(got), `${context}: ${name}/${id} holds ${got === null ? 'nothing' : `v${got}`}; `
      + `allowed ${[...allowed].map((a) => (a === null ? 'nothing' : `v${a}`)).join(', ')}`);
    h.base = got;
    h.writes = [];
  }
}

// Every document of the collection through search, as id -> title.
async function listBySearch(s, name) {
  const seen = new Map();
  for (let page = 1; ; page++) {
    const res = await s.call(`/collections/${name}/documents/search?q=*&query_by=title&per_page=250&page=${page}`);
    assert.equal(res.status, 200, await res.clone().text());
    const body = await res.json();
    for (const h of body.hits) {
      assert.ok(!seen.has(h.document.id), `${h.document.id} listed twice`);
      seen.set(h.document.id, h.document.title);
    }
    if (body.hits.length < 250) return { seen, found: body.found };
  }
}

// Reads every id `target` has written, 16 at a time: a map of id to the version it holds (null:
// none). `check(doc, seq, id)` asserts what each document read must be.
async function readVersions(s, target, context, check) {
  const byId = new Map();
  const ids = [...target.ids.keys()];
  for (let i = 0; i < ids.length; i += 16) {
    await Promise.all(ids.slice(i, i + 16).map(async (id) => {
      const res = await s.call(`/collections/${target.name}/documents/${id}`);
      if (res.status === 404) {
        await res.arrayBuffer();
        byId.set(id, null);
        return;
      }
      assert.equal(res.status, 200, `${context}: read ${id}`);
      const doc = await res.json();
      const seq = seqOfTitle(doc.title);
      check(doc, seq, id);
      byId.set(id, seq);
    }));
  }
  return byId;
}

// Checks the restarted server against every history, then makes what it holds the base of
// the next cycle. `mustBefore`: writes acknowledged before this time must be there.
async function verify(s, target, mustBefore, context) {
  const info = await (await s.call(`/collections/${target.name}`)).json();
  const byId = await readVersions(s, target, context,
    (doc, seq, id) => assert.equal(doc.n, seq, `${context}: ${id} is whole`));
  for (const [id, h] of target.ids) {
    const allowed = h.allowed(mustBefore);
    const got = byId.get(id);
    if (!allowed.has(got)) {
      const writes = h.writes.map((w) => `${w.put ? 'put' : 'del'} v${w.seq} ${w.acked === null
        ? 'unacknowledged' : `acked ${(mustBefore - w.acked).toFixed(0)} ms before the limit`}`);
      assert.fail(`${context}: ${target.name}/${id} holds ${got === null ? 'nothing' : `v${got}`}; `
        + `allowed ${[...allowed].map((a) => (a === null ? 'nothing' : `v${a}`)).join(', ')}; `
        + `base ${h.base === null ? 'nothing' : `v${h.base}`}; writes: ${writes.join('; ')}`);
    }
  }
  const present = [...byId].filter(([, seq]) => seq !== null);
  assert.equal(info.num_documents, present.length, `${context}: ${target.name} num_documents`);
  const { seen, found } = await listBySearch(s, target.name);
  assert.equal(found, present.length, `${context}: ${target.name} search found`);
  for (const [id, title] of seen) {
    assert.ok(target.ids.has(id), `${context}: unknown document ${target.name}/${id} (${title})`);
    assert.equal(seqOfTitle(title), byId.get(id), `${context}: search and read of ${id} agree`);
  }
  // Each document is found by its own word.
  for (let i = 0; i < present.length; i += 16) {
    await Promise.all(present.slice(i, i + 16).map(async ([id, seq]) => {
      const res = await s.call(`/collections/${target.name}/documents/search?q=v${seq}&query_by=title`
        + `&num_typos=0&prefix=false&per_page=250`);
      assert.equal(res.status, 200);
      const body = await res.json();
      const hits = body.hits.map((h) => h.document.id);
      assert.ok(hits.includes(id), `${context}: v${seq} finds ${id}; found ${body.found}: ${hits.join(',')}`);
    }));
  }
  for (const [id, h] of target.ids) {
    h.base = byId.get(id);
    h.writes = [];
  }
}

// Between a cycle's signal and its restart: collections.json made unreadable (moved aside by
// the start) or removed, a start that serves no collection and creates one, a clean stop, a
// start on the list that names that one only, a clean stop, and the list put back as the
// signal left it. Nothing of the collections it names may be lost (checked by the restart's
// verification): no start removes the files of a name that no drop recorded.
async function listMovedAside(dataDir, args, damage, context) {
  const list = join(dataDir, 'collections.json');
  const kept = readFileSync(list);
  if (damage === 'unreadable') writeFileSync(list, '[{"name":');
  else rmSync(list);
  let s = await startOn(dataDir, args);
  try {
    const served = await (await s.call('/collections')).json();
    assert.deepEqual(served, [], `${context}: ${damage} list serves nothing`);
    const res = await s.call('/collections', { method: 'POST', headers: JSON_TYPE,
      body: JSON.stringify(schema('aside', 'batch')) });
    assert.equal(res.status, 200, `${context}: create beside a ${damage} list: ${await res.text()}`);
    await stopChild(s.child);
    assert.equal((await s.closed).code, 0, `${context}: clean exit\n${s.output().slice(-3000)}`);
    s = await startOn(dataDir, args);
    const names = (await (await s.call('/collections')).json()).map((c) => c.name);
    assert.deepEqual(names, ['aside'], `${context}: the list rewritten beside a ${damage} one`);
    await stopChild(s.child);
    assert.equal((await s.closed).code, 0, `${context}: clean exit\n${s.output().slice(-3000)}`);
  } finally {
    await stopChild(s.child, 0);
  }
  writeFileSync(list, kept);
}

// Runs `cycles` crash cycles on one data directory. `signals` gives each cycle's signal
// (cycled through). Returns a summary; throws with the seed and cycle in the message on a
// finding.
export async function runCrashCycles({
  seed,
  cycles,
  signals = ['SIGKILL'],
  flushIntervalMs = 100,
  graceMs = 1500,
  runMs = [1800, 3000],
  snapshotPauseMs = 300,
  listAside = [],
  log = () => {},
}) {
  const r = rng(seed);
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-crash-'));
  const copies = mkdtempSync(join(tmpdir(), 'halvex-crash-snapshots-'));
  // Scheduled compaction every second folds overlays and saves segments while the writers
  // run, so the signal also meets folds and saves.
  const args = ['--overlay-flush-interval-ms', String(flushIntervalMs), '--compaction-interval-secs', '1'];
  const targets = [
    new Target('live', 'realtime', 4, 30, 0, 'ingest'),
    new Target('books', 'batch', 2, 20, 15, 'filter'),
    new Target('stream', 'realtime', 2, 20, 15, 'filter'),
    new Target('shelf', 'batch', 1, 12, 15, 'whole'),
  ];
  const seqs = { next: 1 };
  const lives = [new Lives('again', 'realtime'), new Lives('anew', 'batch')];
  for (const l of lives) l.seqs = seqs;
  const summary = { cycles: 0, writes: 0, acknowledged: 0, schemaChanges: 0 };
  let s;
  let keep = false;
  try {
    s = await startOn(dataDir, args);
    for (const t of targets) {
      // The first holds metadata at the nesting limit (AT_LIMIT).
      const body = t === targets[0] ? { ...schema(t.name, t.mode), metadata: nestedValue(127) } : schema(t.name, t.mode);
      const res = await s.call('/collections', { method: 'POST', headers: JSON_TYPE, body: JSON.stringify(body) });
      assert.equal(res.status, 200, await res.text());
    }
    await storeAtLimit(s);
    for (let cycle = 0; cycle < cycles; cycle++) {
      const signal = signals[cycle % signals.length];
      const context = `seed ${seed} cycle ${cycle} (${signal})`;
      const runFor = r.int(runMs[0], runMs[1]);
      const stop = { done: false };
      const running = [];
      for (const t of targets) {
        t.owned.forEach((_, w) => running.push(writer(s, t, w, rng(r.int(0, 2 ** 31)), seqs, stop)));
      }
      running.push(snapshotter(s, rng(r.int(0, 2 ** 31)), stop, copies, snapshotPauseMs));
      running.push(schemaChanges(s, targets[0], rng(r.int(0, 2 ** 31)), stop, summary));
      for (const l of lives) running.push(dropCycles(s, l, rng(r.int(0, 2 ** 31)), stop));
      const failed = Promise.race(running.map((p) => p.then(() => new Promise(() => {}))));
      await Promise.race([new Promise((res) => setTimeout(res, runFor)), failed]);
      const killedAt = performance.now();
      s.child.kill(signal);
      stop.done = true;
      await Promise.all(running);
      const { code, signal: ended } = await s.closed;
      if (signal === 'SIGTERM') {
        assert.equal(code, 0, `${context}: clean exit\n${s.output().slice(-3000)}`);
      } else {
        assert.equal(ended, 'SIGKILL', context);
      }
      const counts = targets.map((t) => `${t.name} ${[...t.ids.values()].reduce((n, h) => n + h.writes.length, 0)}`);
      const damage = listAside.length > 0 ? listAside[cycle % listAside.length] : null;
      if (damage) await listMovedAside(dataDir, args, damage, context);
      s = await startOn(dataDir, args);
      await verifyAtLimit(s, context);
      // A schema change the signal cut off may or may not have been kept.
      const liveInfo = await (await s.call(`/collections/${targets[0].name}`)).json();
      targets[0].tagged = liveInfo.fields.some((f) => f.name === 'tag');
      const mustBefore = signal === 'SIGKILL' ? killedAt - graceMs : Infinity;
      for (const t of targets) {
        for (const h of t.ids.values()) {
          summary.writes += h.writes.length;
          summary.acknowledged += h.writes.filter((w) => w.acked !== null).length;
        }
        try {
          await verify(s, t, mustBefore, context);
        } catch (err) {
          err.message += `\nrestarted server output:\n${s.output().slice(-3000)}`;
          throw err;
        }
      }
      for (const l of lives) {
        try {
          await verifyLives(s, l, mustBefore, context);
        } catch (err) {
          err.message += `\nrestarted server output:\n${s.output().slice(-3000)}`;
          throw err;
        }
      }
      summary.cycles++;
      log(`${context}: ran ${runFor} ms, writes ${counts.join(', ')}, ${summary.schemaChanges} schema changes so far, `
        + `drops ${lives.map((l) => `${l.name} ${l.drops}`).join(', ')}`);
    }
    await stopChild(s.child);
    return summary;
  } catch (err) {
    keep = true;
    err.message += `\ndata directory kept: ${dataDir}`;
    throw err;
  } finally {
    if (s) await stopChild(s.child, 0);
    if (!keep) rmSync(dataDir, { recursive: true, force: true });
    rmSync(copies, { recursive: true, force: true });
  }
}

// Ingest upserts and deletes beside compactions and snapshots, cycle after cycle on one data
// directory. One ingest connection upserts batches of 20 new documents and, one round in four,
// deletes 5 documents of an earlier batch; an HTTP writer upserts documents of its own beside
// it; one round in ten asks for a compaction of the collection or of every collection; a
// snapshot is taken every 300 ms. After each restart every delete acknowledged in an earlier
// cycle, or more than `graceMs` before this cycle's signal, must hold, and every upsert
// acknowledged that long before it (and not deleted since) must be there.
export async function runIngestDeleteCycles({
  seed,
  cycles,
  flushIntervalMs = 100,
  graceMs = 1500,
  runMs = [2000, 3000],
  roundPauseMs = 25,
  log = () => {},
}) {
  const r = rng(seed);
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-crash-ingest-'));
  const snapshots = mkdtempSync(join(tmpdir(), 'halvex-crash-snapshots-'));
  const args = ['--overlay-flush-interval-ms', String(flushIntervalMs)];
  const name = 'feed';
  // id -> { put: ack time or null, del: ack time or null, delCycle }
  const ids = new Map();
  const batches = [];
  let nextBatch = 0;
  let s;
  let keep = false;
  try {
    s = await startOn(dataDir, args);
    const res = await s.call('/collections', { method: 'POST', headers: JSON_TYPE, body: JSON.stringify(schema(name, 'realtime')) });
    assert.equal(res.status, 200, await res.text());
    for (let cycle = 0; cycle < cycles; cycle++) {
      const context = `seed ${seed} cycle ${cycle} (ingest deletes)`;
      const runFor = r.int(runMs[0], runMs[1]);
      const stop = { done: false };
      const cut = (err) => { if (!stop.done) throw err; };
      const server = s;
      const ingestLoop = (async () => {
        const conn = await ingestConnection(server.ingestPort);
        try {
          for (let round = 0; !stop.done; round++) {
            const b = nextBatch++;
            const batch = Array.from({ length: 20 }, (_, j) => `${name}-${b}-${j}`);
            for (const id of batch) ids.set(id, { put: null, del: null, delCycle: null });
            const up = await conn.send(msg.upsert(name, batch.map((id, j) => record(FIELDS, docOf(id, j)))));
            if (up === null) return;
            if (up.type === 'ack') {
              assert.equal(up.count, 20, JSON.stringify(up));
              const t = performance.now();
              for (const id of batch) ids.get(id).put = t;
              batches.push(batch);
            } else {
              assert.equal(up.type, 'backpressure', JSON.stringify(up));
              for (const id of batch) ids.delete(id);
            }
            if (round % 4 === 3 && batches.length > 1) {
              const from = batches[r.int(0, batches.length - 2)];
              const gone = from.filter((id) => ids.get(id).del === null).slice(0, 5);
              if (gone.length > 0) {
                const d = await conn.send(msg.remove(name, gone));
                if (d === null) return;
                if (d.type === 'ack') {
                  const t = performance.now();
                  for (const id of gone) Object.assign(ids.get(id), { del: t, delCycle: cycle });
                } else {
                  assert.equal(d.type, 'backpressure', JSON.stringify(d));
                }
              }
            }
            if (round % 10 === 9 || up.type !== 'ack') {
              const path = r.next() < 0.5 ? `/collections/${name}/documents/compact` : '/operations/db/compact';
              const c = await server.call(path, { method: 'POST' });
              assert.equal(c.status, 200, await c.text());
            }
            await new Promise((res) => setTimeout(res, roundPauseMs));
          }
        } finally {
          conn.close();
        }
      })().catch(cut);
      const httpLoop = (async () => {
        for (let i = 0; !stop.done; i++) {
          const c = await server.call(`/collections/${name}/documents?action=upsert`, { method: 'POST',
            headers: JSON_TYPE, body: JSON.stringify(docOf(`http-${i % 40}`, cycle * 100000 + i)) });
          // A full overlay refuses the write until a compaction has run; nothing is acknowledged.
          const text = await c.text();
          assert.ok(c.status === 200 || c.status === 201 || (c.status === 429 && text.includes('Overlay full')), text);
          await new Promise((res) => setTimeout(res, roundPauseMs));
        }
      })().catch(cut);
      const snapshotLoop = (async () => {
        for (let i = 0; !stop.done; i++) {
          const target = join(snapshots, `s${i % 2}`);
          const c = await server.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`, { method: 'POST' });
          assert.equal(c.status, 200, await c.text());
          await new Promise((res) => setTimeout(res, 300));
        }
      })().catch(cut);
      const running = [ingestLoop, httpLoop, snapshotLoop];
      const failed = Promise.race(running.map((p) => p.then(() => new Promise(() => {}))));
      await Promise.race([new Promise((res) => setTimeout(res, runFor)), failed]);
      const killedAt = performance.now();
      s.child.kill('SIGKILL');
      stop.done = true;
      await Promise.all(running);
      await s.closed;
      s = await startOn(dataDir, args);
      const exported = await s.call(`/collections/${name}/documents/export`);
      assert.equal(exported.status, 200, context);
      const held = new Set((await exported.text()).split('\n').filter((l) => l !== '')
        .map((l) => JSON.parse(l).id));
      const mustBefore = killedAt - graceMs;
      const undone = [];
      const lost = [];
      for (const [id, w] of ids) {
        const deleted = w.del !== null && (w.delCycle < cycle || w.del < mustBefore);
        if (deleted && held.has(id)) {
          undone.push(`${id} (deleted ${w.delCycle < cycle ? `in cycle ${w.delCycle}`
            : `${((killedAt - w.del) / 1000).toFixed(1)} s before the kill`})`);
        }
        if (w.del === null && w.put !== null && w.put < mustBefore && !held.has(id)) lost.push(id);
      }
      assert.deepEqual(undone, [], `${context}: acknowledged deletes undone\n${s.output().slice(-3000)}`);
      assert.deepEqual(lost, [], `${context}: acknowledged upserts lost\n${s.output().slice(-3000)}`);
      // What the restarted server holds is the next cycle's starting point.
      for (const [id, w] of ids) {
        if (held.has(id)) {
          w.put ??= killedAt;
          if (w.del !== null) Object.assign(w, { del: null, delCycle: null });
        } else if (w.del === null) {
          Object.assign(w, { del: killedAt, delCycle: cycle });
        }
      }
      log(`${context}: ran ${runFor} ms, ${ids.size} ids, ${held.size} held`);
    }
    await stopChild(s.child);
  } catch (err) {
    keep = true;
    err.message += `\ndata directory kept: ${dataDir}`;
    throw err;
  } finally {
    if (s) await stopChild(s.child, 0);
    if (!keep) rmSync(dataDir, { recursive: true, force: true });
    rmSync(snapshots, { recursive: true, force: true });
  }
}

// A full disk beside field discovery, cycle after cycle on one data directory. Writers upsert,
// import and delete documents of a realtime and a batch collection whose schemas discover their
// fields (`.*` auto); a write brings a field `f<cycle>_<k>` more often than not. Within each cycle
// the disk fills (HALVEX_TEST_DISK_FULL_FILE) for a while and gets room again; a snapshot then
// answers once every store has written what it took, and until the signal the writers use only
// fields their collection reports by then (so no later discovery rewrites collections.json for
// them). A write refused while the disk was full (503, or 500 for a batch save) must change
// nothing; every acknowledged one must come back whole, its discovered field included.
export async function runDiskFullDiscoveryCycles({
  seed,
  cycles,
  signals = ['SIGTERM', 'SIGKILL'],
  flushIntervalMs = 100,
  graceMs = 1500,
  runMs = [800, 1500],
  fullMs = [400, 1200],
  log = () => {},
}) {
  const r = rng(seed);
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-crash-full-'));
  const triggerDir = mkdtempSync(join(tmpdir(), 'halvex-crash-trigger-'));
  const trigger = join(triggerDir, 'disk-full');
  const start = () => startWithEnv(dataDir, {
    args: ['--overlay-flush-interval-ms', String(flushIntervalMs)], apiKey: KEY,
    env: { HALVEX_TEST_DISK_FULL_FILE: trigger },
  });
  const targets = [new Target('found-rt', 'realtime', 2, 10, 10), new Target('found-batch', 'batch', 2, 10, 10)];
  const sent = new Map();  // seq -> the document that write sent
  const seqs = { next: 1 };
  const summary = { cycles: 0, acknowledged: 0, refused: 0 };
  const pause = (ms) => new Promise((res) => setTimeout(res, ms));
  let s;
  let keep = false;
  try {
    s = await start();
    for (const t of targets) {
      const res = await s.call('/collections', { method: 'POST', headers: JSON_TYPE, body: JSON.stringify({
        name: t.name, index_mode: t.mode, fields: [...FIELDS, { name: '.*', type: 'auto' }] }) });
      assert.equal(res.status, 200, await res.text());
    }
    for (let cycle = 0; cycle < cycles; cycle++) {
      const signal = signals[cycle % signals.length];
      const context = `seed ${seed} cycle ${cycle} (full disk, ${signal})`;
      // `refusable` while the disk is full and until the snapshot after it; `fields` (per
      // collection) from then on.
      const phase = { cycle, refusable: false, fullEpochs: 0, fields: null };
      const stop = { done: false };
      const server = s;
      const running = [];
      for (const t of targets) {
        t.owned.forEach((_, w) => running.push(
          discoveryWriter(server, t, w, rng(r.int(0, 2 ** 31)), { seqs, stop, phase, sent, summary })));
      }
      const failed = Promise.race(running.map((p) => p.then(() => new Promise(() => {}))));
      const steps = (async () => {
        await pause(r.int(runMs[0], runMs[1]));
        writeFileSync(trigger, '');
        phase.refusable = true;
        phase.fullEpochs++;
        await pause(r.int(fullMs[0], fullMs[1]));
        rmSync(trigger);
        // Answered once every overlay store has written what it took before the call.
        const until = Date.now() + 60000;
        for (;;) {
          const res = await server.call('/operations/snapshot', { method: 'POST' });
          const text = await res.text();
          if (res.status === 200) break;
          assert.ok(Date.now() < until, `${context}: no snapshot after the disk had room: ${text}`);
          await pause(100);
        }
        const fields = new Map();
        for (const t of targets) {
          const info = await (await server.call(`/collections/${t.name}`)).json();
          fields.set(t.name, info.fields.map((f) => f.name).filter((n) => /^f\d+_\d+$/.test(n)));
        }
        phase.fields = fields;
        phase.refusable = false;
        await pause(r.int(200, 600));
      })();
      await Promise.race([steps, failed]);
      const killedAt = performance.now();
      s.child.kill(signal);
      stop.done = true;
      await Promise.all(running);
      const code = await s.closed;
      if (signal === 'SIGTERM') {
        assert.equal(code, 0, `${context}: clean exit\n${s.output().slice(-3000)}`);
      } else {
        assert.equal(s.child.signalCode, 'SIGKILL', context);
      }
      s = await start();
      const mustBefore = signal === 'SIGKILL' ? killedAt - graceMs : Infinity;
      for (const t of targets) {
        try {
          await verifyWhole(s, t, sent, mustBefore, context);
        } catch (err) {
          err.message += `\nrestarted server output:\n${s.output().slice(-3000)}`;
          throw err;
        }
      }
      summary.cycles++;
      log(`${context}: ${summary.acknowledged} writes acknowledged, ${summary.refused} refused so far`);
    }
    await stopChild(s.child);
    return summary;
  } catch (err) {
    keep = true;
    err.message += `\ndata directory kept: ${dataDir}`;
    throw err;
  } finally {
    if (s) await stopChild(s.child, 0);
    if (!keep) rmSync(dataDir, { recursive: true, force: true });
    rmSync(triggerDir, { recursive: true, force: true });
  }
}

// One writer of runDiskFullDiscoveryCycles: upserts (single and imported) and deletes of its own
// ids until `stop.done`, each document with a discovered field or none.
async function discoveryWriter(s, target, w, r, { seqs, stop, phase, sent, summary }) {
  const mine = target.owned[w];
  const extraField = () => {
    if (phase.fields) {
      const known = phase.fields.get(target.name);
      return known.length > 0 && r.next() < 0.7 ? r.pick(known) : null;
    }
    return r.next() < 0.6 ? `f${phase.cycle}_${r.int(0, 11)}` : null;
  };
  const note = (id, put) => {
    const entry = { seq: seqs.next++, put, acked: null };
    target.ids.get(id).writes.push(entry);
    if (put) {
      const doc = docOf(id, entry.seq);
      const field = extraField();
      if (field) doc[field] = entry.seq;
      sent.set(entry.seq, doc);
    }
    return entry;
  };
  while (!stop.done) {
    const id = r.pick(mine);
    const h = target.ids.get(id);
    const roll = r.next();
    const refusableAtStart = phase.refusable;
    const epochs = phase.fullEpochs;
    let entries;
    let res;
    let text;
    try {
      if (roll < 0.2 && h.current() !== null) {
        entries = [[id, note(id, false)]];
        res = await s.call(`/collections/${target.name}/documents/${id}`, { method: 'DELETE' });
      } else if (roll < 0.45) {
        const batch = [...new Set(Array.from({ length: r.int(2, 4) }, () => r.pick(mine)))];
        entries = batch.map((bid) => [bid, note(bid, true)]);
        res = await s.call(`/collections/${target.name}/documents/import?action=upsert`, {
          method: 'POST', headers: { 'content-type': 'text/plain' },
          body: entries.map(([, e]) => JSON.stringify(sent.get(e.seq))).join('\n') });
      } else {
        const e = note(id, true);
        entries = [[id, e]];
        res = await s.call(`/collections/${target.name}/documents?action=upsert`,
          { method: 'POST', headers: JSON_TYPE, body: JSON.stringify(sent.get(e.seq)) });
      }
      text = await res.text();
    } catch (err) {
      if (stop.done) return;  // the request the signal cut off; its write stays unacknowledged
      throw err;
    }
    if (res.status === 200 || res.status === 201) {
      if (entries.length > 1) {
        const lines = text.split('\n').filter((l) => l !== '');
        assert.equal(lines.length, entries.length, text);
        lines.forEach((l) => assert.deepEqual(JSON.parse(l), { success: true }, l));
      }
      const now = performance.now();
      for (const [, e] of entries) e.acked = now;
      summary.acknowledged++;
    } else if (stop.done) {
      return;  // answered after the signal: left unacknowledged
    } else {
      const whileFull = refusableAtStart || phase.refusable || phase.fullEpochs !== epochs;
      const refusal = res.status === 503 || (target.mode === 'batch' && res.status === 500);
      assert.ok(whileFull && refusal, `${target.name}: ${res.status} ${text}`);
      // Refused: it changed nothing.
      for (const [eid, e] of entries) {
        const writes = target.ids.get(eid).writes;
        assert.equal(writes.at(-1), e);
        writes.pop();
      }
      summary.refused++;
    }
    await new Promise((res2) => setTimeout(res2, r.int(0, target.pauseMs)));
  }
}

// verify, holding each document to the very one its write sent, discovered fields included.
async function verifyWhole(s, target, sent, mustBefore, context) {
  const byId = await readVersions(s, target, context,
    (doc, seq, id) => assert.deepEqual(doc, sent.get(seq), `${context}: ${target.name}/${id} is whole`));
  for (const [id, h] of target.ids) {
    const allowed = h.allowed(mustBefore);
    const got = byId.get(id);
    assert.ok(allowed.has(got), `${context}: ${target.name}/${id} holds ${got === null ? 'nothing' : `v${got}`}; `
      + `allowed ${[...allowed].map((a) => (a === null ? 'nothing' : `v${a}`)).join(', ')}`);
  }
  const present = [...byId].filter(([, seq]) => seq !== null);
  const info = await (await s.call(`/collections/${target.name}`)).json();
  assert.equal(info.num_documents, present.length, `${context}: ${target.name} num_documents`);
  const { found } = await listBySearch(s, target.name);
  assert.equal(found, present.length, `${context}: ${target.name} search found`);
  for (const [id, h] of target.ids) {
    h.base = byId.get(id);
    h.writes = [];
  }
}

// One realtime collection whose ids every writer shares: ingest upserts and deletes set whole
// documents (their title names the write), while PATCHes, updates by filter and the analytics
// flush of a counter rule read a document and write it back with another `n` only, and
// compactions fold the overlay beside them. A read-modify-write that wrote over an ingest write
// acknowledged after its read would bring back an older title, or a deleted document. After
// each signal (SIGKILL or SIGTERM, seeded) every id must hold the title of an allowed prefix of
// its ingest writes: under SIGTERM every acknowledged one, under SIGKILL those acknowledged
// `graceMs` before the kill.
export async function runSharedIdCycles({
  seed,
  cycles,
  flushIntervalMs = 100,
  graceMs = 5000,
  runMs = [1500, 2500],
  idCount = 12,
  log = () => {},
}) {
  const r = rng(seed);
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-crash-shared-'));
  const args = ['--overlay-flush-interval-ms', String(flushIntervalMs)];
  const name = 'shared';
  const ids = Array.from({ length: idCount }, (_, i) => `s${i}`);
  const histories = new Map(ids.map((id) => [id, new IdHistory()]));
  let seq = 0;
  let s;
  let keep = false;
  const send = (server, method, path, body) =>
    server.call(path, { method, headers: JSON_TYPE, body: JSON.stringify(body) });
  try {
    s = await startOn(dataDir, args);
    let res = await send(s, 'POST', '/collections', schema(name, 'realtime'));
    assert.equal(res.status, 200, await res.text());
    res = await send(s, 'POST', '/analytics/rules',
      { name: 'hits', type: 'counter', collection: name, event_type: 'click', params: { counter_field: 'n' } });
    assert.equal(res.status, 200, await res.text());
    for (let cycle = 0; cycle < cycles; cycle++) {
      const signal = r.next() < 0.5 ? 'SIGKILL' : 'SIGTERM';
      const context = `seed ${seed} cycle ${cycle} (shared ids, ${signal})`;
      const runFor = r.int(runMs[0], runMs[1]);
      const stop = { done: false };
      const cut = (err) => { if (!stop.done) throw err; };
      const server = s;
      // Each loop draws from its own generator, so the seed names the same choices whatever
      // the loops' interleaving.
      const loopRng = (k) => rng(seed * 31 + cycle * 7 + k);
      const ingestLoop = (async () => {
        const lr = loopRng(1);
        const conn = await ingestConnection(server.ingestPort);
        try {
          while (!stop.done) {
            const id = lr.pick(ids);
            const h = histories.get(id);
            const put = lr.next() < 0.8;
            const write = { seq: ++seq, put, acked: null };
            h.writes.push(write);
            const answer = await conn.send(put ? msg.upsert(name, [record(FIELDS, docOf(id, write.seq))])
              : msg.remove(name, [id]));
            if (answer === null) return;
            if (answer.type === 'ack') {
              write.acked = performance.now();
            } else {
              // Refused whole: nothing was applied.
              assert.equal(answer.type, 'backpressure', JSON.stringify(answer));
              h.writes.splice(h.writes.indexOf(write), 1);
              await new Promise((res) => setTimeout(res, 20));
            }
          }
        } finally {
          conn.close();
        }
      })().catch(cut);
      // Writers that change only `n`; any status but a server fault is fine for them.
      const rmwLoop = (k, one) => (async () => {
        const lr = loopRng(k);
        for (let i = 0; !stop.done; i++) {
          const answer = await one(lr, i);
          const text = await answer.text();
          assert.ok(answer.status < 500 || answer.status === 503, `${answer.status} ${text}`);
          await new Promise((res) => setTimeout(res, lr.int(0, 10)));
        }
      })().catch(cut);
      const patchLoop = rmwLoop(2, (lr, i) => send(server, 'PATCH', `/collections/${name}/documents/${lr.pick(ids)}`, { n: i }));
      const byFilterLoop = rmwLoop(3, (lr, i) => send(server, 'PATCH', `/collections/${name}/documents?filter_by=n:>=0`, { n: i }));
      const flushLoop = rmwLoop(4, async (lr, i) => {
        for (let e = 0; e < 3; e++) {
          const ev = await send(server, 'POST', '/analytics/events', { name: 'hits', event_type: 'click', data: { doc_id: lr.pick(ids) } });
          await ev.arrayBuffer();
        }
        return i % 5 === 4 ? server.call(`/collections/${name}/documents/compact`, { method: 'POST' })
          : server.call('/analytics/flush', { method: 'POST' });
      });
      const running = [ingestLoop, patchLoop, byFilterLoop, flushLoop];
      const failed = Promise.race(running.map((p) => p.then(() => new Promise(() => {}))));
      await Promise.race([new Promise((res) => setTimeout(res, runFor)), failed]);
      const signalledAt = performance.now();
      s.child.kill(signal);
      stop.done = true;
      await Promise.all(running);
      const { code } = await s.closed;
      if (signal === 'SIGTERM') assert.equal(code, 0, `${context}: clean stop\n${s.output().slice(-3000)}`);
      s = await startOn(dataDir, args);
      const mustBefore = signal === 'SIGTERM' ? Infinity : signalledAt - graceMs;
      const wrong = [];
      for (const id of ids) {
        const h = histories.get(id);
        const got = await s.call(`/collections/${name}/documents/${id}`);
        const text = await got.text();
        assert.ok(got.status === 200 || got.status === 404, `${context}: ${id}: ${got.status} ${text}`);
        const state = got.status === 404 ? null : seqOfTitle(JSON.parse(text).title);
        if (!h.allowed(mustBefore).has(state)) {
          wrong.push(`${id}: holds ${state}, allowed ${[...h.allowed(mustBefore)].join(', ')}`);
        }
        h.base = state;
        h.writes = [];
      }
      assert.deepEqual(wrong, [], `${context}: acknowledged ingest writes undone\n${s.output().slice(-3000)}`);
      log(`${context}: ran ${runFor} ms, ${seq} ingest writes so far`);
    }
    await stopChild(s.child);
  } catch (err) {
    keep = true;
    err.message += `\ndata directory kept: ${dataDir}`;
    throw err;
  } finally {
    if (s) await stopChild(s.child, 0);
    if (!keep) rmSync(dataDir, { recursive: true, force: true });
  }
}
