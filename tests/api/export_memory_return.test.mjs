// What exports that were never read hold while they wait, and leave resident once their clients
// have gone: a document is converted within the room its export took, and the pages the
// conversions used go back (RssAnon, with generous margins), whatever size of document they
// converted.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startOn, tempDir, until, rng } from './harness.mjs';
import { MiB, json, collection, unreadExport, anonBytes, logLines } from './export_fixtures.mjs';

const sockets = [];
const servers = [];

after(async () => {
  for (const socket of sockets) socket.destroy();
  for (const s of servers) if (s.child.exitCode === null) s.child.kill('SIGKILL');
  await Promise.all(servers.map((s) => s.closed));
});

// Documents of 100 KB to 1 MB are converted on the request threads' heaps (below the size glibc
// maps on its own); 30 exports that nobody reads each convert some before they wait for room.
test('unread exports of mid-sized documents leave memory near idle once their clients go', async () => {
  const s = await startOn(tempDir('export-return'), {
    args: ['--max-unread-answer-bytes', String(32 * MiB), '--max-answer-bytes', String(16 * MiB)],
    env: { HALVEX_TEST_EXPORT_EVENTS: '1' },
  });
  servers.push(s);
  const random = rng(1);
  const docs = Array.from({ length: 60 }, (_, i) => ({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(random.int(100000, MiB)) }));
  await collection(s, 'c', docs, 10);
  await new Promise((done) => setTimeout(done, 2000));
  const idle = anonBytes(s);

  const EXPORTS = 30;
  const events = /Export producer (?:waiting|ended)/g;
  const seen = (s.output().match(events) ?? []).length;
  for (let i = 0; i < EXPORTS; i++) unreadExport(s, 'c', sockets);
  await logLines(s, events, seen + EXPORTS);
  for (const socket of sockets) socket.destroy();
  await logLines(s, /Export producer ended/g, EXPORTS);

  // Another key's export read whole: its answer, given back, asks for the quiet trim too.
  const created = await s.call('/keys', { method: 'POST', headers: json,
    body: JSON.stringify({ description: 'reader', actions: ['*'], collections: ['*'] }) });
  const reader = (await created.json()).value;
  const text = await (await fetch(`${s.base}/collections/c/documents/export`, { headers: { 'x-typesense-api-key': reader } })).text();
  assert.equal(text.split('\n').length, docs.length);
  let held = 0;
  await until('memory near idle', () => {
    held = anonBytes(s) - idle;
    return held <= 48 * MiB;
  }, 20000).catch(() => {});
  assert.ok(held <= 48 * MiB, `${(held / MiB).toFixed(0)} MiB more than idle once ${EXPORTS} unread exports closed`);
});

// Each export learns what its first document weighs by converting it: sixty exports that nobody
// reads, each finding a 12 MiB document first, must not convert it all at once beyond the
// 32 MiB bound (the request threads would each hold one).
test('unread exports of documents larger than the bound hold about the bound while they wait', async () => {
  const BOUND = 32 * MiB;
  const EXPORTS = 60;
  const s = await startOn(tempDir('export-peak'), {
    args: ['--max-unread-answer-bytes', String(BOUND), '--max-answer-bytes', String(BOUND / 2)],
    env: { HALVEX_TEST_EXPORT_EVENTS: '1' },
  });
  servers.push(s);
  await collection(s, 'c', Array.from({ length: 3 }, (_, i) => ({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(12 * MiB) })), 1);
  await new Promise((done) => setTimeout(done, 2000));
  const idle = anonBytes(s);
  let peak = idle;
  const sample = setInterval(() => { peak = Math.max(peak, anonBytes(s)); }, 5);
  try {
    const events = /Export producer (?:waiting|ended)/g;
    const seen = (s.output().match(events) ?? []).length;
    for (let i = 0; i < EXPORTS; i++) unreadExport(s, 'c', sockets);
    await logLines(s, events, seen + EXPORTS);
  } finally {
    clearInterval(sample);
  }
  const held = peak - idle;
  assert.ok(held <= BOUND + 160 * MiB,
    `${(held / MiB).toFixed(0)} MiB more than idle at the peak with ${EXPORTS} unread exports of 12 MiB documents and a bound of ${BOUND / MiB} MiB`);
});
