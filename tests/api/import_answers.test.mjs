// What an import whose lines fail holds, and how its answer goes out: the result lines are
// kept compact while the import runs and leave in pieces as the client reads them, so that a
// body of short failing lines (an answer 40-50 times its size) holds a few times its body, and
// an answer its client does not read holds up neither /health nor another key's search.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';
import { startServer } from './harness.mjs';

const MiB = 1 << 20;
const json = { 'content-type': 'application/json' };
const status = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

let srv;
before(async () => {
  // A small ledger: a whole answer of the failing lines below would pass it many times over.
  srv = await startServer({ args: ['--max-unread-answer-bytes', String(16 * MiB), '--max-answer-bytes', String(4 * MiB)] });
  const r = await srv.fetch('/collections', {
    method: 'POST',
    headers: json,
    body: JSON.stringify({ name: 'notes', fields: [{ name: 'title', type: 'string' }] }),
  });
  assert.equal(r.status, 200);
});
after(async () => {
  await srv?.stop();
});

test('an import of failing lines holds a few times its body and answers every line', async () => {
  const pid = srv.child.pid;
  const lines = 3_000_000;
  const body = '{\n'.repeat(lines);
  const idle = status(pid, 'VmRSS');
  // The peak is the kernel's: reset it to the resident set now, read it after the answer.
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const r = await srv.fetch('/collections/notes/documents/import', { method: 'POST', body });
  assert.equal(r.status, 200);
  const text = await r.text();
  const peak = status(pid, 'VmHWM');
  const got = text.split('\n');
  assert.equal(got.length, lines);
  assert.match(got[0], /^\{"success": false, "error": "Invalid JSON: [^"]+ at line 1 column 1"\}$/);
  assert.ok(got.every((l) => l === got[0]), 'every line answers the same error');
  // Today's answer is 45 times the body; the lines, results and answer held stay within 8.
  assert.ok(peak - idle < 8 * body.length,
    `peak ${(peak / MiB).toFixed(1)} MiB from ${(idle / MiB).toFixed(1)} MiB for a ${body.length / MiB} MiB body`);

  // Every kind of line beside each other, with every option: one line each, in body order.
  const mixed = [
    '{"id":"a","title":"one"}',
    '{',
    '{"id":"b"}',
    '{"id":"c","title":"three"}',
    '[1,2]',
    '{',
  ].join('\n');
  for (const query of ['', '?return_id=true', '?return_doc=true', '?return_id=true&return_doc=true']) {
    const m = await srv.fetch(`/collections/notes/documents/import${query}`, { method: 'POST', body: mixed });
    assert.equal(m.status, 200, query);
    const out = (await m.text()).split('\n');
    assert.equal(out.length, 6, query);
    assert.deepEqual(out.map((l) => JSON.parse(l).success), [true, false, false, true, false, false], query);
    assert.equal(out[1], out[5], query);
  }
});

// A raw connection that sends an import and stops reading once the answer has begun.
function unreadImport(port, key, body) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('error', reject);
    socket.once('data', (d) => {
      socket.pause();
      resolve({ socket, head: d.toString('latin1', 0, 64) });
    });
    socket.on('connect', () => {
      socket.write(`POST /collections/notes/documents/import HTTP/1.1\r\nHost: x\r\nX-TYPESENSE-API-KEY: ${key}\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`);
      socket.write(body);
    });
  });
}

test('an import answer its client does not read holds up neither /health nor another key', async () => {
  const made = await srv.fetch('/keys', {
    method: 'POST',
    headers: json,
    body: JSON.stringify({ description: 'reader', actions: ['documents:search'], collections: ['notes'] }),
  });
  assert.equal(made.status, 200);
  const reader = (await made.json()).value;
  // An answer of about 180 MB, eleven times the ledger's bound.
  const { socket, head } = await unreadImport(srv.port, srv.apiKey, '{\n'.repeat(2_000_000));
  try {
    assert.match(head, /^HTTP\/1\.1 200 /);
    const health = await fetch(`${srv.base}/health`);
    assert.equal(health.status, 200);
    const search = await fetch(`${srv.base}/collections/notes/documents/search?q=*&query_by=title`, {
      headers: { 'X-TYPESENSE-API-KEY': reader },
    });
    assert.equal(search.status, 200, await search.clone().text());
    assert.equal(typeof (await search.json()).found, "number");
  } finally {
    socket.destroy();
  }
});
