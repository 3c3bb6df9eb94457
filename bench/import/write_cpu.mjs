#!/usr/bin/env node
// Processor time and context switches per realtime single-document POST (bootstrap key, and a
// scoped key whose filter every document passes) and per `log`-rule analytics event, from
// `perf stat -e task-clock,context-switches` on the server while BENCH_CONNECTIONS (8)
// connections send BENCH_WRITES (8000) writes of each kind; with STRACE=1, system calls per
// write instead (`strace -f -c` on the server, one connection). The binaries are run in turn,
// ROUNDS (3) times.
//
//   node bench/import/write_cpu.mjs <halvex> [<halvex> ...]
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, freePort } from '../bench_server.mjs';

const BINS = process.argv.slice(2);
const STRACE = process.env.STRACE === '1';
const CONNECTIONS = STRACE ? 1 : Number(process.env.BENCH_CONNECTIONS ?? 8);
const N = Number(process.env.BENCH_WRITES ?? (STRACE ? 2000 : 8000));
const ROUNDS = Number(process.env.ROUNDS ?? 3);

function call(agent, port, key, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-TYPESENSE-API-KEY': key, 'content-type': 'application/json' };
    const req = request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode < 300 ? resolve(text) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

const stopped = (child) => new Promise((r) => (child.exitCode !== null ? r() : child.on('close', r)));

async function measure(bin) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-write-cpu-'));
  const port = await freePort();
  const server = spawn(bin, ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', join(dir, 'data'), '--api-key', BENCH_KEY], { stdio: 'ignore' });
  const figures = {};
  try {
    for (;;) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
    }
    const setup = new Agent({ keepAlive: true, maxSockets: 1 });
    await call(setup, port, BENCH_KEY, 'POST', '/collections',
      { name: 'posts', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }] });
    await call(setup, port, BENCH_KEY, 'POST', '/analytics/rules', { name: 'log1', type: 'log', collection: 'posts', event_type: 'click' });
    const parent = JSON.parse(await call(setup, port, BENCH_KEY, 'POST', '/keys', { description: 'w', actions: ['*'], collections: ['*'] })).value;
    setup.destroy();
    const text = JSON.stringify({ filter_by: 'n:>=0' });
    const scoped = Buffer.from(createHmac('sha256', parent).update(text).digest('base64') + parent.slice(0, 4) + text).toString('base64');
    let id = 0;
    const kinds = {
      post_bootstrap: (a) => call(a, port, BENCH_KEY, 'POST', '/collections/posts/documents', { id: `d${id}`, title: `w${id} post`, n: id++ }),
      post_scoped: (a) => call(a, port, scoped, 'POST', '/collections/posts/documents', { id: `d${id}`, title: `w${id} post`, n: id++ }),
      log_event: (a) => call(a, port, BENCH_KEY, 'POST', '/analytics/events', { name: 'log1', event_type: 'click', data: { doc_id: `d${id++ % 1000}`, user_id: 'u1' } }),
    };
    const send = async (run, total) => {
      const agents = Array.from({ length: CONNECTIONS }, () => new Agent({ keepAlive: true, maxSockets: 1 }));
      await Promise.all(agents.map(async (a) => {
        for (let i = 0; i < total / CONNECTIONS; i++) await run(a);
      }));
      agents.forEach((a) => a.destroy());
    };
    for (const [kind, run] of Object.entries(kinds)) {
      await send(run, 400);
      const out = join(dir, `${kind}.txt`);
      const watcher = STRACE
        ? spawn('strace', ['-f', '-c', '-o', out, '-p', String(server.pid)], { stdio: 'ignore' })
        : spawn('perf', ['stat', '-x,', '-o', out, '-e', 'task-clock,context-switches', '-p', String(server.pid)], { stdio: 'ignore' });
      await new Promise((r) => setTimeout(r, 500));
      await send(run, N);
      watcher.kill('SIGINT');
      await stopped(watcher);
      const lines = readFileSync(out, 'utf8').split('\n');
      if (STRACE) {
        const total = lines.find((l) => /\btotal$/.test(l.trim()));
        figures[kind] = { syscalls: +(Number(total.trim().split(/\s+/)[3]) / N).toFixed(1) };
      } else {
        const value = (event) => Number(lines.find((l) => l.split(',')[2] === event).split(',')[0]);
        figures[kind] = { cpu_us: Math.round((value('task-clock') * 1000) / N), switches: +(value('context-switches') / N).toFixed(1) };
      }
    }
  } finally {
    server.kill('SIGTERM');
    await stopped(server);
    rmSync(dir, { recursive: true, force: true });
  }
  return figures;
}

for (let round = 0; round < ROUNDS; round++) {
  for (const bin of BINS) console.log(JSON.stringify({ binary: bin, round, per_write: await measure(bin) }));
}
