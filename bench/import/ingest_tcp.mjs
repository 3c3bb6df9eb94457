#!/usr/bin/env node
// Loads a catalogue with halvex-ingest over the binary ingest protocol (5 000-document
// batches on one connection) and reports documents per second from the tool's start until
// the collection counts every document, with the server's RSS.
//
//   node bench/import/ingest_tcp.mjs [million|debian] [path/to/halvex] [path/to/halvex-ingest]
//
// BENCH_MODE=realtime loads a realtime collection with UpsertBatches instead.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { DEBIAN_IMPORT_SCHEMA, debianImportLines, millionCatalogue, rssKb, startBenchServer, BENCH_KEY } from '../bench_server.mjs';

const which = process.argv[2] ?? 'million';
const BIN = process.argv[3] ?? 'build/release/src/app/halvex';
const TOOL = process.argv[4] ?? 'build/release/tools/ingest_client/halvex-ingest';
const mode = process.env.BENCH_MODE ?? 'batch';

let lines;
let schema;
if (which === 'debian') {
  lines = debianImportLines();
  schema = DEBIAN_IMPORT_SCHEMA;
} else {
  const cat = millionCatalogue();
  lines = cat.docs.map((d) => JSON.stringify(d));
  schema = cat.schema;
}
schema = { ...schema, index_mode: mode };
const dir = mkdtempSync(join(tmpdir(), 'halvex-ingest-bench-'));
const file = join(dir, 'docs.jsonl');
writeFileSync(file, lines.join('\n') + '\n');

const server = await startBenchServer(BIN);
try {
  const { base, headers } = server;
  const made = await fetch(`${base}/collections`, { method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema) });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const { ingestPort } = server;
  const t0 = performance.now();
  const tool = spawn(TOOL, ['--http-port', String(server.port), '--ingest-port', String(ingestPort), '--collection', schema.name, '--file', file, '--api-key', BENCH_KEY], { stdio: ['ignore', 'ignore', 'inherit'] });
  const code = await new Promise((r) => tool.on('close', r));
  if (code !== 0) throw new Error(`halvex-ingest exited with ${code}`);
  const sent = (performance.now() - t0) / 1000;
  for (;;) {
    const d = await (await fetch(`${base}/collections/${schema.name}`, { headers })).json();
    if (d.num_documents === lines.length) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const seconds = (performance.now() - t0) / 1000;
  const peakRss = rssKb(server.child.pid).peak;
  console.log(JSON.stringify({
    catalogue: which, mode, documents: lines.length, seconds_sent: Number(sent.toFixed(3)),
    seconds: Number(seconds.toFixed(3)), docs_per_second: Math.round(lines.length / seconds),
    rss_peak_mb: Math.round(peakRss / 1024), load_average: loadavg()[0].toFixed(1),
  }));
} finally {
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}
