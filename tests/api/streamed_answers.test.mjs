// What streamed answers hold while their readers wait, all connections together: one key opens
// many exports of large documents and reads none of them. Everything an export holds counts
// among the answers waiting for their readers (max_unread_answer_bytes, 32 MiB here, half of it
// per key): its queued chunks, the chunk its connection writes and the documents its producer
// has converted, for which it takes room before it converts them. So the server holds the
// bound beside what it held idle, however many exports are open, where it held every export
// whole at first and a batch per export after. A second key's search and export are answered
// meanwhile. The figures are the kernel's
// (RssAnon of /proc: the mapped index files do not count), read once every export has found its
// queue full or the ledger without room (a log line under HALVEX_TEST_EXPORT_EVENTS), and
// again until the quiet trim has given back what the conversions freed, with generous margins:
// no figure depends on the machine's speed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import { startOn, tempDir } from './harness.mjs';

const MiB = 1 << 20;
const BOUND = 32 * MiB;
// 800 documents of 200 KiB: 156 MiB in each export.
const DOCS = 800;
const PAD = 200 * 1024;
// Many more streams than the bound holds batches of: what one holds beyond the bound must not
// add up.
const STREAMS = 100;
// A chunk: at most 1 MiB and a document.
const CHUNK = MiB + PAD + 1024;
// Growth allowed beside the bound, whatever the count of streams (arenas, buffers, the
// connections' own state, a document or two per pool thread converted past its guess).
const MARGIN = 96 * MiB;
// A smaller collection: 12 MiB in each export, many exported at once.
const MID_DOCS = 60;
const MID_EXPORTS = 40;
const json = { 'content-type': 'application/json' };

const dir = tempDir('streamed-answers');
let s;
let reader;  // the key whose exports are never read
let other;   // a second key
let many;    // a key whose many exports share its half of the bound, all read
let idle;    // resident anonymous bytes of the quiet server
const sockets = [];

