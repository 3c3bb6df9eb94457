// The HTTP server core seen from outside: route table answers, layers, listeners, shutdown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync, inflateSync } from 'node:zlib';
import { freePort, runOnce, selfSignedCertificate, spawnHalvex, startServer } from './harness.mjs';

const KEY = 'test-key';

// One request on a fresh connection, with exactly the headers given (fetch would add its own
// Accept-Encoding and decode the body). Without content-length a body goes out chunked.
function raw(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function curl(args) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '--max-time', '10', ...args], (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

function curlHasHttp2() {
  try {
    return /\bHTTP2\b/.test(execFileSync('curl', ['--version'], { encoding: 'utf8' }));
  } catch {
    return false;
  }
}

const schema = (name) => ({
  name,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'author', type: 'string', facet: true },
    { name: 'year', type: 'int32', sort: true },
  ],
});

async function listenArgs(dataDir) {
  return ['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', dataDir, '--api-key', KEY];
}

// GET /health with the default switches and no update known.
const HEALTH =
  '{"allow_drop_collection":true,"ok":true,"studio_enabled":true,"update":null,"version":"0.6.1"}';

const portOf = (args) => Number(args[1].split(':')[1]);

let srv;
before(async () => {
  srv = await startServer({ apiKey: KEY });
});
after(async () => {
  await srv?.stop();
});

test('route table: HEAD of a GET route, 405 with Allow, NotFound as JSON', async () => {
  const head = await raw(srv.port, { method: 'HEAD', path: '/health' });
  assert.equal(head.status, 200);
  assert.equal(head.body.length, 0);
  assert.equal(head.headers['content-length'], String(HEALTH.length));

  const del = await raw(srv.port, { method: 'DELETE', path: '/collections/books/documents/search',
    headers: { 'x-typesense-api-key': KEY } });
  assert.equal(del.status, 405);
  assert.equal(del.headers.allow, 'GET,HEAD');
  assert.match(del.headers['x-request-id'], /^[1-9]\d*$/);

  const missing = await raw(srv.port, { path: '/collections/x', headers: { 'x-typesense-api-key': KEY } });
  assert.equal(missing.status, 404);
  assert.equal(missing.headers['content-type'], 'application/json');
  assert.equal(missing.body.toString(), '{"message":"Collection `x` not found."}');

  // No trailing-slash redirect: the path is not a route, so the dashboard fallback answers.
  const slash = await raw(srv.port, { path: '/health/' });
  assert.equal(slash.status, 200);
  assert.match(slash.headers['content-type'], /^text\/html/);
});

test('CORS: open shape on answers and on preflights without a key', async () => {
  const r = await raw(srv.port, { path: '/health', headers: { origin: 'https://shop.example' } });
  assert.equal(r.status, 200);
  assert.equal(r.headers['access-control-allow-origin'], '*');
  assert.equal(r.headers['access-control-expose-headers'], '*');
  assert.match(r.headers.vary, /origin, access-control-request-method, access-control-request-headers/);

  const pre = await raw(srv.port, { method: 'OPTIONS', path: '/collections', headers: {
    origin: 'https://shop.example', 'access-control-request-method': 'POST',
    'access-control-request-headers': 'x-typesense-api-key' } });
  assert.equal(pre.status, 200);
  assert.equal(pre.body.length, 0);
  assert.equal(pre.headers['access-control-allow-origin'], '*');
  assert.equal(pre.headers['access-control-allow-methods'], '*');
  assert.equal(pre.headers['access-control-allow-headers'], '*');
  assert.match(pre.headers.vary, /origin/);
});

