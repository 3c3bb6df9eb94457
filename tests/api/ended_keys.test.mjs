// A key that ends (deleted, or a scoped key whose parent is deleted) while its request waits
// gets the key's error, not an answer made for it afterwards: an HTTP/2 answer dropped while
// its client read nothing is made again only for a key still valid, and a request whose body
// comes after its head was checked (HTTP/1.1 and h2c) is checked again once it has. Each
// request waits at a point the test sees (a dropped answer logged, "100 Continue", a PING's
// ACK) while the key is deleted; nothing waits on the clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scopedKey, startOn, stopChild, tempDir } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, headers, ping, isPingAck, openStalled, rawConnection, settings } from './h2_frames.mjs';

const json = { 'content-type': 'application/json' };
const GONE = 'API key not found.';

let s;
let holdFile;
before(async () => {
  const dir = tempDir('ended-keys');
  holdFile = join(dir, 'hold');
  s = await startOn(join(dir, 'data'), { args: ['--log-level', 'debug'], env: { HALVEX_TEST_HOLD_CHECKED_FILE: holdFile } });
  await send('POST', '/collections', { name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] });
  // Four documents of 500 KB: every answer is 2 MB, past an HTTP/2 connection's 1 MiB budget.
  await send('POST', '/collections/big/documents/import',
    Array.from({ length: 4 }, (_, i) => JSON.stringify({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(500 * 1024) })).join('\n'));
  await send('POST', '/collections', { name: 'notes', fields: [{ name: 'title', type: 'string' }] });
  await send('POST', '/collections/notes/documents', { id: 'n0', title: 'note' });
  await send('POST', '/collections', { name: 'inbox', fields: [{ name: 'title', type: 'string' }] });
});

after(async () => {
  rmSync(holdFile, { force: true });
  if (s) await stopChild(s.child);
});

// With the bootstrap key; the answer must be 2xx.
async function send(method, path, body) {
  const r = await s.call(path, { method, headers: json, body: typeof body === 'string' ? body : JSON.stringify(body) });
  const text = await r.text();
  assert.ok(r.status < 300, `${method} ${path}: ${r.status} ${text}`);
  return text;
}

// A stored key with every action on `collections`: { id, value }.
async function makeKey(...collections) {
  return JSON.parse(await send('POST', '/keys', { description: 'ends', actions: ['*'], collections }));
}

const deleteKey = (key) => send('DELETE', `/keys/${key.id}`);

