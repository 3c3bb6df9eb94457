// HTTP/2 request heads cost what they decode to, over h2c and over TLS: a head that names one
// large header-table entry by its one-byte index many times, on every stream of many keyless
// connections whose answers cannot go out, holds a small share of memory beside /health and
// other clients' searches; and a client that opens its window a byte at a time is closed after
// the idle time-out like one that reads nothing.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, selfSignedCertificate, spawnHalvex, stopChild, tempDir } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, get, headerBlock, headers, ping, isPingAck, rawConnection, settings, windowUpdate } from './h2_frames.mjs';

const KEY = 'test-key';
const HEAD_MS = 1000;  // the head and idle time-out (HALVEX_TEST_HEAD_TIMEOUT_MS)
const MiB = 1 << 20;
const REFUSED_STREAM = 0x7;

function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

async function serve(tls, env = {}) {
  const dir = tempDir('h2-heads');
  const port = await freePort();
  const args = ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', join(dir, 'data'), '--api-key', KEY];
  if (tls) {
    const files = selfSignedCertificate(dir);
    if (!files) return null;
    args.push('--tls-cert', files.cert, '--tls-key', files.key);
  }
  const proc = spawnHalvex(args, { env });
  await proc.waitFor(tls ? /HTTPS \(TLS\) listening on/ : /HTTP API listening on/);
  return { ...proc, port, tls, base: `${tls ? 'https' : 'http'}://127.0.0.1:${port}` };
}

// One request on a new session: { status, text }.
async function exchange(srv, fields, body) {
  const client = http2.connect(srv.base, { rejectUnauthorized: false });
  client.on('error', () => {});
  try {
    const req = client.request({ 'x-typesense-api-key': KEY, ...fields }, { endStream: body === undefined });
    req.on('error', () => {});
    req.setEncoding('utf8');
    if (body !== undefined) req.end(body);
    let text = '';
    req.on('data', (d) => (text += d));
    const [head] = await once(req, 'response');
    await once(req, 'close');
    return { status: head[':status'], text };
  } finally {
    client.close();
  }
}

// An items collection whose one document answers a search with ~20 KB.
async function withItems(srv) {
  const made = await exchange(srv, { ':method': 'POST', ':path': '/collections', 'content-type': 'application/json' },
    JSON.stringify({ name: 'items', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }));
  assert.equal(made.status, 200, made.text);
  const doc = await exchange(srv, { ':method': 'POST', ':path': '/collections/items/documents', 'content-type': 'application/json' },
    JSON.stringify({ id: '1', title: 'red shoe', pad: 'x'.repeat(20000) }));
  assert.equal(doc.status, 201, doc.text);
}

const searchPath = '/collections/items/documents/search?q=red&query_by=title';

// HPACK: a literal field with incremental indexing (a new name), and a reference by index to
// the dynamic table's newest entry (62, the first after the static table).
const indexed = (name, value) => Buffer.concat([Buffer.from([0x40]), headerBlock([[name, value]]).subarray(1)]);
const NEWEST = Buffer.from([0x80 | 62]);

// 100 keyless GETs whose heads each name one 4,000-byte entry 60 times (~240 KB decoded from
// ~120 bytes), stream windows of 0 so that no answer byte goes out, then a PING: its ACK says
// every head was decoded.
function amplifiedHeads(scheme) {
  const parts = [PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]])];
  for (let i = 0; i < 100; i++) {
    const block = [headerBlock(get('/collections', '', scheme).slice(0, 4))];
    if (i === 0) block.push(indexed('x-pad', 'p'.repeat(4000)));
    for (let n = 0; n < 60; n++) block.push(NEWEST);
    parts.push(frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, 2 * i + 1, Buffer.concat(block)));
  }
  parts.push(ping(7));
  return Buffer.concat(parts);
}

for (const tls of [false, true]) {
  describe(tls ? 'h2 over TLS' : 'h2c', () => {
    let srv;
    before(async () => {
      srv = await serve(tls, { HALVEX_TEST_HEAD_TIMEOUT_MS: String(HEAD_MS) });
      if (srv) await withItems(srv);
    });
    after(async () => {
      if (srv) await stopChild(srv.child);
    });

    test('heads amplified by the header table on many connections hold a small share of memory', { timeout: 60000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const idle = residentBytes(srv.child.pid);
      const conns = Array.from({ length: 24 }, () => rawConnection(srv.port, tls));
      try {
        const bytes = amplifiedHeads(tls ? 'https' : 'http');
        for (const c of conns) c.socket.write(bytes);
        await Promise.all(conns.map((c) => c.waitFor(isPingAck(7))));
        const held = residentBytes(srv.child.pid) - idle;
        // ~24 MB a connection when every head was kept.
        assert.ok(held < 64 * MiB, `${(held / MiB).toFixed(1)} MiB held by 24 connections`);
        // Each connection: its first stream is answered (401), and streams past what the
        // connection's heads may hold are refused, to be sent again later.
        const first = await conns[0].waitFor((f) => f.streamId === 1 && f.type === TYPE.HEADERS);
        assert.ok(first);
        const refused = await conns[0].waitFor((f) => f.type === TYPE.RST_STREAM);
        assert.equal(refused.payload.readUInt32BE(0), REFUSED_STREAM);
        // Others are served meanwhile.
        assert.equal((await exchange(srv, { ':path': '/health' })).status, 200);
        const search = await exchange(srv, { ':path': searchPath });
        assert.equal(search.status, 200, search.text);
        assert.equal(JSON.parse(search.text).found, 1);
      } finally {
        for (const c of conns) c.socket.destroy();
      }
    });

    test('a client that opens its window a byte at a time is closed after the idle time-out', { timeout: 30000 }, async (t) => {
      if (!srv) return t.skip('openssl is not installed');
      const conn = rawConnection(srv.port, tls);
      let trickle;
      try {
        conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]),
          windowUpdate(0, 2 ** 31 - 1 - 65535), headers(1, get(searchPath, KEY, tls ? 'https' : 'http'), FLAG.END_HEADERS | FLAG.END_STREAM)]));
        await conn.waitFor((f) => f.streamId === 1 && f.type === TYPE.HEADERS);
        // A byte of window five times per time-out, for as long as the connection lasts.
        trickle = setInterval(() => conn.socket.write(windowUpdate(1, 1)), HEAD_MS / 5);
        const cut = await Promise.race([conn.closed.then(() => true),
          new Promise((r) => setTimeout(() => r(false), 10 * HEAD_MS))]);
        const sent = conn.frames.filter((f) => f.type === TYPE.DATA).reduce((n, f) => n + f.payload.length, 0);
        assert.ok(sent > 0, 'the bytes of window given were used');
        assert.ok(cut, `still open after ${sent} answer bytes taken a byte at a time`);
      } finally {
        clearInterval(trickle);
        conn.socket.destroy();
      }
    });
  });
}