test('compression: the preferred coding on a 2 KB JSON answer; small bodies stay plain', async () => {
  for (let i = 0; i < 8; ++i) {
    const c = await srv.fetch('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify(schema(`catalogue_${i}`)) });
    assert.equal(c.status, 200);
  }
  const auth = { 'x-typesense-api-key': KEY };
  const plain = await raw(srv.port, { path: '/collections', headers: auth });
  assert.equal(plain.status, 200);
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.ok(plain.body.length >= 2000, `answer of ${plain.body.length} bytes`);

  const zstd = (b) => execFileSync('zstd', ['-d', '-c', '-q'], { input: b });
  const cases = [
    ['zstd', 'zstd', zstd],
    ['gzip, zstd;q=0.5', 'gzip', gunzipSync],
    ['deflate', 'deflate', inflateSync],
    ['br;q=1, zstd;q=0.1', 'zstd', zstd],
    ['br', undefined, null],
    ['zstd;q=0', undefined, null],
  ];
  for (const [accept, coding, decode] of cases) {
    const r = await raw(srv.port, { path: '/collections', headers: { ...auth, 'accept-encoding': accept } });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-encoding'], coding, accept);
    if (!coding) {
      assert.deepEqual(r.body, plain.body, accept);
      continue;
    }
    assert.ok(r.body.length < plain.body.length, accept);
    assert.match(r.headers.vary, /accept-encoding/);
    // created_at is the same on both reads, so the bytes must agree.
    assert.deepEqual(decode(r.body), plain.body, accept);
  }

  const small = await raw(srv.port, { path: '/debug/malloc',
    headers: { 'accept-encoding': 'zstd, gzip', 'x-typesense-api-key': KEY } });
  assert.equal(small.headers['content-encoding'], undefined);
  assert.equal(small.body.toString(), 'malloc stats not available');
});

test('HTTP/2 with prior knowledge on the plain port', async (t) => {
  if (!curlHasHttp2()) {
    t.skip('curl lacks HTTP/2');
    return;
  }
  const r = await curl(['--http2-prior-knowledge', '-w', '\n%{http_version} %{http_code}', `${srv.base}/health`]);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, `${HEALTH}\n2 200`);
  // A request that needs a key, and an error answer, over the same protocol.
  const missing = await curl(['--http2-prior-knowledge', '-H', `x-typesense-api-key: ${KEY}`,
    '-w', '\n%{http_version} %{http_code}', `${srv.base}/collections/x`]);
  assert.equal(missing.stdout, '{"message":"Collection `x` not found."}\n2 404');
});

test('dashboard: GET / serves the built-in page; --no-studio answers 404 with an empty body', async () => {
  const page = await raw(srv.port, { path: '/' });
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.body.toString(), /<title>Halvex Studio<\/title>/);
  assert.equal(page.headers['x-request-id'], undefined, 'the fallback is outside the layers');

  const off = await startServer({ apiKey: KEY, args: ['--no-studio'] });
  try {
    const r = await raw(off.port, { path: '/' });
    assert.equal(r.status, 404);
    assert.equal(r.body.length, 0);
    assert.match(r.headers['x-request-id'], /^\d+$/);
    const post = await raw(off.port, { method: 'POST', path: '/no/such/route', body: '{}' });
    assert.equal(post.status, 404);
  } finally {
    await off.stop();
  }
});

test('body limit: 1000 bytes pass, 1001 get 413, declared or chunked', async () => {
  const limited = await startServer({ apiKey: KEY, args: ['--max-http-body-bytes', '1000'] });
  try {
    // A collection definition padded with white space to exactly `size` bytes.
    const padded = (name, size) => {
      const text = JSON.stringify(schema(name));
      return text + ' '.repeat(size - text.length);
    };
    const headers = { 'content-type': 'application/json', 'x-typesense-api-key': KEY };
    const cases = [
      ['declared_1000', 1000, true, 200],
      ['declared_1001', 1001, true, 413],
      ['chunked_1000', 1000, false, 200],
      ['chunked_1001', 1001, false, 413],
    ];
    for (const [name, size, declared, status] of cases) {
      const body = padded(name, size);
      const h = declared ? { ...headers, 'content-length': String(size) } : headers;
      const r = await raw(limited.port, { method: 'POST', path: '/collections', headers: h, body });
      assert.equal(r.status, status, `${name}: ${r.body}`);
      if (status === 413) {
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', name);
        if (declared) assert.equal(r.body.toString(), 'length limit exceeded');
        else assert.match(r.body.toString(), /length limit exceeded/);
      }
    }
    const list = await limited.fetch('/collections');
    assert.deepEqual((await list.json()).map((c) => c.name).sort(), ['chunked_1000', 'declared_1000']);
  } finally {
    await limited.stop();
  }
});

