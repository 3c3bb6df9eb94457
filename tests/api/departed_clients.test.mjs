// Work queued for a client that has gone never runs. The server runs with pools of two threads
// (HALVEX_TEST_POOL_THREADS) and seams that hold a write inside its collection's lock
// (HALVEX_TEST_HOLD_WRITE_FILE) and a multi-search before its searches
// (HALVEX_TEST_HOLD_CHECKED_FILE). The tests fill a pool or a collection's write queue, queue a
// request whose effect shows, let its client go (an HTTP/1.1 close, an HTTP/2 stream reset or
// connection close), release the pool and check that the request never ran while a request
// of a live client did. Each client's going is seen by the server before the release (its debug
// event, or a PING answered after the reset); nothing depends on timing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';
import { FLAG, PREFACE, TYPE, frame, headers, isPingAck, ping, rawConnection, rstStream, settings } from './h2_frames.mjs';

const KEY = 'test-key';
const BOUND_MS = 60000;  // only turns a hang into a failure
const fields = [{ name: 'title', type: 'string' }];

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

async function start(tag, env) {
  const s = await startOn(tempDir(tag), { args: ['--log-level', 'debug'], env: { HALVEX_TEST_POOL_THREADS: '2', ...env } });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
  });
  const send = (method, path, body) => s.call(path, {
    method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body), signal: AbortSignal.timeout(BOUND_MS),
  });
  const waitForLog = async (pattern, times = 1) => {
    const until = Date.now() + BOUND_MS;
    while ((s.output().match(pattern) ?? []).length < times) {
      if (Date.now() > until) throw new Error(`never logged ${pattern} ${times} times:\n${s.output().slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const queries = async () => Number(/^halvex_queries_total (\d+)/m.exec(await (await s.call('/metrics')).text())[1]);
  return { ...s, send, waitForLog, queries };
}

// A raw HTTP/1.1 client: { socket, closed (resolves once both sides have closed), received() }.
function rawHttp(port) {
  const socket = connect(port, '127.0.0.1');
  socket.on('error', () => {});
  let received = '';
  socket.on('data', (d) => (received += d));
  const closed = new Promise((r) => socket.on('close', r));
  return { socket, closed, received: () => received };
}

function requestText(method, path, body, key = KEY) {
  const bytes = Buffer.from(JSON.stringify(body));
  return `${method} ${path} HTTP/1.1\r\nHost: x\r\nx-typesense-api-key: ${key}\r\ncontent-type: application/json\r\n` +
    `content-length: ${bytes.length}\r\n\r\n${bytes}`;
}

const multiSearch = (count) => ({ searches: Array.from({ length: count }, (_, i) => ({ collection: 'books', q: `t${i}`, query_by: 'title' })) });

// Resolves within the bound or fails with `what`.
function bounded(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no end in ${BOUND_MS} ms`)), BOUND_MS); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

test('HTTP/1.1: multi-searches of a client that closed, queued or held, run no search and free the connection', async () => {
  const hold = join(tempDir('departed-hold'), 'hold');
  const s = await start('departed-h1', { HALVEX_TEST_HOLD_CHECKED_FILE: hold });
  assert.equal((await s.send('POST', '/collections', { name: 'books', fields })).status, 200);
  assert.equal((await s.send('POST', '/collections/books/documents', { id: '1', title: 't0' })).status, 201);
  const before = await s.queries();

  writeFileSync(hold, '');
  // The request pool's two threads: a live client's multi-search of 1 search, and one of 2
  // searches whose client closes its side while it is held (of another key: one key's jobs
  // hold half the pool).
  const other = await s.send('POST', '/keys', { description: 'other', actions: ['*'], collections: ['*'] });
  const otherKey = (await other.json()).value;
  const live = s.send('POST', '/multi_search', multiSearch(1));
  const held = rawHttp(s.port);
  held.socket.write(requestText('POST', '/multi_search', multiSearch(2), otherKey));
  await s.waitForLog(/Checked request held/g, 2);
  held.socket.end();
  await s.waitForLog(/HTTP client gone before its answer/g, 1);
  // Queued behind them: 4 searches of a client that closes (pipelined behind them: a write
  // that must not run either), then 8 of a live client.
  const queued = rawHttp(s.port);
  queued.socket.write(requestText('POST', '/multi_search', multiSearch(4)) +
    requestText('POST', '/collections/books/documents', { id: 'pipelined', title: 'x' }));
  queued.socket.end();
  await s.waitForLog(/HTTP client gone before its answer/g, 2);
  const control = s.send('POST', '/multi_search', multiSearch(8));

  rmSync(hold);
  assert.equal((await live).status, 200);
  assert.equal((await control).status, 200);
  // Both departed connections are closed by the server without an answer: the one held once
  // its job has ended, the queued one once its job was dropped.
  await bounded(held.closed, 'the held multi-search');
  await bounded(queued.closed, 'the queued multi-search');
  assert.equal(held.received(), '');
  assert.equal(queued.received(), '');
  assert.equal(await s.queries() - before, 1 + 8);
  assert.equal((await s.call('/collections/books/documents/pipelined')).status, 404);
});

