#!/usr/bin/env node
// Search throughput at the HTTP ceiling: the Debian catalogue in a batch collection, 1 000
// queries of one or two words (the last one a prefix, one typo in a tenth of them) over
// name, description and tags with per_page=10, driven by wrk at 64 connections; in the same
// run GET /health and a static file (nginx, when installed) for the ceiling.
//
//   node bench/search/debian_mix.mjs [path/to/halvex ...]
//
// Several binaries are run in turn (A/B/A/B...) ROUNDS times (1), each against its own server
// loaded with the same documents, so a loaded machine disturbs them alike. Prints one JSON line
// per run with searches/s, p50/p99, the server's CPU time per search (user + system from
// /proc, which load disturbs less than searches/s), answered queries and the load average.
// BENCH_SECONDS sets each wrk run (10 s); BENCH_CONNECTIONS (64); BENCH_WRK_THREADS wrk's
// threads (8); BENCH_WRK_CPUS a CPU list for wrk (taskset); BENCH_HEALTH=0 skips the /health
// and static-file runs; BENCH_PERF=file records `perf record -g` of the first binary's server
// during its search run into that file (BENCH_PERF_ARGS replaces `-g`, e.g.
// `--call-graph dwarf,16384 -F 200` for whole stacks); BENCH_DELAY_MS gives each connection a
// mean pause between an answer and its next search (a throttled load: searches/s then follow
// from it, and p50/p99 are those at that rate). Each search row also carries the server's own
// percentiles over its last 10 000 searches (`server_latency_ms`, from /admin/stats).
import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { BENCH_KEY, cpuSeconds, debianPackages, freePort, startLoadedServer } from '../bench_server.mjs';
import { DEBIAN_SEARCH_SCHEMA } from './query_mix.mjs';
import { queryMix } from './debian_mix_queries.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const DURATION = process.env.BENCH_SECONDS ?? '10';
const CONNECTIONS = process.env.BENCH_CONNECTIONS ?? '64';
const ROUNDS = Number(process.env.ROUNDS ?? 1);
const HEALTH = process.env.BENCH_HEALTH !== '0';
const QUERY_BY = 'name,description,tags';
const DELAY_MS = Number(process.env.BENCH_DELAY_MS ?? 0);

// wrk waits whole milliseconds before a connection's next request; a mean of `ms` comes from
// drawing the two whole numbers around it.
function thinkTime(ms) {
  const low = Math.floor(ms);
  return `delay = function()\n  if math.random() < ${(ms - low).toFixed(3)} then return ${low + 1} end\n  return ${low}\nend\n`;
}

// The server's own percentiles of its most recent searches (handler start to answer).
async function serverLatency(s) {
  const r = await fetch(`${s.base}/admin/stats`, { headers: s.headers });
  if (r.status !== 200) return null;
  return (await r.json()).queries?.latency_ms ?? null;
}

const SCHEMA = DEBIAN_SEARCH_SCHEMA;

const searchPath = (q) =>
  `/collections/${SCHEMA.name}/documents/search?q=${encodeURIComponent(q)}&query_by=${QUERY_BY}&per_page=10`;

async function wrk(url, lua, pid) {
  const before = pid ? cpuSeconds(pid) : 0;
  const args = [`-t${process.env.BENCH_WRK_THREADS ?? 8}`, `-c${CONNECTIONS}`, `-d${DURATION}s`, '--latency'];
  if (lua) args.push('-s', lua);
  else args.push('-H', `X-TYPESENSE-API-KEY: ${BENCH_KEY}`);
  const cpus = process.env.BENCH_WRK_CPUS;
  const [cmd, argv] = cpus ? ['taskset', ['-c', cpus, 'wrk', ...args, url]] : ['wrk', [...args, url]];
  const out = (await promisify(execFile)(cmd, argv, { maxBuffer: 1 << 24 })).stdout.toString();
  const total = Number(/(\d+) requests in/.exec(out)?.[1] ?? 0);
  const cpu = pid ? cpuSeconds(pid) - before : 0;
  return {
    rps: Math.round(Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0)),
    p50: /^\s+50%\s+(\S+)/m.exec(out)?.[1] ?? '?',
    p99: /^\s+99%\s+(\S+)/m.exec(out)?.[1] ?? '?',
    non_2xx: Number(/Non-2xx or 3xx responses:\s+(\d+)/.exec(out)?.[1] ?? 0),
    ...(pid && total ? { cpu_us_per_request: Number(((cpu * 1e6) / total).toFixed(1)) } : {}),
  };
}

