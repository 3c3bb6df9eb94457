#!/usr/bin/env node
// Where the server's memory goes after the Debian catalogue import: RSS idle and after the
// import, the index's own estimate (halvex_index_memory_bytes), glibc's view (malloc_stats:
// bytes in use and bytes taken from the system, read through gdb), and the RSS after a
// malloc_trim(0) from outside. Allocator settings are tried through the environment, e.g.
//
//   node bench/import/rss_probe.mjs build/release/src/app/halvex
//   GLIBC_TUNABLES=glibc.malloc.arena_max=1 node bench/import/rss_probe.mjs ...
//   PROBE_DOCS=20000 node bench/import/rss_probe.mjs /path/to/wrapper.sh   (e.g. under massif)
//
// PROBE_TRIM=0 skips the gdb steps (a binary run under valgrind cannot be attached);
// PROBE_HOLD=<seconds> keeps the server up after the report.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';

import { DEBIAN_IMPORT_SCHEMA, debianImportLines, rssKb, startBenchServer } from '../bench_server.mjs';
import { mallocStats } from './malloc_stats.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const CHUNK = 10000;
const LIMIT = Number(process.env.PROBE_DOCS ?? Infinity);
const TRIM = process.env.PROBE_TRIM !== '0';
const mb = (kb) => Number((kb / 1024).toFixed(1));

// malloc_trim(0) in the process, timed there (monotonic clock around the call); milliseconds.
function trim(pid) {
  const out = execFileSync('gdb', ['-p', String(pid), '-batch', '-nx',
    '-ex', 'set $t = (long*)malloc(32)',
    '-ex', 'call (int)clock_gettime(1, $t)',
    '-ex', 'call (int)malloc_trim(0)',
    '-ex', 'call (int)clock_gettime(1, $t + 2)',
    '-ex', 'print (($t[2] - $t[0]) * 1000000000 + ($t[3] - $t[1])) / 1000',
    '-ex', 'call (void)free($t)'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  const us = /^\$\d+ = (\d+)$/m.exec(out.split('\n').filter((l) => l.startsWith('$')).pop() ?? '');
  return us ? Number((Number(us[1]) / 1000).toFixed(1)) : null;
}

const lines = debianImportLines(LIMIT);
const server = await startBenchServer(BIN);
const { base, headers, child } = server;
try {
  const out = { documents: lines.length, glibc_tunables: process.env.GLIBC_TUNABLES ?? '' };
  out.idle_rss_mb = mb(rssKb(child.pid).rss);
  const schema = DEBIAN_IMPORT_SCHEMA;
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const t0 = performance.now();
  for (let i = 0; i < lines.length; i += CHUNK) {
    const r = await fetch(`${base}/collections/packages/documents/import`, {
      method: 'POST', headers, body: lines.slice(i, i + CHUNK).join('\n'),
    });
    const text = await r.text();
    if (r.status !== 200) throw new Error(`import: ${r.status} ${text}`);
  }
  out.import_seconds = Number(((performance.now() - t0) / 1000).toFixed(2));
  out.json_mb = mb(lines.reduce((n, l) => n + Buffer.byteLength(l) + 1, 0) / 1024);
  // The JSON bytes of the indexed fields: the lines less the id member.
  out.indexed_json_mb = mb(lines.reduce((n, l) => n + Buffer.byteLength(l) - Buffer.byteLength(
    JSON.stringify({ id: JSON.parse(l).id })) + 1, 0) / 1024);
  await new Promise((r) => setTimeout(r, 3000));
  const mem = rssKb(child.pid);
  out.after_import_rss_mb = mb(mem.rss);
  out.peak_rss_mb = mb(mem.peak);
  const metrics = await (await fetch(`${base}/metrics`, { headers })).text();
  const total = /halvex_index_memory_bytes\{[^}]*component="total"\}\s+(\d+)/.exec(metrics);
  out.index_estimate_mb = mb(Number(total?.[1] ?? NaN) / 1024);
  if (TRIM) {
    out.malloc = mallocStats(child.pid);
    out.trim_ms = trim(child.pid);  // includes a few ms of gdb's own calls
    out.after_trim_rss_mb = mb(rssKb(child.pid).rss);
  }
  out.threads = Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))?.[1]);
  out.load_average = loadavg().map((x) => Number(x.toFixed(1)));
  console.log(JSON.stringify(out));
  // Time to look at the process from outside (vgdb, /proc) before it is stopped.
  await new Promise((r) => setTimeout(r, 1000 * Number(process.env.PROBE_HOLD ?? 0)));
} finally {
  await server.stop();
}
