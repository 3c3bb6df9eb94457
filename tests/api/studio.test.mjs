// The dashboard: its files (built-in tree and directory mode), saved queries and the relays to
// a stand-in of the maker's service.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { request as httpRequest, createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, spawnHalvex, startServer, stopChild } from './harness.mjs';

const KEY = 'studio-test-key';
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

async function serve(args = []) {
  const s = await startServer({ apiKey: KEY, args });
  servers.push(s);
  return s;
}

// A request sent as written (fetch would normalise "//" and ".." in the path).
function raw(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const main = await serve();
const index = await raw(main.port, { path: '/' });

test('built-in files: the index page, icons, assets and the single-page fallback', async () => {
  assert.equal(index.status, 200);
  assert.equal(index.headers['content-type'], 'text/html; charset=utf-8');
  assert.match(index.body, /<title>Halvex Studio<\/title>/);
  const same = ['/index.html', '/assets', '/assets/', '/assets/missing.js', '//index.html', '/nothing/here',
    '/api/no-such-path'];
  for (const path of same) {
    const r = await raw(main.port, { path });
    assert.equal(r.status, 200, path);
    assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', path);
    assert.equal(r.body, index.body, path);
  }
  const ico = await raw(main.port, { path: '/favicon.ico' });
  assert.equal(ico.headers['content-type'], 'application/octet-stream');
  // A file found only when compared as a path: the type comes from the text requested.
  assert.equal((await raw(main.port, { path: '/favicon.svg/' })).headers['content-type'], 'application/octet-stream');
  assert.equal((await raw(main.port, { path: '/favicon.svg' })).headers['content-type'], 'image/svg+xml');
  for (const png of ['/apple-touch-icon.png', '/favicon-16x16.png', '/favicon-32x32.png']) {
    assert.equal((await raw(main.port, { path: png })).headers['content-type'], 'image/png', png);
  }
  // The page's own script and style sheet, with content-hashed names under assets/.
  const js = index.body.match(/src="(\/assets\/[\w-]+\.js)"/)[1];
  const css = index.body.match(/href="(\/assets\/[\w-]+\.css)"/)[1];
  const script = await raw(main.port, { path: js, headers: { 'accept-encoding': 'gzip', origin: 'https://x.example' } });
  assert.equal(script.headers['content-type'], 'application/javascript');
  assert.equal(script.headers['content-encoding'], undefined);
  assert.equal(script.headers['access-control-allow-origin'], undefined);
  assert.equal(script.headers['x-request-id'], undefined);
  assert.equal((await raw(main.port, { path: css })).headers['content-type'], 'text/css');

  assert.equal((await raw(main.port, { method: 'POST', path: '/nothing', body: '{}' })).status, 405);
});

test('a client outside the allow-list gets the page, and 403 for every API call', async () => {
  // Started by hand: the harness waits for /health, which this client may not reach.
  const [port, ingest] = [await freePort(), await freePort()];
  const data = mkdtempSync(join(tmpdir(), 'halvex-studio-ips-'));
  dirs.push(data);
  const s = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
    '--data-dir', data, '--api-key', KEY, '--allowed-ips', '10.0.0.0/8']);
  try {
    await s.waitFor(/HTTP API listening/);
    const page = await raw(port, { path: '/' });
    assert.equal(page.status, 200);
    assert.equal(page.body, index.body);
    for (const path of ['/collections', '/api/studio/queries', '/keys']) {
      assert.equal((await raw(port, { path, headers: { 'x-typesense-api-key': KEY } })).status, 403, path);
    }
  } finally {
    await stopChild(s.child);
  }
});

test('--no-studio: no page and no dashboard endpoints', async () => {
  const s = await serve(['--no-studio']);
  assert.equal((await raw(s.port, { path: '/' })).status, 404);
  assert.equal((await s.fetch('/api/studio/queries')).status, 404);
  assert.equal((await s.fetch('/api/feedback', { method: 'POST', body: '{}',
    headers: { 'content-type': 'application/json' } })).status, 404);
});

