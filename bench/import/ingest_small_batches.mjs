#!/usr/bin/env node
// Small UpsertBatches into one realtime collection: batches per second over CONNS connections
// that each send their next batch when the last is answered. Each batch takes its turn in the
// collection's write queue, so this shows what the turn costs a client that sends few
// documents at a time.
//
//   node bench/import/ingest_small_batches.mjs [path/to/halvex]
//   BENCH_DOCS_PER_BATCH=1 BENCH_CONNS=1 BENCH_BATCHES=20000 (the defaults)
import { loadavg } from 'node:os';

import { startBenchServer } from '../bench_server.mjs';
import { ingestConnection, msg, record } from '../../tests/api/ingest_client.mjs';

const BIN = process.argv[2] ?? 'build/release/src/app/halvex';
const PER_BATCH = Number(process.env.BENCH_DOCS_PER_BATCH ?? 1);
const CONNS = Number(process.env.BENCH_CONNS ?? 1);
const BATCHES = Number(process.env.BENCH_BATCHES ?? 20000);
// Ids repeat, so the overlay stays below its limit and no batch is refused.
const IDS = 500;
const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];

const server = await startBenchServer(BIN);
try {
  const made = await fetch(`${server.base}/collections`, {
    method: 'POST', headers: { ...server.headers, 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'c', index_mode: 'realtime', fields }),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const conns = await Promise.all(Array.from({ length: CONNS }, () => ingestConnection(server.ingestPort)));
  let refused = 0;
  const t0 = performance.now();
  await Promise.all(conns.map(async (conn) => {
    for (let i = 0; i < BATCHES / CONNS; i++) {
      const records = Array.from({ length: PER_BATCH }, (_, j) =>
        record(fields, { id: `d${(i * PER_BATCH + j) % IDS}`, title: `t${i}`, n: i }));
      const answer = await conn.send(msg.upsert('c', records));
      if (answer?.type !== 'ack') {
        refused++;
        i--;
        await new Promise((r) => setTimeout(r, 5));
      }
    }
  }));
  const seconds = (performance.now() - t0) / 1000;
  for (const conn of conns) conn.close();
  console.log(JSON.stringify({
    docs_per_batch: PER_BATCH, connections: CONNS, batches: BATCHES, seconds: Number(seconds.toFixed(2)),
    batches_per_second: Math.round(BATCHES / seconds), refused, load_average: loadavg()[0].toFixed(1),
  }));
} finally {
  await server.stop();
}
