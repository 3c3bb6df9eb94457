// Streams of one HTTP/2 connection run side by side: a handler held on an outside service (the
// update download, a natural-language search waiting for its model) holds no other stream of
// its connection, and the answers a client has not read stay bounded in bytes: answers made
// while its unread answers are over the budget are dropped and made again once it reads.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, stopChild, tempDir, until } from './harness.mjs';
import { FLAG, SETTING, TYPE, frame, headers, openStalled, rawConnection, settings } from './h2_frames.mjs';

const KEY = 'test-key';
// Only turns a stream held behind another into a failure; a loaded machine answers far sooner.
const BOUND_MS = 20000;
const json = { 'content-type': 'application/json' };

const standIns = [];
after(async () => {
  for (const srv of standIns) {
    srv.closeAllConnections?.();
    await new Promise((r) => srv.close(r));
  }
});


// One request on an h2c session: { status, text } once its stream has closed; rejects after
// `boundMs`.
async function exchange(client, path, { method = 'GET', body, boundMs = BOUND_MS } = {}) {
  const req = client.request({ ':method': method, ':path': path, 'x-typesense-api-key': KEY, ...(body ? json : {}) },
    { endStream: body === undefined });
  req.on('error', () => {});
  req.setEncoding('utf8');
  if (body !== undefined) req.end(body);
  let text = '';
  req.on('data', (d) => (text += d));
  const answered = (async () => {
    const [head] = await once(req, 'response');
    await once(req, 'close');
    return { status: head[':status'], text };
  })();
  let timer;
  const bound = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      req.close(http2.constants.NGHTTP2_CANCEL);
      reject(new Error(`${path}: no answer within ${boundMs} ms`));
    }, boundMs);
  });
  try {
    return await Promise.race([answered, bound]);
  } finally {
    clearTimeout(timer);
  }
}

