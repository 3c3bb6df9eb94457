// No answer waits behind another's: one key's import whose results (about 90 bytes of error for
// each 2-byte line) come to ten times the unread-answer bound, on a connection that reads none
// of them, holds no more than a piece of the ledger; meanwhile /health, another key's one-hit
// search and its GET /collections answer 200, and the importer's connection is still open and
// unread when they have. Over HTTP/1.1 and h2c (stream windows of 0: no answer byte leaves).
// Answers that waited for room would answer 503 a second and a half after they began (seam), so
// the test waits on the answers themselves, never on a time. Read whole, the answer that went
// out in pieces is every line's result, in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { connect } from 'node:net';
import { startServer } from './harness.mjs';

const MiB = 1 << 20;
const BOUND = 4 * MiB;
const LINES = 450000;  // 0.9 MB of '{' lines: about 41 MB of results
const IMPORT = '/collections/mine/documents/import?action=create';
const json = { 'content-type': 'application/json' };

let s;
let importer;  // documents:import on its own collection
let other;     // searches and lists another collection

before(async () => {
  s = await startServer({
    args: ['--max-unread-answer-bytes', String(BOUND), '--max-answer-bytes', String(BOUND / 2)],
    env: { HALVEX_TEST_ROOM_WAIT_MS: '1500' },
  });
  for (const name of ['mine', 'shop']) {
    const r = await s.fetch('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }] }) });
    assert.ok([200, 201].includes(r.status), await r.text());
  }
  const added = await s.fetch('/collections/shop/documents', { method: 'POST', headers: json,
    body: JSON.stringify({ id: '1', title: 'shoe' }) });
  assert.equal(added.status, 201, await added.text());
  const key = async (actions, collections) => {
    const r = await s.fetch('/keys', { method: 'POST', headers: json,
      body: JSON.stringify({ description: 'no answer waits', actions, collections }) });
    const made = await r.json();
    assert.ok([200, 201].includes(r.status), JSON.stringify(made));
    return made.value;
  };
  importer = await key(['documents:import'], ['mine']);
  other = await key(['documents:search', 'collections:list'], ['shop']);
});

after(() => s?.stop());

const body = '{\n'.repeat(LINES);

// The import on a raw HTTP/1.1 connection that stops reading after the first bytes of its
// answer. Resolves { status, stop } once they have come.
function h1Import() {
  const socket = connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  let closed = false;
  socket.on('close', () => { closed = true; });
  return new Promise((resolve) => {
    let got = '';
    socket.on('data', (d) => {
      got += d.toString('latin1', 0, Math.min(d.length, 256));
      const m = /^HTTP\/1\.1 (\d+)/.exec(got);
      if (!m) return;
      socket.pause();
      socket.removeAllListeners('data');
      resolve({ status: Number(m[1]), open: () => !closed, stop: () => socket.destroy() });
    });
    socket.write(`POST ${IMPORT} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${importer}\r\n` +
      `content-type: text/plain\r\ncontent-length: ${body.length}\r\n\r\n${body}`);
  });
}

// The import on an h2c session whose stream windows are 0. Resolves once its HEADERS came.
function h2Import() {
  const session = http2.connect(s.base, { settings: { initialWindowSize: 0 } });
  session.on('error', () => {});
  let closed = false;
  session.on('close', () => { closed = true; });
  const req = session.request({ ':method': 'POST', ':path': IMPORT, 'x-typesense-api-key': importer,
    'content-type': 'text/plain' });
  req.on('error', () => {});
  req.end(body);
  return new Promise((resolve) => {
    req.on('response', (h) => resolve({ status: h[':status'], open: () => !closed && !req.closed,
      stop: () => session.destroy() }));
  });
}

for (const [protocol, start] of [['HTTP/1.1', h1Import], ['h2c', h2Import]]) {
  test(`${protocol}: an unread import answer ten times the bound keeps no other answer waiting`, async () => {
    const unread = await start();
    try {
      assert.equal(unread.status, 200);
      const asks = [
        ['/health, no key', '/health', {}],
        ['another key\'s one-hit search', '/collections/shop/documents/search?q=shoe&query_by=title', { 'x-typesense-api-key': other }],
        ['another key\'s GET /collections', '/collections', { 'x-typesense-api-key': other }],
        ['the importer\'s own /health', '/health', { 'x-typesense-api-key': importer }],
      ];
      const answers = await Promise.all(asks.map(async ([what, path, headers]) => {
        const r = await fetch(`${s.base}${path}`, { headers });
        return [what, r.status, await r.text()];
      }));
      for (const [what, status, text] of answers) assert.equal(status, 200, `${what}: ${text.slice(0, 200)}`);
      assert.match(answers[1][2], /"found":1/);
      assert.ok(unread.open(), 'the importer was still holding its answer');
    } finally {
      unread.stop();
    }
  });
}

test('an answer that went out in pieces is whole: every line\'s result, in order', async () => {
  const lines = 200000;
  const r = await fetch(`${s.base}${IMPORT}`, { method: 'POST',
    headers: { 'x-typesense-api-key': importer, 'content-type': 'text/plain' },
    body: `${'{\n'.repeat(lines - 1)}{"id":"ok","title":"fine"}` });
  assert.equal(r.status, 200);
  const text = await r.text();
  assert.ok(text.length > BOUND, `${text.length} bytes`);
  const results = text.split('\n');
  assert.equal(results.length, lines);
  for (const line of results.slice(0, -1)) assert.equal(JSON.parse(line).success, false);
  assert.equal(JSON.parse(results.at(-1)).success, true);
});
