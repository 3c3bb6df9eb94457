// Nothing wedges the server: the server runs on one processor (one HTTP worker) with pools of
// two threads (HALVEX_TEST_POOL_THREADS), and the tests fill those pools the ways a busy
// application or a hostile client would: ingest commits beside batch writes, chat relays and
// exports whose clients never read, a long import, schema change or binary import held by a
// seam. /health, writes to other collections and searches must still answer, and a
// multi-search whose turn comes after its time-out answers 408. Each wait is bounded so that a
// wedge fails the test instead of hanging it; nothing asserts a speed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import http2 from 'node:http2';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { oneCpu, startOn, tempDir, until } from './harness.mjs';
import { ingestConnection, msg, record } from './ingest_client.mjs';

// A wedged server never answers; the bound only turns that into a failure. A loaded machine
// answers far sooner.
const BOUND_MS = 60000;
// Held requests per test: more than the pools' threads, with the seam (2) or without it (at
// least 8 on one processor).
const HELD = 10;
const json = { 'content-type': 'application/json' };
const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const docs = (prefix, count) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});


async function start(tag, { args = [], env = {} } = {}) {
  const s = await startOn(tempDir(tag), {
    args,
    env: { HALVEX_TEST_POOL_THREADS: '2', ...env },
    prefix: oneCpu(),
  });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
  });
  // A request that does not answer within the bound fails the test, naming itself.
  const bounded = async (path, init = {}) => {
    try {
      return await s.call(path, { ...init, signal: AbortSignal.timeout(BOUND_MS) });
    } catch (e) {
      if (e.name !== 'TimeoutError') throw e;
      throw new Error(`${init.method ?? 'GET'} ${path} did not answer in ${BOUND_MS} ms`);
    }
  };
  return {
    ...s,
    bounded,
    send: (method, path, body) => bounded(path, { method, headers: json, body: JSON.stringify(body) }),
    importJson: (name, list) => bounded(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
    }),
    // The endpoints that need no pool thread and no collection lock.
    async health(paths = ['/health']) {
      for (const path of paths) {
        const r = await bounded(path);
        assert.equal(r.status, 200, path);
        await r.arrayBuffer();
      }
    },
    async waitForLog(pattern, times = 1) {
      const until = Date.now() + BOUND_MS;
      while ((s.output().match(pattern) ?? []).length < times) {
        if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${s.output()}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
  };
}

async function create(s, name, mode = 'batch') {
  const r = await s.send('POST', '/collections', { name, mode, fields });
  assert.equal(r.status, 200, await r.text());
}

// The body of a 200 or 201 answer.
async function okJson(r) {
  const text = await r.text();
  assert.ok(r.status === 200 || r.status === 201, `${r.status}: ${text}`);
  return text;
}

test('ingest commits waiting for a batch collection do not wedge its writes, /health or /metrics', async () => {
  const hold = join(tempDir('wedge-hold'), 'hold');
  const s = await start('wedge-ingest', { env: { HALVEX_TEST_HOLD_WRITE_FILE: hold } });
  await create(s, 'books');
  await okJson(await s.importJson('books', docs('a', 20)));

  // An import holds the collection's write lock (the seam keeps it there) ...
  writeFileSync(hold, '');
  const held = s.importJson('books', docs('b', 20));
  held.catch(() => {});  // awaited below; a failure meanwhile is not a stray rejection
  await s.waitForLog(/Write held collection=books/g);
  // ... while more commit builds than the blocking pool has threads queue for that lock.
  const commits = [];
  for (let i = 0; i < HELD; i++) {
    const conn = await ingestConnection(s.ingestPort);
    closers.push(async () => conn.close());
    assert.equal((await conn.send(msg.start('books'))).type, 'ack');
    assert.equal((await conn.send(msg.docs(docs(`c${i}-`, 5).map((d) => record(fields, d))))).type, 'ack');
    commits.push(conn.send(msg.commit()));
  }
  // Give the commits' builds time to take the pool's threads; the assertions below hold either way.
  await new Promise((r) => setTimeout(r, 500));
  await s.health(['/health', '/health/ready', '/metrics']);
  rmSync(hold);
  // The import saves and answers; then every commit builds, saves and answers in turn.
  assert.doesNotMatch(await okJson(await held), /"success":false/);
  for (const answer of await Promise.all(commits)) assert.equal(answer?.type, 'ack', JSON.stringify(answer));
  // A single-document write after them, and the endpoints that need no pool thread.
  await okJson(await s.send('POST', '/collections/books/documents', { id: 'z', title: 'z', n: 1 }));
  await s.health(['/health', '/health/ready', '/metrics']);
});

