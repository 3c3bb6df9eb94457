#!/usr/bin/env node
// The rate of large GET search answers: 250 documents of 240 KiB, BENCH_CONNECTIONS (16)
// keep-alive clients each sending GET searches of 4 to 40 hits (answers of 1 to 10 MB, a seeded
// sequence) for BENCH_SECONDS (8), reading each whole. A separate process asks GET /health
// every 50 ms meanwhile. Prints one JSON line per binary and round: answers/s, server CPU per
// answer (user + system, every thread), the slowest /health and the statuses.
//
//   node bench/search/large_answer_rate.mjs <before> <after> ...
//
// Binaries run in turn (A/B/A/B...) ROUNDS times (3).
import { spawn } from 'node:child_process';
import http from 'node:http';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';

import { BENCH_KEY, cpuSeconds, startBenchServer } from '../bench_server.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 8);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const KiB = 1024;

function get(agent, port, path) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path, agent, headers: { 'x-typesense-api-key': BENCH_KEY } }, (r) => {
      r.resume();
      r.on('end', () => resolve(r.statusCode));
      r.on('error', () => resolve('error'));
    });
    req.on('error', () => resolve('error'));
  });
}

async function setUp(srv) {
  const h = { ...srv.headers, 'content-type': 'application/json' };
  let r = await fetch(`${srv.base}/collections`, {
    method: 'POST', headers: h,
    body: JSON.stringify({ name: 'pages', fields: [{ name: 'title', type: 'string' }, { name: 'text', type: 'string', index: false }] }),
  });
  if (!r.ok) throw new Error(await r.text());
  for (let i = 0; i < 250; i += 25) {
    const lines = Array.from({ length: 25 }, (_, j) => JSON.stringify({ id: `p${i + j}`, title: `page ${i + j}`, text: 'x'.repeat(240 * KiB) }));
    r = await fetch(`${srv.base}/collections/pages/documents/import`, { method: 'POST', headers: srv.headers, body: lines.join('\n') });
    await r.text();
  }
}

async function run(bin) {
  const srv = await startBenchServer(bin);
  try {
    await setUp(srv);
    const probe = spawn(process.execPath, [fileURLToPath(new URL('./large_answers.mjs', import.meta.url)), '--probe', String(srv.port)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let worst = 0;
    probe.stdout.on('data', (d) => {
      const last = d.toString().trim().split('\n').pop();
      worst = Math.max(worst, Number(last) || 0);
    });
    const statuses = {};
    let answers = 0;
    const cpu0 = cpuSeconds(srv.child.pid);
    const end = Date.now() + SECONDS * 1000;
    const started = Date.now();
    await Promise.all(Array.from({ length: CONNECTIONS }, async (_, c) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      for (let i = 0; Date.now() < end; i++) {
        const perPage = 4 + ((c * 7 + i * 13) % 37);
        const page = 1 + ((c + i) % Math.floor(250 / perPage));
        const status = await get(agent, srv.port, `/collections/pages/documents/search?q=*&query_by=title&per_page=${perPage}&page=${page}`);
        statuses[status] = (statuses[status] ?? 0) + 1;
        if (status === 200) answers++;
      }
      agent.destroy();
    }));
    const wall = (Date.now() - started) / 1000;
    const cpu = cpuSeconds(srv.child.pid) - cpu0;
    probe.kill();
    return { bin, answers_per_s: +(answers / wall).toFixed(1), cpu_ms_per_answer: +((cpu / answers) * 1000).toFixed(2),
      slowest_health_ms: worst, statuses, load: loadavg()[0].toFixed(1) };
  } finally {
    await srv.stop();
  }
}

for (let round = 0; round < ROUNDS; round++) {
  for (const bin of BINS) console.log(JSON.stringify(await run(bin)));
}