test('--studio-dir: files of the directory, never one outside it', async () => {
  const root = mkdtempSync(join(tmpdir(), 'halvex-studio-dir-'));
  dirs.push(root);
  const dir = join(root, 'site');
  mkdirSync(join(dir, 'assets'), { recursive: true });
  writeFileSync(join(dir, 'index.html'), '<p>dir index</p>');
  writeFileSync(join(dir, 'assets', 'app.js'), 'console.log(1)');
  writeFileSync(join(root, 'secret.txt'), 'secret');
  symlinkSync(join(root, 'secret.txt'), join(dir, 'link.txt'));
  symlinkSync(root, join(dir, 'up'));
  const s = await serve(['--studio-dir', dir]);
  const js = await raw(s.port, { path: '/assets/app.js' });
  assert.equal(js.body, 'console.log(1)');
  assert.equal((await raw(s.port, { path: '/client/route' })).body, '<p>dir index</p>');
  for (const path of ['/../secret.txt', '/%2e%2e/secret.txt', '/assets/../../secret.txt', '/link.txt', '/up/secret.txt']) {
    const r = await raw(s.port, { path });
    assert.equal(r.status, 200, path);
    assert.equal(r.body, '<p>dir index</p>', path);
  }
});

test('--studio-dir without an index page is named once at start, as a missing one is', async () => {
  const root = mkdtempSync(join(tmpdir(), 'halvex-studio-empty-'));
  dirs.push(root);
  const cases = [
    [join(root, 'empty'), /WARN halvex::server: Studio directory holds no index\.html; the dashboard is blank.*/g],
    [join(root, 'missing'), /WARN halvex::server: Studio directory does not exist; the dashboard is blank.*/g],
  ];
  mkdirSync(cases[0][0]);
  for (const [dir, warning] of cases) {
    const s = await serve(['--studio-dir', dir]);
    const plain = s.output().replace(/\x1b\[[0-9;]*m/g, '');
    const warned = plain.match(warning) ?? [];
    assert.equal(warned.length, 1, plain);
    assert.ok(warned[0].includes(`dir=${dir}`), warned[0]);
  }
});

test('saved queries: list, save in place, delete, and a key is needed', async () => {
  const s = await serve();
  const studioDir = join(s.dataDir, 'studio');
  const get = async () => (await s.fetch('/api/studio/queries')).json();
  const save = (body) => s.fetch('/api/studio/queries', { method: 'POST', body: JSON.stringify(body),
    headers: { 'content-type': 'application/json' } });

  assert.deepEqual(await get(), []);
  const missing = await s.fetch('/api/studio/queries/x', { method: 'DELETE' });
  assert.equal(missing.status, 404);
  assert.deepEqual(await missing.json(), { message: 'Query `x` not found.' });
  assert.equal(existsSync(studioDir), false, 'nothing is created before the first save');

  assert.equal((await fetch(`${s.base}/api/studio/queries`)).status, 401);
  assert.equal((await save({ name: 'a', query: 'a1' })).status, 200);
  assert.deepEqual(await (await save({ name: 'b', query: 'b1', note: 'dropped' })).json(), { ok: true });
  await save({ name: 'a', query: 'a2' });
  await save({ name: 'A', query: 'upper' });
  assert.deepEqual(await get(), [{ name: 'a', query: 'a2' }, { name: 'b', query: 'b1' }, { name: 'A', query: 'upper' }]);
  assert.equal(readFileSync(join(studioDir, 'queries.json'), 'utf8').split('\n').slice(0, 5).join('\n'),
    '[\n  {\n    "name": "a",\n    "query": "a2"\n  },');

  // Refused bodies: not JSON, a missing member, a member of the wrong type.
  assert.equal((await s.fetch('/api/studio/queries', { method: 'POST', body: 'x' })).status, 415);
  assert.equal((await save({ name: 'n' })).status, 422);
  assert.equal((await save({ name: 1, query: 'q' })).status, 422);

  // A name in the path is decoded; an empty name is a name like any other.
  await save({ name: 'a b/c', query: 'q' });
  assert.equal((await s.fetch('/api/studio/queries/a%20b%2Fc', { method: 'DELETE' })).status, 200);
  for (const name of ['a', 'b', 'A']) {
    assert.equal((await s.fetch(`/api/studio/queries/${name}`, { method: 'DELETE' })).status, 200);
  }
  assert.equal(readFileSync(join(studioDir, 'queries.json'), 'utf8'), '[]');
  assert.deepEqual(await get(), []);
});

test('saved queries: a damaged file reads as empty and is moved aside by the next save', async () => {
  const s = await serve();
  const studioDir = join(s.dataDir, 'studio');
  mkdirSync(studioDir);
  writeFileSync(join(studioDir, 'queries.json'), '{not json');
  assert.deepEqual(await (await s.fetch('/api/studio/queries')).json(), []);
  assert.equal((await s.fetch('/api/studio/queries/x', { method: 'DELETE' })).status, 404);
  assert.equal(readFileSync(join(studioDir, 'queries.json'), 'utf8'), '{not json', 'a delete touches nothing');
  const r = await s.fetch('/api/studio/queries', { method: 'POST', body: '{"name":"n","query":"q"}',
    headers: { 'content-type': 'application/json' } });
  assert.equal(r.status, 200);
  const aside = readdirSync(studioDir).filter((f) => f.startsWith('queries.json.corrupt-'));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(join(studioDir, aside[0]), 'utf8'), '{not json');
  assert.deepEqual(await (await s.fetch('/api/studio/queries')).json(), [{ name: 'n', query: 'q' }]);
  assert.match(s.output(), /moved aside/);
});

