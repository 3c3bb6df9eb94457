#!/usr/bin/env node
// One key's long writes against another key's single writes. The write pool has 4 threads
// (HALVEX_TEST_POOL_THREADS), so one key holds at most 2. Key A's JSON-lines imports into a1
// and a2 take its share and are held there for BENCH_HOLD_MS (10,000) by the write-hold test
// seam, standing for imports that long; its two imports into "shared" then wait for its share.
// Meanwhile key B writes one document into "shared" and one into "elsewhere" (where A does not
// write). Reports how long B's writes took, and when A's imports were all done.
//
//   node bench/import/write_shares.mjs [path/to/halvex ...]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { startBenchServer } from '../bench_server.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : ['build/release/src/app/halvex'];
const HOLD_MS = Number(process.env.BENCH_HOLD_MS ?? 10000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const lines = (prefix) => Array.from({ length: 10 }, (_, i) =>
  JSON.stringify({ id: `${prefix}${i}`, title: `${prefix} document ${i}`, n: i })).join('\n');

async function run(bin) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-bench-hold-'));
  const hold = join(dir, 'hold');
  process.env.HALVEX_TEST_POOL_THREADS = '4';
  process.env.HALVEX_TEST_HOLD_WRITE_FILE = hold;
  const server = await startBenchServer(bin);
  delete process.env.HALVEX_TEST_POOL_THREADS;
  delete process.env.HALVEX_TEST_HOLD_WRITE_FILE;
  const { base, headers } = server;
  const send = async (method, path, body, key = headers) => {
    const t = performance.now();
    const r = await fetch(`${base}${path}`, {
      method, headers: { ...key, 'content-type': 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await r.text();
    if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${text.slice(0, 200)}`);
    return { ms: performance.now() - t, text, at: performance.now() };
  };
  try {
    for (const name of ['a1', 'a2', 'shared', 'elsewhere']) {
      await send('POST', '/collections', { name, fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }] });
    }
    const other = JSON.parse((await send('POST', '/keys', { description: 'b', actions: ['*'], collections: ['*'] })).text).value;
    const keyB = { 'X-TYPESENSE-API-KEY': other };
    writeFileSync(hold, '');
    const start = performance.now();
    const imports = ['a1', 'a2'].map((c) => send('POST', `/collections/${c}/documents/import`, lines(c)));
    await sleep(500);
    imports.push(...['s1', 's2'].map((p) => send('POST', '/collections/shared/documents/import', lines(p))));
    await sleep(500);
    setTimeout(() => rmSync(hold, { force: true }), HOLD_MS);
    const [shared, elsewhere] = await Promise.all([
      send('POST', '/collections/shared/documents', { id: 'b1', title: 'b', n: 1 }, keyB),
      send('POST', '/collections/elsewhere/documents', { id: 'b2', title: 'b', n: 2 }, keyB),
    ]);
    const done = await Promise.all(imports);
    return {
      binary: bin,
      key_b_write_into_shared_ms: Math.round(shared.ms),
      key_b_write_elsewhere_ms: Math.round(elsewhere.ms),
      key_a_imports_done_ms: Math.round(Math.max(...done.map((d) => d.at)) - start),
      load_average: Number(loadavg()[0].toFixed(1)),
    };
  } finally {
    rmSync(hold, { force: true });
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

for (let round = 0; round < Number(process.env.ROUNDS ?? 2); round++) {
  for (const bin of BINS) console.log(JSON.stringify(await run(bin)));
}
