// Answers a client never reads hold the server's memory only so long and so much: an HTTP/1.1
// answer (whole or streamed) whose client takes nothing for the head time-out is cut off and
// its connection closed, and an HTTP/2 connection whose client reads nothing gets no further
// answer made once one large answer waits for it. The head time-out (60 s) is shortened by
// HALVEX_TEST_HEAD_TIMEOUT_MS; nothing waits on the clock beyond the bound that turns a
// connection never closed into a failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { connect } from 'node:net';
import { startOn, stopChild, tempDir } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, get, headers, rawConnection, settings, windowUpdate } from './h2_frames.mjs';

const KEY = 'test-key';
// Long enough that a loaded machine sends each request head in time.
const HEAD_MS = 3000;
// A server that never closes the connection fails the test after this; a loaded machine
// closes it far sooner.
const BOUND_MS = 30000;
// 50 documents of 500 KB: an answer of 25 MB, far more than the loopback socket buffers.
const DOCS = 50;
const PAD = 500 * 1024;

// One request on a connection of its own: with a head time-out of a second the server closes
// idle connections a pooled client would try to reuse. Resolves { status, text }.
function exchange(method, path, body, type = 'text/plain') {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: s.port, method, path, agent: false,
      headers: { 'x-typesense-api-key': KEY, 'content-type': type } }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

let s;
before(async () => {
  // The 25 MB import is loaded by a server without the short head time-out (a loaded machine
  // may pause longer than it between the body's bytes), which is then started again with it.
  const dir = tempDir('unread');
  s = await startOn(dir);
  const made = await exchange('POST', '/collections', JSON.stringify({
    name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false, optional: true }],
  }), 'application/json');
  assert.equal(made.status, 200, made.text);
  const lines = Array.from({ length: DOCS }, (_, i) => JSON.stringify({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(PAD) }));
  const imported = await exchange('POST', '/collections/big/documents/import?action=create', lines.join('\n'));
  assert.equal(imported.status, 200);
  assert.doesNotMatch(imported.text, /"success":false/);
  await stopChild(s.child);
  s = await startOn(dir, {
    args: ['--log-level', 'debug'],
    env: { HALVEX_TEST_HEAD_TIMEOUT_MS: String(HEAD_MS) },
  });
  const count = await exchange('GET', '/collections/big');
  assert.equal(JSON.parse(count.text).num_documents, DOCS);
});

after(async () => {
  if (s && s.child.exitCode === null) s.child.kill('SIGKILL');
  if (s) await s.closed;
});

async function untilLogged(pattern, times) {
  const until = Date.now() + BOUND_MS;
  while ((s.output().match(pattern) ?? []).length < times) {
    if (Date.now() > until) throw new Error(`never logged ${pattern} ${times} times:\n${s.output().slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// One request on a raw socket whose client reads nothing until the server has given up on it.
test('HTTP/1.1: an answer the client does not take is cut off after the head time-out', async () => {
  const cases = [
    ['search', `/collections/big/documents/search?q=*&query_by=title&per_page=${DOCS}`, DOCS * PAD],
    ['export', '/collections/big/documents/export', DOCS * PAD],
  ];
  let closings = 0;
  for (const [what, path, size] of cases) {
    const socket = connect(s.port, '127.0.0.1');
    socket.on('error', () => {});
    const closed = new Promise((r) => socket.on('close', r));
    try {
      socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${KEY}\r\n\r\n`);
      // No reader: the socket stays paused, the kernel's buffers fill and the server's write
      // stops. It must give up on its own.
      closings += 1;
      await untilLogged(/HTTP answer not taken, connection closed/g, closings);
      let got = 0;
      socket.on('data', (d) => (got += d.length));
      await closed;
      assert.ok(got > 0 && got < size, `${what}: ${got} of ${size} bytes before the close`);
    } finally {
      socket.destroy();
    }
  }
  // A client that reads gets the whole answer.
  const r = await exchange('GET', `/collections/big/documents/search?q=*&query_by=title&per_page=${DOCS}`);
  assert.equal(r.status, 200);
  assert.equal(JSON.parse(r.text).hits.length, DOCS);
});

// Stream windows of 0 (no answer byte can be sent) and 8 searches of 2 MB answers each: the
// first answer alone is over the connection's budget, so no other is made (nor made and
// dropped) before the idle connection closes.
test('HTTP/2: a client that reads nothing gets one large answer made, not one per stream', async () => {
  const searches = [];
  for (let i = 0; i < 8; i++) {
    searches.push(headers(2 * i + 1, get('/collections/big/documents/search?q=*&query_by=title&per_page=4', KEY),
      FLAG.END_HEADERS | FLAG.END_STREAM));
  }
  const conn = rawConnection(s.port);
  try {
    conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]),
      windowUpdate(0, 2 ** 31 - 1 - 65535), ...searches]));
    const closedBy = setTimeout(() => conn.socket.destroy(new Error('never closed')), BOUND_MS);
    await conn.closed;
    clearTimeout(closedBy);
    const made = conn.frames.filter((f) => f.type === TYPE.HEADERS).length;
    assert.equal(made, 1, `${made} answers of 2 MB made for a client that reads none`);
    // Nor made and dropped: once an answer is large the next waits for the client.
    assert.equal((s.output().match(/HTTP\/2 answer dropped/g) ?? []).length, 0);
  } finally {
    conn.socket.destroy();
  }
});
