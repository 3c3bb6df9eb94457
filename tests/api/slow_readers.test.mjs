// What answers waiting for their readers hold, all connections together: one key whose clients
// open many connections, each asking for an 8 MiB answer and reading none of it, holds at most
// half of max_unread_answer_bytes (set to 20 MiB here); its answers that find no room are
// dropped and wait for it, then answer 503 with Retry-After, while a second key's large search
// and its write are answered meanwhile. Once the clients close, the memory comes back. On
// HTTP/1.1 (a search, a multi-search and an MCP search call) and on h2c (stream windows of 0: no answer byte
// leaves the server); an answer that waited is made once its key's room comes back, over TLS
// (HTTP/1.1 and h2 by ALPN) too. The
// figures are the kernel's (RssAnon of /proc: the mapped index files do not count), read with
// generous margins. The waits end by a seam (HALVEX_TEST_ROOM_WAIT_MS) a second and a half
// after they begin, and the query time-out is far beyond any search here, so no figure depends
// on the machine's speed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { connect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { readFileSync } from 'node:fs';
import { freePort, h2Post, selfSignedCertificate, spawnHalvex, startOn, stopChild, tempDir } from './harness.mjs';

const MiB = 1 << 20;
const BOUND = 20 * MiB;
// 16 documents of 512 KiB: one answer holds 8 MiB, whole until its last byte is taken.
const DOCS = 16;
const PAD = 512 * 1024;
const CONNECTIONS = 16;
// Answers still being made are on their own account (the answers being built), set here so that
// what the server may hold is the two bounds together, however loaded the machine.
const BUILT = 48 * MiB;
// Growth the test allows beside what the bounds let answers hold (arenas, buffers).
const MARGIN = 32 * MiB;
const SETTLE_MS = 15000;
// After the clients close: a search that passed the last worker's budget was made on a pool
// thread, whose arena keeps its free top (up to the 8 MiB trim threshold) until that thread
// frees again; what must come back is the answers, within 100 MB of idle.
const AFTER_MARGIN = 64 * MiB;
const SEARCH = `/collections/big/documents/search?q=*&query_by=title&per_page=${DOCS}`;
const MCP_SEARCH = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
  params: { name: 'search', arguments: { collection: 'big', q: '*', query_by: 'title', per_page: DOCS } } });
const MULTI_SEARCH = JSON.stringify({ searches: [{ collection: 'big', q: '*', query_by: 'title', per_page: DOCS }] });
const json = { 'content-type': 'application/json' };