// A held JSON import, schema change or binary import of `big`: /health, a write to another
// collection, a search of `big` and a collection creation answer while it is still held.
test('a long import, schema change or binary import holds up nothing but its own collection', async () => {
  const dir = tempDir('wedge-holds');
  const holdWrite = join(dir, 'write');
  const holdBuild = join(dir, 'build');
  const s = await start('wedge-long', {
    env: { HALVEX_TEST_HOLD_WRITE_FILE: holdWrite, HALVEX_TEST_HOLD_BUILD_FILE: holdBuild },
  });
  await create(s, 'big');
  await okJson(await s.importJson('big', docs('a', 50)));
  // Other collections: a lock shared with `big` (by name hash or server-wide) would hold them.
  // `side34` took the same lock as `big` when write locks were 64 chosen by std::hash of the name.
  const others = ['side34', ...Array.from({ length: 7 }, (_, i) => `side${i}`)];
  for (const name of others) await create(s, name);

  const hvbf = (list) => {
    const h = Buffer.alloc(16);
    h.write('HVBF', 0, 'latin1');
    h.writeUInt32LE(1, 4);
    h.writeUInt32LE(list.length, 8);
    return Buffer.concat([h, ...list.map((d) => record(fields, d))]);
  };
  const cases = [
    ['binary import', holdBuild, /Index build held collection=big/g,
      () => s.bounded('/collections/big/documents/import-binary', { method: 'POST', body: hvbf(docs('c', 10)) })],
    ['import', holdWrite, /Write held collection=big write=import/g, () => s.importJson('big', docs('b', 10))],
    // Last: the binary records above follow the schema before this change.
    ['schema change', holdWrite, /Write held collection=big write="schema change"/g,
      () => s.send('PATCH', '/collections/big', { fields: [{ name: 'extra', type: 'string', optional: true }] })],
  ];
  let round = 0;
  for (const [what, file, event, send] of cases) {
    writeFileSync(file, '');
    let settled = false;
    const held = send().then((r) => { settled = true; return r; });
    held.catch(() => {});  // awaited below
    let logged = false;
    const holding = s.waitForLog(event).then(() => { logged = true; });
    holding.catch(() => {});
    await Promise.race([holding, held.then(async (r) => {
      if (!logged) assert.fail(`${what} was not held: ${r.status} ${await r.text()}`);
    })]);
    round += 1;
    const started = Date.now();
    await s.health();
    for (const name of others) {
      await okJson(await s.send('POST', `/collections/${name}/documents`, { id: `r${round}`, title: what, n: round }));
    }
    const found = await s.bounded('/collections/big/documents/search?q=*&query_by=title');
    assert.ok(JSON.parse(await okJson(found)).found > 0);
    await okJson(await s.send('POST', '/collections', { name: `fresh${round}`, fields }));
    const elapsed = Date.now() - started;
    // Still held: everything above answered beside it, not after it.
    assert.equal(settled, false, `${what} ended before the checks`);
    assert.ok(elapsed < BOUND_MS, `${what}: ${elapsed} ms`);
    rmSync(file);
    assert.doesNotMatch(await okJson(await held), /"success":false/, what);
  }
});

// A stand-in of the maker's chat service that streams for as long as its reader takes the
// bytes. `backedUp` counts streams whose reader stopped taking them (the relay waits on its
// client); `closed` counts streams the relay has given up.
async function streamingService() {
  let backedUp = 0;
  let closed = 0;
  const piece = `data: ${'x'.repeat(8000)}\n\n`;
  const srv = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.url !== '/api/ai/chat') return res.writeHead(404).end();
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      let counted = false;
      res.on('close', () => { closed += 1; });
      const pump = () => {
        while (!res.destroyed) {
          if (!res.write(piece)) {
            if (!counted) { counted = true; backedUp += 1; }
            res.once('drain', pump);
            return;
          }
        }
      };
      pump();
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  closers.push(async () => {
    srv.closeAllConnections();
    await new Promise((r) => srv.close(r));
  });
  return { port: srv.address().port, backedUp: () => backedUp, closed: () => closed };
}


// HTTP/2 streams that never read: flow control stops the server's DATA frames at the window.
// `answered` resolves once every stream has its answer's head: each request has been taken and
// its producer handed to the server's threads.
function pausedStreams(base, path, count, body) {
  const client = http2.connect(base);
  client.on('error', () => {});
  closers.push(async () => client.destroy());
  const heads = [];
  for (let i = 0; i < count; i++) {
    const req = client.request({ ':path': path, ':method': body ? 'POST' : 'GET', 'x-typesense-api-key': 'test-key', 'content-type': 'application/json' });
    req.on('error', () => {});
    heads.push(new Promise((r) => req.once('response', (h) => r(h[':status']))));
    req.pause();
    req.end(body);
  }
  const answered = Promise.all(heads).then((statuses) => assert.deepEqual(statuses, statuses.map(() => 200)));
  return { client, answered };
}

