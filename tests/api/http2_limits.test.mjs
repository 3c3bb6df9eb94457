// What an HTTP/2 client may hold, over h2c and over TLS: a connection that sends no request, a
// header block that never ends and a request body that never comes are cut off as an HTTP/1.1
// client's would be, a stream reset in the same write as its HEADERS never runs its search (nor
// is it routed or counted), and answers the client does not read stop further answers from
// being made.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { once } from 'node:events';
import { join } from 'node:path';
import { freePort, selfSignedCertificate, spawnHalvex, stopChild, tempDir } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, get, headers, rawConnection, rstStream, settings, windowUpdate } from './h2_frames.mjs';

const KEY = 'test-key';
const HEAD_MS = 1000;  // the head and idle time-out (HALVEX_TEST_HEAD_TIMEOUT_MS)
const QUERY_MS = 1000; // requests time out after 3 s, which bounds a read's body

// A server with the items collection (three documents of ~17 KB); `headMs` sets the head and
// idle time-out through the test seam.
async function serve(tls, { headMs } = {}) {
  const dir = tempDir('h2-limits');
  const args = ['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', join(dir, 'data'), '--api-key', KEY, '--query-timeout-ms', String(QUERY_MS)];
  if (tls) {
    const files = selfSignedCertificate(dir);
    if (!files) return null;
    args.push('--tls-cert', files.cert, '--tls-key', files.key);
  }
  const port = Number(/:(\d+)$/.exec(args[1])[1]);
  const proc = spawnHalvex(args, { env: headMs ? { HALVEX_TEST_HEAD_TIMEOUT_MS: String(headMs) } : {} });
  await proc.waitFor(tls ? /HTTPS \(TLS\) listening on/ : /HTTP API listening on/);
  const srv = { ...proc, port, tls, base: `${tls ? 'https' : 'http'}://127.0.0.1:${port}` };
  const client = session(srv);
  try {
    const made = await exchange(client, { ':method': 'POST', ':path': '/collections', 'content-type': 'application/json' },
      { body: JSON.stringify({ name: 'items', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false, optional: true }] }) });
    assert.equal(made.status, 200, made.text);
    const lines = ['red shoe', 'blue shoe', 'red hat'].map((title, i) => JSON.stringify({ id: String(i), title, pad: 'x'.repeat(17000) }));
    const imported = await exchange(client, { ':method': 'POST', ':path': '/collections/items/documents/import', 'content-type': 'text/plain' },
      { body: lines.join('\n') });
    assert.equal(imported.status, 200, imported.text);
  } finally {
    client.close();
  }
  return srv;
}

function session(srv) {
  const client = http2.connect(srv.base, { rejectUnauthorized: false });
  client.on('error', () => {});
  return client;
}

// One request on `client`: { status, text, rstCode } once its stream has closed.
async function exchange(client, fields, { body, endStream = true } = {}) {
  const req = client.request({ 'x-typesense-api-key': KEY, ...fields }, { endStream: endStream && body === undefined });
  req.on('error', () => {});
  req.setEncoding('utf8');
  if (body !== undefined) req.end(body);
  let text = '';
  req.on('data', (d) => (text += d));
  const [head] = await once(req, 'response');
  await once(req, 'close');
  return { status: head[':status'], text, rstCode: req.rstCode };
}

async function searchesRun(srv) {
  const client = session(srv);
  try {
    const { text } = await exchange(client, { ':path': '/metrics' });
    return Number(/^halvex_queries_total (\d+)/m.exec(text)[1]);
  } finally {
    client.close();
  }
}

const searchPath = '/collections/items/documents/search?q=red&query_by=title';

// The preface, stream windows of 0 (no answer byte can be sent), and 100 searches of ~51 KB
// answers.
function withheldSearches(tls) {
  const searches = [];
  for (let i = 0; i < 100; i++) {
    searches.push(headers(2 * i + 1, get('/collections/items/documents/search?q=*&query_by=title', KEY, tls ? 'https' : 'http'),
      FLAG.END_HEADERS | FLAG.END_STREAM));
  }
  return Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]), windowUpdate(0, 2 ** 31 - 1 - 65535), ...searches]);
}