test('saved queries: concurrent saves lose nothing', async () => {
  const s = await serve();
  const names = Array.from({ length: 24 }, (_, i) => `q${i}`);
  const answers = await Promise.all(names.map((name) => s.fetch('/api/studio/queries', {
    method: 'POST', body: JSON.stringify({ name, query: name }), headers: { 'content-type': 'application/json' } })));
  assert.ok(answers.every((r) => r.status === 200));
  const list = await (await s.fetch('/api/studio/queries')).json();
  assert.deepEqual(list.map((q) => q.name).sort(), [...names].sort());
});

// A stand-in of the maker's service: `routes[path](req, body, res)`; `seen` keeps each request.
async function standIn(routes) {
  const seen = [];
  const srv = createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const body = Buffer.concat(parts).toString();
      seen.push({ url: req.url, headers: req.headers, body });
      const route = routes[req.url];
      if (route) route(req, body, res);
      else res.writeHead(404).end();
    });
  });
  standIns.push(srv);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { seen, port: srv.address().port };
}

const routes = {};
const service = await standIn(routes);
const relay = await serve(['--api-base', `http://127.0.0.1:${service.port}/`]);
const post = (path, body, headers = {}) => relay.fetch(path, { method: 'POST', body: JSON.stringify(body),
  headers: { 'content-type': 'application/json', ...headers } });
const last = () => service.seen.at(-1);

test('feedback: version and platform added, the first forwarded address passed on', async () => {
  routes['/api/feedback'] = (req, body, res) => res.writeHead(200, { 'content-type': 'application/json' }).end('{"z":1,"a":[2]}');
  let r = await post('/api/feedback', { message: 'x' }, { 'x-forwarded-for': '1.2.3.4 , 5.6.7.8' });
  assert.equal(r.status, 200);
  assert.equal(await r.text(), '{"a":[2],"z":1}');
  assert.equal(last().body, '{"appVersion":"0.6.1","message":"x","platform":"linux"}');
  assert.equal(last().headers['x-forwarded-for'], '1.2.3.4');
  assert.match(last().headers['content-type'], /^application\/json/);

  await post('/api/feedback', { message: 'x', platform: 'web' }, { 'x-real-ip': '9.9.9.9' });
  assert.equal(last().body, '{"appVersion":"0.6.1","message":"x","platform":"web"}');
  assert.equal(last().headers['x-forwarded-for'], '9.9.9.9');
  await post('/api/feedback', 'just text');
  assert.equal(last().body, '"just text"');
  assert.equal(last().headers['x-forwarded-for'], undefined);
  assert.equal((await fetch(`${relay.base}/api/feedback`, { method: 'POST', body: '{}',
    headers: { 'content-type': 'application/json' } })).status, 401, 'a key is needed');
});

