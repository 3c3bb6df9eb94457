// Exports against a small unread-answer bound (max_unread_answer_bytes): the streams of one key
// that read at full speed end beside each other and beside a stream of the key that is never
// read, and what an export converts stays within the room it took, whatever the documents it
// converted before weighed. Memory figures are the kernel's (RssAnon), with generous margins.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { startOn, tempDir, until } from './harness.mjs';
import { MiB, KEY, json, collection, unreadExport, anonBytes, logLines } from './export_fixtures.mjs';

const sockets = [];
const servers = [];
const sessions = [];

after(async () => {
  for (const socket of sockets) socket.destroy();
  for (const session of sessions) session.destroy();
  for (const s of servers) if (s.child.exitCode === null) s.child.kill('SIGKILL');
  await Promise.all(servers.map((s) => s.closed));
});

async function serve(bound) {
  const s = await startOn(tempDir('export-room'), {
    args: ['--max-unread-answer-bytes', String(bound), '--max-answer-bytes', String(bound / 2)],
    env: { HALVEX_TEST_EXPORT_EVENTS: '1' },
  });
  servers.push(s);
  return s;
}

const pad = (i, bytes) => ({ id: String(i).padStart(5, '0'), title: `doc ${i}`, pad: 'x'.repeat(bytes) });