async function until(what, check, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}:\n${s.output().slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const count = (pattern) => (s.output().match(pattern) ?? []).length;

const fields = (method, path, key) => [[':method', method], [':scheme', 'http'], [':authority', '127.0.0.1'], [':path', path],
  ['x-typesense-api-key', key], ['content-type', 'application/json']];

const streamText = (conn, id) =>
  Buffer.concat(conn.frames.filter((f) => f.type === TYPE.DATA && f.streamId === id).map((f) => f.payload)).toString('utf8');

test('h2c: an answer dropped while its client read nothing is made again only for a key still valid', async () => {
  const multiSearch = Buffer.from(JSON.stringify({ searches: [{ collection: 'big', q: '*', query_by: 'title', per_page: 4 }] }));
  const cases = [
    // Held once checked (the test seam), so that every stream runs before any answer comes.
    ['multi-search', (id, key) => [headers(id, fields('POST', '/multi_search', key), FLAG.END_HEADERS),
      frame(TYPE.DATA, FLAG.END_STREAM, id, multiSearch)], (a) => a.results[0].hits.length, true],
    // Sent in one write: every stream starts as the server reads them.
    ['search', (id, key) => [headers(id, fields('GET', '/collections/big/documents/search?q=doc&query_by=title&per_page=4', key),
      FLAG.END_HEADERS | FLAG.END_STREAM)], (a) => a.hits.length, false],
  ];
  for (const [what, request, hits, held] of cases) {
    const kept = await makeKey('big');
    const gone = await makeKey('big');
    const parent = await makeKey('big');
    const keys = { kept: kept.value, gone: gone.value, scoped: scopedKey(parent.value, {}) };
    // Two streams of each key: one answer is held for the client and the others are dropped, so
    // at least one stream of each key has its answer made again.
    const kinds = ['kept', 'gone', 'scoped', 'kept', 'gone', 'scoped'];
    const ids = kinds.map((_, i) => 2 * i + 3);
    const conn = rawConnection(s.port);
    try {
      const heldBefore = count(/Checked request held/g);
      const droppedBefore = count(/HTTP\/2 answer dropped/g);
      if (held) writeFileSync(holdFile, '');
      await openStalled(conn, headers(1, fields('GET', '/health', kept.value), FLAG.END_HEADERS | FLAG.END_STREAM));
      conn.socket.write(Buffer.concat(ids.flatMap((id, i) => request(id, keys[kinds[i]]))));
      if (held) {
        await until(`every ${what} held`, () => count(/Checked request held/g) - heldBefore === ids.length);
        rmSync(holdFile);
      }
      await until(`the ${what} answers past the budget dropped`, () => count(/HTTP\/2 answer dropped/g) - droppedBefore === ids.length - 1);
      const heldFor = conn.frames.filter((f) => f.type === TYPE.HEADERS && f.streamId > 1).map((f) => f.streamId);
      assert.equal(heldFor.length, 1, what);

      // The keys end, then the client reads: the answers made again are the keys' errors.
      await deleteKey(gone);
      await deleteKey(parent);
      conn.socket.write(settings([[SETTING.INITIAL_WINDOW_SIZE, 2 ** 31 - 1]]));
      const ended = (all) => all.filter((f) => (f.type === TYPE.DATA || f.type === TYPE.HEADERS) && (f.flags & FLAG.END_STREAM));
      await conn.until((all) => ended(all).length === ids.length + 1);
      // The held answer was made while every key was valid.
      const outcome = (answer) => answer.message ?? `${hits(answer)} hits`;
      const got = ids.map((id) => `${id} ${outcome(JSON.parse(streamText(conn, id)))}`);
      const expected = ids.map((id, i) => `${id} ${kinds[i] === 'kept' || id === heldFor[0] ? '4 hits' : GONE}`);
      assert.deepEqual(got, expected, `${what}: streams of keys ${kinds.join(', ')}`);
    } finally {
      conn.socket.destroy();
      rmSync(holdFile, { force: true });
    }
  }
});

// One HTTP/1.1 request whose head asks for "100 Continue": `between` runs once the head was
// checked, before the body is sent. Resolves { status, text }.
async function http1WithBodyLater(method, path, key, body, between) {
  const socket = connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  let got = '';
  const waiters = new Set();
  socket.on('data', (d) => {
    got += d.toString('latin1');
    for (const w of waiters) w();
  });
  const closed = new Promise((r) => socket.on('close', r));
  const seen = (pattern) => new Promise((resolve) => {
    const look = () => pattern.test(got) && (waiters.delete(look), resolve());
    waiters.add(look);
    look();
  });
  try {
    const bytes = Buffer.from(body);
    socket.write(`${method} ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${key}\r\n` +
      `content-type: application/json\r\ncontent-length: ${bytes.length}\r\nexpect: 100-continue\r\nconnection: close\r\n\r\n`);
    await Promise.race([seen(/^HTTP\/1\.1 100 /), closed.then(() => assert.fail(`closed before 100 Continue: ${got}`))]);
    await between();
    socket.write(bytes);
    await closed;
    const last = got.lastIndexOf('HTTP/1.1 ');
    const status = Number(got.slice(last + 9, last + 12));
    return { status, text: got.slice(got.indexOf('\r\n\r\n', last) + 4) };
  } finally {
    socket.destroy();
  }
}

// The same over h2c: the PING after the HEADERS is answered once the head was read (and checked).
async function h2WithBodyLater(method, path, key, body, between) {
  const conn = rawConnection(s.port);
  try {
    conn.socket.write(Buffer.concat([PREFACE, settings(), headers(1, fields(method, path, key), FLAG.END_HEADERS), ping(7)]));
    await conn.waitFor(isPingAck(7));
    assert.equal(conn.frames.filter((f) => f.streamId === 1).length, 0, 'answered at the head');
    await between();
    conn.socket.write(frame(TYPE.DATA, FLAG.END_STREAM, 1, Buffer.from(body)));
    await conn.waitFor((f) => f.streamId === 1 && (f.type === TYPE.DATA || f.type === TYPE.HEADERS) && (f.flags & FLAG.END_STREAM));
    return { text: streamText(conn, 1) };
  } finally {
    conn.socket.destroy();
  }
}

test('a key that ends while its request body comes gets its error, over HTTP/1.1 and h2c', async () => {
  const search = JSON.stringify({ searches: [{ collection: 'notes', q: '*', query_by: 'title' }] });
  const routes = [
    ['multi-search', '/multi_search', () => search, (a) => `found ${a.results[0].found}`],
    ['document write', '/collections/inbox/documents', (id) => JSON.stringify({ id, title: 'late' }), (a) => `wrote ${a.id}`],
  ];
  const got = [];
  const expected = [];
  let n = 0;
  for (const [protocol, exchange] of [['HTTP/1.1', http1WithBodyLater], ['h2c', h2WithBodyLater]]) {
    for (const [what, path, body, summary] of routes) {
      for (const ends of [false, true]) {
        const id = `w${n++}`;
        const key = await makeKey('notes', 'inbox');
        const r = await exchange('POST', path, key.value, body(id), async () => {
          if (ends) await deleteKey(key);
        });
        const answer = JSON.parse(r.text);
        // h2c answers are told apart by their bodies (the test reads no HPACK).
        let outcome = `${r.status ?? ''} ${answer.message ?? summary(answer)}`.trim();
        let wanted = ends ? `401 ${GONE}` : `${what === 'document write' ? 201 : 200} ${summary({ id, results: [{ found: 1 }] })}`;
        if (r.status === undefined) wanted = wanted.slice(4);
        // A refused write changed nothing.
        if (what === 'document write') {
          const stored = await s.call(`/collections/inbox/documents/${id}`);
          await stored.text();
          outcome += `, stored ${stored.status}`;
          wanted += `, stored ${ends ? 404 : 200}`;
        }
        const label = `${protocol} ${what}, key ${ends ? 'deleted' : 'kept'}: `;
        got.push(label + outcome);
        expected.push(label + wanted);
      }
    }
  }
  assert.deepEqual(got, expected);
});
