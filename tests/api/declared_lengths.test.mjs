// A length a client declares and does not send holds nothing: a request whose route reads no
// body takes no share of the queued-body budget, a request with a body takes one only once its
// key has passed and only by the bytes that came, and a length past what the budget could ever
// hold is refused at once. Clients that declare lengths and send nothing (with no key, a
// search key, a write key), reconnecting round after round, hold back none of three other
// keys' writes and searches, on HTTP/1.1 and h2c.
// Each round waits until the server has taken every client's head (a PING's ACK on h2c, the
// debug event of the head on HTTP/1.1) before the others write; only outcomes are asserted.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import http2 from 'node:http2';
import { connect } from 'node:net';
import { rmSync } from 'node:fs';
import { FLAG, PREFACE, TYPE, headers, isPingAck, ping, rawConnection, settings } from './h2_frames.mjs';
import { startOn, stopChild, tempDir, until } from './harness.mjs';

const BOUND_MS = 60000;
// Clients reconnect and the others write for at least this long (and at least two rounds).
const RENEW_MS = 20000;
const TIB = '1099511627776';
// 300,000 bytes per queue, 400,000 in all: a declared 400,000 is the whole budget.
const BUDGET = '400000';

const json = { 'content-type': 'application/json' };

let server = null;
after(async () => {
  if (server) await stopChild(server.child);
});


// An HTTP/1.1 head declaring `length` body bytes, none of which follow. Resolves once the
// server has begun the request: with its whole answer when `answered`, else when
// the head's debug event has been logged once more.
async function http1Head(s, { method, path, key, length, answered }) {
  const begun = () => (s.output().match(new RegExp(`started processing request method=${method} uri=${path} version=HTTP/1.1`, 'g')) ?? []).length;
  const before = begun();
  const socket = connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  let text = '';
  socket.on('data', (d) => { text += d; });
  const closed = new Promise((r) => socket.on('close', r));
  await new Promise((r) => socket.on('connect', r));
  socket.write(`${method} ${path} HTTP/1.1\r\nhost: x\r\n${key ? `x-typesense-api-key: ${key}\r\n` : ''}` +
    `content-type: application/json\r\ncontent-length: ${length}\r\n\r\n`);
  // The whole answer: its head and as many body bytes as it declares.
  const whole = () => {
    const end = text.indexOf('\r\n\r\n');
    const length = /content-length: (\d+)/i.exec(text.slice(0, end));
    return end >= 0 && length !== null && Buffer.byteLength(text.slice(end + 4)) >= Number(length[1]);
  };
  if (answered) await until(`the answer to ${method} ${path}`, whole);
  else await until(`the head of ${method} ${path}`, () => begun() > before);
  return { answer: () => text, close: () => { socket.destroy(); return closed; } };
}

// The same over h2c, on a connection of its own: the PING after the HEADERS is answered once
// the server has taken them. The answer's status is not decoded: its body is the text checked.
let pings = 0;
async function h2cHead(s, { method, path, key, length, refused }) {
  const conn = rawConnection(s.port);
  await new Promise((r) => conn.socket.on('connect', r));
  const fields = [[':method', method], [':scheme', 'http'], [':authority', '127.0.0.1'], [':path', path],
    ...(key ? [['x-typesense-api-key', key]] : []), ['content-type', 'application/json'], ['content-length', length]];
  const n = ++pings;
  conn.socket.write(Buffer.concat([PREFACE, settings(), headers(1, fields, FLAG.END_HEADERS), ping(n)]));
  await conn.waitFor(isPingAck(n));
  if (refused) await conn.waitFor((f) => f.type === TYPE.DATA && f.streamId === 1 && (f.flags & FLAG.END_STREAM));
  const answer = () => conn.frames.filter((f) => f.type === TYPE.DATA && f.streamId === 1)
    .map((f) => f.payload.toString()).join('');
  return { answer, close: () => { conn.socket.destroy(); return conn.closed; } };
}