// An export read whole: its ids. The guard is on progress, not on the whole read: the test fails
// (naming the guard) once no byte has come for `stillMs`, a wedge, however long the export takes
// on a loaded machine.
async function readExport(s, name, stillMs = 120000) {
  const stop = new AbortController();
  let timer;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => stop.abort(), stillMs);
  };
  arm();
  try {
    const r = await fetch(`${s.base}/collections/${name}/documents/export`,
      { headers: { 'x-typesense-api-key': KEY }, signal: stop.signal });
    const decoder = new TextDecoder();
    let text = '';
    for await (const chunk of r.body) {
      arm();
      text += decoder.decode(chunk, { stream: true });
    }
    text += decoder.decode();
    assert.equal(r.status, 200, text.slice(0, 200));
    return text.split('\n').map((line) => JSON.parse(line).id);
  } catch (e) {
    if (stop.signal.aborted) assert.fail(`no-progress guard: the export sent nothing for ${stillMs / 1000} s`);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

// A server with ten documents of 3 MiB, its memory once they have settled, and how many of its
// producers had waited or ended by then.
async function largeDocuments(bound) {
  const s = await serve(bound);
  await collection(s, 'c', Array.from({ length: 10 }, (_, i) => pad(i, 3 * MiB)));
  await new Promise((r) => setTimeout(r, 1000));
  const events = /Export producer (?:waiting|ended)/g;
  return { s, idle: anonBytes(s), events, seen: (s.output().match(events) ?? []).length };
}

// Memory within `limit` of `idle` once the quiet trim has run: another key reads a whole export
// (its answer, given back, asks for the trim), and what the exports' conversions left free in
// the threads' arenas goes back. What the unread exports still hold stays.
async function heldAfterTrim(s, idle, limit) {
  const r = await s.call('/keys', { method: 'POST', headers: json,
    body: JSON.stringify({ description: 'reader', actions: ['*'], collections: ['*'] }) });
  const key = (await r.json()).value;
  const text = await (await fetch(`${s.base}/collections/c/documents/export`, { headers: { 'x-typesense-api-key': key } })).text();
  assert.ok(text.length > 8 * MiB);
  let held = 0;
  await until('memory within the bound', () => {
    held = anonBytes(s) - idle;
    return held <= limit;
  }, 30000).catch(() => {});
  return held;
}

// Batches of 100 KiB documents come to more than the key's half of an 8 MiB bound, and one
// document alone passes it: a producer waiting for room holds nothing its stream's neighbours
// wait for, so each gets its turn.
test('exports of one key whose batches pass its half all end when they are read', async () => {
  const s = await serve(8 * MiB);
  const docs = Array.from({ length: 120 }, (_, i) => pad(i, 100 * 1024));
  docs.push(pad(120, 5 * MiB));
  await collection(s, 'c', docs);
  const expected = docs.map((d) => d.id);
  const ids = await Promise.all([0, 1, 2].map(() => readExport(s, 'c')));
  for (const got of ids) assert.deepEqual(got, expected);
});

// An export of a key whose client never reads holds the key's half until its connection is cut
// for taking nothing (60 s); another export of the key, read at full speed, ends meanwhile.
test('an export read at full speed ends while another export of its key is never read', async () => {
  const s = await serve(32 * MiB);
  const docs = Array.from({ length: 200 }, (_, i) => pad(i, 200 * 1024));
  await collection(s, 'c', docs);
  const seen = (s.output().match(/Export producer waiting/g) ?? []).length;
  const unread = unreadExport(s, 'c', sockets);
  let cut = false;
  unread.on('close', () => { cut = true; });
  await logLines(s, /Export producer waiting/g, seen + 1);
  const ids = await readExport(s, 'c', 45000);
  assert.equal(cut, false, 'the unread export was cut first');
  assert.deepEqual(ids, docs.map((d) => d.id));
});

// Six hundred small documents size the next batch at thousands of documents; the large ones
// after them must not all be converted at once for one client that reads nothing.
test('an export holds its room whatever the documents it converted before weighed', async () => {
  const BOUND = 32 * MiB;
  const s = await serve(BOUND);
  const docs = [...Array.from({ length: 600 }, (_, i) => pad(i, 100)),
    ...Array.from({ length: 200 }, (_, i) => pad(600 + i, MiB))];
  await collection(s, 'c', docs);
  await new Promise((r) => setTimeout(r, 1000));
  const idle = anonBytes(s);
  const seen = (s.output().match(/Export producer waiting[^\n]*/g) ?? []).length;
  unreadExport(s, 'c', sockets);
  const [line] = (await logLines(s, /Export producer waiting[^\n]*/g, seen + 1)).slice(seen);
  const held = anonBytes(s) - idle;
  const queued = Number(/queued_bytes=(\d+)/.exec(line)[1]);
  assert.ok(queued <= BOUND / 2 + 2 * MiB, `${(queued / MiB).toFixed(1)} MiB queued for a key half of ${BOUND / 2 / MiB} MiB`);
  assert.ok(held <= BOUND + 64 * MiB, `${(held / MiB).toFixed(0)} MiB more than idle with a bound of ${BOUND / MiB} MiB`);
});

// Each export's first document is converted on a guess of its size: exports of large documents
// that nobody reads must not each hold one beyond the bound.
test('exports of large documents never read hold the bound, however many they are', async () => {
  const BOUND = 32 * MiB;
  const EXPORTS = 60;
  const { s, idle, events, seen } = await largeDocuments(BOUND);
  for (let i = 0; i < EXPORTS; i++) unreadExport(s, 'c', sockets);
  await logLines(s, events, seen + EXPORTS);
  const held = await heldAfterTrim(s, idle, BOUND + 48 * MiB);
  assert.ok(held <= BOUND + 48 * MiB,
    `${(held / MiB).toFixed(0)} MiB more than idle with ${EXPORTS} unread exports and a bound of ${BOUND / MiB} MiB`);
  for (const socket of sockets) assert.equal(socket.destroyed, false, 'an export was cut');
});

// The same over one h2c connection whose client opens its windows wide and reads nothing: each
// stream's piece is sent whole into the client's buffers, and the piece is not kept while the
// stream waits for room for its next one.
test('h2c streams of large documents never read hold the bound, however many they are', async () => {
  const BOUND = 32 * MiB;
  const STREAMS = 40;
  const { s, idle, events, seen } = await largeDocuments(BOUND);
  const session = http2.connect(s.base, { settings: { initialWindowSize: 2 ** 31 - 1 } });
  session.on('error', () => {});
  sessions.push(session);
  session.on('connect', () => session.setLocalWindowSize(2 ** 31 - 1));
  for (let i = 0; i < STREAMS; i++) {
    const stream = session.request({ ':path': '/collections/c/documents/export', 'x-typesense-api-key': KEY });
    stream.on('error', () => {});
    stream.pause();
  }
  await logLines(s, events, seen + STREAMS);
  const held = await heldAfterTrim(s, idle, BOUND + 48 * MiB);
  assert.ok(held <= BOUND + 48 * MiB,
    `${(held / MiB).toFixed(0)} MiB more than idle with ${STREAMS} unread h2c exports and a bound of ${BOUND / MiB} MiB`);
  assert.equal(session.closed, false);
});

// Exports read whole hold little at a time but pass much through the converting threads'
// arenas: once they have ended, the quiet trim gives that back.
test('memory comes back once exports read whole have ended', async () => {
  const s = await serve(512 * MiB);
  await collection(s, 'c', Array.from({ length: 150 }, (_, i) => pad(i, 200 * 1024)));
  await new Promise((r) => setTimeout(r, 1500));
  const idle = anonBytes(s);
  const ids = await Promise.all(Array.from({ length: 16 }, () => readExport(s, 'c')));
  for (const got of ids) assert.equal(got.length, 150);
  let held = 0;
  const GUARD_MS = 60000;
  await until('memory back near idle', () => {
    held = anonBytes(s) - idle;
    return held <= 24 * MiB;
  }, GUARD_MS).catch(() => {});
  assert.ok(held <= 24 * MiB,
    `${(held / MiB).toFixed(0)} MiB more than idle when the ${GUARD_MS / 1000} s guard for the memory to come back ran out`);
});
