#!/usr/bin/env node
// Instructions the server spends on the Debian catalogue's JSON import, under callgrind: the
// whole process from its start to its stop (user space, all threads), so that builds whose
// import paths differ can be compared on a loaded machine, where wall-clock figures spread
// by more than the difference.
//
//   node bench/import/import_callgrind.mjs path/to/halvex [...]
//
// BENCH_IMPORT_CHUNK sets the lines per request (10,000; a number at least the catalogue's
// size: one request). The binaries run one after another; each prints one JSON line.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, DEBIAN_IMPORT_SCHEMA, debianImportLines, startCallgrindServer } from '../bench_server.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const CHUNK = Number(process.env.BENCH_IMPORT_CHUNK ?? 10000);
const lines = debianImportLines();
const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY };

for (const bin of BINS) {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-import-cg-'));
  const { child, closed, base } = await startCallgrindServer(bin, dir, [`--callgrind-out-file=${dir}/callgrind.out`]);
  try {
    const made = await fetch(`${base}/collections`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(DEBIAN_IMPORT_SCHEMA),
    });
    if (made.status !== 200) throw new Error(`create: ${made.status}`);
    for (let i = 0; i < lines.length; i += CHUNK) {
      const r = await fetch(`${base}/collections/packages/documents/import`, {
        method: 'POST', headers, body: lines.slice(i, i + CHUNK).join('\n'),
      });
      await r.text();
      if (r.status !== 200) throw new Error(`import: ${r.status}`);
    }
    await new Promise((r) => setTimeout(r, 3000));  // the work after the answers
  } finally {
    child.kill('SIGTERM');
    await closed;
  }
  let total = 0;
  for (const f of readdirSync(dir).filter((name) => name.startsWith('callgrind.out'))) {
    const m = /^(?:summary|totals): (\d+)/m.exec(readFileSync(join(dir, f), 'utf8'));
    if (m) total += Number(m[1]);
  }
  rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify({ binary: bin, chunk: CHUNK, instructions: total }));
}
