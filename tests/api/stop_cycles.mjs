// Stop cycles: writers and analytics events against the real binary, a clean stop (SIGTERM) at a
// seeded random moment, some of them while a seam holds the overlay flush or an analytics flush,
// a restart on the same data directory, and a check of every document and count against what
// was acknowledged.
//
// Document writers (single upserts, creates, deletes and imports) own their ids on a realtime
// and a batch collection; the batch one is suspended and resumed now and then. One analytics
// actor sends, one request after another, click and search events (a counter rule on `cnt`, a
// popular-queries rule into `dest`), log events, flushes, deletes and re-creations of the counter
// rule, and drops and re-creations of `cnt`. After every start: each id holds the state of a
// prefix of its writes that includes every acknowledged one; no document of an earlier life of
// `cnt` is back; every acknowledged log event is listed; and once flushed, each counter and query
// count holds every acknowledged event exactly once (an event whose answer the stop cut off may
// count or not), without the counts that a rule deletion or a drop took.
//
// HALVEX_TEST_HOLD_FLUSH_FILE holds every overlay store's batch, and
// HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE each batch of an analytics flush, while the file it names
// exists; a held stop must wait for them, say so, and then write everything.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { rng, startOn } from './harness.mjs';

const KEY = 'stop-cycles-key';
const JSON_TYPE = { 'content-type': 'application/json' };
const FIELDS = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const COUNTER_FIELDS = [{ name: 'title', type: 'string' }, { name: 'clicks', type: 'int32' }];
const DEST_FIELDS = [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }];
const COUNTED = ['c0', 'c1', 'c2', 'c3'];
const QUERIES = ['alpha', 'beta', 'gamma'];
const PQ_RULE = { name: 'pq', type: 'popular_queries', collection: 'docs_rt', event_type: 'search', params: { destination_collection: 'dest' } };
const CLK_RULE = { name: 'clk', type: 'counter', collection: 'cnt', event_type: 'click', params: { counter_field: 'clicks' } };
const LOG_RULE = { name: 'lg', type: 'log', collection: 'docs_rt', event_type: 'view' };

const docOf = (id, seq) => ({ id, title: `v${seq} stop`, n: seq });

// One id's state at the last check (`base`: a seq or null) and its writes since, each
// { seq, put, acked }: acked true (answered), false (refused: never applied) or null (no answer).
class IdHistory {
  constructor() {
    this.base = null;
    this.writes = [];
  }
  current() {
    const last = this.writes.filter((w) => w.acked !== false).at(-1);
    if (!last) return this.base;
    return last.put ? last.seq : null;
  }
  // A clean stop keeps every answered write: the states of the prefixes that hold them all.
  allowed() {
    const writes = this.writes.filter((w) => w.acked !== false);
    let need = -1;
    writes.forEach((w, i) => {
      if (w.acked) need = i;
    });
    const states = new Set();
    if (need < 0) states.add(this.base);
    for (let i = Math.max(need, 0); i < writes.length; i++) states.add(writes[i].put ? writes[i].seq : null);
    return states;
  }
  settle(state) {
    this.base = state;
    this.writes = [];
  }
}

// One counted key (a document's clicks or a query's count): `base` as read at the last check,
// `pending` the acknowledged events no flush has written yet, `written` those a flush wrote
// since the check, `maybe` the events whose answer never came.
class Count {
  constructor() {
    this.base = 0;
    this.pending = 0;
    this.written = 0;
    this.maybe = 0;
  }
}

