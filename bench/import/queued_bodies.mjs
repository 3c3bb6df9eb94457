// Bodies queued behind long work: the collection's first JSON import is held (the server's seam
// HALVEX_TEST_HOLD_WRITE_FILE, standing in for an import of minutes), then BENCH_CONNS (100)
// connections each post a BENCH_BODY_MB (10) MiB import to the same collection at once. With
// BENCH_CASE=multi_search the request pool is held instead (two threads, HALVEX_TEST_POOL_THREADS,
// each holding a multi-search at HALVEX_TEST_HOLD_CHECKED_FILE) and the bodies are multi-searches
// of that size (one search, padded with white space). Reports how many were answered 503
// (Retry-After) before the hold ends, and the server's resident memory growth while they wait.
// BENCH_QUEUED (unset) sets the bounds through HALVEX_TEST_QUEUED_BODY_BYTES ("PER_QUEUE,TOTAL").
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

const SEARCHES = process.env.BENCH_CASE === 'multi_search';

// One import of about BODY_MB MiB: documents of 10 KB; or one multi-search of that size.
const line = (i) => JSON.stringify({ id: `q${i}`, title: `doc ${i}`, pad: 'p'.repeat(10000) });
const search = JSON.stringify({ searches: [{ collection: 'q', q: 'doc', query_by: 'title' }] });
const body = SEARCHES
  ? search + ' '.repeat((BODY_MB << 20) - search.length)
  : Array.from({ length: Math.floor((BODY_MB << 20) / 10050) }, (_, i) => line(i)).join('\n');
const path = SEARCHES ? '/multi_search' : '/collections/q/documents/import';
const headers = SEARCHES ? { 'content-type': 'application/json' } : {};

const holdDir = mkdtempSync(join(tmpdir(), 'halvex-bench-hold-'));
const hold = join(holdDir, 'hold');
if (SEARCHES) {
  process.env.HALVEX_TEST_POOL_THREADS = '2';
  process.env.HALVEX_TEST_HOLD_CHECKED_FILE = hold;
} else {
  process.env.HALVEX_TEST_HOLD_WRITE_FILE = hold;
}
if (process.env.BENCH_QUEUED) process.env.HALVEX_TEST_QUEUED_BODY_BYTES = process.env.BENCH_QUEUED;
console.log(SEARCHES
  ? `${CONNS} multi-searches of ${(body.length / 1048576).toFixed(1)} MiB behind a request pool held by two`
  : `${CONNS} imports of ${(body.length / 1048576).toFixed(1)} MiB behind one held import of the same collection`);
try {
  for (const bin of bins) {
    // The held searches' deadline must not pass while the bench samples.
    const srv = await startBenchServer(bin, SEARCHES ? ['--query-timeout-ms', '600000'] : []);
    try {
      const call = (path, init) => fetch(`${srv.base}${path}`, { ...init, headers: { ...srv.headers, ...(init?.headers ?? {}) } });
      const r = await call('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ name: 'q', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
      if (!r.ok) throw new Error(await r.text());
      writeFileSync(hold, '');
      const first = SEARCHES
        ? Promise.all([0, 1].map(() => call(path, { method: 'POST', headers, body: search })))
        : call(path, { method: 'POST', body: line(-1) });
      await sleep(500);
      const before = rssKb(srv.child.pid).rss;
      const answers = Array.from({ length: CONNS }, () => ({ status: 0 }));
      const posts = answers.map((a) => call(path, { method: 'POST', headers, body })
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
      const other = answers.filter((a) => a.status !== 200 && a.status !== 503).map((a) => a.status);
      console.log(`\n${bin}\n  refused 503 while held: ${refused} (Retry-After ${answers.find((a) => a.status === 503)?.retry ?? '-'}); answered 200 after the hold: ${ok}${other.length ? ` (others: ${other.join(' ')})` : ''}; RSS while waiting +${Math.round((peak - before) / 1024)} MB (${Math.round(before / 1024)} MB before)`);
    } finally {
      rmSync(hold, { force: true });
      await srv.stop();
    }
  }
} finally {
  rmSync(holdDir, { recursive: true, force: true });
}