test('IP allow-list: 403 outside it, the fallback and size check still answer; a bad prefix stops start-up', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-server-'));
  try {
    const args = await listenArgs(join(dir, 'a'));
    const proc = spawnHalvex([...args, '--allowed-ips', '10.0.0.0/8', '--max-http-body-bytes', '1000']);
    try {
      await proc.waitFor(/HTTP API listening on/);
      const port = portOf(args);
      const denied = await raw(port, { path: '/collections', headers: { 'x-typesense-api-key': KEY } });
      assert.equal(denied.status, 403);
      assert.equal(denied.headers['content-type'], 'application/json');
      assert.equal(denied.body.toString(), '{"message":"Access denied: IP not in allowlist"}');
      assert.equal(denied.headers['x-request-id'], undefined);
      assert.equal((await raw(port, { path: '/health' })).status, 403);
      // The dashboard fallback and the size check lie outside the allow-list.
      assert.equal((await raw(port, { path: '/' })).status, 200);
      const big = await raw(port, { method: 'POST', path: '/collections',
        headers: { 'content-length': '1001' }, body: 'x'.repeat(1001) });
      assert.equal(big.status, 413);
      assert.match(proc.output(), /HTTP IP allowlist active ranges=1/);
      assert.match(proc.output(), /WARN halvex::server: HTTP access denied: IP not in allowlist peer=127\.0\.0\.1:\d+ path=\/collections/);
    } finally {
      proc.child.kill('SIGTERM');
      assert.equal((await proc.closed).code, 0, proc.output());
    }

    const bad = await runOnce([...(await listenArgs(join(dir, 'b'))), '--allowed-ips', '10.0.0.0/33'],
      { env: { NO_COLOR: '1' } });
    const out = bad.stdout + bad.stderr;
    assert.equal(bad.code, 1, out);
    assert.match(out, /prefix \/33 too large for 10\.0\.0\.0\/33 \(max \/32\)/);
    assert.doesNotMatch(out, /listening on/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('TLS: a self-signed certificate serves HTTP/1.1 and HTTP/2 by ALPN', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-server-'));
  try {
    const files = selfSignedCertificate(dir);
    if (!files) {
      t.skip('openssl is not installed');
      return;
    }
    const { cert, key } = files;
    const args = await listenArgs(join(dir, 'data'));
    const proc = spawnHalvex([...args, '--tls-cert', cert, '--tls-key', key]);
    try {
      await proc.waitFor(/HTTPS \(TLS\) listening on/);
      assert.match(proc.output(), /TLS enabled/);
      const url = `https://127.0.0.1:${portOf(args)}/health`;
      const h1 = await curl(['-k', '--http1.1', '-w', '\n%{http_version} %{http_code}', url]);
      assert.equal(h1.stdout, `${HEALTH}\n1.1 200`, h1.stderr);
      if (curlHasHttp2()) {
        const h2 = await curl(['-k', '--http2', '-w', '\n%{http_version} %{http_code}', url]);
        assert.equal(h2.stdout, `${HEALTH}\n2 200`, h2.stderr);
      }
      // Plain HTTP to the TLS port gets no HTTP answer.
      await assert.rejects(raw(portOf(args), { path: '/health' }));
    } finally {
      proc.child.kill('SIGTERM');
      assert.equal((await proc.closed).code, 0, proc.output());
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('SIGTERM: a request in flight completes and its connection closes', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-server-'));
  try {
    const args = await listenArgs(join(dir, 'data'));
    const port = portOf(args);
    const proc = spawnHalvex(args);
    await proc.waitFor(/HTTP API listening on/);
    const made = await raw(port, { method: 'POST', path: '/collections',
      headers: { 'content-type': 'application/json', 'x-typesense-api-key': KEY },
      body: JSON.stringify(schema('books')) });
    assert.equal(made.status, 200);

    // An import whose body is still arriving when the signal comes.
    const lines = [];
    for (let i = 0; i < 200; ++i) lines.push(JSON.stringify({ id: String(i), title: `t${i}`, author: 'a', year: i }));
    const body = Buffer.from(lines.join('\n'));
    const half = body.length >> 1;
    const sock = connect(port, '127.0.0.1');
    let answer = '';
    sock.on('data', (d) => (answer += d));
    const ended = new Promise((r) => sock.on('close', r));
    await new Promise((r) => sock.on('connect', r));
    sock.write(`POST /collections/books/documents/import HTTP/1.1\r\nHost: x\r\nx-typesense-api-key: ${KEY}\r\n` +
      `content-type: text/plain\r\ncontent-length: ${body.length}\r\n\r\n`);
    sock.write(body.subarray(0, half));
    await new Promise((r) => setTimeout(r, 200));
    proc.child.kill('SIGTERM');
    await proc.waitFor(/HTTP server shutting down gracefully/);
    // New connections are no longer accepted.
    await assert.rejects(raw(port, { path: '/health' }));
    await new Promise((r) => setTimeout(r, 300));
    sock.end(body.subarray(half));
    await ended;
    const [headText, result] = answer.split('\r\n\r\n');
    assert.match(headText, /^HTTP\/1\.1 200 /, answer);
    assert.match(headText, /\r\nConnection: close/i);
    const results = result.split('\n');
    assert.equal(results.length, 200);
    assert.ok(results.every((l) => JSON.parse(l).success === true), result.slice(0, 200));
    assert.equal((await proc.closed).code, 0, proc.output());
    assert.match(proc.output(), /Halvex shut down cleanly/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
