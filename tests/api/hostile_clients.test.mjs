// Clients that try to end the server or make it reserve memory they never send: each is
// answered or cut off alone, and the server goes on answering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect as tlsConnect } from 'node:tls';
import { freePort, selfSignedCertificate, spawnHalvex, startServer, stopChild } from './harness.mjs';

const KEY = 'test-key';
const MiB = 1024 * 1024;

// Sends `bytes` on a fresh connection and resolves the text received until the server closes
// it (an error such as a reset ends it too).
function exchange(open, bytes) {
  return new Promise((resolve) => {
    const sock = open();
    const chunks = [];
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    sock.write(bytes);
  });
}

const statusOf = (text) => Number((/^HTTP\/1\.1 (\d{3}) /.exec(text) ?? [])[1]);

// The requests that ended the process: a field name or value beyond Beast's 16-bit length, or a
// chunked trailer of 70 KB. Heads need no key (they fail before any check); the trailer is read
// with the body, so its request carries the key.
const big = (n) => 'x'.repeat(n);
const hostile = [
  ['header value of 65 535 bytes', `GET /health HTTP/1.1\r\nHost: a\r\nX-Big: ${big(65535)}\r\n\r\n`, 431],
  ['header value of 70 000 bytes', `GET /health HTTP/1.1\r\nHost: a\r\nX-Big: ${big(70000)}\r\n\r\n`, 431],
  ['header name of 65 535 bytes', `GET /health HTTP/1.1\r\nHost: a\r\n${big(65535)}: 1\r\n\r\n`, 431],
  ['chunked trailer of 70 KB',
    `POST /collections HTTP/1.1\r\nHost: a\r\nX-TYPESENSE-API-KEY: ${KEY}\r\n` +
    'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n' +
    `2\r\n{}\r\n0\r\nX-Trailer: ${big(70000)}\r\n\r\n`, 431],
  ['trailer section past the header limit',
    `POST /collections HTTP/1.1\r\nHost: a\r\nX-TYPESENSE-API-KEY: ${KEY}\r\n` +
    'Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n' +
    `2\r\n{}\r\n0\r\n${Array.from({ length: 10 }, (_, i) => `X-T${i}: ${big(30000)}\r\n`).join('')}\r\n`, 431],
];

// Chunk lines that break the framing answer 400 before the connection closes, a size of 17 to
// 64 hex digits (past 64 bits) as any other; a 16-digit size is over the body limit (413).
const chunked = (line) => `POST /collections HTTP/1.1\r\nHost: a\r\nX-TYPESENSE-API-KEY: ${KEY}\r\n` +
  `Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n${line}\r\n{}\r\n0\r\n\r\n`;
hostile.push(
  ['chunk size of 16 hex digits', chunked('F'.repeat(16)), 413],
  ['chunk size of 17 hex digits', chunked('1' + '0'.repeat(16)), 400],
  ['chunk size of 64 hex digits', chunked('f'.repeat(64)), 400],
  ['chunk size that is no number', chunked('zz'), 400],
);
// Chunk lines, a final chunk or a trailer ended by a bare LF: 400 and close as well, not a
// connection left waiting for a CRLF.
const chunkedBody = (body) => `POST /collections HTTP/1.1\r\nHost: a\r\nX-TYPESENSE-API-KEY: ${KEY}\r\n` +
  `Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n${body}`;
hostile.push(
  ['chunk lines ended by a bare LF', chunkedBody('2\n{}\n0\n\n'), 400],
  ['an empty chunked body ended by a bare LF', chunkedBody('0\n\n'), 400],
  ['a final chunk ended by a bare LF', chunkedBody('2\r\n{}\r\n0\n\n'), 400],
  ['a trailer ended by a bare LF', chunkedBody('2\r\n{}\r\n0\r\nX-T: 1\n\r\n'), 400],
);