test('HTTP/1.1: a write whose client only closed its sending side still runs and is answered', async () => {
  const hold = join(tempDir('departed-hold'), 'hold');
  const s = await start('departed-h1-write', { HALVEX_TEST_HOLD_WRITE_FILE: hold });
  assert.equal((await s.send('POST', '/collections', { name: 'books', fields })).status, 200);
  writeFileSync(hold, '');
  const importing = s.call('/collections/books/documents/import', { method: 'POST', body: JSON.stringify({ id: 'a', title: 'a' }) });
  await s.waitForLog(/Write held collection=books/g);
  const half = rawHttp(s.port);
  half.socket.write(requestText('POST', '/collections/books/documents', { id: 'half', title: 'x' }));
  half.socket.end();
  await s.waitForLog(/HTTP client gone before its answer/g, 1);
  rmSync(hold);
  assert.equal((await importing).status, 200);
  await bounded(half.closed, 'the half-closed write');
  assert.match(half.received(), /^HTTP\/1\.1 201 /);
  assert.equal((await s.call('/collections/books/documents/half')).status, 200);
});

test('exports whose producers wait for a full request pool: reset on h2c never starts, closed on HTTP/1.1 makes nothing', async () => {
  const hold = join(tempDir('departed-hold'), 'hold');
  // One thread per pool: the producers run one after the other, in the order they came.
  const s = await start('departed-export', { HALVEX_TEST_POOL_THREADS: '1', HALVEX_TEST_HOLD_CHECKED_FILE: hold, HALVEX_TEST_EXPORT_EVENTS: '1' });
  assert.equal((await s.send('POST', '/collections', { name: 'books', fields })).status, 200);
  assert.equal((await s.send('POST', '/collections/books/documents', { id: '1', title: 't0' })).status, 201);
  writeFileSync(hold, '');
  const held = s.send('POST', '/multi_search', multiSearch(1));
  await s.waitForLog(/Checked request held/g, 1);
  const exportPath = '/collections/books/documents/export';
  // Each export's head is answered at once; its producer waits for the pool's thread.
  const conn = rawConnection(s.port);
  closers.push(async () => conn.socket.destroy());
  conn.socket.write(Buffer.concat([PREFACE, settings(), headers(1, [[':method', 'GET'], [':scheme', 'http'],
    [':authority', '127.0.0.1'], [':path', exportPath], ['x-typesense-api-key', KEY]], FLAG.END_HEADERS | FLAG.END_STREAM)]));
  await conn.waitFor((f) => f.streamId === 1 && f.type === TYPE.HEADERS);
  conn.socket.write(Buffer.concat([rstStream(1), ping(1)]));
  await conn.waitFor(isPingAck(1));
  const h1 = rawHttp(s.port);
  h1.socket.write(`GET ${exportPath} HTTP/1.1\r\nHost: x\r\nx-typesense-api-key: ${KEY}\r\n\r\n`);
  await bounded(new Promise((resolve) => {
    const look = () => (/^HTTP\/1\.1 200 /.test(h1.received()) ? resolve() : setTimeout(look, 10));
    look();
  }), 'the export\'s head');
  h1.socket.end();
  await s.waitForLog(/HTTP client gone before its answer/g, 1);
  const control = s.call(exportPath, { signal: AbortSignal.timeout(BOUND_MS) });

  rmSync(hold);
  assert.equal((await held).status, 200);
  const exported = await control;
  assert.equal(exported.status, 200);
  assert.match(await exported.text(), /"id":"1"/);
  await bounded(h1.closed, 'the closed export');
  // The reset export's producer never ran; the closed one's stopped before making a chunk.
  await s.waitForLog(/Export producer ended/g, 2);
  const ended = s.output().match(/Export producer ended[^\n]*/g);
  assert.equal(ended.length, 2, ended.join('\n'));
  assert.match(ended[0], /chunks_made=0 chunks_sent=0 outcome=stopped/);
  assert.match(ended[1], /outcome=finished/);
});

