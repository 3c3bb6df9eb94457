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
// BENCH_SETTLE=<seconds> adds `rss_settled_mb`, the RSS that long after the last answer, and
// `index_memory_mb`, the collection's index memory estimate per structure (/admin/stats) then.
// `request_peak_rss_mb` is the highest RSS sampled (every 50 ms) during each request;
// BENCH_RSS_TRACE=1 writes every sample (seconds since the first request; RSS, RssAnon and
// RssFile in MB) to stderr. BENCH_MALLOC_STATS=1 adds glibc's totals (through gdb) at the last
// answer and, with BENCH_SETTLE, once settled.
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';

import { millionCatalogue, rssKb, startBenchServer, postParts as post, jsonLineBodies } from '../bench_server.mjs';
import { mallocStats } from './malloc_stats.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const CHUNK = Number(process.env.BENCH_IMPORT_CHUNK ?? 1000000);

const catalogue = millionCatalogue();
const { schema } = catalogue;
const docs = catalogue.docs.slice(0, Number(process.env.BENCH_DOCS ?? catalogue.docs.length));

// Every request body is encoded before the timer starts: a list of byte slices of 10 000
// lines each, written one after another (no single string or buffer of the whole body).
const e0 = performance.now();
const bodies = jsonLineBodies(docs, CHUNK);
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
  const requestPeaks = [];
  let failed = 0;
  const t0 = performance.now();
  const trace = process.env.BENCH_RSS_TRACE === '1';
  let sampledPeak = 0;
  const sample = () => {
    const rss = rssKb(child.pid).rss;
    sampledPeak = Math.max(sampledPeak, rss);
    if (!trace) return;
    // RssAnon and RssFile besides: a segment's text columns are file mappings.
    const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
    const kb = (name) => Math.round(Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? 0) / 1024);
    console.error(`${((performance.now() - t0) / 1000).toFixed(2)} ${Math.round(rss / 1024)} ${kb('RssAnon')} ${kb('RssFile')}`);
  };
  const sampler = setInterval(sample, 50);
  for (const body of bodies) {
    const r0 = performance.now();
    sampledPeak = 0;
    const r = await post(`${base}/collections/${schema.name}/documents/import`, headers, body);
    sample();
    requestPeaks.push(Math.round(sampledPeak / 1024));
    const out = r.text;
    if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
    requestSeconds.push(Number(((performance.now() - r0) / 1000).toFixed(2)));
    failed += out.split('\n').filter((l) => l !== '{"success": true}').length;
  }
  const seconds = (performance.now() - t0) / 1000;
  const answered = performance.now();
  // BENCH_MALLOC_STATS=1: glibc's view right after the last answer (gdb stops the server
  // meanwhile, so the settled figure comes later than asked).
  const mallocAtAnswer = process.env.BENCH_MALLOC_STATS === '1' ? mallocStats(child.pid) : undefined;
  const d = await (await fetch(`${base}/collections/${schema.name}`, { headers })).json();
  const mem = rssKb(child.pid);
  // Idle long enough, the new segment is packed and free pages handed back.
  const settle = Number(process.env.BENCH_SETTLE ?? 0);
  if (settle > 0) await new Promise((r) => setTimeout(r, Math.max(0, 1000 * settle - (performance.now() - answered))));
  const settled = settle > 0 ? Math.round(rssKb(child.pid).rss / 1024) : undefined;
  clearInterval(sampler);
  let indexMemory;
  if (settle > 0) {
    const stats = await (await fetch(`${base}/admin/stats`, { headers })).json();
    const m = stats.collections?.find((x) => x.name === schema.name)?.memory ?? {};
    indexMemory = Object.fromEntries(Object.entries(m).filter(([, v]) => v > 0)
      .map(([k, v]) => [k.replace(/_bytes$/, ''), Number((v / 2 ** 20).toFixed(1))]));
  }
  console.log(JSON.stringify({
    documents: docs.length,
    chunk: CHUNK,
    body_mb: Math.round(bodyBytes / 2 ** 20),
    failed_lines: failed,
    num_documents: d.num_documents,
    encode_seconds: Number(encodeSeconds.toFixed(2)),
    seconds: Number(seconds.toFixed(2)),
    request_seconds: requestSeconds,
    request_peak_rss_mb: requestPeaks,
    docs_per_second: Math.round(docs.length / seconds),
    docs_per_second_with_encoding: Math.round(docs.length / (seconds + encodeSeconds)),
    rss_mb: Math.round(mem.rss / 1024),
    peak_rss_mb: Math.round(mem.peak / 1024),
    rss_settled_mb: settled,
    malloc_at_answer: mallocAtAnswer,
    malloc_settled: mallocAtAnswer && settle > 0 ? mallocStats(child.pid) : undefined,
    index_memory_mb: indexMemory,
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
