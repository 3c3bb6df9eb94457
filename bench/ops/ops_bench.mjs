#!/usr/bin/env node
// Operations endpoints under load: GET /health and GET /metrics latencies while wrk runs 64
// connections of searches over the Debian catalogue; GET /admin/stats with 200 collections;
// POST /operations/snapshot beside `cp -r` of the same data directory.
//
//   node bench/ops/ops_bench.mjs [path/to/halvex]
//
// BENCH_SECONDS sets the wrk run (10 s).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, debianPackages, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const DURATION = Number(process.env.BENCH_SECONDS ?? '10');

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
const ms = (x) => Number(x.toFixed(3));
function summary(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { n: s.length, p50_ms: ms(percentile(s, 0.5)), p99_ms: ms(percentile(s, 0.99)), max_ms: ms(s.at(-1)) };
}

async function timed(url, init) {
  const t0 = performance.now();
  const r = await fetch(url, init);
  await r.arrayBuffer();
  if (r.status !== 200) throw new Error(`${url}: ${r.status}`);
  return performance.now() - t0;
}

const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '120000']);
const { base, headers, dataDir } = server;
server.child.on('exit', (code, signal) => { if (code !== 0) console.error('halvex exited', code, signal); });
const out = mkdtempSync(join(tmpdir(), 'halvex-ops-bench-'));
try {
  const docs = debianPackages();
  const schema = {
    name: 'packages',
    fields: [
      { name: 'name', type: 'string' }, { name: 'version', type: 'string' },
      { name: 'section', type: 'string', facet: true }, { name: 'maintainer', type: 'string' },
      { name: 'size', type: 'int64', sort: true }, { name: 'description', type: 'string' },
    ],
  };
  const json = { ...headers, 'content-type': 'application/json' };
  let r = await fetch(`${base}/collections`, { method: 'POST', headers: json, body: JSON.stringify(schema) });
  if (r.status !== 200) throw new Error(`create: ${r.status}`);
  const body = docs.map(({ id, name, version, section, maintainer, size, description }) =>
    JSON.stringify({ id, name, version, section, maintainer, size, description })).join('\n');
  r = await fetch(`${base}/collections/packages/documents/import`, { method: 'POST', headers, body });
  if (r.status !== 200) throw new Error(`import: ${r.status}`);

  // Searches: one word of a package's description, cut to a prefix.
  const paths = [];
  for (let i = 0; i < 2000; i++) {
    const words = String(docs[(i * 7919) % docs.length].description).toLowerCase().split(/[^a-z0-9]+/)
      .filter((w) => w.length > 2);
    if (words.length === 0) continue;
    const q = words[i % words.length].slice(0, 4);
    paths.push(`/collections/packages/documents/search?q=${encodeURIComponent(q)}&query_by=name,description&facet_by=section`);
  }
  const lua = join(out, 'mix.lua');
  writeFileSync(lua, `local paths = {\n${paths.map((p) => JSON.stringify(p)).join(',\n')}\n}\n` +
    'local n = #paths\nlocal i = 0\n' +
    'setup = function(thread) thread:set("offset", math.random(n)) end\n' +
    'init = function() i = offset or 0 end\n' +
    `request = function()\n  i = i + 1\n  return wrk.format("GET", paths[(i % n) + 1], { ["X-TYPESENSE-API-KEY"] = "${BENCH_KEY}" })\nend\n`);
  const wrk = spawn('wrk', ['-t8', '-c64', `-d${DURATION}s`, '--latency', '-s', lua, base]);
  let wrkOut = '';
  wrk.stdout.on('data', (d) => (wrkOut += d));
  const wrkDone = new Promise((resolve) => wrk.on('close', resolve));

  // Probes, one at a time, from 1 s after wrk starts until 1 s before it ends.
  await new Promise((res) => setTimeout(res, 1000));
  const health = [];
  const metrics = [];
  const until = performance.now() + (DURATION - 2) * 1000;
  while (performance.now() < until) {
    health.push(await timed(`${base}/health`));
    metrics.push(await timed(`${base}/metrics`));
  }
  await wrkDone;
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(wrkOut)?.[1] ?? 0);

  // 200 collections, 20 documents each.
  for (let c = 0; c < 199; c++) {
    r = await fetch(`${base}/collections`, { method: 'POST', headers: json,
      body: JSON.stringify({ name: `c${c}`, fields: [{ name: 't', type: 'string' }, { name: 'n', type: 'int32' }] }) });
    if (r.status !== 200) throw new Error(`create c${c}: ${r.status}`);
    const lines = Array.from({ length: 20 }, (_, i) => JSON.stringify({ id: String(i), t: `doc ${i} of ${c}`, n: i }));
    r = await fetch(`${base}/collections/c${c}/documents/import`, { method: 'POST', headers, body: lines.join('\n') });
    if (r.status !== 200) throw new Error(`import c${c}: ${r.status}`);
  }
  const stats = [];
  for (let i = 0; i < 50; i++) stats.push(await timed(`${base}/admin/stats`, { headers }));

  // Snapshot against cp -r, alternately, three times each.
  const snapshot = [];
  const copy = [];
  for (let i = 0; i < 3; i++) {
    const target = join(out, `snap${i}`);
    snapshot.push(await timed(`${base}/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`,
      { method: 'POST', headers }));
    const t0 = performance.now();
    execFileSync('cp', ['-r', dataDir, join(out, `cp${i}`)]);
    copy.push(performance.now() - t0);
  }
  const du = execFileSync('du', ['-sb', dataDir]).toString().split('\t')[0];
  console.log(JSON.stringify({
    documents: docs.length,
    searches_per_second_during_probes: Math.round(rps),
    health: summary(health),
    metrics: summary(metrics),
    admin_stats_200_collections: summary(stats),
    data_dir_bytes: Number(du),
    snapshot_ms: snapshot.map(ms),
    cp_r_ms: copy.map(ms),
    snapshot_speed_vs_cp: Number((Math.min(...copy) / Math.min(...snapshot)).toFixed(2)),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
  rmSync(out, { recursive: true, force: true });
}
