#!/usr/bin/env node
// Resident memory after ingest sessions end without a commit: each cycle opens SESSIONS
// connections at once, sends each DOCS documents in 5,000-document batches (a batch
// collection, nothing committed) and closes them all; the server's RSS is read SETTLE seconds
// after each cycle. `docs_per_second` is every session's documents over the time from the
// first StartIngest to the last batch's answer, per cycle.
//
//   node bench/import/ingest_disconnect.mjs [path/to/halvex]
//   BENCH_SESSIONS=8 BENCH_DOCS=200000 BENCH_CYCLES=4 BENCH_SETTLE=3 (the defaults)
//   BENCH_END=abort ends each session with an Abort instead and reads the RSS while the
//   connections are still open (they close after the reading)
//   BENCH_MALLOC_STATS=1 adds glibc's totals after the last cycle (through gdb)
import { loadavg } from 'node:os';

import { rssKb, startBenchServer } from '../bench_server.mjs';
import { mallocStats } from './malloc_stats.mjs';
import { ingestConnection, msg, record } from '../../tests/api/ingest_client.mjs';

const BIN = process.argv[2] ?? 'build/release/src/app/halvex';
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 8);
const DOCS = Number(process.env.BENCH_DOCS ?? 200000);
const CYCLES = Number(process.env.BENCH_CYCLES ?? 4);
const SETTLE = Number(process.env.BENCH_SETTLE ?? 3);
const END = process.env.BENCH_END ?? 'disconnect';
const BATCH = 5000;

const fields = [
  { name: 'title', type: 'string' },
  { name: 'brand', type: 'string' },
  { name: 'price', type: 'int32' },
];
// One batch payload per session and batch position, built once: ids differ per document.
function batch(session, first) {
  const records = [];
  for (let i = first; i < first + BATCH; i++) {
    records.push(record(fields, {
      id: `s${session}-${i}`,
      title: `product ${i} of session ${session} with a longer title`,
      brand: `brand-${i % 97}`,
      price: i % 10000,
    }));
  }
  return msg.docs(records);
}

const mb = (kb) => Math.round(kb / 1024);
const server = await startBenchServer(BIN);
try {
  const { base, headers } = server;
  const made = await fetch(`${base}/collections`, {
    method: 'POST',
    headers: { ...headers, 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'pending', fields, index_mode: 'batch' }),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const batches = Array.from({ length: SESSIONS }, (_, s) =>
    Array.from({ length: Math.ceil(DOCS / BATCH) }, (_, b) => batch(s, b * BATCH)));
  const idle = mb(rssKb(server.child.pid).rss);
  const after = [];
  const rates = [];
  let held = 0;
  for (let cycle = 0; cycle < CYCLES; cycle++) {
    const conns = await Promise.all(Array.from({ length: SESSIONS }, () => ingestConnection(server.ingestPort)));
    const t0 = performance.now();
    await Promise.all(conns.map(async (c, s) => {
      const started = await c.send(msg.start('pending'));
      if (started?.type !== 'ack') throw new Error(`start: ${JSON.stringify(started)}`);
      for (const payload of batches[s]) {
        const a = await c.send(payload);
        if (a?.type !== 'ack') throw new Error(`batch: ${JSON.stringify(a)}`);
      }
    }));
    rates.push(Math.round((SESSIONS * DOCS) / ((performance.now() - t0) / 1000)));
    held = Math.max(held, mb(rssKb(server.child.pid).rss));
    if (END === 'abort') {
      await Promise.all(conns.map(async (c) => {
        const a = await c.send(msg.abort());
        if (a?.type !== 'ack') throw new Error(`abort: ${JSON.stringify(a)}`);
      }));
      await new Promise((r) => setTimeout(r, SETTLE * 1000));
      after.push(mb(rssKb(server.child.pid).rss));
    }
    for (const c of conns) c.close();
    await Promise.all(conns.map((c) => c.closed));
    if (END !== 'abort') {
      await new Promise((r) => setTimeout(r, SETTLE * 1000));
      after.push(mb(rssKb(server.child.pid).rss));
    }
  }
  console.log(JSON.stringify({
    sessions: SESSIONS, documents_per_session: DOCS, cycles: CYCLES, settle_s: SETTLE, end: END,
    docs_per_second: rates,
    rss_idle_mb: idle, rss_with_sessions_mb: held, rss_after_each_cycle_mb: after,
    peak_mb: mb(rssKb(server.child.pid).peak), load_average: loadavg()[0].toFixed(1),
    ...(process.env.BENCH_MALLOC_STATS === '1' ? { malloc: mallocStats(server.child.pid) } : {}),
  }));
} finally {
  await server.stop();
}