// nginx serving a small JSON file on a free port, or null when nginx is not installed.
async function startStatic() {
  const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => spawnSync(p, ['-v']).error === undefined);
  if (!nginx) return null;
  const dir = mkdtempSync(join(tmpdir(), 'halvex-static-'));
  const port = await freePort();
  writeFileSync(join(dir, 'health'), '{"ok":true}');
  writeFileSync(join(dir, 'nginx.conf'), `daemon off; worker_processes 8; pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path ${dir}; proxy_temp_path ${dir}; fastcgi_temp_path ${dir};
  uwsgi_temp_path ${dir}; scgi_temp_path ${dir}; keepalive_requests 1000000;
  server { listen 127.0.0.1:${port}; root ${dir}; default_type application/json; } }
`);
  const child = spawn(nginx, ['-c', join(dir, 'nginx.conf'), '-p', dir], { stdio: 'ignore' });
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `http://127.0.0.1:${port}/health`,
    stop: async () => {
      const closed = new Promise((r) => child.on('close', r));
      child.kill('SIGQUIT');
      await closed;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const docs = debianPackages();
const queries = queryMix(docs);
const servers = [];
const staticServer = HEALTH ? await startStatic() : null;
try {
  for (const bin of BINS) servers.push(await startLoadedServer(bin, SCHEMA, docs));
  // Answered queries (found > 0), once per binary; the answers (less the timings) must not
  // differ between binaries.
  const answers = [];
  for (const [k, s] of servers.entries()) {
    const mine = [];
    answers.push(mine);
    let answered = 0;
    let typoAnswered = 0;
    let bodiesHash = 0;
    for (const { q, typo } of queries) {
      const r = await fetch(`${s.base}${searchPath(q)}`, { headers: s.headers });
      const text = await r.text();
      if (r.status !== 200) throw new Error(`search ${q}: ${r.status} ${text}`);
      const body = JSON.parse(text);
      delete body.search_time_us;
      delete body.search_time_ms;
      const stable = JSON.stringify(body);
      mine.push(stable);
      for (let j = 0; j < stable.length; j++) bodiesHash = (bodiesHash * 31 + stable.charCodeAt(j)) | 0;
      if (body.found > 0) {
        answered++;
        if (typo) typoAnswered++;
      }
    }
    console.log(JSON.stringify({ binary: BINS[k], queries: queries.length, answered,
      typo_queries: queries.filter((x) => x.typo).length, typo_answered: typoAnswered,
      answers_hash: bodiesHash }));
  }
  for (let k = 1; k < answers.length; k++) {
    const differ = queries.map((x, i) => i).filter((i) => answers[k][i] !== answers[0][i]);
    console.log(JSON.stringify({ binary: BINS[k], answers_differing_from_first: differ.length,
      ...(differ.length ? { first: queries[differ[0]].q, a: answers[0][differ[0]].slice(0, 400),
        b: answers[k][differ[0]].slice(0, 400) } : {}) }));
  }
  const lua = join(servers[0].dataDir, 'mix.lua');
  writeFileSync(lua, `local paths = {\n${queries.map(({ q }) => JSON.stringify(searchPath(q))).join(',\n')}\n}\n` +
    'local n = #paths\nlocal i = 0\n' +
    'setup = function(thread) thread:set("offset", math.random(n)) end\n' +
    'init = function() i = offset or 0 end\n' +
    `request = function()\n  i = i + 1\n  return wrk.format("GET", paths[(i % n) + 1], { ["X-TYPESENSE-API-KEY"] = "${BENCH_KEY}" })\nend\n` +
    (DELAY_MS > 0 ? thinkTime(DELAY_MS) : ''));
  for (let round = 0; round < ROUNDS; round++) {
    for (const [k, s] of servers.entries()) {
      const load = loadavg()[0];
      let perf = null;
      if (process.env.BENCH_PERF && k === 0 && round === 0) {
        const how = (process.env.BENCH_PERF_ARGS ?? '-g').split(' ').filter(Boolean);
        perf = spawn('perf', ['record', ...how, '-o', process.env.BENCH_PERF, '-p', String(s.child.pid),
          '--', 'sleep', String(Number(DURATION) - 1)], { stdio: 'ignore' });
      }
      const search = await wrk(s.base, lua, s.child.pid);
      search.server_latency_ms = await serverLatency(s);
      if (perf) await new Promise((r) => (perf.exitCode === null ? perf.on('close', r) : r()));
      const row = { binary: BINS[k], round, search };
      if (HEALTH) {
        row.health = await wrk(`${s.base}/health`, null, s.child.pid);
        if (staticServer) {
          row.static_file = await wrk(staticServer.url, null, 0);
          row.health_of_static = Number((row.health.rps / row.static_file.rps).toFixed(2));
        }
      }
      row.load_average = [load, loadavg()[0]].map((x) => Number(x.toFixed(1)));
      console.log(JSON.stringify(row));
    }
  }
} finally {
  for (const s of servers) await s.stop();
  if (staticServer) await staticServer.stop();
}
