#!/usr/bin/env node
// GET /health beside many large answers: 250 documents of 240 KiB (answers of 61.5 MB), and
// BENCH_CONNECTIONS (16) clients each sending BENCH_ROUNDS (2) searches of all of them, one after
// another, as GET searches or as calls of the agent's `search` tool, with or without
// `accept-encoding: gzip`. A separate process asks GET /health every 50 ms meanwhile (the
// clients' own event loop, busy reading the answers, would delay its answers). Prints one JSON
// line per binary and form: the slowest /health, the slowest answer read whole and the slowest
// answer's head (the answer made; against the query time-out), the statuses (a tool call that
// timed out is counted as such).
//
//   node bench/search/large_answers.mjs [path/to/halvex ...]
//
// Several binaries run in turn (A/B/A/B...) ROUNDS times (1). BENCH_FORMS picks the forms
// (get,getgz,mcp,mcpgz); BENCH_ARGS adds server arguments (e.g. "--query-timeout-ms 2000").
import { execFile } from 'node:child_process';
import http from 'node:http';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';

import { BENCH_KEY, startBenchServer } from '../bench_server.mjs';

// The probe: `node large_answers.mjs --probe PORT` asks /health until it is killed, printing
// the slowest answer so far after each.
if (process.argv[2] === '--probe') {
  const port = Number(process.argv[3]);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let worst = 0;
  for (;;) {
    const t = Date.now();
    await new Promise((done) => http.get({ host: '127.0.0.1', port, path: '/health', agent }, (r) => {
      r.resume();
      r.on('end', done);
    }).on('error', done));
    worst = Math.max(worst, Date.now() - t);
    console.log(worst);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16);
const PER_CLIENT = Number(process.env.BENCH_ROUNDS ?? 2);
const ROUNDS = Number(process.env.ROUNDS ?? 1);
const FORMS = (process.env.BENCH_FORMS ?? 'get,getgz,mcp,mcpgz').split(',');
const EXTRA = (process.env.BENCH_ARGS ?? '').split(' ').filter(Boolean);

// One request on a keep-alive agent: { status, timedOut, headMs } once the whole answer is
// read; headMs: when its head came (the answer was made: its body follows at the client's pace).
function send(agent, base, method, path, body, headers) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const r = http.request(`${base}${path}`, { method, agent, headers: { 'X-TYPESENSE-API-KEY': BENCH_KEY, ...headers } }, (res) => {
      const headMs = Date.now() - start;
      let tail = '';
      res.on('data', (d) => (tail = (tail + d.toString('latin1')).slice(-400)));
      res.on('end', () => resolve({ status: res.statusCode, timedOut: /timed out/.test(tail), headMs }));
    });
    r.on('error', reject);
    if (body) r.write(body);
    r.end();
  });
}

async function run(bin, form) {
  const srv = await startBenchServer(bin, ['--log-level', 'warn', ...EXTRA]);
  try {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });
    const json = { 'content-type': 'application/json' };
    await send(agent, srv.base, 'POST', '/collections', JSON.stringify({
      name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'body', type: 'string', index: false }],
    }), json);
    const piece = 'lorem ipsum dolor sit amet "quoted" consectetur ';
    const body = piece.repeat(Math.ceil((240 << 10) / piece.length)).slice(0, 240 << 10);
    const lines = Array.from({ length: 250 }, (_, i) => JSON.stringify({ id: `d${i}`, title: `doc ${i}`, body })).join('\n');
    const imported = await send(agent, srv.base, 'POST', '/collections/big/documents/import?action=create', lines, {});
    if (imported.status !== 200) throw new Error(`import answered ${imported.status}`);
    const gzip = form.endsWith('gz') ? { 'accept-encoding': 'gzip' } : {};
    const one = () => (form.startsWith('mcp')
      ? send(agent, srv.base, 'POST', '/api/mcp', JSON.stringify({
        jsonrpc: '2.0', id: 1, method: 'tools/call',
        params: { name: 'search', arguments: { collection: 'big', q: '*', query_by: 'title', per_page: 250 } },
      }), { ...json, ...gzip })
      : send(agent, srv.base, 'GET', '/collections/big/documents/search?q=*&query_by=title&per_page=250', null, gzip));
    let probeChild;
    const probe = new Promise((resolve) => {
      probeChild = execFile(process.execPath, [fileURLToPath(import.meta.url), '--probe', String(srv.port)],
        (_e, out) => resolve(Number(out.trim().split('\n').pop())));
    });
    const statuses = {};
    let slowest = 0;
    let slowestHead = 0;
    const start = Date.now();
    await Promise.all(Array.from({ length: CONNECTIONS }, async () => {
      for (let i = 0; i < PER_CLIENT; i++) {
        const t = Date.now();
        const r = await one();
        slowest = Math.max(slowest, Date.now() - t);
        slowestHead = Math.max(slowestHead, r.headMs);
        const tag = `${r.status}${r.timedOut ? ' timed out' : ''}`;
        statuses[tag] = (statuses[tag] ?? 0) + 1;
      }
    }));
    probeChild.kill();
    const health = await probe;
    return { binary: bin, form, seconds: (Date.now() - start) / 1000, slowest_health_ms: health,
      slowest_answer_ms: slowest, slowest_head_ms: slowestHead, statuses, load: loadavg().map((l) => l.toFixed(1)).join(' ') };
  } finally {
    await srv.stop();
  }
}

for (let round = 0; round < ROUNDS; round++) {
  for (const form of FORMS) {
    for (const bin of BINS) console.log(JSON.stringify(await run(bin, form)));
  }
}
