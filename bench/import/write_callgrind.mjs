#!/usr/bin/env node
// Instructions per realtime single-document POST (with the bootstrap key, and with a scoped key
// whose filter every document passes) and per analytics event of a `log` rule, under callgrind:
// the work of one write that a loaded machine does not disturb.
//
//   node bench/import/write_callgrind.mjs [path/to/halvex ...]
//
// Each binary starts under `valgrind --tool=callgrind --instr-atstart=no` on a new data
// directory with a realtime collection and a `log` rule, takes 200 warm-up writes of each kind
// on one keep-alive connection, then is instrumented while it takes CG_WRITES (2000) of each
// kind one after another; the counters are dumped after each kind. Prints one JSON line per
// binary: instructions per POST (bootstrap key, scoped key) and per event (user space, all
// threads, the overlay's store flushes among them) and the profiles
// (`callgrind_annotate --inclusive=yes FILE`).
import { execFileSync, spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, freePort } from '../bench_server.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const N = Number(process.env.CG_WRITES ?? 2000);
const WARM = 200;

function call(agent, port, key, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-TYPESENSE-API-KEY': key, 'content-type': 'application/json' };
    const req = request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function ok(agent, port, key, method, path, body) {
  const r = await call(agent, port, key, method, path, body);
  if (r.status !== 200 && r.status !== 201) throw new Error(`${method} ${path}: ${r.status} ${r.text}`);
  return JSON.parse(r.text);
}

function scopedKey(parent, params) {
  const text = JSON.stringify(params);
  const digest = createHmac('sha256', parent).update(text).digest('base64');
  return Buffer.from(digest + parent.slice(0, 4) + text).toString('base64');
}

async function start(bin, dataDir, out) {
  const port = await freePort();
  const ingest = await freePort();
  const child = spawn('valgrind', ['--tool=callgrind', '--instr-atstart=no', `--callgrind-out-file=${out}`, bin,
    '--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`, '--data-dir', dataDir, '--api-key', BENCH_KEY],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const stop = async () => {
    if (child.exitCode !== null) return;
    const closed = new Promise((r) => child.on('close', r));
    child.kill('SIGTERM');
    await closed;
  };
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
    } catch {}
    if (child.exitCode !== null || i > 1500) {
      await stop();
      throw new Error(`server did not start: ${err.slice(-500)}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return { child, port, stop };
}

for (const bin of BINS) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-cg-writes-'));
  const out = join(dir, 'callgrind.out');
  const s = await start(bin, join(dir, 'data'), out);
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  const figures = {};
  try {
    await ok(agent, s.port, BENCH_KEY, 'POST', '/collections', {
      name: 'posts', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }],
    });
    await ok(agent, s.port, BENCH_KEY, 'POST', '/analytics/rules', { name: 'log1', type: 'log', collection: 'posts', event_type: 'click' });
    const parent = (await ok(agent, s.port, BENCH_KEY, 'POST', '/keys', { description: 'writes', actions: ['*'], collections: ['*'] })).value;
    const scoped = scopedKey(parent, { filter_by: 'n:>=0' });
    let id = 0;
    const kinds = {
      post_bootstrap: () => ok(agent, s.port, BENCH_KEY, 'POST', '/collections/posts/documents', { id: `d${id}`, title: `word${id} post`, n: id++ }),
      post_scoped: () => ok(agent, s.port, scoped, 'POST', '/collections/posts/documents', { id: `d${id}`, title: `word${id} post`, n: id++ }),
      log_event: () => ok(agent, s.port, BENCH_KEY, 'POST', '/analytics/events', { name: 'log1', event_type: 'click', data: { doc_id: `d${id++ % 1000}`, user_id: 'u1' } }),
    };
    for (const run of Object.values(kinds)) {
      for (let i = 0; i < WARM; i++) await run();
    }
    execFileSync('callgrind_control', ['-i', 'on', String(s.child.pid)], { stdio: 'ignore' });
    for (const [kind, run] of Object.entries(kinds)) {
      for (let i = 0; i < N; i++) await run();
      execFileSync('callgrind_control', ['-d', kind, String(s.child.pid)], { stdio: 'ignore' });
    }
    execFileSync('callgrind_control', ['-i', 'off', String(s.child.pid)], { stdio: 'ignore' });
  } finally {
    agent.destroy();
    await s.stop();
  }
  const dumps = readdirSync(dir).filter((f) => f.startsWith('callgrind.out.')).sort((a, b) => Number(a.split('.').pop()) - Number(b.split('.').pop()));
  const profiles = {};
  for (const f of dumps) {
    const text = readFileSync(join(dir, f), 'utf8');
    const kind = (/^desc: Trigger: dump (\S+)/m.exec(text) ?? [])[1];
    if (!['post_bootstrap', 'post_scoped', 'log_event'].includes(kind)) continue;
    const summary = text.split('\n').find((l) => l.startsWith('summary:'));
    figures[kind] = Math.round(Number(summary.split(/\s+/)[1]) / N);
    profiles[kind] = join(tmpdir(), `halvex-callgrind-writes-${kind}-${BINS.indexOf(bin)}-${Date.now()}.out`);
    cpSync(join(dir, f), profiles[kind]);
  }
  if (process.env.CG_KEEP) console.error(dir, dumps); else rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify({ binary: bin, writes: N, instructions: figures, profiles }));
}