function anonBytes() {
  const line = readFileSync(`/proc/${s.child.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('RssAnon:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

// Waits until the log holds `n` lines matching `re` (global); fails, naming its guard, once a
// minute has passed without a new one.
async function logLines(re, n) {
  const STILL_MS = 60000;
  let seen = -1;
  let until = 0;
  for (;;) {
    const found = s.output().match(re) ?? [];
    if (found.length >= n) return found;
    if (found.length > seen) {
      seen = found.length;
      until = Date.now() + STILL_MS;
    }
    if (Date.now() > until) {
      throw new Error(`no-progress guard: ${found.length} of ${n} lines ${re}, none new for ${STILL_MS / 1000} s:\n${s.output().slice(-3000)}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Imports `lines` into `name` a few documents to a request: one import of the whole 156 MiB
// needs several times its body of the import admission, which a machine short of memory may
// not give it (the server then refuses it while its body is still being sent).
async function importLines(name, lines) {
  const PER = 25;
  for (let at = 0; at < lines.length; at += PER) {
    const imported = await s.call(`/collections/${name}/documents/import?action=create`,
      { method: 'POST', body: lines.slice(at, at + PER).join('\n') });
    const text = await imported.text();
    assert.equal(imported.status, 200, text.slice(0, 300));
    assert.doesNotMatch(text, /"success":false/);
  }
}

before(async () => {
  s = await startOn(dir, {
    args: ['--max-unread-answer-bytes', String(BOUND), '--max-answer-bytes', String(BOUND / 2), '--query-timeout-ms', '60000'],
    // A request that found no room would answer 503 two seconds later.
    env: { HALVEX_TEST_EXPORT_EVENTS: '1', HALVEX_TEST_ROOM_WAIT_MS: '2000' },
  });
  const r = await s.call('/collections', { method: 'POST', headers: json,
    body: JSON.stringify({ name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
  assert.equal(r.status, 200, await r.text());
  const pad = 'x'.repeat(PAD);
  const lines = Array.from({ length: DOCS }, (_, i) => JSON.stringify({ id: String(i), title: `doc ${i}`, pad }));
  await importLines('big', lines);
  const key = async (description) => {
    const made = await s.call('/keys', { method: 'POST', headers: json,
      body: JSON.stringify({ description, actions: ['*'], collections: ['big'] }) });
    const body = await made.json();
    assert.equal(made.status, 200, JSON.stringify(body));
    return body.value;
  };
  reader = await key('never reads');
  other = await key('reads');
  const mid = await s.call('/collections', { method: 'POST', headers: json,
    body: JSON.stringify({ name: 'mid', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
  assert.equal(mid.status, 200, await mid.text());
  const midLines = lines.slice(0, MID_DOCS);
  await importLines('mid', midLines);
  const made = await s.call('/keys', { method: 'POST', headers: json,
    body: JSON.stringify({ description: 'many exports', actions: ['*'], collections: ['mid'] }) });
  many = (await made.json()).value;
  idle = anonBytes();
});

after(async () => {
  for (const socket of sockets) socket.destroy();
  if (s && s.child.exitCode === null) s.child.kill('SIGKILL');
  if (s) await s.closed;
});

// Sends the export's GET on a connection of its own and never reads its answer.
function unreadExport() {
  const socket = connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  socket.pause();
  sockets.push(socket);
  socket.write(`GET /collections/big/documents/export HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${reader}\r\n\r\n`);
}

test('exports that are never read hold the unread-answer bound, however many they are, and another key is answered', async () => {
  const events = /Export producer (?:waiting|ended) collection=big[^\n]*/g;
  const seen = (s.output().match(events) ?? []).length;
  for (let i = 0; i < STREAMS; i++) unreadExport();
  // Each export's producer has found its queue full (or, with nothing to stop it, ended).
  const found = (await logLines(events, seen + STREAMS)).slice(seen);
  const first = anonBytes();

  // Meanwhile the second key: a search, and an export read whole.
  const searched = await fetch(`${s.base}/collections/big/documents/search?q=*&query_by=title&per_page=3&include_fields=id`,
    { headers: { 'x-typesense-api-key': other } });
  const found3 = await searched.json();
  assert.equal(searched.status, 200, JSON.stringify(found3));
  assert.equal(found3.found, DOCS);
  const exported = await fetch(`${s.base}/collections/big/documents/export?include_fields=id`,
    { headers: { 'x-typesense-api-key': other } });
  const text = await exported.text();
  assert.equal(exported.status, 200, text.slice(0, 300));
  assert.equal(text.split('\n').length, DOCS);

  // What the exports hold, once what their conversions freed has gone back (the other key's
  // export, read whole, asks for the quiet trim): on a loaded machine more threads convert at
  // once, and their arenas keep more of what they freed for a while.
  const limit = idle + BOUND + MARGIN;
  const GUARD_MS = 60000;
  let held = Math.max(first, anonBytes());
  const until = Date.now() + GUARD_MS;
  while (held > limit && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
    held = anonBytes();
  }
  const queued = found.map((l) => Number(/queued_bytes=(\d+)/.exec(l)?.[1] ?? NaN));
  assert.ok(held <= limit,
    `${(idle / MiB).toFixed(0)} MiB idle, ${((held - idle) / MiB).toFixed(0)} MiB more with ${STREAMS} unread exports ` +
    `when the ${GUARD_MS / 1000} s guard for the memory to come back ran out ` +
    `(allowed ${((limit - idle) / MiB).toFixed(0)}); queued when full: ${queued.map((b) => (b / MiB).toFixed(1)).join(', ')} MiB`);
  // Every producer waits, its queue within the key's half of the bound.
  for (const line of found) assert.match(line, /Export producer waiting/);
  for (const bytes of queued) assert.ok(bytes <= BOUND / 2 + CHUNK, `${bytes} bytes queued`);
});

// Many more exports of one key than its half of the bound holds batches of, all read at once:
// every one ends whole. A producer without room for its next batch sends the chunk it was
// joining as it is, so that what waits for room holds only what its reader takes.
test('exports of one key that share its half of the bound all end when they are read', { timeout: 240000 }, async () => {
  const exports = Array.from({ length: MID_EXPORTS }, async () => {
    const r = await fetch(`${s.base}/collections/mid/documents/export`, { headers: { 'x-typesense-api-key': many } });
    const text = await r.text();
    assert.equal(r.status, 200, text.slice(0, 300));
    return text.split('\n').map((line) => JSON.parse(line).id);
  });
  const expected = Array.from({ length: MID_DOCS }, (_, i) => String(i));
  for (const ids of await Promise.all(exports)) assert.deepEqual(ids, expected);
});