test('chat relays whose clients never read hold no thread a write needs, and end when the clients go', async () => {
  const service = await streamingService();
  const s = await start('wedge-chat', { args: ['--api-base', `http://127.0.0.1:${service.port}/`] });
  await create(s, 'books');
  const relays = HELD;
  const { client, answered } = pausedStreams(s.base, '/api/ai/chat', relays, JSON.stringify({ messages: [] }));
  await answered;
  // Writes beside relays that are starting or already stuck on their clients.
  await okJson(await s.importJson('books', docs('a', 5)));
  await until('every relay waits on its client', () => service.backedUp() === relays);
  await okJson(await s.importJson('books', docs('b', 5)));
  await okJson(await s.send('POST', '/collections/books/documents', { id: 'one', title: 'one', n: 1 }));
  await s.health();
  // The clients leave: each relay stops at its next step and drops its outside call.
  client.destroy();
  await until('every relay has ended its outside call', () => service.closed() === relays);
  await s.health();
});

test('a chat relay whose client stays but never reads ends at the stall limit', async () => {
  const service = await streamingService();
  const s = await start('wedge-stall', {
    args: ['--api-base', `http://127.0.0.1:${service.port}/`],
    env: { HALVEX_TEST_BODY_STALL_MS: '200' },
  });
  pausedStreams(s.base, '/api/ai/chat', 2, JSON.stringify({ messages: [] }));
  // The connection stays open and unread; the relays still give up their outside calls.
  await until('both relays have ended their outside calls', () => service.closed() === 2);
  await s.health();
});

test('exports whose clients never read hold no request-pool thread: a multi-search answers', async () => {
  const s = await start('wedge-export', { env: { HALVEX_TEST_EXPORT_EVENTS: '1' } });
  await create(s, 'many');
  // 200 chunks of 500 documents: far more than the channel's 64 chunks and the window.
  const lines = [];
  for (let i = 0; i < 100000; i++) lines.push(JSON.stringify({ id: `m${i}`, title: `entry ${i}`, n: i }));
  await okJson(await s.bounded('/collections/many/documents/import?action=create', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: lines.join('\n'),
  }));
  const exports = HELD;
  const client = http2.connect(s.base);
  client.on('error', () => {});
  closers.push(async () => client.destroy());
  const streams = [];
  for (let i = 0; i < exports; i++) {
    const req = client.request({ ':path': '/collections/many/documents/export', 'x-typesense-api-key': 'test-key' });
    req.on('error', () => {});
    req.setEncoding('utf8');
    let text = '';
    req.on('data', (d) => (text += d));
    const head = new Promise((r) => req.once('response', (h) => r(h[':status'])));
    req.pause();
    streams.push({ req, head, done: new Promise((r) => req.on('end', () => r(text))) });
  }
  const multiSearch = async () => {
    const r = await s.send('POST', '/multi_search', { searches: [{ collection: 'many', q: 'entry', query_by: 'title' }] });
    assert.equal(JSON.parse(await okJson(r)).results[0].found, 100000);
  };
  // Every export has been taken and its producer started or queued: a multi-search after them.
  for (const { head } of streams) assert.equal(await head, 200);
  await multiSearch();
  // Every producer fills its channel: none holds a thread, so each of them got one.
  await s.waitForLog(/Export producer waiting collection=many/g, exports);
  await multiSearch();
  await s.health();
  // Read again: every export arrives whole.
  for (const { req } of streams) req.resume();
  for (const { done } of streams) {
    const body = await done;
    assert.equal(body.split('\n').length, 100000);
  }
});

test('a multi-search whose turn comes after its time-out answers 408', async () => {
  const hold = join(tempDir('wedge-late'), 'hold');
  // A multi-search is given twice the query time-out.
  const timeoutMs = 2 * 200;
  const s = await start('wedge-late', {
    args: ['--query-timeout-ms', String(timeoutMs / 2)],
    env: { HALVEX_TEST_HOLD_CHECKED_FILE: hold },
  });
  await create(s, 'books');
  await okJson(await s.importJson('books', docs('a', 20)));
  // The seam holds the run where a queued one would wait for its thread, past its time-out.
  writeFileSync(hold, '');
  const late = s.send('POST', '/multi_search', { searches: [{ collection: 'books', q: 'a', query_by: 'title' }] });
  await s.waitForLog(/Checked request held request=multi_search/g);
  await new Promise((r) => setTimeout(r, 2 * timeoutMs));
  rmSync(hold);
  const r = await late;
  const text = await r.text();
  assert.equal(r.status, 408, text.slice(0, 200));
  assert.equal(text, `{"message":"Multi-search timed out after ${timeoutMs}ms."}`);
  await s.health();
});
