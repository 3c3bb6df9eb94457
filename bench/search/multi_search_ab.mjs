#!/usr/bin/env node
// Two builds side by side on the multi-search (or single-search) mix of multi_search.mjs: both
// servers start and load the Debian catalogue first, then short wrk runs (8 threads, 64
// connections) alternate between them in the order A B, B A, A B, ... so that a load that
// drifts during the runs weighs on both alike. For each run: items answered per second and the
// server's CPU (user + system) per item.
//
//   node bench/search/multi_search_ab.mjs <before> <after>
//
// BENCH_KIND multi (10 items a request) or single; BENCH_ROUNDS the alternated pairs (12);
// BENCH_SECONDS each wrk run (4).
import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { cpuSeconds, loadCollection, startBenchServer, wrkLuaScript } from '../bench_server.mjs';
import { debianCatalogue, queryMix } from './query_mix.mjs';

const BINS = process.argv.slice(2, 4);
if (BINS.length !== 2) throw new Error('usage: multi_search_ab.mjs <before> <after>');
const KIND = process.env.BENCH_KIND ?? 'multi';
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 12);
const SECONDS = process.env.BENCH_SECONDS ?? '4';
const cat = debianCatalogue();
const paths = queryMix(cat, 2000);
const bodies = [];
for (let i = 0; i + 10 <= paths.length; i += 10) {
  bodies.push(JSON.stringify({
    searches: paths.slice(i, i + 10).map((path) => {
      const url = new URL(path, 'http://x');
      return { collection: url.pathname.split('/')[2], ...Object.fromEntries(url.searchParams) };
    }),
  }));
}


const servers = [];
try {
  for (const bin of BINS) {
    const server = await startBenchServer(bin, ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '120000']);
    servers.push(server);
    const { base, headers } = server;
    await loadCollection(base, headers, cat.schema, cat.docs);
  }
  const lua = join(servers[0].dataDir, 'ab.lua');
  writeFileSync(lua, wrkLuaScript(KIND === 'multi'
    ? bodies.map((body) => ({ method: 'POST', path: '/multi_search', body }))
    : paths.map((path) => ({ method: 'GET', path }))));
  const perRequest = KIND === 'multi' ? 10 : 1;
  const run = async (server) => {
    const cpuBefore = cpuSeconds(server.child.pid);
    const out = (await promisify(execFile)('wrk', ['-t8', '-c64', `-d${SECONDS}s`, '-s', lua, server.base],
      { maxBuffer: 1 << 24 })).stdout.toString();
    const cpu = cpuSeconds(server.child.pid) - cpuBefore;
    const requests = Number(/(\d+) requests in/.exec(out)?.[1] ?? 0);
    const non2xx = Number(/Non-2xx or 3xx responses:\s+(\d+)/.exec(out)?.[1] ?? 0);
    if (requests === 0 || non2xx > 0) throw new Error(`wrk: ${out}`);
    return {
      items: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]) * perRequest,
      cpuMicros: (cpu * 1e6) / (requests * perRequest),
    };
  };
  for (const server of servers) await run(server);  // warm up
  const loadBefore = loadavg();
  const results = [[], []];
  for (let r = 0; r < ROUNDS; r++) {
    for (const k of r % 2 === 0 ? [0, 1] : [1, 0]) results[k].push(await run(servers[k]));
  }
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const items = results.map((rs) => mean(rs.map((x) => x.items)));
  const cpu = results.map((rs) => mean(rs.map((x) => x.cpuMicros)));
  console.log(JSON.stringify({
    kind: KIND,
    binaries: BINS,
    items_per_second: results.map((rs) => rs.map((x) => Math.round(x.items))),
    means: items.map(Math.round),
    after_to_before: Number((items[1] / items[0]).toFixed(3)),
    after_faster_in_pairs: results[1].filter((x, i) => x.items > results[0][i].items).length,
    server_cpu_us_per_item: cpu.map((x) => Number(x.toFixed(1))),
    load_average_before: loadBefore.map((x) => Number(x.toFixed(1))),
    load_average_after: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  for (const server of servers) await server.stop();
}
