// Compressed binary imports that inflate far past their bytes, sent at once: BENCH_BOMBS (3)
// bodies, each an HVBF v1 file (count 1000, zlib) of BENCH_ZEROS_MB (1024) MiB of zeros, one
// per batch collection, all at once. The machine's available memory is set to BENCH_AVAILABLE_MB
// (4096) through the server's seam (HALVEX_TEST_AVAILABLE_MEMORY_BYTES), so that the admission
// grants ~480 MB of payload per import however much this machine has free; BENCH_BODY_LIMIT
// (unset) adds --max-http-body-bytes. Reports each answer, the slowest, and the peak resident
// memory growth of the server.
//
//   node bench/import/inflate_bombs.mjs [halvex binary ...]
import { deflateSync } from 'node:zlib';
import { rssKb, startBenchServer } from '../bench_server.mjs';

const bins = process.argv.slice(2);
if (bins.length === 0) bins.push('build/release/src/app/halvex');
const BOMBS = Number(process.env.BENCH_BOMBS ?? 3);
const ZEROS_MB = Number(process.env.BENCH_ZEROS_MB ?? 1024);
const AVAILABLE_MB = Number(process.env.BENCH_AVAILABLE_MB ?? 4096);
const LIMIT = process.env.BENCH_BODY_LIMIT;

function bomb() {
  const h = Buffer.alloc(16);
  h.write('HVBF', 0, 'latin1');
  h.writeUInt32LE(1, 4);
  h.writeUInt32LE(1000, 8);
  h.writeUInt32LE(2, 12);
  return Buffer.concat([h, deflateSync(Buffer.alloc(ZEROS_MB << 20), { level: 9 })]);
}

const body = bomb();
console.log(`${BOMBS} bombs of ${(body.length / 1024).toFixed(0)} KiB, each ${ZEROS_MB} MiB of zeros; available memory set to ${AVAILABLE_MB} MiB${LIMIT ? `, body limit ${LIMIT}` : ''}`);
for (const bin of bins) {
  process.env.HALVEX_TEST_AVAILABLE_MEMORY_BYTES = String(AVAILABLE_MB * 1024 * 1024);
  const srv = await startBenchServer(bin, LIMIT ? ['--max-http-body-bytes', LIMIT] : []);
  try {
    const call = (path, init) => fetch(`${srv.base}${path}`, { ...init, headers: { ...srv.headers, ...(init?.headers ?? {}) } });
    for (let i = 0; i < BOMBS; i++) {
      const r = await call('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ name: `c${i}`, fields: [{ name: 'title', type: 'string' }] }) });
      if (!r.ok) throw new Error(await r.text());
    }
    const before = rssKb(srv.child.pid).rss;
    const started = performance.now();
    const answers = await Promise.all(Array.from({ length: BOMBS }, async (_, i) => {
      const r = await call(`/collections/c${i}/documents/import-binary`, { method: 'POST', body });
      const text = await r.text();
      return { status: r.status, ms: performance.now() - started, text: text.slice(0, 110) };
    }));
    const { peak } = rssKb(srv.child.pid);
    console.log(`\n${bin}`);
    for (const a of answers) console.log(`  ${a.status} after ${(a.ms / 1000).toFixed(2)} s: ${a.text}`);
    console.log(`  slowest answer ${(Math.max(...answers.map((a) => a.ms)) / 1000).toFixed(2)} s; peak RSS +${Math.round((peak - before) / 1024)} MB (${Math.round(before / 1024)} MB before)`);
  } finally {
    await srv.stop();
  }
}
