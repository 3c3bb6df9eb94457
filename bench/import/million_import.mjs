#!/usr/bin/env node
// Imports the generated 1M product catalogue into a batch collection over HTTP and reports
// documents per second.
//
//   node bench/import/million_import.mjs [path/to/halvex]
//
// BENCH_IMPORT_CHUNK sets the documents per import request (1 000 000: one request). Every
// request installs one segment of all live documents (the stored ones merged, the new ones
// built). BENCH_DOCS imports only the catalogue's first documents.
//
// The JSON-lines bodies are encoded before the timer starts: `seconds` covers sending every
// request body, the server's work on it (receive, parse, build, persist) and reading every
// answer, request after request.
// `encode_seconds` is the client's JSON encoding alone, and `docs_per_second_with_encoding`
// counts both, as the earlier figure of bench/search/http_search.mjs did. BENCH_LOG_DIR keeps
// the server's log files (its import and build timing events) in that directory.
// BENCH_SETTLE=<seconds> adds `rss_settled_mb`, the RSS once the server has been idle that long.
import { loadavg } from 'node:os';

import { millionCatalogue, rssKb, startBenchServer, postParts as post } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const CHUNK = Number(process.env.BENCH_IMPORT_CHUNK ?? 1000000);

const catalogue = millionCatalogue();
const { schema } = catalogue;
const docs = catalogue.docs.slice(0, Number(process.env.BENCH_DOCS ?? catalogue.docs.length));

// Every request body is encoded before the timer starts: a list of byte slices of 10 000
// lines each, written one after another (no single string or buffer of the whole body).
const e0 = performance.now();
const bodies = [];
for (let i = 0; i < docs.length; i += CHUNK) {
  const parts = [];
  const end = Math.min(docs.length, i + CHUNK);
  for (let j = i; j < end; j += 10000) {
    const slice = docs.slice(j, Math.min(end, j + 10000)).map((d) => JSON.stringify(d)).join('\n');
    parts.push(Buffer.from(j + 10000 < end ? slice + '\n' : slice));
  }
  bodies.push(parts);
}
const encodeSeconds = (performance.now() - e0) / 1000;
const bodyBytes = bodies.flat().reduce((n, b) => n + b.length, 0);


const logArgs = process.env.BENCH_LOG_DIR ? ['--log-dir', process.env.BENCH_LOG_DIR] : [];
const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31), ...logArgs]);
const { base, headers, child } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);

  const requestSeconds = [];
  let failed = 0;
  const t0 = performance.now();
  for (const body of bodies) {
    const r0 = performance.now();
    const r = await post(`${base}/collections/${schema.name}/documents/import`, headers, body);
    const out = r.text;
    if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
    requestSeconds.push(Number(((performance.now() - r0) / 1000).toFixed(2)));
    failed += out.split('\n').filter((l) => l !== '{"success": true}').length;
  }
  const seconds = (performance.now() - t0) / 1000;
  const d = await (await fetch(`${base}/collections/${schema.name}`, { headers })).json();
  const mem = rssKb(child.pid);
  // Idle long enough, the new segment is packed and free pages handed back.
  const settle = Number(process.env.BENCH_SETTLE ?? 0);
  if (settle > 0) await new Promise((r) => setTimeout(r, 1000 * settle));
  const settled = settle > 0 ? Math.round(rssKb(child.pid).rss / 1024) : undefined;
  console.log(JSON.stringify({
    documents: docs.length,
    chunk: CHUNK,
    body_mb: Math.round(bodyBytes / 2 ** 20),
    failed_lines: failed,
    num_documents: d.num_documents,
    encode_seconds: Number(encodeSeconds.toFixed(2)),
    seconds: Number(seconds.toFixed(2)),
    request_seconds: requestSeconds,
    docs_per_second: Math.round(docs.length / seconds),
    docs_per_second_with_encoding: Math.round(docs.length / (seconds + encodeSeconds)),
    rss_mb: Math.round(mem.rss / 1024),
    peak_rss_mb: Math.round(mem.peak / 1024),
    rss_settled_mb: settled,
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
