// Handlers that wait (on the maker's service, an embeddings endpoint, a snapshot or a
// compaction) hold no HTTP worker: the server runs on one processor, so one worker serves
// every connection, and GET /health must still answer while 64 such requests are held.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import http2 from 'node:http2';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { oneCpu, startOn, stopChild, tempDir, until } from './harness.mjs';

const HELD = 64;
const standIns = [];
after(async () => {
  for (const srv of standIns) {
    srv.closeAllConnections?.();
    await new Promise((r) => srv.close(r));
  }
});


async function start(tag, { args = [], env = {} } = {}) {
  return startOn(tempDir(tag), { args, env, prefix: oneCpu() });
}

// A stand-in HTTP server: requests whose path `hold(req, body)` accepts wait until release();
// the others get `answer(req, body, res)` at once. `seen` counts held requests by path.
async function standIn({ hold, answer }) {
  const held = [];
  const seen = new Map();
  let holding = true;
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (holding && hold(req, body)) {
        seen.set(req.url, (seen.get(req.url) ?? 0) + 1);
        held.push(() => answer(req, body, res));
        return;
      }
      answer(req, body, res);
    });
  });
  standIns.push(srv);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    heldCount: (path) => (path ? seen.get(path) ?? 0 : [...seen.values()].reduce((a, b) => a + b, 0)),
    release() {
      holding = false;
      for (const go of held.splice(0)) go();
    },
  };
}


// GET /health answers while the requests are held (a worker held by them would leave it
// unanswered until they are released).
async function healthAnswers(s) {
  // The bound only turns a held worker into a failure; a loaded machine answers far sooner.
  const r = await fetch(`${s.base}/health`, { signal: AbortSignal.timeout(60000) });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
}

const json = { 'content-type': 'application/json' };

test('keyless update downloads: the bound waits, the excess is refused at once, /health answers', async () => {
  const VERSION = '/api/versions/halvex/latest?platform=linux';
  const DOWNLOAD = '/api/versions/halvex/latest/download?platform=linux';
  const service = await standIn({
    hold: (req) => req.url === DOWNLOAD,
    answer: (req, body, res) => {
      if (req.url === VERSION) {
        res.writeHead(200, json).end(JSON.stringify({ version: '99.0.0', releaseNotes: 'n', downloadAvailable: true }));
      } else if (req.url === DOWNLOAD) {
        res.writeHead(200).end('file');
      } else {
        res.writeHead(404).end();
      }
    },
  });
  const s = await start('held-download', { args: ['--api-base', `http://127.0.0.1:${service.port}/`] });
  await until('the update check', async () => (await (await fetch(`${s.base}/health`)).json()).update !== null);

  const download = () => fetch(`${s.base}/api/update/download`);
  const BOUND = 8;
  const waiting = Array.from({ length: BOUND }, download);
  await until('every bounded download at the service', () => service.heldCount(DOWNLOAD) === BOUND);
  const refused = await Promise.all(Array.from({ length: HELD - BOUND }, download));
  for (const r of refused) {
    assert.equal(r.status, 503);
    assert.deepEqual(await r.json(),
      { error: 'Too many update downloads in progress (at most 8 at once); try again shortly' });
  }
  await healthAnswers(s);
  assert.equal(service.heldCount(DOWNLOAD), BOUND);

  service.release();
  for (const r of await Promise.all(waiting)) {
    assert.equal(r.status, 200);
    assert.equal(await r.text(), 'file');
  }
  // The places are given back: the next download is served.
  const again = await download();
  assert.equal(again.status, 200);
  await again.arrayBuffer();
  await stopChild(s.child);
});

