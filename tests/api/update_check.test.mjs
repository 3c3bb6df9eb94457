// The update check against a stand-in of the maker's service, and the download relay.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

const servers = [];
const standIns = [];
const dirs = [];

after(async () => {
  for (const s of servers) await s.stop();
  for (const srv of standIns) {
    srv.closeAllConnections?.();
    await new Promise((r) => srv.close(r));
  }
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

const VERSION_PATH = '/api/versions/halvex/latest?platform=linux';
const DOWNLOAD_PATH = '/api/versions/halvex/latest/download?platform=linux';

// A stand-in whose answers the test sets through `routes` (path -> handler(req, res)).
// `seen` lists "METHOD url" of every request; `answered` resolves per path once an answer
// has been written whole.
async function standIn(routes, { https = null } = {}) {
  const seen = [];
  const waiters = new Map();
  const handler = (req, res) => {
    seen.push(`${req.method} ${req.url}`);
    res.on('finish', () => waiters.get(req.url)?.());
    const route = routes[req.url];
    if (route) {
      route(req, res);
    } else {
      res.writeHead(404).end();
    }
  };
  const srv = https ? createHttpsServer(https, handler) : createServer(handler);
  standIns.push(srv);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    srv,
    seen,
    port: srv.address().port,
    answered: (path) => new Promise((resolve) => waiters.set(path, resolve)),
  };
}

const json = (body) => (req, res) => {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};

async function serve(apiBase) {
  const s = await startServer({ args: ['--api-base', apiBase] });
  servers.push(s);
  return s;
}

async function health(s) {
  return (await fetch(`${s.base}/health`)).json();
}

// The check runs beside start-up: wait for its result to show.
async function waitForUpdate(s) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const h = await health(s);
    if (h.update !== null) return h.update;
    if (Date.now() > deadline) throw new Error(`no update shown:\n${s.output()}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function download(s) {
  const r = await fetch(`${s.base}/api/update/download`);  // no key needed
  return { status: r.status, type: r.headers.get('content-type'),
    disposition: r.headers.get('content-disposition'), body: Buffer.from(await r.arrayBuffer()) };
}

test('a newer version is shown and its download relayed', async () => {
  let file = (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain', 'content-disposition': 'attachment; filename="halvex-0.7.0.tgz"' });
    res.end(Buffer.from([0, 1, 2, 255]));
  };
  const service = await standIn({
    [VERSION_PATH]: json({ version: '0.7.0', releaseNotes: 'n', downloadAvailable: true, extra: [1] }),
    [DOWNLOAD_PATH]: (req, res) => file(req, res),
  });
  const s = await serve(`http://127.0.0.1:${service.port}//`);
  assert.deepEqual(await waitForUpdate(s), { download_available: true, latest_version: '0.7.0', release_notes: 'n' });
  assert.equal(service.seen[0], `GET ${VERSION_PATH}`);
  assert.match(s.output(), /Update available/);
  assert.ok(!s.output().includes(s.apiKey));

  let d = await download(s);
  assert.equal(d.status, 200);
  assert.equal(d.type, 'application/octet-stream');
  assert.equal(d.disposition, 'attachment; filename="halvex-0.7.0.tgz"');
  assert.deepEqual([...d.body], [0, 1, 2, 255]);
  assert.equal(service.seen.at(-1), `GET ${DOWNLOAD_PATH}`);

  file = (req, res) => res.writeHead(200).end('bytes');
  d = await download(s);
  assert.equal(d.disposition, 'attachment; filename="halvex-update"');
  assert.equal(d.body.toString(), 'bytes');

  const cases = [
    [(req, res) => res.writeHead(404).end('gone'), 502, 'Upstream fetch failed: http status: 404'],
    [(req, res) => res.writeHead(503).end(), 502, 'Upstream fetch failed: http status: 503'],
    [(req, res) => res.writeHead(302, { location: '/elsewhere' }).end(), 302, 'Upstream returned HTTP 302'],
    [(req, res) => res.writeHead(204).end(), 502, 'Upstream returned HTTP 204'],
  ];
  for (const [handler, status, error] of cases) {
    file = handler;
    const r = await fetch(`${s.base}/api/update/download`);
    assert.equal(r.status, status, error);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.deepEqual(await r.json(), { error });
  }
  file = (req, res) => {
    res.writeHead(200);
    res.end(Buffer.alloc(11 * 1024 * 1024, 7));
  };
  const big = await fetch(`${s.base}/api/update/download`);
  assert.equal(big.status, 502);
  assert.match((await big.json()).error, /^Failed to read download body: /);
});

test('older, equal and malformed versions give no update', async () => {
  for (const version of ['v1.0.0', '0.6.1.9', '0.6.1-beta']) {
    const service = await standIn({ [VERSION_PATH]: json({ version, downloadAvailable: true }) });
    const answered = service.answered(VERSION_PATH);
    const s = await serve(`http://127.0.0.1:${service.port}`);
    await answered;
    for (let i = 0; i < 5; ++i) {
      assert.equal((await health(s)).update, null, version);
      await new Promise((r) => setTimeout(r, 20));
    }
    const d = await download(s);
    assert.equal(d.status, 404);
    assert.deepEqual(JSON.parse(d.body), { error: 'No downloadable update available' });
    assert.equal(service.seen.length, 1);
  }
});

test('a service that never answers holds up neither start-up nor /health', async () => {
  const service = await standIn({ [VERSION_PATH]: () => {} });
  const s = await serve(`http://127.0.0.1:${service.port}`);
  const deadline = Date.now() + 20000;
  while (service.seen.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual(service.seen, [`GET ${VERSION_PATH}`]);
  // The check is still waiting for its answer, and the server answers meanwhile.
  assert.equal((await health(s)).update, null);
  const d = await download(s);
  assert.equal(d.status, 404);
  assert.deepEqual(JSON.parse(d.body), { error: 'No downloadable update available' });
});

test('a self-signed HTTPS service is not trusted', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-update-tls-'));
  dirs.push(dir);
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const service = await standIn({ [VERSION_PATH]: json({ version: '9.0.0', downloadAvailable: true }) },
    { https: { key: readFileSync(key), cert: readFileSync(cert) } });
  const refused = new Promise((resolve) => service.srv.once('tlsClientError', resolve));
  const s = await serve(`https://127.0.0.1:${service.port}`);
  await refused;
  assert.deepEqual(service.seen, []);
  assert.equal((await health(s)).update, null);
});
