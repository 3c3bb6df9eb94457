#!/usr/bin/env node
// Binary document imports (import-binary, HVBF version 1, uncompressed) of the 1M catalogue's
// first documents into a batch collection, each replacing the whole index (streaming build,
// install, save), and the time from the first byte sent to the answer.
//
//   node bench/import/binary_import.mjs [path/to/halvex ...]
//
// Every binary named is run in turn, BENCH_ROUNDS times over (default 3): one server per
// binary and round, BENCH_IMPORTS imports in it (default 3). BENCH_DOCS sets the documents
// per import (default 200,000). Prints one JSON line per binary and round, then the medians.
import { loadavg } from 'node:os';

import { millionCatalogue, startBenchServer, postParts } from '../bench_server.mjs';
import { binaryDocumentFile } from '../../tests/api/ingest_client.mjs';

const bins = process.argv.slice(2);
if (bins.length === 0) bins.push(process.env.HALVEX_BIN ?? 'build/release/src/app/halvex');
const DOCS = Number(process.env.BENCH_DOCS ?? 200000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const IMPORTS = Number(process.env.BENCH_IMPORTS ?? 3);

// The catalogue's string fields and its int32 rating: the test client encodes these two kinds.
const FIELDS = [
  { name: 'title', type: 'string' },
  { name: 'description', type: 'string' },
  { name: 'brand', type: 'string' },
  { name: 'category', type: 'string' },
  { name: 'rating', type: 'int32' },
];
const body = binaryDocumentFile(FIELDS, millionCatalogue().docs.slice(0, DOCS));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const seconds = new Map(bins.map((b) => [b, []]));
for (let round = 0; round < ROUNDS; round++) {
  for (const bin of bins) {
    const server = await startBenchServer(bin);
    try {
      const { base, headers } = server;
      const made = await fetch(`${base}/collections`, {
        method: 'POST',
        headers: { ...headers, 'content-type': 'application/json' },
        body: JSON.stringify({ name: 'products', index_mode: 'batch', fields: FIELDS }),
      });
      if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
      const times = [];
      for (let i = 0; i < IMPORTS; i++) {
        const started = performance.now();
        const r = await postParts(`${base}/collections/products/documents/import-binary`, headers, [body]);
        if (r.status !== 200) throw new Error(`import: ${r.status} ${r.text}`);
        times.push((performance.now() - started) / 1000);
      }
      seconds.get(bin).push(...times);
      console.log(JSON.stringify({ bin, round, docs: DOCS, seconds: times.map((t) => +t.toFixed(3)),
        load: loadavg()[0].toFixed(1) }));
    } finally {
      await server.stop();
    }
  }
}
for (const [bin, xs] of seconds) {
  console.log(JSON.stringify({ bin, median_seconds: +median(xs).toFixed(3),
    docs_per_second: Math.round(DOCS / median(xs)) }));
}