test('feedback and share relays held at the service keep no worker', async () => {
  const service = await standIn({
    hold: (req) => req.url === '/api/feedback' || req.url === '/api/share',
    answer: (req, body, res) => res.writeHead(200, json).end('{"ok":1}'),
  });
  const s = await start('held-relays', { args: ['--api-base', `http://127.0.0.1:${service.port}/`] });
  const relays = Array.from({ length: HELD }, (_, i) =>
    s.call(i % 2 ? '/api/feedback' : '/api/share-query',
      { method: 'POST', headers: json, body: JSON.stringify({ message: 'm', query: 'q', title: 't' }) }));
  await until('every relay at the service', () => service.heldCount() === HELD);
  await healthAnswers(s);
  service.release();
  for (const r of await Promise.all(relays)) {
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { ok: 1 });
  }
  await stopChild(s.child);
});

test('snapshots, compactions and analytics flushes held on their jobs keep no worker', async () => {
  const dir = tempDir('held-jobs-seam');
  const holdFile = join(dir, 'hold');
  const s = await start('held-jobs', { env: { HALVEX_TEST_HOLD_JOB_FILE: holdFile } });
  let r = await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify({
    name: 'live', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }] }) });
  assert.equal(r.status, 200, await r.text());
  r = await s.call('/collections/live/documents', { method: 'POST', headers: json, body: '{"id":"1","title":"a"}' });
  assert.equal(r.status, 201);

  const routes = [
    ['/operations/snapshot', { success: true }],
    ['/operations/db/compact', { compacted_collections: 1, success: true }],
    ['/collections/live/documents/compact', null],
    ['/analytics/flush', { ok: true }],
  ];
  const heldJobs = () => (s.output().match(/Job held/g) ?? []).length;
  for (const [path, answer] of routes) {
    writeFileSync(holdFile, '');
    const heldBefore = heldJobs();
    const waiting = Array.from({ length: HELD }, () => s.call(path, { method: 'POST' }));
    await until(`a held job of ${path}`, () => heldJobs() > heldBefore);
    await healthAnswers(s);
    rmSync(holdFile);
    for (const done of await Promise.all(waiting)) {
      assert.equal(done.status, 200, path);
      const body = await done.json();
      if (answer) assert.deepEqual(body, answer, path);
      else assert.equal(body.ok, true, path);
    }
  }
  await stopChild(s.child);
});

test('writes that embed wait for the provider outside the write lock', async () => {
  const vectors = (body) => JSON.stringify({ data: JSON.parse(body).input.map((t) => ({ embedding: [t.length, 1, 0] })) });
  const texts = [];
  const provider = await standIn({
    hold: (req, body) => JSON.parse(body).input.some((t) => t.includes('hold')),
    answer: (req, body, res) => {
      texts.push(...JSON.parse(body).input);
      res.writeHead(200, json).end(vectors(body));
    },
  });
  const url = `http://127.0.0.1:${provider.port}/v1/embeddings`;
  const s = await start('held-embedding');
  const send = (method, path, body) => s.call(path, { method, headers: json, body });
  const r = await send('POST', '/collections', JSON.stringify({
    name: 'docs', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }, {
      name: 'vec', type: 'float[]', num_dim: 3,
      embed: { from: ['title'], model_config: { model_name: 'openai/test-model', url, api_key: 'sk-test' } } }] }));
  assert.equal(r.status, 200, await r.text());
  assert.equal((await send('POST', '/collections/docs/documents', '{"id":"keep","title":"k"}')).status, 201);

  // 40 single writes, 8 agent upserts and 16 imports of two lines each, every one held at the
  // provider.
  const write = (i) => {
    if (i < 40) return send('POST', '/collections/docs/documents', JSON.stringify({ id: `w${i}`, title: `hold ${i}` }));
    if (i < 48) {
      return send('POST', '/api/mcp', JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call',
        params: { name: 'upsert_document', arguments: { collection: 'docs', document: { id: `m${i}`, title: `hold ${i}` } } } }));
    }
    return send('POST', '/collections/docs/documents/import',
      [`{"id":"i${i}a","title":"hold ${i}a"}`, `{"id":"i${i}b","title":"hold ${i}b"}`].join('\n'));
  };
  const writes = Array.from({ length: HELD }, (_, i) => write(i));
  await until('every write at the provider', () => provider.heldCount() === HELD);
  await healthAnswers(s);
  // The collection's other writes go on meanwhile, a schema change among them.
  const removed = await send('DELETE', '/collections/docs/documents/keep');
  assert.equal(removed.status, 200);
  const changed = await send('PATCH', '/collections/docs',
    JSON.stringify({ fields: [{ name: 'year', type: 'int32', optional: true }] }));
  assert.equal(changed.status, 200, await changed.text());

  provider.release();
  for (const [i, w] of (await Promise.all(writes)).entries()) {
    const text = await w.text();
    if (i < 40) {
      assert.equal(w.status, 201, text);
    } else if (i < 48) {
      assert.equal(w.status, 200, text);
      assert.equal(JSON.parse(text).result.content[0].text, `{"id":"m${i}","success":true}`);
    } else {
      assert.equal(w.status, 200, text);
      assert.deepEqual(text.split('\n').map((l) => JSON.parse(l).success), [true, true]);
    }
  }
  // Fetched before the schema changed, the vectors were fetched again by the new schema.
  assert.equal(texts.filter((t) => t === 'hold 0').length, 2);
  const doc = await (await s.call('/collections/docs/documents/w0')).json();
  assert.deepEqual(doc.vec, ['hold 0'.length, 1, 0]);
  const upserted = await (await s.call('/collections/docs/documents/m47')).json();
  assert.deepEqual(upserted.vec, ['hold 47'.length, 1, 0]);
  const imported = await (await s.call('/collections/docs/documents/i63b')).json();
  assert.deepEqual(imported.vec, ['hold 63b'.length, 1, 0]);
  await stopChild(s.child);
});

