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
// Prints the stored count, each write's seconds, their median, minimum and maximum. BENCH_LOG_DIR
// keeps the server's log files (the merge's "index build timing" events) in that directory.
import { loadavg } from 'node:os';

import { millionCatalogue, startBenchServer, postParts as post, jsonLineBodies } from '../bench_server.mjs';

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
  const seconds = [];
  const pause = Number(process.env.BENCH_PAUSE_MS ?? 0);
  for (let i = 0; i < WRITES; i++) {
    if (pause > 0) await new Promise((r) => setTimeout(r, pause));
    const doc = { ...docs[i], id: `single${i}` };
    const t0 = performance.now();
    const r = await fetch(`${base}/collections/${schema.name}/documents`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(doc),
    });
    const text = await r.text();
    if (r.status !== 201) throw new Error(`write: ${r.status} ${text.slice(0, 300)}`);
    seconds.push(Number(((performance.now() - t0) / 1000).toFixed(3)));
  }
  const d = await (await fetch(`${base}/collections/${schema.name}`, { headers })).json();
  const sorted = [...seconds].sort((a, b) => a - b);
  console.log(JSON.stringify({
    stored: d.num_documents,
    pause_ms: pause,
    writes: seconds,
    median_s: sorted[Math.floor(sorted.length / 2)],
    min_s: sorted[0],
    max_s: sorted.at(-1),
    load: loadavg()[0].toFixed(1),
  }));
} finally {
  await server.stop();
}
