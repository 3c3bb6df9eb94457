#!/usr/bin/env node
// Instructions per search of the Debian search mix under callgrind: a measure of the work per
// search that a loaded machine does not disturb (wall-clock figures from debian_mix.mjs do).
//
//   node bench/search/debian_mix_callgrind.mjs [path/to/halvex ...]
//
// The catalogue is imported once by the first binary; each binary then starts under
// `valgrind --tool=callgrind --instr-atstart=no` on a copy of that data directory, answers
// 400 warm-up queries on 32 connections (every worker thread sets itself up), and is
// instrumented while it answers the 1 000 queries one after another without compression
// (as wrk asks). Prints one JSON line per binary with the instructions per search (user
// space, all threads), a hash of the answers less their timings (equal across binaries that
// answer alike) and the callgrind profile (`callgrind_annotate --inclusive=yes FILE`).
// CG_QUERIES sets how many of the queries are run (1000).
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, debianPackages, freePort } from '../bench_server.mjs';
import { queryMix } from './debian_mix_queries.mjs';
import { DEBIAN_SEARCH_SCHEMA as SCHEMA } from './query_mix.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const N = Number(process.env.CG_QUERIES ?? 1000);
const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY, 'accept-encoding': 'identity' };
const searchPath = (q) =>
  `/collections/${SCHEMA.name}/documents/search?q=${encodeURIComponent(q)}&query_by=name,description,tags&per_page=10`;

async function start(cmd, args, dataDir) {
  const port = await freePort();
  const ingest = await freePort();
  const child = spawn(cmd, [...args, '--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
    '--data-dir', dataDir, '--api-key', BENCH_KEY, '--max-http-body-bytes', String(2 ** 31)],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode !== null) return;
    const closed = new Promise((r) => child.on('close', r));
    child.kill('SIGTERM');
    await closed;
  };
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {}
    if (child.exitCode !== null || i > 1500) {
      await stop();
      throw new Error(`server did not start: ${err.slice(-500)}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  // The port was free when picked, not when the server (slow under valgrind) bound it: a server
  // that does not know the bench's key is another process's.
  const own = await fetch(`${base}/collections`, { headers: { 'X-TYPESENSE-API-KEY': BENCH_KEY } });
  if (own.status !== 200 || child.exitCode !== null) {
    await stop();
    throw new Error(`port ${port} answered ${own.status}: another process holds it; run again`);
  }
  return { child, base, stop };
}

const docs = debianPackages();
const queries = queryMix(docs).slice(0, N);
const dirs = [];
const seed = mkdtempSync(join(tmpdir(), 'halvex-cg-'));
dirs.push(seed);
try {
  {
    const s = await start(BINS[0], [], seed);
    try {
      const made = await fetch(`${s.base}/collections`, {
        method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(SCHEMA),
      });
      if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
      const r = await fetch(`${s.base}/collections/${SCHEMA.name}/documents/import`, {
        method: 'POST', headers, body: docs.map((d) => JSON.stringify(d)).join('\n'),
      });
      const out = await r.text();
      if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
    } finally {
      await s.stop();
    }
  }
  for (const bin of BINS) {
    const dir = mkdtempSync(join(tmpdir(), 'halvex-cg-'));
    dirs.push(dir);
    cpSync(seed, dir, { recursive: true });
    const out = join(dir, 'callgrind.out');
    const s = await start('valgrind', ['--tool=callgrind', '--instr-atstart=no', `--callgrind-out-file=${out}`, bin], dir);
    let hash = 0;
    try {
      const warm = queries.slice(0, 400);
      await Promise.all(Array.from({ length: 32 }, async (_, w) => {
        for (let i = w; i < warm.length; i += 32) {
          await (await fetch(`${s.base}${searchPath(warm[i].q)}`, { headers })).text();
        }
      }));
      execFileSync('callgrind_control', ['-i', 'on', String(s.child.pid)], { stdio: 'ignore' });
      for (const { q } of queries) {
        const r = await fetch(`${s.base}${searchPath(q)}`, { headers });
        const body = JSON.parse(await r.text());
        if (r.status !== 200) throw new Error(`search ${q}: ${r.status}`);
        delete body.search_time_us;
        delete body.search_time_ms;
        const stable = JSON.stringify(body);
        for (let j = 0; j < stable.length; j++) hash = (hash * 31 + stable.charCodeAt(j)) | 0;
      }
      execFileSync('callgrind_control', ['-d', String(s.child.pid)], { stdio: 'ignore' });
      execFileSync('callgrind_control', ['-i', 'off', String(s.child.pid)], { stdio: 'ignore' });
    } finally {
      await s.stop();
    }
    const dump = readdirSync(dir).filter((f) => f.startsWith('callgrind.out.')).sort()[0];
    const profile = join(tmpdir(), `halvex-callgrind-${BINS.indexOf(bin)}-${Date.now()}.out`);
    cpSync(join(dir, dump), profile);
    const summary = readFileSync(profile, 'utf8').split('\n').find((l) => l.startsWith('summary:'));
    const ir = Number(summary.split(/\s+/)[1]);
    console.log(JSON.stringify({ binary: bin, queries: queries.length,
      instructions_per_search: Math.round(ir / queries.length), answers_hash: hash, profile }));
  }
} finally {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}