// A small agent client: tools/call over HTTP/1.1 (fetch) or over one h2c connection.
function mcpBody(id, name, args) {
  return JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
}

function h2cPost(client, path, key, body) {
  return new Promise((resolve, reject) => {
    const req = client.request({ ':method': 'POST', ':path': path, 'x-typesense-api-key': key, ...json });
    let text = '';
    req.setEncoding('utf8');
    req.on('response', (h) => {
      req.on('data', (d) => (text += d));
      req.on('end', () => resolve({ status: h[':status'], text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The tool's answer text of a settled tools/call.
function toolText({ status, text }) {
  assert.equal(status, 200, text);
  const result = JSON.parse(text).result;
  assert.notEqual(result.isError, true, text);
  return result.content[0].text;
}

test('agent writes into collections whose imports are held keep no worker, and a refusal does not wait, over HTTP/1.1 and h2c', async () => {
  const holdFile = join(tempDir('held-mcp-seam'), 'hold');
  const s = await start('held-mcp', { args: ['--log-level', 'debug'], env: { HALVEX_TEST_HOLD_WRITE_FILE: holdFile } });
  const connections = [http2.connect(s.base), http2.connect(s.base), http2.connect(s.base)];
  for (const c of connections) c.on('error', () => {});
  try {
    const fields = [{ name: 'title', type: 'string' }];
    for (const name of ['books', 'films']) {
      const r = await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name, fields }) });
      assert.equal(r.status, 200, await r.text());
    }
    let r = await s.call('/collections/books/documents/import', { method: 'POST', body: '{"id":"old","title":"old book"}' });
    assert.equal(r.status, 200, await r.text());
    r = await s.call('/keys', { method: 'POST', headers: json,
      body: JSON.stringify({ description: 'books only', actions: ['*'], collections: ['books'] }) });
    const limited = (await r.json()).value;

    writeFileSync(holdFile, '');
    const imports = ['books', 'films'].map((name) =>
      s.call(`/collections/${name}/documents/import`, { method: 'POST', body: `{"id":"big","title":"big ${name}"}` }));
    for (const name of ['books', 'films']) {
      await until(`the held import into ${name}`, () => new RegExp(`Write held collection=${name}`).test(s.output()));
    }
    const started = () => (s.output().match(/started processing request method=POST uri=\/api\/mcp/g) ?? []).length;

    // Every tool that takes a collection's write lock, from the bootstrap key and from a key
    // limited to the collection, over both protocols.
    const h1 = (key, body) => fetch(`${s.base}/api/mcp`, { method: 'POST', headers: { ...json, 'x-typesense-api-key': key }, body })
      .then(async (x) => ({ status: x.status, text: await x.text() }));
    const [one, two] = connections;
    const calls = [
      h1('test-key', mcpBody(1, 'upsert_document', { collection: 'books', document: { id: 'a', title: 'agent a' } })),
      h1(limited, mcpBody(2, 'upsert_document', { collection: 'books', document: { id: 'b', title: 'agent b' } })),
      h2cPost(one, '/api/mcp', limited, mcpBody(3, 'delete_document', { collection: 'books', id: 'old' })),
      h2cPost(one, '/api/mcp', 'test-key', mcpBody(4, 'upsert_document', { collection: 'books', document: { id: 'c', title: 'agent c' } })),
      h2cPost(two, '/api/mcp', 'test-key', mcpBody(5, 'delete_collection', { collection: 'films' })),
    ];
    let settled = 0;
    for (const c of calls) c.then(() => settled++, () => settled++);
    // Each call has reached the server (a held worker would leave the later ones unread).
    await until('every agent call taken', () => started() === calls.length);
    await healthAnswers(s);
    // A search through the agent endpoint reads the collection as it stands.
    const found = JSON.parse(toolText(await h1('test-key', mcpBody(6, 'search', { collection: 'books', q: '*', query_by: 'title' }))));
    assert.equal(found.found, 1);
    // The writes wait for their turn behind the imports.
    assert.equal(settled, 0);

    // A key without rights on `films` is refused while the import into `films` is still held:
    // how long another tenant's writes run tells a key nothing. (The bound only turns a refusal
    // that waits for the import into a failure.)
    let importsDone = 0;
    for (const i of imports) i.then(() => importsDone++, () => importsDone++);
    const bounded = (key, body) => fetch(`${s.base}/api/mcp`, { method: 'POST',
      headers: { ...json, 'x-typesense-api-key': key }, body, signal: AbortSignal.timeout(60000) })
      .then(async (x) => ({ status: x.status, text: await x.text() }));
    const refusals = await Promise.all([
      bounded(limited, mcpBody(8, 'upsert_document', { collection: 'films', document: { id: 'x', title: 'x' } })),
      bounded(limited, mcpBody(9, 'delete_document', { collection: 'films', id: 'big' })),
      bounded(limited, mcpBody(10, 'delete_collection', { collection: 'films' })),
      // A connection of its own: a connection makes one agent write's answer at a time.
      h2cPost(connections[2], '/api/mcp', limited, mcpBody(11, 'upsert_document', { collection: 'films', document: { id: 'y', title: 'y' } })),
    ]);
    for (const { status, text } of refusals) {
      assert.equal(status, 200, text);
      const { result } = JSON.parse(text);
      assert.equal(result.isError, true, text);
      assert.match(result.content[0].text, /not allowed/, text);
    }
    assert.equal(importsDone, 0);
    assert.equal(settled, 0);

    rmSync(holdFile);
    for (const done of await Promise.all(imports)) assert.equal(done.status, 200);
    const answers = (await Promise.all(calls)).map((x) => JSON.parse(toolText(x)));
    assert.deepEqual(answers, [{ id: 'a', success: true }, { id: 'b', success: true }, { deleted: true, id: 'old' },
      { id: 'c', success: true }, { deleted: true, name: 'films' }]);
    const after = JSON.parse(toolText(await h1('test-key', mcpBody(7, 'search', { collection: 'books', q: '*', query_by: 'title' }))));
    assert.deepEqual(after.hits.map((h) => h.document.id).sort(), ['a', 'b', 'big', 'c']);
  } finally {
    for (const c of connections) c.destroy();
    if (existsSync(holdFile)) rmSync(holdFile);
    await stopChild(s.child);
  }
});
