#!/usr/bin/env node
// Multi-search against single searches on the Debian catalogue, with the query mix of
// http_search.mjs grouped ten to a request:
//   - under load: wrk with 64 connections (keep-alive) runs the single searches, then the
//     10-item multi-searches; items answered per second are compared;
//   - alone: on one connection, each 10-item request against its 10 searches sent one after
//     another; medians of both are compared.
//
//   node bench/search/multi_search.mjs [path/to/halvex]
//
// BENCH_SECONDS sets each wrk run (15 s), BENCH_LONE the number of lone comparisons (100).
// Figures depend on the machine's load: the load average is printed with them.
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { startBenchServer, wrkLuaScript } from '../bench_server.mjs';
import { debianCatalogue, queryMix } from './query_mix.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const DURATION = process.env.BENCH_SECONDS ?? '15';
const LONE = Number(process.env.BENCH_LONE ?? 100);

function ensureWrk() {
  if (spawnSync('wrk', ['-v']).error === undefined) return;
  const sudo = process.getuid?.() === 0 ? [] : ['sudo'];
  execFileSync(sudo.length ? 'sudo' : 'apt-get', [...(sudo.length ? ['apt-get'] : []), 'install', '-y', 'wrk'],
    { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
}

// The search parameters of a collection-search path as one multi-search item.
function itemOf(path) {
  const url = new URL(path, 'http://x');
  const collection = url.pathname.split('/')[2];
  return { collection, ...Object.fromEntries(url.searchParams) };
}

async function runWrk(base, lua) {
  const out = (await promisify(execFile)('wrk', ['-t8', '-c64', `-d${DURATION}s`, '--latency', '-s', lua, base],
    { maxBuffer: 1 << 24 })).stdout.toString();
  return {
    rps: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0),
    p50: /^\s+50%\s+(\S+)/m.exec(out)?.[1] ?? '?',
    p99: /^\s+99%\s+(\S+)/m.exec(out)?.[1] ?? '?',
    non2xx: Number(/Non-2xx or 3xx responses:\s+(\d+)/.exec(out)?.[1] ?? 0),
  };
}


const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

ensureWrk();
const cat = debianCatalogue();
const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '120000']);
const { base, headers, dataDir } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(cat.schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const imported = await fetch(`${base}/collections/${cat.schema.name}/documents/import`, {
    method: 'POST', headers, body: cat.docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  if (imported.status !== 200) throw new Error(`import: ${imported.status}`);
  await imported.text();

  const paths = queryMix(cat, 2000);
  const groups = [];
  for (let i = 0; i + 10 <= paths.length; i += 10) groups.push(paths.slice(i, i + 10));
  const bodies = groups.map((g) => JSON.stringify({ searches: g.map(itemOf) }));

  // Every request answers 200 before anything is timed.
  for (const body of bodies.slice(0, 5)) {
    const r = await fetch(`${base}/multi_search`, { method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body });
    if (r.status !== 200) throw new Error(`multi_search: ${r.status} ${await r.text()}`);
    await r.arrayBuffer();
  }

  const singleLua = join(dataDir, 'single.lua');
  writeFileSync(singleLua, wrkLuaScript(paths.map((path) => ({ method: 'GET', path }))));
  const multiLua = join(dataDir, 'multi.lua');
  writeFileSync(multiLua, wrkLuaScript(bodies.map((body) => ({ method: 'POST', path: '/multi_search', body }))));
  const loadBefore = loadavg();
  const single = await runWrk(base, singleLua);
  const multi = await runWrk(base, multiLua);

  // Alone, on one keep-alive connection.
  const loneMulti = [];
  const loneSequence = [];
  for (let i = 0; i < LONE; i++) {
    const g = groups[i % groups.length];
    let t = performance.now();
    for (const path of g) await (await fetch(`${base}${path}`, { headers })).arrayBuffer();
    loneSequence.push(performance.now() - t);
    t = performance.now();
    const r = await fetch(`${base}/multi_search`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: bodies[i % bodies.length],
    });
    await r.arrayBuffer();
    loneMulti.push(performance.now() - t);
  }

  const singleItems = single.rps;
  const multiItems = multi.rps * 10;
  console.log(JSON.stringify({
    catalogue: 'debian',
    documents: cat.docs.length,
    single_searches_per_second: Math.round(singleItems),
    single_latency_p50: single.p50,
    single_latency_p99: single.p99,
    multi_requests_per_second: Math.round(multi.rps),
    multi_items_per_second: Math.round(multiItems),
    multi_latency_p50: multi.p50,
    multi_latency_p99: multi.p99,
    items_ratio_multi_to_single: Number((multiItems / Math.max(singleItems, 1)).toFixed(3)),
    non_2xx: single.non2xx + multi.non2xx,
    lone_multi_ms_median: Number(median(loneMulti).toFixed(2)),
    lone_ten_in_sequence_ms_median: Number(median(loneSequence).toFixed(2)),
    load_average_before: loadBefore.map((x) => Number(x.toFixed(1))),
    load_average_after: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