// h2c: a document write queued behind a held write, then reset or its connection closed.
const post = (id, path) => [
  [':method', 'POST'], [':scheme', 'http'], [':authority', '127.0.0.1'], [':path', path],
  ['x-typesense-api-key', KEY], ['content-type', 'application/json'],
];
const dataFrame = (id, body) => frame(TYPE.DATA, FLAG.END_STREAM, id, Buffer.from(JSON.stringify(body)));

// Sends a write on stream 1 and waits until its handler has queued it: a PING after it is
// answered, then a search on stream 3 (the write's handler was started before the search's).
async function queueH2Write(s, collection, id) {
  const conn = rawConnection(s.port);
  conn.socket.write(Buffer.concat([PREFACE, settings(), headers(1, post(id, `/collections/${collection}/documents`), FLAG.END_HEADERS),
    dataFrame(1, { id, title: 'x' }), ping(1)]));
  await conn.waitFor(isPingAck(1));
  conn.socket.write(headers(3, [[':method', 'GET'], [':scheme', 'http'], [':authority', '127.0.0.1'], [':path', '/health']],
    FLAG.END_HEADERS | FLAG.END_STREAM));
  await conn.waitFor((f) => f.streamId === 3 && (f.flags & FLAG.END_STREAM));
  return conn;
}

test('h2c: writes queued behind a full write pool or their collection\'s held write are dropped once reset or closed', async () => {
  const hold = join(tempDir('departed-hold'), 'hold');
  const s = await start('departed-h2', { HALVEX_TEST_HOLD_WRITE_FILE: hold });
  for (const name of ['books', 'films', 'other']) {
    assert.equal((await s.send('POST', '/collections', { name, fields })).status, 200);
  }
  writeFileSync(hold, '');
  // Both write threads held: books' and films' imports. A write to books waits in books'
  // queue; a write to other waits for a thread of the pool.
  const imports = ['books', 'films'].map((name) =>
    s.call(`/collections/${name}/documents/import`, { method: 'POST', body: JSON.stringify({ id: 'a', title: 'a' }), signal: AbortSignal.timeout(BOUND_MS) }));
  await s.waitForLog(/Write held collection=books/g);
  await s.waitForLog(/Write held collection=films/g);

  const cases = [['books', 'reset'], ['other', 'reset'], ['books', 'closed'], ['other', 'closed']];
  let closedConnections = 0;
  for (const [collection, how] of cases) {
    const id = `${how}-${collection}`;
    const conn = await queueH2Write(s, collection, id);
    if (how === 'reset') {
      conn.socket.write(Buffer.concat([rstStream(1), ping(2)]));
      await conn.waitFor(isPingAck(2));
      closers.push(async () => conn.socket.destroy());
    } else {
      conn.socket.destroy();
      closedConnections += 1;
      await s.waitForLog(/HTTP\/2 client gone before its answers/g, closedConnections);
    }
  }
  // Live clients' writes queued after them.
  const controls = ['books', 'other'].map((name) => s.send('POST', `/collections/${name}/documents`, { id: 'control', title: 'x' }));

  rmSync(hold);
  for (const r of await Promise.all(imports)) assert.equal(r.status, 200);
  for (const r of await Promise.all(controls)) assert.equal(r.status, 201, await r.text());
  for (const [collection, how] of cases) {
    assert.equal((await s.call(`/collections/${collection}/documents/${how}-${collection}`)).status, 404, `${how} ${collection}`);
  }
  for (const name of ['books', 'other']) assert.equal((await s.call(`/collections/${name}/documents/control`)).status, 200);
});