async function checkHostileRequests(open) {
  for (const [what, request, status] of hostile) {
    const answer = await exchange(open, request);
    assert.equal(statusOf(answer), status, `${what}: ${answer.slice(0, 200)}`);
    const health = await exchange(open, 'GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n');
    assert.equal(statusOf(health), 200, `${what}: the server answers on`);
  }
}

// Peak resident memory of the process, in bytes.
function peakRss(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

let srv;
before(async () => {
  srv = await startServer({ apiKey: KEY });
});
after(async () => { await srv?.stop(); });

test('oversized header fields and trailers close their connection only (plain)', async () => {
  await checkHostileRequests(() => connect(srv.port, '127.0.0.1'));
  assert.equal(srv.child.exitCode, null);
  assert.doesNotMatch(srv.output(), /PANIC/);
});

test('oversized header fields and trailers close their connection only (TLS)', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-hostile-'));
  try {
    const files = selfSignedCertificate(dir);
    if (!files) {
      t.skip('openssl is not installed');
      return;
    }
    const { cert, key } = files;
    const data = join(dir, 'data');
    const port = await freePort();
    const proc = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
      '--data-dir', data, '--api-key', KEY, '--tls-cert', cert, '--tls-key', key]);
    try {
      await proc.waitFor(/HTTPS \(TLS\) listening on/);
      await checkHostileRequests(() =>
        tlsConnect({ port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] }));
      assert.equal(proc.child.exitCode, null);
      assert.doesNotMatch(proc.output(), /PANIC/);
    } finally {
      await stopChild(proc.child);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// A length prefix of 2^30 and five bytes made the server allocate and touch 1 GiB per
// connection. Each connection here sends that and ends its side; once the server has closed
// all three, it has read everything they sent.
test('ingest: a declared frame length reserves nothing until its bytes arrive', async () => {
  const before = peakRss(srv.child.pid);
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32BE(2 ** 30);
  const ends = [];
  for (let i = 0; i < 3; i++) {
    ends.push(new Promise((resolve) => {
      const sock = connect(srv.ingestPort, '127.0.0.1');
      sock.on('error', () => {});
      sock.on('close', resolve);
      sock.end(Buffer.concat([prefix, Buffer.from([2, 0, 0, 0, 1])]));
    }));
  }
  await Promise.all(ends);
  const grown = peakRss(srv.child.pid) - before;
  assert.ok(grown < 256 * MiB, `peak resident memory grew by ${(grown / MiB).toFixed(0)} MiB`);
  assert.equal((await srv.fetch('/health')).status, 200);
});

// Version 1, LZ4, a size prefix of 0x7fffffff and 23 bytes of block: 43 bytes that made the
// server touch 2 GB before it answered 400.
test('import-binary: an LZ4 size prefix beyond 255 times the block is refused before any reservation', async () => {
  const made = await srv.fetch('/collections', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'lz4', fields: [{ name: 'title', type: 'string' }] }),
  });
  assert.equal(made.status, 200);
  const header = Buffer.alloc(16);
  header.write('HVBF', 0, 'latin1');
  header.writeUInt32LE(1, 4);
  header.writeUInt32LE(1, 8);
  header.writeUInt32LE(1, 12);
  const size = Buffer.alloc(4);
  size.writeUInt32LE(0x7fffffff);
  const body = Buffer.concat([header, size, Buffer.alloc(23, 0x11)]);
  assert.equal(body.length, 43);

  const before = peakRss(srv.child.pid);
  const r = await srv.fetch('/collections/lz4/documents/import-binary', { method: 'POST', body });
  assert.equal(r.status, 400);
  const grown = peakRss(srv.child.pid) - before;
  assert.ok(grown < 256 * MiB, `peak resident memory grew by ${(grown / MiB).toFixed(0)} MiB`);
  assert.equal((await r.json()).message,
    'LZ4 decompression failed: size prefix says 2147483647 bytes, more than 23 compressed bytes can hold');
});