async function start(dataDir, env) {
  const { call, child, closed, output } = await startOn(dataDir, { env, apiKey: KEY, startMs: 60000,
    args: ['--overlay-flush-interval-ms', '50'] });
  const s = {
    child,
    closed,
    output,
    call,
    send: (method, path, body) => call(path, { method, headers: JSON_TYPE, body: JSON.stringify(body) }),
    async ok(method, path, body, statuses = [200]) {
      const r = body === undefined ? await call(path, { method }) : await s.send(method, path, body);
      const text = await r.text();
      assert.ok(statuses.includes(r.status), `${method} ${path}: ${r.status} ${text}`);
      return text === '' ? null : JSON.parse(text);
    },
    async waitForLog(pattern, from = 0) {
      const until = Date.now() + 60000;
      let ended = false;
      closed.then(() => { ended = true; });
      while (!pattern.test(output().slice(from))) {
        if (ended || Date.now() > until) throw new Error(`never logged ${pattern}:\n${output().slice(-4000)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
  };
  return s;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function runStopCycles({ seed, cycles, runMs = [600, 2000], log = () => {} }) {
  const r = rng(seed);
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-stop-cycles-'));
  const holdDir = mkdtempSync(join(tmpdir(), 'halvex-stop-hold-'));
  const hold = { flush: join(holdDir, 'flush'), analytics: join(holdDir, 'analytics') };
  const env = {
    HALVEX_TEST_HOLD_FLUSH_FILE: hold.flush,
    HALVEX_TEST_HOLD_ANALYTICS_FLUSH_FILE: hold.analytics,
    HALVEX_TEST_UNACKNOWLEDGED_WAIT_MS: '500',
  };
  const cntMode = r.pick(['realtime', 'batch']);
  const destMode = r.pick(['realtime', 'batch']);
  const targets = [
    { name: 'docs_rt', mode: 'realtime' },
    { name: 'docs_bt', mode: 'batch' },
  ].map((t) => ({ ...t, owned: [0, 1].map((w) => Array.from({ length: 6 }, (_, k) => `${t.name}-${w}-${k}`)) }));
  for (const t of targets) t.ids = new Map(t.owned.flat().map((id) => [id, new IdHistory()]));
  const clicks = new Map(COUNTED.map((id) => [id, new Count()]));
  const queries = new Map(QUERIES.map((q) => [q, new Count()]));
  // Log events by user (one per cycle, so that no listing reaches its bound).
  const logged = new Map();
  let user = 'u0';
  // Whether the last flush was answered 200: then no count is both written and pending.
  let clean = true;
  const lives = { cnt: 0, gone: [] };
  const seqs = { next: 1 };
  const summary = { cycles: 0, writes: 0, events: 0, flushes: 0, held: { overlay: 0, analytics: 0 } };

  let s = await start(dataDir, env);
  try {
    for (const t of targets) await s.ok('POST', '/collections', { name: t.name, index_mode: t.mode, fields: FIELDS });
    await createCnt(s);
    await s.ok('POST', '/collections', { name: 'dest', index_mode: destMode, fields: DEST_FIELDS });
    await s.ok('POST', '/analytics/rules', [PQ_RULE, CLK_RULE, LOG_RULE]);

    for (let cycle = 0; cycle < cycles; cycle++) {
      const how = r.pick(['plain', 'plain', 'overlay', 'analytics']);
      user = `u${cycle}`;
      logged.set(user, { acked: [], maybe: [] });
      // done: the signal is sent; settling: no rule or collection change starts any more.
      const stop = { done: false, settling: false, actorDone: false };
      const workers = [];
      for (const t of targets) for (let w = 0; w < 2; w++) workers.push(writer(s, t, w, rng(seed * 31 + cycle * 7 + w), stop));
      const actor = { critical: Promise.resolve(), done: null };
      actor.done = analyticsActor(s, rng(seed * 17 + cycle), stop, actor);
      await sleep(r.int(runMs[0], runMs[1]));

      const from = s.output().length;
      if (how === 'overlay') {
        // Acknowledged writes wait in a held batch when the stop begins.
        writeFileSync(hold.flush, '');
        await s.waitForLog(/Overlay flush held/, from);
      } else if (how === 'analytics') {
        // The actor ends its request first; the flush is held with what it took.
        stop.actorDone = true;
        await actor.done;
        writeFileSync(hold.analytics, '');
      }
      // A rule or collection change is answered before the signal; anything else may be cut.
      stop.settling = true;
      await actor.critical;
      let flushed = null;
      if (how === 'analytics') {
        // Something to hold: one click and one search are pending.
        await event(s, r, 0.1);
        await event(s, r, 0.5);
        flushed = flush(s, 'held');
        await s.waitForLog(/Analytics flush held/, from);
        // Answered while the flush runs: pending, not taken.
        for (let i = 0; i < 3; i++) await event(s, r);
      }
      stop.done = true;
      s.child.kill('SIGTERM');
      if (how === 'overlay') {
        await s.waitForLog(/Shutdown waits for acknowledged writes and saves to reach disk unwritten_overlay_operations=[1-9]/, from);
        rmSync(hold.flush);
        summary.held.overlay++;
      } else if (how === 'analytics') {
        await s.waitForLog(/Shutdown waits for the analytics flush to end/, from);
        rmSync(hold.analytics);
        assert.equal(await flushed, 200, 'the held flush is answered');
        summary.held.analytics++;
      }
      await Promise.all([...workers, actor.done]);
      const code = await s.closed;
      assert.equal(code, 0, `cycle ${cycle} (${how}): the stop is clean\n${s.output().slice(-4000)}`);
      // (A write refused as the stop began answers 503 and is logged; nothing is lost.)
      assert.doesNotMatch(s.output(), /not written|not saved|gave up|PANIC/, `cycle ${cycle}`);

      s = await start(dataDir, env);
      await verify(s, `cycle ${cycle} (${how}, seed ${seed})`);
      summary.cycles++;
      log(`cycle ${cycle}: ${how}; ${summary.writes} writes, ${summary.events} events, ${summary.flushes} flushes so far`);
    }
  } finally {
    s.child.kill('SIGKILL');
    await s.closed;
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(holdDir, { recursive: true, force: true });
  }
  return summary;

  // `cnt` in a new life: its counted documents at 0 clicks and one document of this life only.
  async function createCnt(srv) {
    lives.cnt++;
    await srv.ok('POST', '/collections', { name: 'cnt', index_mode: cntMode, fields: COUNTER_FIELDS });
    const docs = [...COUNTED, `life${lives.cnt}`].map((id) => JSON.stringify({ id, title: id, clicks: 0 }));
    const res = await srv.call('/collections/cnt/documents/import?action=upsert', { method: 'POST', body: docs.join('\n') });
    const text = await res.text();
    assert.equal(res.status, 200, text);
    assert.doesNotMatch(text, /"success":false/);
    for (const c of clicks.values()) Object.assign(c, new Count());
  }

  // Resolves the flush's status; on 200 the counts pending when it began are written.
  async function flush(srv, why) {
    const before = [...clicks.values(), ...queries.values()].map((c) => [c, c.pending]);
    let res;
    try {
      res = await srv.call('/analytics/flush', { method: 'POST' });
    } catch {
      return null;  // cut off by the stop: what it took is written or put back, either way counted
    }
    const text = await res.text();
    clean = res.status === 200;
    if (res.status === 200) {
      assert.equal(text, '{"ok":true}', why);
      for (const [c, n] of before) {
        c.pending -= n;
        c.written += n;
      }
      summary.flushes++;
    }
    return res.status;
  }

  // One click, search or view event; its answer decides whether it counts.
  async function event(srv, rr, roll = rr.next()) {
    const token = `e${seqs.next++}`;
    let body;
    let count;
    if (roll < 0.45) {
      const id = rr.pick(COUNTED);
      body = { name: 'clk', event_type: 'click', data: { doc_id: id } };
      count = clicks.get(id);
    } else if (roll < 0.85) {
      const q = rr.pick(QUERIES);
      body = { name: 'pq', event_type: 'search', data: { q } };
      count = queries.get(q);
    } else {
      body = { name: 'lg', event_type: 'view', data: { doc_id: token, user_id: user } };
    }
    let res;
    try {
      res = await srv.send('POST', '/analytics/events', body);
    } catch {
      if (count) count.maybe++;
      else logged.get(user).maybe.push(token);
      return;
    }
    const text = await res.text();
    assert.equal(res.status, 200, `event ${JSON.stringify(body)}: ${text}`);
    summary.events++;
    if (count) count.pending++;
    else logged.get(user).acked.push(token);
  }

  // Events, flushes, rule deletions and drops of `cnt`, one request after another, until the
  // stop (or, for a held analytics flush, until told).
  async function analyticsActor(srv, rr, stop, me) {
    while (!stop.done && !stop.actorDone) {
      const roll = rr.next();
      if (roll < 0.75) {
        await event(srv, rr);
      } else if (roll < 0.88) {
        await flush(srv, 'actor');
      } else if (!stop.settling && (clean || roll >= 0.94)) {
        let done;
        me.critical = new Promise((res) => { done = res; });
        try {
          if (roll < 0.94) {
            // The rule goes with its pending counts; those a flush wrote stay written.
            await srv.ok('DELETE', '/analytics/rules/clk');
            for (const c of clicks.values()) c.pending = 0;
            await srv.ok('POST', '/analytics/rules', [CLK_RULE]);
          } else {
            await srv.ok('DELETE', '/collections/cnt');
            lives.gone.push(`life${lives.cnt}`);
            await createCnt(srv);
          }
        } finally {
          done();
        }
      }
      await sleep(rr.int(0, 20));
    }
  }

  async function writer(srv, t, w, rr, stop) {
    const mine = t.owned[w];
    while (!stop.done) {
      const id = rr.pick(mine);
      const h = t.ids.get(id);
      const present = h.current() !== null;
      const roll = rr.next();
      const entries = [];
      const note = (wid, put) => {
        const e = { seq: seqs.next++, put, acked: null };
        t.ids.get(wid).writes.push(e);
        entries.push(e);
        return e;
      };
      let res;
      try {
        if (t.mode === 'batch' && w === 0 && roll < 0.04) {
          // A suspension: writes meanwhile are refused; a stop loads the collection again.
          await srv.ok('POST', `/collections/${t.name}/suspend`);
          await sleep(rr.int(0, 50));
          await srv.ok('POST', `/collections/${t.name}/resume`, undefined, [200, 409]);
          continue;
        }
        if (roll < 0.2) {
          const batch = [...new Set(Array.from({ length: rr.int(2, 4) }, () => rr.pick(mine)))];
          const body = batch.map((bid) => JSON.stringify(docOf(bid, note(bid, true).seq))).join('\n');
          res = await srv.call(`/collections/${t.name}/documents/import?action=upsert`, { method: 'POST', body });
        } else if (present && roll < 0.45) {
          note(id, false);
          res = await srv.call(`/collections/${t.name}/documents/${id}`, { method: 'DELETE' });
        } else {
          const e = note(id, true);
          res = await srv.send('POST', `/collections/${t.name}/documents?action=upsert`, docOf(id, e.seq));
        }
        const text = await res.text();
        if (res.status === 200 || res.status === 201) {
          const lines = text.split('\n').filter((l) => l !== '');
          const each = entries.length > 1 ? lines.map((l) => JSON.parse(l).success === true) : [true];
          entries.forEach((e, i) => { e.acked = each[i] ?? false; });
        } else {
          // Refused whole (suspended, shutting down): nothing of it applies.
          assert.ok([404, 409, 503].includes(res.status), `${t.name}: ${res.status} ${text}`);
          for (const e of entries) e.acked = false;
        }
        summary.writes++;
      } catch (err) {
        if (stop.done) return;  // cut off by the stop: unanswered
        throw err;
      }
      await sleep(rr.int(0, 10));
    }
  }

  async function verify(srv, context) {
    for (const t of targets) {
      for (const [id, h] of t.ids) {
        const res = await srv.call(`/collections/${t.name}/documents/${id}`);
        const text = await res.text();
        assert.ok(res.status === 200 || res.status === 404, `${context}: ${id}: ${res.status} ${text}`);
        const state = res.status === 200 ? JSON.parse(text).n : null;
        assert.ok(h.allowed().has(state), `${context}: ${t.name}/${id} holds ${state}, allowed ${[...h.allowed()]}`);
        h.settle(state);
      }
    }
    for (const gone of lives.gone) {
      assert.equal((await srv.call(`/collections/cnt/documents/${gone}`)).status, 404, `${context}: ${gone} is back`);
    }
    assert.equal((await srv.call(`/collections/cnt/documents/life${lives.cnt}`)).status, 200, context);

    for (const [u, { acked, maybe }] of logged) {
      const events = (await srv.ok('GET', `/analytics/events?user_id=${u}&name=lg&n=1000`)).events.map((e) => e.doc_id);
      for (const token of acked) assert.ok(events.includes(token), `${context}: logged ${token} is lost`);
      for (const token of events) assert.ok(acked.includes(token) || maybe.includes(token), `${context}: ${token}`);
    }

    assert.equal(await flush(srv, context), 200, `${context}: the check's flush`);
    const settle = (what, c, now) => {
      const least = c.base + c.written + c.pending;
      assert.ok(now >= least && now <= least + c.maybe,
        `${context}: ${what} is ${now}, acknowledged ${least}${c.maybe ? ` (+${c.maybe} unanswered)` : ''}`);
      Object.assign(c, new Count(), { base: now });
    };
    for (const [id, c] of clicks) {
      const doc = await srv.ok('GET', `/collections/cnt/documents/${id}`);
      settle(`clicks of ${id}`, c, doc.clicks);
    }
    for (const [q, c] of queries) {
      const res = await srv.call(`/collections/dest/documents/${q}`);
      const text = await res.text();
      settle(`count of ${q}`, c, res.status === 200 ? JSON.parse(text).count : 0);
    }
  }
}
