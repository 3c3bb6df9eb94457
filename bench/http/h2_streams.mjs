#!/usr/bin/env node
// Searches in flight on one HTTP/2 connection against as many HTTP/1.1 keep-alive connections:
// the Debian catalogue in a batch collection and the Debian mix's 1 000 queries
// (bench/search/debian_mix_queries.mjs, per_page=10), BENCH_STREAMS (16) searches always in
// flight, each sending the next one when its answer has come, for BENCH_SECONDS (8) each way.
//
//   node bench/http/h2_streams.mjs [path/to/halvex ...]
//
// Several binaries are run in turn (A/B/A/B...) ROUNDS times (2), each against its own server
// loaded with the same documents, so a loaded machine disturbs them alike. Prints one JSON line
// per run: searches/s and mean latency for h1 (BENCH_STREAMS connections) and h2c (one
// connection, BENCH_STREAMS streams), the server's CPU time per search (user + system from
// /proc) and the share of a core this client used for each, and h2c's rate over h1's. BENCH_FACETS=1 adds facet_by=section,priority to
// every query (a costlier search, which the client's own speed then bounds less).
import http from 'node:http';
import http2 from 'node:http2';
import { loadavg } from 'node:os';

import { cpuSeconds, debianPackages, startBenchServer } from '../bench_server.mjs';
import { DEBIAN_SEARCH_SCHEMA } from '../search/query_mix.mjs';
import { queryMix } from '../search/debian_mix_queries.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : ['build/release/src/app/halvex'];
const SECONDS = Number(process.env.BENCH_SECONDS ?? 8);
const STREAMS = Number(process.env.BENCH_STREAMS ?? 16);
const ROUNDS = Number(process.env.ROUNDS ?? 2);
const FACETS = process.env.BENCH_FACETS === '1' ? '&facet_by=section,priority' : '';
const SCHEMA = DEBIAN_SEARCH_SCHEMA;

const searchPath = (q) => `/collections/${SCHEMA.name}/documents/search?q=${encodeURIComponent(q)}` +
  `&query_by=name,description,tags&per_page=10${FACETS}`;

async function loaded(bin, docs) {
  const server = await startBenchServer(bin, ['--max-http-body-bytes', String(2 ** 31)]);
  const { base, headers } = server;
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(SCHEMA),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const r = await fetch(`${base}/collections/${SCHEMA.name}/documents/import`, {
    method: 'POST', headers, body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  const out = await r.text();
  if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
  return server;
}

// Runs `send(path)` (resolving the status once the whole answer has come) from STREAMS loops
// for `seconds`; { searches, per_s, mean_ms, cpu_us_per_search, failed }.
async function drive(server, paths, send, seconds) {
  const cpuBefore = cpuSeconds(server.child.pid);
  const clientBefore = process.cpuUsage();
  const start = performance.now();
  const end = start + seconds * 1000;
  let done = 0;
  let failed = 0;
  let latency = 0;
  let next = 0;
  const loop = async () => {
    while (performance.now() < end) {
      const path = paths[next++ % paths.length];
      const t = performance.now();
      const status = await send(path);
      latency += performance.now() - t;
      if (status === 200) done++;
      else failed++;
    }
  };
  await Promise.all(Array.from({ length: STREAMS }, loop));
  const elapsed = (performance.now() - start) / 1000;
  const cpu = cpuSeconds(server.child.pid) - cpuBefore;
  const client = process.cpuUsage(clientBefore);
  const count = done + failed;
  return {
    searches: done,
    per_s: Math.round(done / elapsed),
    mean_ms: Number((latency / Math.max(1, count)).toFixed(2)),
    cpu_us_per_search: Number(((cpu * 1e6) / Math.max(1, count)).toFixed(1)),
    client_cpu_share: Number(((client.user + client.system) / 1e6 / elapsed).toFixed(2)),
    failed,
  };
}

async function h1(server, paths, seconds = SECONDS) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: STREAMS });
  const send = (path) => new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: server.port, path, agent, headers: server.headers }, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve(res.statusCode));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
  try {
    return await drive(server, paths, send, seconds);
  } finally {
    agent.destroy();
  }
}

async function h2c(server, paths, seconds = SECONDS) {
  const session = http2.connect(server.base);
  session.on('error', () => {});
  const send = (path) => new Promise((resolve, reject) => {
    const req = session.request({ ':path': path, ...server.headers });
    let status = 0;
    req.on('response', (head) => (status = head[':status']));
    req.on('data', () => {});
    req.on('end', () => resolve(status));
    req.on('error', reject);
  });
  try {
    return await drive(server, paths, send, seconds);
  } finally {
    session.close();
  }
}

const docs = debianPackages();
const paths = queryMix(docs).map(({ q }) => searchPath(q));
const servers = [];
try {
  for (const bin of BINS) servers.push(await loaded(bin, docs));
  // A short run each way first: the first searches fill caches.
  for (const s of servers) {
    await h1(s, paths, 1);
    await h2c(s, paths, 1);
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const [k, s] of servers.entries()) {
      const load = loadavg()[0];
      const one = await h1(s, paths);
      const two = await h2c(s, paths);
      console.log(JSON.stringify({
        binary: BINS[k], round, streams: STREAMS, h1: one, h2c: two,
        h2c_over_h1: Number((two.per_s / Math.max(1, one.per_s)).toFixed(2)),
        load_average: [load, loadavg()[0]].map((x) => Number(x.toFixed(1))),
      }));
    }
  }
} finally {
  for (const s of servers) await s.stop();
}