test('a handler held on an outside service holds no other stream of its connection', async () => {
  const VERSION = '/api/versions/halvex/latest?platform=linux';
  const DOWNLOAD = '/api/versions/halvex/latest/download?platform=linux';
  const CHAT = '/v1/chat/completions';
  // The update service and the language model: the download and the model's answers wait
  // until the test releases them.
  const held = [];
  const seen = new Map();
  const service = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const answer = () => {
        if (req.url === VERSION) {
          res.writeHead(200, json).end(JSON.stringify({ version: '99.0.0', releaseNotes: 'n', downloadAvailable: true }));
        } else if (req.url === DOWNLOAD) {
          res.writeHead(200).end('file');
        } else if (req.url === CHAT) {
          res.writeHead(200, json).end(JSON.stringify({ choices: [{ message: { content: '{"q":"*"}' } }] }));
        } else {
          res.writeHead(404).end();
        }
      };
      if (req.url === VERSION) return answer();
      seen.set(req.url, (seen.get(req.url) ?? 0) + 1);
      held.push(answer);
    });
  });
  standIns.push(service);
  await new Promise((r) => service.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${service.address().port}`;

  const s = await startOn(tempDir('h2-side'), { args: ['--api-base', `${base}/`] });
  try {
    await until('the update check', async () => (await (await fetch(`${s.base}/health`)).json()).update !== null);
    let r = await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify({
      name: 'items', fields: [{ name: 'title', type: 'string' }] }) });
    assert.equal(r.status, 200, await r.text());
    r = await s.call('/collections/items/documents/import', { method: 'POST',
      body: ['red shoe', 'blue shoe', 'red hat'].map((title, i) => JSON.stringify({ id: String(i), title })).join('\n') });
    assert.equal(r.status, 200, await r.text());
    r = await s.call('/nl_search_models', { method: 'POST', headers: json, body: JSON.stringify({
      model_name: 'openai/gpt-4o', api_url: `${base}${CHAT}`, max_bytes: 500 }) });
    const made = await r.text();
    assert.equal(r.status, 200, made);
    const model = JSON.parse(made).id;

    const cases = [
      ['update download', '/api/update/download', DOWNLOAD, (a) => assert.equal(a.text, 'file')],
      ['natural-language search', `/collections/items/documents/search?q=shoes&query_by=title&nl_query=true&nl_model_id=${model}`,
        CHAT, (a) => assert.equal(JSON.parse(a.text).found, 3)],
    ];
    const client = http2.connect(s.base);
    client.on('error', () => {});
    try {
      for (const [what, path, at, check] of cases) {
        // Its own bound is longer: the streams behind it fail first.
        const slow = exchange(client, path, { boundMs: 3 * BOUND_MS });
        await until(`the ${what} at the service`, () => (seen.get(at) ?? 0) === 1);
        // The same connection, while the slow stream is held.
        const health = await exchange(client, '/health');
        assert.equal(health.status, 200, what);
        const search = await exchange(client, '/collections/items/documents/search?q=red&query_by=title');
        assert.equal(search.status, 200, what);
        assert.equal(JSON.parse(search.text).found, 2, what);
        for (const go of held.splice(0)) go();
        const answer = await slow;
        assert.equal(answer.status, 200, `${what}: ${answer.text}`);
        check(answer);
        seen.clear();
      }
    } finally {
      client.close();
    }
  } finally {
    for (const go of held.splice(0)) go();
    await stopChild(s.child);
  }
});

test('answers made while the client reads nothing are dropped past the budget and made again once it reads', async () => {
  const dir = tempDir('h2-remade');
  const holdFile = join(dir, 'hold');
  // One key's jobs take at most half the request pool: a pool of 16 holds all eight at once.
  const s = await startOn(join(dir, 'data'), { args: ['--log-level', 'debug'],
    env: { HALVEX_TEST_HOLD_CHECKED_FILE: holdFile, HALVEX_TEST_POOL_THREADS: '16' } });
  const send = async (method, path, body) => {
    const r = await s.call(path, { method, headers: json, body: typeof body === 'string' ? body : JSON.stringify(body) });
    const text = await r.text();
    assert.equal(r.status, 200, `${method} ${path}: ${text}`);
    return text;
  };
  try {
    await send('POST', '/collections', { name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] });
    // Four documents of 500 KB: every answer is 2 MB, past the connection's 1 MiB budget.
    await send('POST', '/collections/big/documents/import',
      Array.from({ length: 4 }, (_, i) => JSON.stringify({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(500 * 1024) })).join('\n'));
    // Searches are counted once however often their answer is made.
    await send('POST', '/collections', { name: 'pq_dest', fields: [{ name: 'q', type: 'string' }, { name: 'count', type: 'int32' }] });
    await send('POST', '/analytics/rules', { name: 'pq', type: 'popular_queries', collection: 'big', event_type: 'search',
      params: { destination_collection: 'pq_dest' } });

    const STREAMS = 8;
    const fields = (method, path) => [[':method', method], [':scheme', 'http'], [':authority', '127.0.0.1'], [':path', path],
      ['x-typesense-api-key', KEY], ['content-type', 'application/json']];
    const multiSearch = Buffer.from(JSON.stringify({ searches: [{ collection: 'big', q: '*', query_by: 'title', per_page: 4 }] }));
    const cases = [
      // Held once checked (the test seam), so that all eight run before any answer comes.
      ['multi-search', (id) => [headers(id, fields('POST', '/multi_search'), FLAG.END_HEADERS),
        frame(TYPE.DATA, FLAG.END_STREAM, id, multiSearch)], (a) => a.results[0].hits.length, true],
      // Sent in one write: all eight start as the server reads them.
      ['search', (id) => [headers(id, fields('GET', '/collections/big/documents/search?q=doc&query_by=title&per_page=4'),
        FLAG.END_HEADERS | FLAG.END_STREAM)], (a) => a.hits.length, false],
    ];
    const count = (pattern) => (s.output().match(pattern) ?? []).length;
    for (const [what, request, hits, held] of cases) {
      const conn = rawConnection(s.port);
      try {
        const heldBefore = count(/Checked request held/g);
        const droppedBefore = count(/HTTP\/2 answer dropped/g);
        if (held) writeFileSync(holdFile, '');
        await openStalled(conn, headers(1, fields('GET', '/health'), FLAG.END_HEADERS | FLAG.END_STREAM));
        const ids = Array.from({ length: STREAMS }, (_, i) => 2 * i + 3);
        conn.socket.write(Buffer.concat(ids.flatMap(request)));
        if (held) {
          await until(`every ${what} held`, () => count(/Checked request held/g) - heldBefore === STREAMS);
          rmSync(holdFile);
        }
        // One answer is held for the client; the other seven are dropped as they come.
        await until(`the ${what} answers past the budget dropped`, () => count(/HTTP\/2 answer dropped/g) - droppedBefore === STREAMS - 1);
        assert.equal(conn.frames.filter((f) => f.type === TYPE.HEADERS && f.streamId > 1).length, 1, what);

        // The client reads: every stream gets its whole answer, the dropped ones made again.
        conn.socket.write(settings([[SETTING.INITIAL_WINDOW_SIZE, 2 ** 31 - 1]]));
        const ended = (all) => all.filter((f) => (f.type === TYPE.DATA || f.type === TYPE.HEADERS) && (f.flags & FLAG.END_STREAM));
        await conn.until((all) => ended(all).length === STREAMS + 1);
        for (const id of ids) {
          const text = Buffer.concat(conn.frames.filter((f) => f.type === TYPE.DATA && f.streamId === id).map((f) => f.payload)).toString('utf8');
          assert.equal(hits(JSON.parse(text)), 4, `${what}, stream ${id}`);
        }
      } finally {
        conn.socket.destroy();
        rmSync(holdFile, { force: true });
      }
    }
    await send('POST', '/analytics/flush');
    assert.deepEqual(JSON.parse(await send('GET', '/collections/pq_dest/documents/doc')), { count: STREAMS, id: 'doc', q: 'doc' });
  } finally {
    rmSync(holdFile, { force: true });
    await stopChild(s.child);
  }
});