test('feedback and share: the service answer mapped to the relay answer', async () => {
  const cases = [
    [(res) => res.writeHead(200).end(), 200, { ok: true }],
    [(res) => res.writeHead(201).end('not json'), 201, { error: 'Upstream error' }],
    [(res) => res.writeHead(202).end('{"queued":true}'), 202, { queued: true }],
    [(res) => res.writeHead(503).end('{"x":1}'), 502, { error: 'Feedback request failed: http status: 503' }],
  ];
  for (const [answer, status, body] of cases) {
    routes['/api/feedback'] = (req, b, res) => answer(res);
    const r = await post('/api/feedback', { message: 'x' });
    assert.equal(r.status, status);
    assert.deepEqual(await r.json(), body);
  }
  routes['/api/share'] = (req, b, res) => res.writeHead(503).end();
  let r = await post('/api/share-query', { query: 'q1' });
  assert.equal(r.status, 502);
  assert.deepEqual(await r.json(), { error: 'Share request failed: http status: 503' });
  assert.equal(last().body, '{"content":"q1","product":"halvex","title":""}');
  routes['/api/share'] = (req, b, res) => res.writeHead(200).end('{"url":"https://s/1"}');
  r = await post('/api/share-query', { query: 5, title: 'T' });
  assert.deepEqual(await r.json(), { url: 'https://s/1' });
  assert.equal(last().body, '{"content":"","product":"halvex","title":"T"}');
});

test('chat: the service bytes passed through, then [DONE]', async () => {
  const events = 'data: {"delta":"He"}\n\ndata: {"delta":"llo"}\n\ndata: {"delta":"!"}\n\n';
  routes['/api/ai/chat'] = (req, b, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(events.slice(0, 20));
    setTimeout(() => res.end(events.slice(20)), 20);
  };
  const r = await post('/api/ai/chat', { messages: [{ role: 'user', content: 'hi' }], b: 1 });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/event-stream');
  assert.equal(r.headers.get('cache-control'), 'no-cache');
  assert.equal(await r.text(), `${events}data: [DONE]\n\n`);
  assert.equal(last().body, '{"b":1,"messages":[{"content":"hi","role":"user"}]}');
  assert.equal(last().headers.accept, 'text/event-stream');

  routes['/api/ai/chat'] = (req, b, res) => res.writeHead(500).end();
  const failed = await (await post('/api/ai/chat', {})).text();
  assert.equal(failed, 'data: {"error":"http status: 500","type":"error"}\n\n');
});

test('relays with the service down: 502 for feedback, one error event for chat', async () => {
  const closed = await freePort();
  const s = await serve(['--api-base', `http://127.0.0.1:${closed}`]);
  const send = (path, body) => s.fetch(path, { method: 'POST', body: JSON.stringify(body),
    headers: { 'content-type': 'application/json' } });
  const fb = await send('/api/feedback', { message: 'x' });
  assert.equal(fb.status, 502);
  assert.match((await fb.json()).error, /^Feedback request failed: /);
  const chat = await send('/api/ai/chat', { q: 1 });
  assert.equal(chat.status, 200);
  const text = await chat.text();
  assert.match(text, /^data: \{"error":"[^"]+","type":"error"\}\n\n$/);
  assert.ok(!text.includes('[DONE]'));
});
