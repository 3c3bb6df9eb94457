#!/usr/bin/env node
// The cost of one single-document write to a large batch collection: the generated catalogue's
// first BENCH_DOCS documents (700,000 by default) are imported in 250,000-line requests, then
// BENCH_WRITES single-document POSTs (10 by default), each a new id, are sent one after another
// and timed from the request to its answer (each answers once its rebuild is saved).
// BENCH_PAUSE_MS waits that long before each write (an application writing now and then
// rather than back to back: the server's work once writes pause then runs between them).
//
//   node bench/import/batch_single_write.mjs [path/to/halvex]
//
// Prints the stored count, each write's seconds, their median, minimum and maximum, and the
// server's CPU seconds (all threads) during each write and during each pause before one (the
// work the server does once writes pause; a figure the machine's load changes less), and its
// resident memory before the first write and BENCH_SETTLE seconds (3) after the last. BENCH_LOG_DIR
// keeps the server's log files (the merge's "index build timing" events) in that directory.
import { loadavg } from 'node:os';

import {
  millionCatalogue, startBenchServer, postParts as post, jsonLineBodies, cpuSeconds, rssKb,
} from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const DOCS = Number(process.env.BENCH_DOCS ?? 700000);
const WRITES = Number(process.env.BENCH_WRITES ?? 10);
const CHUNK = 250000;

const catalogue = millionCatalogue();
const { schema } = catalogue;
const docs = catalogue.docs.slice(0, DOCS);
const bodies = jsonLineBodies(docs, CHUNK);

const logArgs = process.env.BENCH_LOG_DIR ? ['--log-dir', process.env.BENCH_LOG_DIR] : [];
const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31), ...logArgs]);
const { base, headers } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  for (const body of bodies) {
    const r = await post(`${base}/collections/${schema.name}/documents/import`, headers, body);
    if (r.status !== 200) throw new Error(`import: ${r.status} ${r.text.slice(0, 300)}`);
  }
  // Let the import's packing and trim run first: they wait for writes to pause.
  await new Promise((r) => setTimeout(r, 3000));
  const rssBefore = rssKb(server.child.pid).rss;
  const seconds = [];
  const writeCpu = [];
  const pauseCpu = [];
  const pid = server.child.pid;
  const pause = Number(process.env.BENCH_PAUSE_MS ?? 0);
  for (let i = 0; i < WRITES; i++) {
    const paused = cpuSeconds(pid);
    if (pause > 0) await new Promise((r) => setTimeout(r, pause));
    const doc = { ...docs[i], id: `single${i}` };
    const cpu0 = cpuSeconds(pid);
    pauseCpu.push(Number((cpu0 - paused).toFixed(2)));
    const t0 = performance.now();
    const r = await fetch(`${base}/collections/${schema.name}/documents`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(doc),
    });
    const text = await r.text();
    if (r.status !== 201) throw new Error(`write: ${r.status} ${text.slice(0, 300)}`);
    seconds.push(Number(((performance.now() - t0) / 1000).toFixed(3)));
    writeCpu.push(Number((cpuSeconds(pid) - cpu0).toFixed(2)));
  }
  // The server settles (packing, trim) before its resident memory is read again.
  await new Promise((r) => setTimeout(r, Number(process.env.BENCH_SETTLE ?? 3) * 1000));
  const rssAfter = rssKb(pid).rss;
  const d = await (await fetch(`${base}/collections/${schema.name}`, { headers })).json();
  const sorted = [...seconds].sort((a, b) => a - b);
  console.log(JSON.stringify({
    stored: d.num_documents,
    pause_ms: pause,
    writes: seconds,
    median_s: sorted[Math.floor(sorted.length / 2)],
    min_s: sorted[0],
    max_s: sorted.at(-1),
    write_cpu_s: writeCpu,
    rss_mb_before: Math.round(rssBefore / 1024),
    rss_mb_settled: Math.round(rssAfter / 1024),
    pause_cpu_s: pause > 0 ? pauseCpu : undefined,
    load: loadavg()[0].toFixed(1),
  }));
} finally {
  await server.stop();
}