test('lengths declared and not sent hold back no other key\'s writes and searches, on HTTP/1.1 and h2c', async () => {
  const dir = tempDir('declared-lengths');
  server = await startOn(dir, {
    args: ['--log-level', 'debug'],
    env: { HALVEX_TEST_QUEUED_BODY_BYTES: `300000,${BUDGET}` },
  });
  const s = server;
  try {
    for (const name of ['w', 'b']) {
      const r = await s.call('/collections', { method: 'POST', headers: json,
        body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }] }) });
      assert.equal(r.status, 200, await r.text());
    }
    const newKey = async (actions, collections) => {
      const r = await s.call('/keys', { method: 'POST', headers: json, body: JSON.stringify({ description: 'k', actions, collections }) });
      const text = await r.text();
      assert.equal(r.status, 200, text);
      return JSON.parse(text).value;
    };
    const searcher = await newKey(['documents:search'], ['*']);  // the one that declares
    const reader = await newKey(['documents:search'], ['*']);
    const writer = await newKey(['*'], ['w']);
    const loader = await newKey(['*'], ['b']);  // declares imports it does not send

    const as = (key, path, init) => fetch(`${s.base}${path}`, { ...init, headers: { ...init.headers, 'x-typesense-api-key': key } });
    const search = '/multi_search';
    const rows = [
      { what: 'keyless GET /health, 1 TiB', method: 'GET', path: '/health', length: TIB },
      { what: 'keyless GET /health, the whole budget', method: 'GET', path: '/health', length: BUDGET },
      { what: 'keyless GET /api/update/download, 1 TiB', method: 'GET', path: '/api/update/download', length: TIB },
      { what: 'search key POST /multi_search, the whole budget', method: 'POST', path: search, key: searcher, length: BUDGET },
      { what: 'search key POST /multi_search, 1 TiB: refused at once', method: 'POST', path: search, key: searcher, length: TIB,
        refused: /^length limit exceeded$/ },
      { what: 'keyless POST /multi_search: refused at once', method: 'POST', path: search, length: BUDGET,
        refused: /No API key provided/ },
      { what: 'write key POST import, the whole budget', method: 'POST', path: '/collections/b/documents/import', key: loader,
        length: BUDGET },
      { what: 'write key POST import, 1 TiB: refused at once', method: 'POST', path: '/collections/b/documents/import',
        key: loader, length: TIB, refused: /^length limit exceeded$/ },
    ];

    const started = Date.now();
    let rounds = 0;
    while (rounds < 2 || Date.now() - started < RENEW_MS) {
      rounds++;
      const clients = [];
      try {
        for (const row of rows) {
          for (const protocol of ['HTTP/1.1', 'h2c']) {
            const client = protocol === 'h2c'
              ? await h2cHead(s, row)
              : await http1Head(s, { ...row, answered: row.refused !== undefined });
            clients.push({ ...row, protocol, client });
          }
        }
        // Three other keys write and search meanwhile: none is refused.
        const writes = await Promise.all([
          as(writer, '/collections/w/documents', { method: 'POST', headers: json,
            body: JSON.stringify({ id: `w${rounds}`, title: `round ${rounds}` }) }),
          s.call('/collections/b/documents/import', { method: 'POST',
            body: `{"id":"b${rounds}a","title":"a"}\n{"id":"b${rounds}b","title":"b"}` }),
          as(reader, search, { method: 'POST', headers: json,
            body: JSON.stringify({ searches: [{ collection: 'w', q: '*', query_by: 'title' }, { collection: 'b', q: '*', query_by: 'title' }] }) }),
        ]);
        const [created, imported, searched] = await Promise.all(writes.map(async (r) => ({ status: r.status, text: await r.text() })));
        assert.equal(created.status, 201, `round ${rounds}, write: ${created.text}`);
        assert.equal(imported.status, 200, `round ${rounds}, import: ${imported.text}`);
        assert.deepEqual(imported.text.split('\n').map((l) => JSON.parse(l).success), [true, true]);
        assert.equal(searched.status, 200, `round ${rounds}, multi-search: ${searched.text}`);
        assert.deepEqual(JSON.parse(searched.text).results.map((r) => typeof r.found), ['number', 'number']);
        for (const c of clients) {
          if (c.refused) assert.match(c.client.answer().split('\r\n\r\n').at(-1), c.refused, `${c.protocol} ${c.what}`);
          else assert.doesNotMatch(c.client.answer(), /retry the request later/, `${c.protocol} ${c.what}`);
        }
      } finally {
        await Promise.all(clients.map((c) => c.client.close()));
      }
    }
    assert.doesNotMatch(s.output(), /Requests refused until bodies waiting for their turn leave room/);
    for (const [name, count] of [['w', rounds], ['b', 2 * rounds]]) {
      assert.equal((await (await s.call(`/collections/${name}`)).json()).num_documents, count, name);
    }
  } finally {
    await stopChild(s.child);
    server = null;
    rmSync(dir, { recursive: true, force: true });
  }
});

