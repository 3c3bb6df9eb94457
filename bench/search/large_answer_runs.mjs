#!/usr/bin/env node
// How many times large GET search answers are searched for: the same 250 documents of 240 KiB
// as large_answer_rate.mjs, 16 keep-alive clients sending searches of 4 to 40 hits for 6 s, the
// server at debug level; prints the answers and the runs of the search over the segments (its
// "search timing" debug events). A search run again after its first run passed the last free
// worker's budget counts twice.
//
//   node bench/search/large_answer_runs.mjs <path/to/halvex>
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
const BIN = process.argv[2]; const PORT = 21000 + Math.floor(Math.random() * 3000); const KiB = 1024;
const dir = mkdtempSync(join(tmpdir(), 'halvex-runs-')); const log = openSync(`${dir}/log`, 'w');
const child = spawn(BIN, ['--data-dir', dir + '/d', '--api-key', 'k', '--api-addr', `127.0.0.1:${PORT}`, '--ingest-addr', `127.0.0.1:${PORT + 3000}`, '--log-level', 'debug'], { stdio: ['ignore', log, log] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const h = { 'x-typesense-api-key': 'k' };
for (;;) { try { if ((await fetch(`http://127.0.0.1:${PORT}/health`)).ok) break; } catch {} await sleep(100); }
await fetch(`http://127.0.0.1:${PORT}/collections`, { method: 'POST', headers: { ...h, 'content-type': 'application/json' }, body: JSON.stringify({ name: 'pages', fields: [{ name: 'title', type: 'string' }, { name: 'text', type: 'string', index: false }] }) });
for (let i = 0; i < 250; i += 25) { const lines = Array.from({ length: 25 }, (_, j) => JSON.stringify({ id: `p${i + j}`, title: `page ${i + j}`, text: 'x'.repeat(240 * KiB) })); await (await fetch(`http://127.0.0.1:${PORT}/collections/pages/documents/import`, { method: 'POST', headers: h, body: lines.join('\n') })).text(); }
const count = () => (readFileSync(`${dir}/log`, 'utf8').match(/search timing/g) ?? []).length;
const c0 = count(); let answers = 0; const end = Date.now() + 6000;
await Promise.all(Array.from({ length: 16 }, async (_, c) => { const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let i = 0; Date.now() < end; i++) { const pp = 4 + ((c * 7 + i * 13) % 37); const page = 1 + ((c + i) % Math.floor(250 / pp));
    await new Promise((res) => http.get({ host: '127.0.0.1', port: PORT, path: `/collections/pages/documents/search?q=*&query_by=title&per_page=${pp}&page=${page}`, agent, headers: h }, (r) => { r.resume(); r.on('end', () => { if (r.statusCode === 200) answers++; res(); }); })); }
  agent.destroy(); }));
await sleep(500);
console.log(BIN, 'answers', answers, 'searches run', count() - c0);
child.kill();
await new Promise((r) => child.on('close', r));
rmSync(dir, { recursive: true, force: true });
