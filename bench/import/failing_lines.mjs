#!/usr/bin/env node
// One JSON import whose every line fails (a line of `{`, or of `{}` into a collection with a
// required field: answers 45 and 20 times the body), read at full speed: the server's resident
// memory at idle and at its peak, the answer's size and the time to its last byte.
//
//   node bench/import/failing_lines.mjs [path/to/halvex]
//
// BENCH_LINE sets the line (default `{`), BENCH_LINES how many (default 6,000,000: 12 MB).
import { loadavg } from 'node:os';
import { writeFileSync } from 'node:fs';

import { rssKb, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const LINE = process.env.BENCH_LINE ?? '{';
const LINES = Number(process.env.BENCH_LINES ?? 6_000_000);

const server = await startBenchServer(BIN);
const { base, headers, child } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST',
    headers: { ...headers, 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'notes', fields: [{ name: 'title', type: 'string' }] }),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const body = `${LINE}\n`.repeat(LINES);
  const idle = rssKb(child.pid).rss;
  writeFileSync(`/proc/${child.pid}/clear_refs`, '5');  // the peak from here
  const t0 = performance.now();
  const r = await fetch(`${base}/collections/notes/documents/import`, { method: 'POST', headers, body });
  let bytes = 0;
  let lines = 1;
  for await (const chunk of r.body) {
    bytes += chunk.length;
    for (const b of chunk) if (b === 10) lines++;
  }
  const seconds = (performance.now() - t0) / 1000;
  const mem = rssKb(child.pid);
  console.log(JSON.stringify({
    status: r.status,
    body_mb: Number((body.length / 1e6).toFixed(1)),
    answer_mb: Number((bytes / 1e6).toFixed(1)),
    answer_lines: lines,
    seconds: Number(seconds.toFixed(2)),
    idle_rss_mb: Math.round(idle / 1024),
    peak_rss_mb: Math.round(mem.peak / 1024),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
