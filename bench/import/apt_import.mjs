#!/usr/bin/env node
// Loads the package list of `apt-cache dumpavail` into a batch collection over HTTP, in
// requests of 10 000 JSON lines, and reports documents per second and the server's RSS.
//
//   node bench/import/apt_import.mjs [path/to/halvex]
//
// BENCH_IMPORT_CHUNK sets the lines per request (a number at least the catalogue's size: one
// request). BENCH_LOG_DIR keeps the server's log files in that directory.
import { loadavg } from 'node:os';

import { DEBIAN_IMPORT_SCHEMA, debianImportLines, rssKb, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const CHUNK = Number(process.env.BENCH_IMPORT_CHUNK ?? 10000);

const lines = debianImportLines();
const logArgs = process.env.BENCH_LOG_DIR ? ['--log-dir', process.env.BENCH_LOG_DIR] : [];
const server = await startBenchServer(BIN, logArgs);
const { base, headers, child } = server;
try {
  const schema = DEBIAN_IMPORT_SCHEMA;
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);

  const t0 = performance.now();
  let failed = 0;
  for (let i = 0; i < lines.length; i += CHUNK) {
    const body = lines.slice(i, i + CHUNK).join('\n');
    const r = await fetch(`${base}/collections/packages/documents/import`, { method: 'POST', headers, body });
    const out = await r.text();
    if (r.status !== 200) throw new Error(`import: ${r.status} ${out}`);
    failed += out.split('\n').filter((l) => !l.startsWith('{"success": true')).length;
  }
  const seconds = (performance.now() - t0) / 1000;
  const d = await (await fetch(`${base}/collections/packages`, { headers })).json();
  const mem = rssKb(child.pid);
  console.log(JSON.stringify({
    documents: lines.length,
    chunk: CHUNK,
    failed_lines: failed,
    num_documents: d.num_documents,
    seconds: Number(seconds.toFixed(3)),
    docs_per_second: Math.round(lines.length / seconds),
    rss_mb: Math.round(mem.rss / 1024),
    peak_rss_mb: Math.round(mem.peak / 1024),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