const dir = tempDir('slow-readers');
// A search answer of at most the key's half, as the start-up requires.
const serverArgs = ['--query-timeout-ms', '60000', '--max-answer-bytes', String(BOUND / 2)];
let s;
let reader;  // the search-only key whose clients read nothing
let other;   // a second key: searches the collection and writes its own
let writer;  // a third key: reads slowly and writes
let idle;    // resident anonymous bytes of the quiet server
before(async () => {
  s = await startOn(dir, { args: serverArgs,
    env: { HALVEX_MAX_UNREAD_ANSWER_BYTES: String(BOUND), HALVEX_TEST_ROOM_WAIT_MS: '1500',
      HALVEX_TEST_MEMORY_LEDGER: `answers_built=${BUILT}` } });
  for (const [name, extra] of [['big', [{ name: 'pad', type: 'string', index: false }]], ['notes', []]]) {
    const r = await s.call('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }, ...extra] }) });
    assert.equal(r.status, 200, await r.text());
  }
  const lines = Array.from({ length: DOCS }, (_, i) => JSON.stringify({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(PAD) }));
  const imported = await s.call('/collections/big/documents/import?action=create', { method: 'POST', body: lines.join('\n') });
  assert.equal(imported.status, 200);
  assert.doesNotMatch(await imported.text(), /"success":false/);
  const key = async (actions, collections) => {
    const r = await s.call('/keys', { method: 'POST', headers: json,
      body: JSON.stringify({ description: 'slow readers', actions, collections }) });
    const made = await r.json();
    assert.equal(r.status, 200, JSON.stringify(made));
    return made.value;
  };
  reader = await key(['documents:search'], ['big']);
  other = await key(['*'], ['big', 'notes']);
  writer = await key(['*'], ['big', 'notes']);
  // A quiet server that has answered the large search once, after its quiet trim.
  await searchWhole(reader);
  await new Promise((r) => setTimeout(r, 2500));
  idle = anonBytes();
});

after(async () => {
  if (s && s.child.exitCode === null) s.child.kill('SIGKILL');
  if (s) await s.closed;
});

function anonBytes() {
  const line = readFileSync(`/proc/${s.child.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('RssAnon:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

// Polls until the resident anonymous memory is at most `limit`, for `ms` at most: the last
// figure read.
async function anonWithin(limit, ms) {
  const until = Date.now() + ms;
  let now = anonBytes();
  while (now > limit && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
    now = anonBytes();
  }
  return now;
}

async function searchWhole(key) {
  const r = await fetch(`${s.base}${SEARCH}`, { headers: { 'x-typesense-api-key': key } });
  const text = await r.text();
  assert.equal(r.status, 200, text.slice(0, 300));
  assert.equal(JSON.parse(text).hits.length, DOCS);
}

// A request on a raw HTTP/1.1 connection that reads the answer's first bytes and then nothing
// until read() is called; a refusal is read whole. `answer` resolves { status, head, body } once
// the head has come; read() resolves the whole answer's text.
function h1Unread(method = 'GET', path = SEARCH, body = '', tls = false, key = reader) {
  const socket = tls
    ? tlsConnect({ port: s.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
    : connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  let got = Buffer.alloc(0);
  let whole = null;
  const answer = new Promise((resolve) => {
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = got.toString('latin1', 0, end);
      const status = Number(/^HTTP\/1\.1 (\d+)/.exec(head)[1]);
      const length = Number(/content-length: (\d+)/i.exec(head)?.[1] ?? 0);
      if (got.length >= end + 4 + length) {
        whole?.(got.toString('utf8', end + 4, end + 4 + length));
        resolve({ status, head, body: got.toString('utf8', end + 4, end + 4 + length) });
      } else if (status === 200 && !whole) {
        socket.pause();
        resolve({ status, head });
      }
    });
    socket.on('close', () => resolve({ status: 0, head: '' }));
  });
  const length = body ? `content-type: application/json\r\ncontent-length: ${Buffer.byteLength(body)}\r\n` : '';
  socket.write(`${method} ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${key}\r\n${length}\r\n${body}`);
  const read = () => new Promise((resolve) => {
    whole = resolve;
    socket.resume();
  });
  return { answer, read, close: () => socket.destroy() };
}

// The large search on an h2c session of its own whose stream windows are 0: no answer byte can
// leave the server. Resolves { status, head } once the answer's HEADERS have come.
function h2Unread(tls = false) {
  const session = http2.connect(`${tls ? 'https' : 'http'}://127.0.0.1:${s.port}`,
    { rejectUnauthorized: false, settings: { initialWindowSize: 0 } });
  session.on('error', () => {});
  const req = session.request({ ':path': SEARCH, 'x-typesense-api-key': reader });
  req.on('error', () => {});
  const answer = new Promise((resolve) => {
    req.on('response', (h) => resolve({ status: h[':status'], head: `retry-after: ${h['retry-after']}` }));
    req.on('close', () => resolve({ status: 0, head: '' }));
  });
  return { answer, close: () => session.destroy() };
}

let refusals = 0;
// [protocol, client, whether the memory figures are read]. A multi-search and the agent's
// search tool build their answers on pool threads that keep pages the quiet trim does not take
// back (35 to 55 MiB after 16 requests of 8 MiB answers, as before the bound): those figures are
// not the bound's, so these cases check what the bound does, not the memory.
const cases = [
  ['HTTP/1.1', () => h1Unread(), true],
  ['h2c', () => h2Unread(), true],
  ['multi-search over HTTP/1.1', () => h1Unread('POST', '/multi_search', MULTI_SEARCH), false],
  ['MCP over HTTP/1.1', () => h1Unread('POST', '/api/mcp', MCP_SEARCH), false],
];
for (const [protocol, open, measured] of cases) {
  test(`${protocol}: one key's unread answers hold at most its half, and another key is answered`, async () => {
    const clients = Array.from({ length: CONNECTIONS }, () => open());
    try {
      // Meanwhile the second key's search of the same size, read whole, and its write.
      await searchWhole(other);
      const wrote = await fetch(`${s.base}/collections/notes/documents`, { method: 'POST',
        headers: { ...json, 'x-typesense-api-key': other }, body: JSON.stringify({ id: protocol, title: 'note' }) });
      assert.equal(wrote.status, 201, await wrote.text());

      const answers = await Promise.all(clients.map((c) => c.answer));
      if (measured) {
        const held = await anonWithin(idle + BOUND + BUILT + MARGIN, SETTLE_MS);
        assert.ok(held <= idle + BOUND + BUILT + MARGIN,
          `${(idle / MiB).toFixed(0)} MiB idle, ${((held - idle) / MiB).toFixed(0)} MiB more with ${CONNECTIONS} unread answers of ${DOCS / 2} MiB`);
      }
      // Those that found no room waited for it, then answered 503 (the agent's tool, refused
      // among the answers being built, fails inside its 200).
      const building = /answers being built hold all the memory/;
      for (const a of answers) {
        assert.ok([200, 503].includes(a.status), `${a.status} ${a.head}`);
        if (a.status === 200 && a.body !== undefined && building.test(a.body)) a.status = 503;
        if (a.status !== 503) continue;
        refusals += 1;
        if (building.test(a.body ?? '') && !/^HTTP\/1\.1 503/.test(a.head)) continue;
        assert.match(a.head, /retry-after: 1/i);
        if (a.body !== undefined) {
          // Refused for room among the answers waiting for readers, or among those being built.
          assert.match(JSON.parse(a.body).message,
            /waiting for their readers: read answers as they come, or ask for fewer hits|answers being built hold all the memory/);
        }
      }
      assert.ok(answers.some((a) => a.status === 200), 'one unread answer is held');
      assert.ok(answers.some((a) => a.status === 503), `${answers.map((a) => a.status).join(' ')}: some refused`);
    } finally {
      for (const c of clients) c.close();
    }
    // Closed: what the answers held comes back, and the key is answered again.
    if (measured) {
      const after = await anonWithin(idle + AFTER_MARGIN, SETTLE_MS);
      assert.ok(after <= idle + AFTER_MARGIN, `${((after - idle) / MiB).toFixed(0)} MiB above idle after the clients closed`);
    }
    await searchWhole(reader);
  });
}

// A document written as `key` over HTTP/1.1 or h2c: { status, retry, text }.
async function writeAs(protocol, key, body) {
  const path = '/collections/notes/documents';
  if (protocol === 'HTTP/1.1') {
    const r = await fetch(`${s.base}${path}`, { method: 'POST', headers: { ...json, 'x-typesense-api-key': key }, body });
    return { status: r.status, retry: r.headers.get('retry-after'), text: await r.text() };
  }
  const session = http2.connect(`http://127.0.0.1:${s.port}`);
  session.on('error', () => {});
  try {
    return await h2Post(session, { ':path': path, 'content-type': 'application/json', 'x-typesense-api-key': key }, body);
  } finally {
    session.close();
  }
}

// A write's answer cannot be made again, so it takes its room before it runs: a key whose
// unread answers hold its half waits for room, then is refused with nothing written, while
// another key writes; once its reader has read, the key writes again.
for (const protocol of ['HTTP/1.1', 'h2c']) {
  test(`${protocol}: a write waits for its key's room among the unread answers, then is refused with nothing written`, async () => {
    const unread = h1Unread('GET', SEARCH, '', false, writer);
    try {
      assert.equal((await unread.answer).status, 200);  // 8 MiB held of the key's 10
      const id = `held-${protocol}`;
      // Twice its body of 1.5 MiB does not fit beside it.
      const body = (name) => JSON.stringify({ id: name, title: 'write' }) + ' '.repeat(1.5 * MiB);
      const refused = await writeAs(protocol, writer, body(id));
      assert.equal(refused.status, 503, refused.text.slice(0, 300));
      assert.equal(refused.retry, '1');
      assert.match(JSON.parse(refused.text).message, /waiting for their readers: read answers as they come/);
      refusals += 1;
      assert.equal((await s.call(`/collections/notes/documents/${encodeURIComponent(id)}`)).status, 404);
      // Another key's write of 6 MiB: its room (at most a key's half) fits beside them.
      const beside = await writeAs(protocol, other, body(`${id}-other`) + ' '.repeat(4.5 * MiB));
      assert.equal(beside.status, 201, beside.text.slice(0, 300));
      // Its reader reads: the key's room comes back once the socket has taken the answer.
      await unread.read();
      let again;
      for (let i = 0; i < 20; i++) {
        again = await writeAs(protocol, writer, body(id));
        if (again.status !== 503) break;
      }
      assert.equal(again.status, 201, again.text.slice(0, 300));
    } finally {
      unread.close();
    }
  });
}

test('the refusals are counted warnings, not errors', () => {
  assert.ok(refusals > 0, 'some unread answers were refused');
  const out = s.output();
  assert.match(out, /Requests refused until answers waiting for their readers leave room/);
  assert.doesNotMatch(out, /response failed/);
});

// A write whose client goes while it waits for its room (without the seam: up to 3 minutes) is
// not run, and the server goes on: the wait sees the client go and gives its room up.
test('HTTP/1.1: a write whose client goes while it waits for its room is not run', async () => {
  await stopChild(s.child);
  s = await startOn(dir, { args: [...serverArgs, '--log-level', 'debug'],
    env: { HALVEX_MAX_UNREAD_ANSWER_BYTES: String(BOUND) } });
  const unread = h1Unread('GET', SEARCH, '', false, writer);
  try {
    assert.equal((await unread.answer).status, 200);  // 8 MiB held of the key's 10
    const id = 'gone-while-waiting';
    const body = JSON.stringify({ id, title: 'write' }) + ' '.repeat(1.5 * MiB);
    // Sent whole, then closed: the server reads it all, waits for room and finds the client gone.
    const socket = connect(s.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.end(`POST /collections/notes/documents HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${writer}\r\n` +
      `content-type: application/json\r\ncontent-length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    const until = Date.now() + SETTLE_MS * 2;
    while (!/HTTP client gone before its answer/.test(s.output())) {
      assert.equal(s.child.exitCode ?? s.child.signalCode, null, 'the server ended');
      assert.ok(Date.now() < until, 'the client never seen gone');
      await new Promise((r) => setTimeout(r, 20));
    }
    socket.destroy();
    // Its reader reads: the key's room comes back, and the write was never run.
    await unread.read();
    assert.equal((await s.call(`/collections/notes/documents/${id}`)).status, 404);
    assert.equal(s.child.exitCode ?? s.child.signalCode, null, 'the server ended');
  } finally {
    unread.close();
  }
});

// Without the seam a waiting answer waits up to the request time-out (3 minutes here): it is
// made again as soon as its key's room comes back, by a reader that takes its answer or by a
// client that goes; the same over TLS.
for (const tls of [false, true]) {
  test(`an answer that waited for room is made once the room comes back${tls ? ', over TLS' : ''}`, async (t) => {
    await stopChild(s.child);
    const env = { HALVEX_MAX_UNREAD_ANSWER_BYTES: String(BOUND) };
    if (!tls) {
      s = await startOn(dir, { args: [...serverArgs, '--log-level', 'debug'], env });
    } else {
      const files = selfSignedCertificate(tempDir('slow-readers-tls'));
      if (!files) return t.skip('no openssl command');
      const port = await freePort();
      const proc = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
        '--data-dir', dir, '--api-key', 'test-key', ...serverArgs, '--log-level', 'debug',
        '--tls-cert', files.cert, '--tls-key', files.key], { env });
      s = { ...proc, port, closed: proc.closed.then(({ code }) => code) };
      await proc.waitFor(/HTTPS \(TLS\) listening on/);
    }
    const dropped = (pattern) => async (times) => {
      const until = Date.now() + SETTLE_MS * 2;
      while ((s.output().match(pattern) ?? []).length < times) {
        assert.ok(Date.now() < until, `never logged ${pattern} ${times} times`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    const h1Dropped = dropped(/HTTP answer dropped until answers waiting for their readers leave room/g);
    const h2Dropped = dropped(/HTTP\/2 answer dropped until answers waiting for their readers leave room/g);

    const first = h1Unread('GET', SEARCH, '', tls);
    assert.equal((await first.answer).status, 200);
    const h2 = h2Unread(tls);
    await h2Dropped(1);
    const second = h1Unread('GET', SEARCH, '', tls);
    await h1Dropped(1);
    try {
      // The first client reads its answer: the h2 stream's is made again (and held: its window
      // is 0).
      assert.equal(JSON.parse(await first.read()).hits.length, DOCS);
      assert.equal((await h2.answer).status, 200);
      // The h2 client goes: the second HTTP/1.1 answer is made again and sent whole.
      h2.close();
      const made = await second.answer;
      assert.equal(made.status, 200);
      assert.equal(JSON.parse(made.body ?? await second.read()).hits.length, DOCS);
    } finally {
      for (const c of [first, second, h2]) c.close();
    }
    assert.doesNotMatch(s.output(), /Requests refused until answers waiting|response failed/);
    if (!tls) {
      // Three searches, two of them made again: each counted once.
      const metrics = await (await s.call('/metrics')).text();
      assert.equal(Number(/^halvex_queries_total (\d+)/m.exec(metrics)[1]), 3);
    }
  });
}

// A stop ends the waits for room at once: a write that waited has not run, and answers 503
// "Server is shutting down" over HTTP/1.1 and HTTP/2, as does a read whose answer waited; the
// process then exits 0 without waiting for the waits' time-outs (three minutes here), and the
// writes are not found afterwards.
test('a stop answers the requests waiting for room at once, and nothing of them has run', async () => {
  await stopChild(s.child);
  s = await startOn(dir, { args: [...serverArgs, '--log-level', 'debug'],
    env: { HALVEX_MAX_UNREAD_ANSWER_BYTES: String(BOUND) } });
  const logged = async (pattern) => {
    const until = Date.now() + SETTLE_MS * 2;
    while (!pattern.test(s.output())) {
      assert.ok(Date.now() < until, `never logged ${pattern}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const held = h1Unread('GET', SEARCH, '', false, writer);
  let waitingRead;
  try {
    assert.equal((await held.answer).status, 200);
    // Sent once the first answer is held: this one waits.
    waitingRead = h1Unread('GET', SEARCH, '', false, writer);
    await logged(/HTTP answer dropped until answers waiting for their readers leave room/);
    const body = (id) => JSON.stringify({ id, title: 'write' }) + ' '.repeat(1.5 * MiB);
    const writes = [writeAs('HTTP/1.1', writer, body('stop-h1')), writeAs('h2c', writer, body('stop-h2'))];
    await logged(/HTTP request waits for room among answers waiting for their readers/);
    await logged(/HTTP\/2 request waits for room among answers waiting for their readers/);
    const exited = s.closed;
    s.child.kill('SIGTERM');
    for (const w of await Promise.all(writes)) {
      assert.equal(w.status, 503, w.text.slice(0, 300));
      assert.equal(JSON.parse(w.text).message, 'Server is shutting down');
    }
    const read = await waitingRead.answer;
    assert.equal(read.status, 503);
    assert.equal(JSON.parse(read.body).message, 'Server is shutting down');
    assert.match(read.head, /\r\nretry-after: 1\r\n/i);
    held.close();
    assert.equal(await exited, 0);
    // A designed refusal: counted at WARN, never an ERROR line.
    const out = s.output().replace(/\x1b\[[0-9;]*m/g, '');
    assert.doesNotMatch(out, /ERROR.*response failed/);
    assert.match(out, /WARN.*Requests refused while the server shuts down/);
  } finally {
    held.close();
    waitingRead?.close();
  }
  s = await startOn(dir, { args: serverArgs });
  for (const id of ['stop-h1', 'stop-h2']) {
    assert.equal((await s.call(`/collections/notes/documents/${id}`)).status, 404, id);
  }
});