for (const tls of [false, true]) {
  describe(tls ? 'h2 over TLS' : 'h2c', () => {
    let srv;
    before(async () => {
      srv = await serve(tls, { headMs: HEAD_MS });
    });
    after(async () => {
      if (srv) await stopChild(srv.child);
    });

    test('a connection that sends no complete request is closed after the head time-out', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const scheme = tls ? 'https' : 'http';
      const request = headers(1, get(searchPath, KEY, scheme), 0);
      const cases = [
        ['the preface and an empty SETTINGS frame', [PREFACE, settings()]],
        ['a header block that never ends', [PREFACE, settings(), request]],
        ['a HEADERS frame cut short', [PREFACE, settings(), request.subarray(0, 20)]],
      ];
      await Promise.all(cases.map(async ([what, bytes]) => {
        const conn = rawConnection(srv.port, tls);
        const opened = Date.now();
        conn.socket.write(Buffer.concat(bytes));
        await conn.closed;
        // Closed by the time-out, not by an error: never before it.
        assert.ok(Date.now() - opened >= HEAD_MS - 20, `${what}: closed after ${Date.now() - opened} ms`);
        assert.ok(!conn.frames.some((f) => f.type === TYPE.HEADERS), `${what}: nothing was answered`);
      }));
      assert.equal((await exchange(session(srv), { ':path': '/health' })).status, 200);
    });

    test('a request whose body never comes is answered 408 and reset, and the idle connection closes', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const client = session(srv);
      const sessionClosed = once(client, 'close');
      try {
        // A search (read) and a collection creation (write): HEADERS without END_STREAM, no DATA.
        const cases = [
          { ':method': 'GET', ':path': searchPath },
          { ':method': 'POST', ':path': '/collections', 'content-type': 'application/json' },
        ];
        const answers = await Promise.all(cases.map((fields) => exchange(client, fields, { endStream: false })));
        for (const [i, a] of answers.entries()) {
          assert.equal(a.status, 408, `${cases[i][':method']}: ${a.text}`);
          assert.equal(a.rstCode, http2.constants.NGHTTP2_NO_ERROR);
        }
        // The connection itself serves on, then goes idle and is closed.
        assert.equal((await exchange(client, { ':path': searchPath })).status, 200);
        await sessionClosed;
      } finally {
        client.destroy();
      }
      assert.doesNotMatch(srv.output(), /PANIC/);
    });

    test('bytes left after the reads that hold back handlers are read without more from the client', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const scheme = tls ? 'https' : 'http';
      // One write of ~115 KB: a document as large as the stream window allows, whose last bytes
      // lie past the first 64 KiB, then 50 GETs of /health padded to 1 KB. Nothing more comes.
      const json = (pad) => JSON.stringify({ id: 'big', title: 'big', pad: 'x'.repeat(pad) });
      const body = Buffer.from(json(65535 - json(0).length));
      assert.equal(body.length, 65535);
      const post = [[':method', 'POST'], [':scheme', scheme], [':authority', '127.0.0.1'],
        [':path', '/collections/items/documents'], ['x-typesense-api-key', KEY], ['content-type', 'application/json']];
      const parts = [PREFACE, settings(), headers(1, post, FLAG.END_HEADERS)];
      for (let at = 0; at < body.length; at += 16384) {
        const end = Math.min(at + 16384, body.length);
        parts.push(frame(TYPE.DATA, end === body.length ? FLAG.END_STREAM : 0, 1, body.subarray(at, end)));
      }
      const gets = Array.from({ length: 50 }, (_, i) => 3 + 2 * i);
      for (const id of gets) {
        parts.push(headers(id, [...get('/health', KEY, scheme), ['x-pad', 'p'.repeat(1000)]], FLAG.END_HEADERS | FLAG.END_STREAM));
      }
      const conn = rawConnection(srv.port, tls);
      try {
        conn.socket.write(Buffer.concat(parts));
        // ":status: 200" is the static table's entry 8.
        for (const id of gets) {
          const h = await conn.waitFor((f) => f.streamId === id && f.type === TYPE.HEADERS);
          assert.equal(h.payload[0], 0x88, `stream ${id}`);
        }
        await conn.waitFor((f) => f.streamId === 1 && f.type === TYPE.HEADERS);
      } finally {
        conn.socket.destroy();
      }
      // Created, not cut off by its body's deadline (408).
      const deleted = await exchange(session(srv), { ':method': 'DELETE', ':path': '/collections/items/documents/big' });
      assert.equal(deleted.status, 200, deleted.text);
    });

    test('a stream reset in the same write as its HEADERS never runs its search', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const scheme = tls ? 'https' : 'http';
      const before = await searchesRun(srv);
      const conn = rawConnection(srv.port, tls);
      try {
        // 300 searches, each reset at once: about 45 KB, more than one read of the server's.
        const resets = [];
        for (let i = 0; i < 300; i++) {
          const id = 2 * i + 1;
          resets.push(headers(id, get(`${searchPath}&page=${i + 1}`, KEY, scheme), FLAG.END_HEADERS | FLAG.END_STREAM), rstStream(id));
        }
        conn.socket.write(Buffer.concat([PREFACE, settings(), ...resets]));
        // One search left to run, on the same connection after the resets.
        const last = 601;
        conn.socket.write(headers(last, get(searchPath, KEY, scheme), FLAG.END_HEADERS | FLAG.END_STREAM));
        await conn.waitFor((f) => f.streamId === last && f.type === TYPE.DATA && (f.flags & FLAG.END_STREAM));
        assert.ok(!conn.frames.some((f) => f.streamId !== last && f.type === TYPE.DATA), 'a reset stream was answered');
      } finally {
        conn.socket.destroy();
      }
      assert.equal(await searchesRun(srv) - before, 1);
    });

    test('requests without a body refused before their handler are answered, and reset ones are not counted', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const client = session(srv);
      try {
        // Routed and checked when they start: the key check's and the route table's refusals,
        // a HEAD and the CORS preflight come as before.
        const noKey = client.request({ ':path': searchPath }, { endStream: true });
        noKey.on('error', () => {});
        const [head] = await once(noKey, 'response');
        assert.equal(head[':status'], 401);
        noKey.resume();
        assert.equal((await exchange(client, { ':method': 'DELETE', ':path': '/health' })).status, 405);
        assert.equal((await exchange(client, { ':method': 'HEAD', ':path': '/health' })).status, 200);
        assert.equal((await exchange(client, { ':method': 'OPTIONS', ':path': '/health' })).status, 200);
      } finally {
        client.close();
      }
      const counted = async () => {
        const { text } = await exchange(session(srv), { ':path': '/metrics' });
        return [...text.matchAll(/^halvex_http_requests_total\{.*\} (\d+)$/gm)].reduce((n, m) => n + Number(m[1]), 0);
      };
      const before = await counted();
      const conn = rawConnection(srv.port, tls);
      try {
        const resets = [];
        for (let i = 0; i < 50; i++) {
          resets.push(headers(2 * i + 1, get(searchPath, KEY, tls ? 'https' : 'http'), FLAG.END_HEADERS | FLAG.END_STREAM), rstStream(2 * i + 1));
        }
        conn.socket.write(Buffer.concat([PREFACE, settings(), ...resets, headers(101, get('/health', KEY, tls ? 'https' : 'http'), FLAG.END_HEADERS | FLAG.END_STREAM)]));
        await conn.waitFor((f) => f.streamId === 101 && (f.flags & FLAG.END_STREAM));
      } finally {
        conn.socket.destroy();
      }
      // The /health of the raw connection and the /metrics that reads the count.
      assert.equal(await counted() - before, 2);
    });

    test('a client that reads none of its answers holds no more of them and is closed after the head time-out', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const conn = rawConnection(srv.port, tls);
      try {
        conn.socket.write(withheldSearches(tls));
        await conn.closed;
        const made = conn.frames.filter((f) => f.type === TYPE.HEADERS).length;
        assert.ok(made > 0 && made < 100, `${made} answers made for a client that reads none`);
      } finally {
        conn.socket.destroy();
      }
    });

    test('answers held back for a client that does not read all come once it reads', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      // The default time-outs: the connection waits as long as the client takes.
      const patient = await serve(tls);
      const conn = rawConnection(patient.port, tls);
      try {
        conn.socket.write(withheldSearches(tls));
        await conn.waitFor((f) => f.type === TYPE.HEADERS);
        // Time to make what the server will make before the client reads.
        await new Promise((r) => setTimeout(r, 1000));
        conn.socket.write(settings([[SETTING.INITIAL_WINDOW_SIZE, 2 ** 31 - 1]]));
        await conn.until((all) => all.filter((f) => f.type === TYPE.DATA && (f.flags & FLAG.END_STREAM)).length === 100);
      } finally {
        conn.socket.destroy();
        await stopChild(patient.child);
      }
    });
  });
}
