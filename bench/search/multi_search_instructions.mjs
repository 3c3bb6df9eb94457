#!/usr/bin/env node
// Server instructions (user space, every thread) per multi-search request and per single
// search on the Debian catalogue, counted under callgrind (instrumented only while the
// requests run, not during start-up and import) over a fixed set of requests sent by a few
// keep-alive clients, so that builds can be compared on a loaded machine, where wall-clock
// rates spread by more than the difference.
//
//   node bench/search/multi_search_instructions.mjs path/to/halvex [...]
//
// BENCH_ROUNDS sets how many times the 200 ten-item requests (and their 2,000 searches) are
// sent (1); BENCH_CLIENTS the clients sending them side by side (4). Each binary prints one
// JSON line; the binaries run one after another.
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { BENCH_KEY, loadCollection, startCallgrindServer } from '../bench_server.mjs';
import { debianCatalogue, queryMix } from './query_mix.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 1);
const CLIENTS = Number(process.env.BENCH_CLIENTS ?? 4);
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

// Instructions the process spends while `work` runs: callgrind counts from a zeroed start
// and dumps its totals when it ends.
async function counted(dir, pid, work) {
  const control = (...args) => promisify(execFile)('callgrind_control', [...args, String(pid)]);
  await control('-i', 'on');
  await control('-z');
  await work();
  await control('-d');
  await control('-i', 'off');
  const dumps = readdirSync(dir).filter((name) => /^callgrind\.out\.\d+\.\d+/.test(name));
  let total = 0;
  for (const f of dumps) {
    const m = /^(?:summary|totals): (\d+)/m.exec(readFileSync(join(dir, f), 'utf8'));
    if (m) total += Number(m[1]);
    rmSync(join(dir, f));
  }
  return total;
}

async function sendAll(jobs) {
  let next = 0;
  await Promise.all(Array.from({ length: CLIENTS }, async () => {
    while (next < jobs.length) {
      const r = await jobs[next++]();
      if (r.status !== 200) throw new Error(`status ${r.status}: ${await r.text()}`);
      await r.arrayBuffer();
    }
  }));
}

const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY };
for (const bin of BINS) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-multi-cg-'));
  const { child, closed, base } = await startCallgrindServer(bin, dir,
    ['--instr-atstart=no', `--callgrind-out-file=${dir}/callgrind.out.%p`], ['--query-timeout-ms', '600000']);
  try {
    await loadCollection(base, headers, cat.schema, cat.docs);
    const multi = () => bodies.map((body) => () => fetch(`${base}/multi_search`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body,
    }));
    const single = () => paths.map((path) => () => fetch(`${base}${path}`, { headers }));
    await sendAll(multi());  // warm up
    await sendAll(single());
    const multiCount = await counted(dir, child.pid, async () => { for (let i = 0; i < ROUNDS; i++) await sendAll(multi()); });
    const singleCount = await counted(dir, child.pid, async () => { for (let i = 0; i < ROUNDS; i++) await sendAll(single()); });
    console.log(JSON.stringify({
      binary: bin,
      multi_requests: ROUNDS * bodies.length,
      instructions_per_multi_request: Math.round(multiCount / (ROUNDS * bodies.length)),
      instructions_per_single_search: Math.round(singleCount / (ROUNDS * paths.length)),
      multi_to_ten_singles: Number((multiCount / ROUNDS / bodies.length / (10 * singleCount / ROUNDS / paths.length)).toFixed(4)),
    }));
  } finally {
    child.kill('SIGTERM');
    await closed;
    rmSync(dir, { recursive: true, force: true });
  }
}
