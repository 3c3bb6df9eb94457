// Write bodies queued behind a long write of their collection: the collection's first JSON
// import is held (the server's seam HALVEX_TEST_HOLD_WRITE_FILE, standing in for an import of
// minutes), then BENCH_CONNS (100) connections each post a BENCH_BODY_MB (10) MiB import to the
// same collection at once. Reports how many were answered 503 (Retry-After) before the hold
// ends, and the server's resident memory growth while they wait. BENCH_QUEUED (unset) sets
// the bounds through HALVEX_TEST_QUEUED_BODY_BYTES ("PER_COLLECTION,TOTAL").
//
//   node bench/import/queued_bodies.mjs [halvex binary ...]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { rssKb, startBenchServer } from '../bench_server.mjs';

const bins = process.argv.slice(2);
if (bins.length === 0) bins.push('build/release/src/app/halvex');
const CONNS = Number(process.env.BENCH_CONNS ?? 100);
const BODY_MB = Number(process.env.BENCH_BODY_MB ?? 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One import of about BODY_MB MiB: documents of 10 KB.
const line = (i) => JSON.stringify({ id: `q${i}`, title: `doc ${i}`, pad: 'p'.repeat(10000) });
const body = Array.from({ length: Math.floor((BODY_MB << 20) / 10050) }, (_, i) => line(i)).join('\n');

const holdDir = mkdtempSync(join(tmpdir(), 'halvex-bench-hold-'));
const hold = join(holdDir, 'hold');
process.env.HALVEX_TEST_HOLD_WRITE_FILE = hold;
if (process.env.BENCH_QUEUED) process.env.HALVEX_TEST_QUEUED_BODY_BYTES = process.env.BENCH_QUEUED;
console.log(`${CONNS} imports of ${(body.length / 1048576).toFixed(1)} MiB behind one held import of the same collection`);
try {
  for (const bin of bins) {
    const srv = await startBenchServer(bin);
    try {
      const call = (path, init) => fetch(`${srv.base}${path}`, { ...init, headers: { ...srv.headers, ...(init?.headers ?? {}) } });
      const r = await call('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ name: 'q', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
      if (!r.ok) throw new Error(await r.text());
      writeFileSync(hold, '');
      const first = call('/collections/q/documents/import', { method: 'POST', body: line(-1) });
      await sleep(500);
      const before = rssKb(srv.child.pid).rss;
      const answers = Array.from({ length: CONNS }, () => ({ status: 0 }));
      const posts = answers.map((a) => call('/collections/q/documents/import', { method: 'POST', body })
        .then(async (res) => { a.status = res.status; a.retry = res.headers.get('retry-after'); await res.text(); })
        .catch((e) => { a.status = String(e.cause?.code ?? e.message); }));
      // Every body has arrived or been refused once the growth stops: sample for 10 s.
      let peak = before;
      for (let i = 0; i < 50; i++) {
        await sleep(200);
        peak = Math.max(peak, rssKb(srv.child.pid).rss);
      }
      const refused = answers.filter((a) => a.status === 503).length;
      rmSync(hold);
      await first;
      await Promise.all(posts);
      const ok = answers.filter((a) => a.status === 200).length;
      console.log(`\n${bin}\n  refused 503 while held: ${refused} (Retry-After ${answers.find((a) => a.status === 503)?.retry ?? '-'}); imported after the hold: ${ok}; RSS while waiting +${Math.round((peak - before) / 1024)} MB (${Math.round(before / 1024)} MB before)`);
    } finally {
      rmSync(hold, { force: true });
      await srv.stop();
    }
  }
} finally {
  rmSync(holdDir, { recursive: true, force: true });
}
