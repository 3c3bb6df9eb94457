#!/usr/bin/env node
// The 1M catalogue in a batch collection: DELETE by a filter matching about 100 000 documents,
// then the export read by a fast reader and by one taking 1 MB/s. Reports the delete's
// answer time, the export's MB/s and the server's RSS growth while each export runs.
//
//   node bench/lifecycle/bulk_ops.mjs [path/to/halvex]
//
// BENCH_SLOW_SECONDS (default 10) is how long the slow reader reads before it hangs up;
// BENCH_SETTLE (default 30) the pause in seconds between the delete and the exports.
import { request } from 'node:http';
import { loadavg } from 'node:os';

import { millionCatalogue, rssKb, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const SLOW_SECONDS = Number(process.env.BENCH_SLOW_SECONDS ?? 10);

const { docs, schema } = millionCatalogue();
const parts = [];
for (let j = 0; j < docs.length; j += 10000) {
  const slice = docs.slice(j, j + 10000).map((d) => JSON.stringify(d)).join('\n');
  parts.push(Buffer.from(j + 10000 < docs.length ? slice + '\n' : slice));
}
const expectedDeleted = docs.filter((d) => d.price < 100).length;

function call(url, { method = 'GET', headers = {}, parts: body = [] } = {}) {
  const length = body.reduce((n, b) => n + b.length, 0);
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers: { ...headers, 'content-length': length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    for (const p of body) req.write(p);
    req.end();
  });
}

// Reads the export at most `rate` bytes per second (Infinity: as fast as it comes) for at most
// `seconds`, sampling the server's RSS every 100 ms.
function readExport(url, headers, pid, rate, seconds) {
  return new Promise((resolve, reject) => {
    const base = rssKb(pid).rss;
    let peak = base;
    let bytes = 0;
    let lines = 0;
    const t0 = performance.now();
    const sampler = setInterval(() => { peak = Math.max(peak, rssKb(pid).rss); }, 100);
    const req = request(url, { headers }, (res) => {
      const finish = (complete) => {
        clearInterval(sampler);
        const s = (performance.now() - t0) / 1000;
        resolve({ complete, seconds: Number(s.toFixed(2)), mb: Number((bytes / 2 ** 20).toFixed(1)),
          mb_per_second: Math.round(bytes / 2 ** 20 / s), line_feeds: lines,
          rss_growth_mb: Math.round((peak - base) / 1024) });
      };
      res.on('data', (c) => {
        bytes += c.length;
        for (let i = c.indexOf(10); i !== -1; i = c.indexOf(10, i + 1)) lines++;
        const elapsed = (performance.now() - t0) / 1000;
        if (elapsed > seconds) {
          req.destroy();
          finish(false);
          return;
        }
        if (rate !== Infinity) {
          const ahead = bytes / rate - elapsed;
          if (ahead > 0) {
            res.pause();
            setTimeout(() => res.resume(), ahead * 1000);
          }
        }
      });
      res.on('end', () => finish(true));
      res.on('error', reject);
    });
    req.on('error', (e) => (e.code === 'ECONNRESET' ? null : reject(e)));
    req.end();
  });
}

// The import of the whole catalogue in one request outlasts the default request time-out.
const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '600000']);
const { base, headers, child } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const imported = await call(`${base}/collections/${schema.name}/documents/import`, { method: 'POST', headers, parts });
  if (imported.status !== 200) throw new Error(`import: ${imported.status}`);

  const d0 = performance.now();
  const del = await call(`${base}/collections/${schema.name}/documents?filter_by=${encodeURIComponent('price:<100')}`, { method: 'DELETE', headers });
  const deleteSeconds = (performance.now() - d0) / 1000;
  const search = JSON.parse((await call(`${base}/collections/${schema.name}/documents/search?q=*&query_by=title&filter_by=${encodeURIComponent('price:<100')}`, { headers })).text);

  // The delete's background save (a new generation of the whole index) ends before the
  // exports start, so their RSS growth is their own.
  const settle = Number(process.env.BENCH_SETTLE ?? 30);
  await new Promise((r) => setTimeout(r, 1000 * settle));

  const url = `${base}/collections/${schema.name}/documents/export`;
  const fast = await readExport(url, headers, child.pid, Infinity, 600);
  const slow = await readExport(url, headers, child.pid, 2 ** 20, SLOW_SECONDS);
  const mem = rssKb(child.pid);
  console.log(JSON.stringify({
    documents: docs.length,
    delete: { answer: del.text, expected: expectedDeleted, seconds: Number(deleteSeconds.toFixed(3)), found_after: search.found },
    export_fast: fast,
    export_slow_1mb_s: slow,
    rss_mb: Math.round(mem.rss / 1024),
    peak_rss_mb: Math.round(mem.peak / 1024),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
