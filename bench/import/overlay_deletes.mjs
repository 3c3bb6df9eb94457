#!/usr/bin/env node
// Deletes and rewrites in the middle of a large realtime overlay, over HTTP. The collection's
// compaction is held (the build seam), so every imported document stays in the overlay; then
// 500 DELETEs and 500 PATCHes of documents from its middle run one after another on one
// connection, and 2,000 DELETEs on four connections at once. Reports milliseconds per write
// and writes per second for each binary given, alternated over ROUNDS.
//
//   [ROUNDS=2] [BENCH_DOCS=100000] [BENCH_CHUNK=1000] node bench/import/overlay_deletes.mjs <halvex> [<halvex>...]
import { Agent, request } from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, startBenchServer } from '../bench_server.mjs';

const BINS = process.argv.slice(2);
const ROUNDS = Number(process.env.ROUNDS ?? 2);
const DOCS = Number(process.env.BENCH_DOCS ?? 100000);
const CHUNK = Number(process.env.BENCH_CHUNK ?? 1000);

function call(agent, port, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY };
    if (body !== undefined) headers['content-type'] = method === 'POST' && path.includes('/import') ? 'text/plain' : 'application/json';
    const req = request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function measure(bin) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-overlay-deletes-'));
  const hold = join(dir, 'hold');
  writeFileSync(hold, '');
  process.env.HALVEX_TEST_HOLD_BUILD_FILE = hold;
  const server = await startBenchServer(bin);
  const { port } = server;
  const agent = new Agent({ keepAlive: true, maxSockets: 1 });
  try {
    const schema = { name: 'o', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }] };
    const made = await call(agent, port, 'POST', '/collections', JSON.stringify(schema));
    if (made.status !== 200) throw new Error(`create: ${made.status} ${made.text}`);
    for (let at = 0; at < DOCS; at += CHUNK) {
      const lines = [];
      for (let i = at; i < Math.min(DOCS, at + CHUNK); i++) lines.push(JSON.stringify({ id: `d${i}`, title: `document w${i}z`, n: i }));
      const r = await call(agent, port, 'POST', '/collections/o/documents/import?action=create', lines.join('\n'));
      if (r.status !== 200 || r.text.includes('"success":false')) throw new Error(`import: ${r.status} ${r.text.slice(0, 200)}`);
    }
    const info = JSON.parse((await call(agent, port, 'GET', '/collections/o')).text);
    const middle = Math.floor(DOCS / 2);
    const timed = async (n, op) => {
      const t0 = performance.now();
      for (let k = 0; k < n; k++) await op(k);
      return (performance.now() - t0) / n;
    };
    const del = await timed(500, async (k) => {
      const r = await call(agent, port, 'DELETE', `/collections/o/documents/d${middle - 1000 + k}`);
      if (r.status !== 200) throw new Error(`delete: ${r.status} ${r.text}`);
    });
    // Past the overlay's limit a rewrite, which adds a document, is refused (429): none timed.
    let full = false;
    const patch = await timed(500, async (k) => {
      if (full) return;
      const r = await call(agent, port, 'PATCH', `/collections/o/documents/d${middle + k}`, JSON.stringify({ n: -k }));
      if (r.status === 429) full = true;
      else if (r.status !== 200) throw new Error(`patch: ${r.status} ${r.text}`);
    });
    const t0 = performance.now();
    await Promise.all(Array.from({ length: 4 }, async (_, w) => {
      const a = new Agent({ keepAlive: true, maxSockets: 1 });
      for (let k = w; k < 2000; k += 4) {
        const r = await call(a, port, 'DELETE', `/collections/o/documents/d${middle + 1000 + k}`);
        if (r.status !== 200) throw new Error(`delete: ${r.status} ${r.text}`);
      }
      a.destroy();
    }));
    const parallel = 2000 / ((performance.now() - t0) / 1000);
    return {
      overlay_documents: info.overlay?.num_documents,
      delete_ms: Number(del.toFixed(3)),
      patch_ms: full ? null : Number(patch.toFixed(3)),
      four_connections_deletes_per_s: Math.round(parallel),
    };
  } finally {
    agent.destroy();
    rmSync(hold, { force: true });
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

for (let round = 0; round < ROUNDS; round++) {
  for (const bin of BINS) {
    console.log(JSON.stringify({ binary: bin, round, documents: DOCS, ...(await measure(bin)), load_average: loadavg().map((x) => Number(x.toFixed(1))) }));
  }
}