// A request with `body` by node's own clients: { status, text }. Over HTTP/1.1 a body without
// `content-length` goes chunked; over HTTP/2 no length is declared.
function send(s, protocol, { method, path, body, declared }) {
  return new Promise((resolve, reject) => {
    const length = declared ? { 'content-length': String(Buffer.byteLength(body)) } : {};
    const fields = { 'x-typesense-api-key': 'test-key', ...length };
    let text = '';
    if (protocol === 'h2c') {
      const session = http2.connect(s.base);
      session.on('error', () => {});
      const req = session.request({ ':method': method, ':path': path, ...fields }, { endStream: false });
      let status = 0;
      req.on('response', (h) => { status = h[':status']; });
      req.on('data', (d) => { text += d; });
      req.on('close', () => { session.close(); resolve({ status, text }); });
      req.on('error', reject);
      req.end(body);
      return;
    }
    const framing = declared ? {} : { 'transfer-encoding': 'chunked' };
    const req = request({ host: '127.0.0.1', port: s.port, method, path, headers: { ...fields, ...framing } }, (res) => {
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('a body past the budget\'s total is refused whole where the route reads it, and dropped where it does not', async () => {
  const dir = tempDir('declared-lengths-total');
  server = await startOn(dir, { env: { HALVEX_TEST_QUEUED_BODY_BYTES: `300000,${BUDGET}` } });
  const s = server;
  try {
    const r = await s.call('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name: 'w', fields: [{ name: 'title', type: 'string' }] }) });
    assert.equal(r.status, 200, await r.text());
    // 450,000 bytes: past the 400,000 the budget holds in all, alone in it.
    const head = JSON.stringify({ id: 'big', title: '' });
    const big = head.replace('"title":""', `"title":"${'t'.repeat(450000 - head.length)}"`);
    const cases = [
      ['HTTP/1.1', 'POST', '/collections/w/documents/import', true, 413, /^length limit exceeded$/],
      ['HTTP/1.1', 'POST', '/collections/w/documents/import', false, 413, /^Failed to buffer the request body: length limit exceeded$/],
      ['h2c', 'POST', '/collections/w/documents/import', false, 413, /^Failed to buffer the request body: length limit exceeded$/],
      ['HTTP/1.1', 'GET', '/health', true, 200, /"ok":true/],
      ['HTTP/1.1', 'GET', '/health', false, 200, /"ok":true/],
      ['h2c', 'GET', '/health', false, 200, /"ok":true/],
    ];
    for (const [protocol, method, path, declared, status, text] of cases) {
      const what = `${protocol} ${method} ${path}${declared ? ' with its length' : ''}`;
      const answer = await send(s, protocol, { method, path, body: big, declared });
      assert.equal(answer.status, status, `${what}: ${answer.text}`);
      assert.match(answer.text, text, what);
    }
    assert.equal((await (await s.call('/collections/w')).json()).num_documents, 0);
  } finally {
    await stopChild(s.child);
    server = null;
    rmSync(dir, { recursive: true, force: true });
  }
});
