// The memory ledger's process-wide bounds, each set small by the test seam: answers being built
// (a search's answer past its key's share answers 503 with Retry-After, a counted warning, while
// smaller answers and other keys go on), request heads (past every connection's own 16 KiB,
// HTTP/1.1 and HTTP/2 heads share one account: a head past it is refused, 503 or
// REFUSED_STREAM, while ordinary heads are served, an HTTP/2 stream's within its own share) and ingest frames (counted in the import
// admission as their bytes come: one that passes it is refused before the rest is read), and
// JSON imports (a share of the import admission held while they run: imports side by side are
// admitted as if they came one after another).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, tempDir, until } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, get, headerBlock, isPingAck, ping, rawConnection, settings } from './h2_frames.mjs';
import { ingestConnection, msg } from './ingest_client.mjs';

const KiB = 1024;
const MiB = 1 << 20;
const json = { 'content-type': 'application/json' };
const REFUSED_STREAM = 0x7;
// The log without its colours.
const plain = (s) => s.output().replace(/\x1b\[[0-9;]*m/g, '');
const NO_ROOM = 'The answers being built hold all the memory the server gives them: retry the request '
  + 'shortly, or ask for fewer hits per page.';

describe('answers being built', () => {
  let s;
  let other;
  before(async () => {
    // 8 MiB for all answers being built, 4 MiB for one key's.
    s = await startServer({ env: { HALVEX_TEST_MEMORY_LEDGER: `answers_built=${8 * MiB}` } });
    let r = await s.fetch('/collections', {
      method: 'POST', headers: json,
      body: JSON.stringify({ name: 'pages', fields: [{ name: 'title', type: 'string' }, { name: 'text', type: 'string', index: false }] }),
    });
    assert.equal(r.status, 200, await r.text());
    // 40 documents of 200 KB: 20 hits make a 4 MB answer.
    const lines = Array.from({ length: 40 }, (_, i) => JSON.stringify({ id: `p${i}`, title: `page ${i}`, text: 'x'.repeat(200000) }));
    r = await s.fetch('/collections/pages/documents/import', { method: 'POST', body: lines.join('\n') });
    assert.equal(r.status, 200);
    r = await s.fetch('/keys', { method: 'POST', headers: json, body: JSON.stringify({ description: 'other', actions: ['documents:search'], collections: ['*'] }) });
    other = (await r.json()).value;
  });
  after(() => s?.stop());

  const search = (perPage, key = s.apiKey) => fetch(`${s.base}/collections/pages/documents/search?q=*&query_by=title&per_page=${perPage}`,
    { headers: { 'x-typesense-api-key': key } });

  test('an answer past its key\'s share of the room is refused for now; smaller ones are built', async () => {
    const refused = await search(30);
    assert.equal(refused.status, 503);
    assert.equal(refused.headers.get('retry-after'), '1');
    assert.equal((await refused.json()).message, NO_ROOM);
    const multi = await s.fetch('/multi_search', {
      method: 'POST', headers: json,
      body: JSON.stringify({ searches: [{ collection: 'pages', q: '*', query_by: 'title', per_page: 15 }, { collection: 'pages', q: '*', query_by: 'title', per_page: 15 }] }),
    });
    assert.equal(multi.status, 503);
    assert.equal(multi.headers.get('retry-after'), '1');
    for (const key of [s.apiKey, other]) {
      const small = await search(10, key);
      assert.equal(small.status, 200);
      assert.equal((await small.json()).hits.length, 10);
    }
    // The room an answer held is given back: the same small search again, many times.
    for (let i = 0; i < 20; i++) assert.equal((await search(10)).status, 200);
    // A designed refusal: a counted warning, never an ERROR.
    await new Promise((r) => setTimeout(r, 200));
    assert.match(plain(s), /WARN halvex::server: Requests refused until the memory ledger's account leaves room.*account=answers_built/);
    assert.doesNotMatch(plain(s), /ERROR/);
  });
});

describe('request heads', () => {
  let s;
  before(async () => {
    // 256 KiB for what heads hold past each connection's own 16 KiB.
    s = await startServer({ env: { HALVEX_TEST_MEMORY_LEDGER: `request_heads=${256 * KiB}` } });
  });
  after(() => s?.stop());

  // HPACK: a 4,000-byte field entered in the header table once, then named by its one-byte
  // index: a ~200 KB decoded head from a few KB sent. The stream stays open (no END_STREAM),
  // holding its head; a PING after it says the head was read.
  const indexed = (name, value) => Buffer.concat([Buffer.from([0x40]), headerBlock([[name, value]]).subarray(1)]);
  const bigHead = (streamId, n) => Buffer.concat([
    frame(TYPE.HEADERS, FLAG.END_HEADERS, streamId, Buffer.concat([
      headerBlock(get('/health', s.apiKey)), indexed('x-pad', 'p'.repeat(4000)),
      ...Array.from({ length: 50 }, () => Buffer.from([0x80 | 62]))])),
    ping(n)]);
  const refusedStream = (conn, id) => conn.frames.find((f) => f.type === TYPE.RST_STREAM && f.streamId === id
    && f.payload.readUInt32BE(0) === REFUSED_STREAM);

  // An HTTP/1.1 head of `bytes` without its end; resolves the answer the server gives (or ''
  // once the connection closes without one).
  function partialHead(bytes) {
    const sock = connect(s.port, '127.0.0.1');
    sock.on('error', () => {});
    let text = '';
    sock.on('data', (d) => (text += d.toString('latin1')));
    const answered = new Promise((r) => sock.on('close', () => r(text)));
    const pad = Array.from({ length: Math.ceil(bytes / 8000) }, (_, i) => `x-pad-${i}: ${'p'.repeat(7980)}\r\n`).join('');
    sock.write(`GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n${pad}`);
    return { sock, answered };
  }

  test('heads past each connection\'s own share hold at most the account; ordinary heads are served', { timeout: 60000 }, async () => {
    const first = rawConnection(s.port);
    const second = rawConnection(s.port);
    try {
      first.socket.write(Buffer.concat([PREFACE, settings(), bigHead(1, 1)]));
      await first.waitFor(isPingAck(1));
      assert.ok(!refusedStream(first, 1), 'the first large head fits');
      // A second connection's large head does not fit beside it: refused, to be sent again.
      second.socket.write(Buffer.concat([PREFACE, settings(), bigHead(1, 2)]));
      await second.waitFor(isPingAck(2));
      assert.ok(refusedStream(second, 1), 'the second large head is refused');
      // An HTTP/1.1 head of 100 KB does not fit either: 503 with Retry-After, then closed.
      const h1 = partialHead(100 * KiB);
      const answer = await h1.answered;
      assert.match(answer, /^HTTP\/1\.1 503 /);
      assert.match(answer, /\r\nretry-after: 1\r\n/i);
      assert.match(answer, /Request heads hold all the memory the server gives them/);
      // Ordinary heads, on both protocols, are served meanwhile.
      assert.equal((await fetch(`${s.base}/health`)).status, 200);
      second.socket.write(frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, 3, headerBlock(get('/health', s.apiKey))));
      await second.waitFor((f) => f.type === TYPE.HEADERS && f.streamId === 3);
      // Once the first connection goes, its room is given back and a large head fits again.
      first.socket.destroy();
      await first.closed;
      let id = 5;
      for (const until = Date.now() + 30000; ; id += 2) {
        second.socket.write(bigHead(id, id));
        await second.waitFor(isPingAck(id));
        if (!refusedStream(second, id)) break;
        assert.ok(Date.now() < until, 'the room of a closed connection was not given back');
        await new Promise((r) => setTimeout(r, 100));
      }
    } finally {
      first.socket.destroy();
      second.socket.destroy();
    }
    assert.match(plain(s), /Requests refused until the memory ledger's account leaves room.*account=request_heads/);
    assert.doesNotMatch(plain(s), /ERROR/);
  });

  test('keyless clients holding the account refuse no HTTP/2 stream its ordinary head', { timeout: 60000 }, async () => {
    // Unfinished HTTP/1.1 heads of 24 KiB (8 KiB past each connection's own) until one finds no
    // room: the account then has less than 8 KiB left.
    const holders = Array.from({ length: 40 }, () => partialHead(24 * KiB));
    const conn = rawConnection(s.port);
    try {
      const refusedHead = await Promise.race(holders.map((h) => h.answered.then((text) => text)));
      assert.match(refusedHead, /^HTTP\/1\.1 503 /);
      // 100 streams of /health, each head four 100-byte fields and the request's own (~750
      // bytes decoded, ~75 KB together), held open by stream windows of 0.
      const fields = [...get('/health', ''), ...Array.from({ length: 4 }, (_, i) => [`x-field-${i}`, 'f'.repeat(100)])];
      const streams = Array.from({ length: 100 }, (_, i) => 2 * i + 1);
      conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]),
        ...streams.map((id) => frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, id, headerBlock(fields))),
        ping(9)]));
      await conn.waitFor(isPingAck(9));
      await conn.until((all) => all.filter((f) => f.type === TYPE.HEADERS || f.type === TYPE.RST_STREAM).length >= streams.length);
      const refused = streams.filter((id) => refusedStream(conn, id));
      assert.deepEqual(refused, [], `${refused.length} of ${streams.length} ordinary streams refused`);
      assert.equal(conn.frames.filter((f) => f.type === TYPE.HEADERS).length, streams.length);
    } finally {
      conn.socket.destroy();
      for (const h of holders) h.sock.destroy();
    }
  });
});

describe('ingest frames', () => {
  let s;
  before(async () => {
    // The import admission: 70 % of 10 MiB, 7 MiB for imports and frames together.
    s = await startServer({ env: { HALVEX_TEST_AVAILABLE_MEMORY_BYTES: String(10 * MiB) } });
  });
  after(() => s?.stop());

  test('frames being read count in the import admission together', { timeout: 90000 }, async () => {
    // Frames declared at 6 MiB: one fits the 7 MiB alone. Two connections each send 4.5 MiB
    // of one and wait: together they pass it, so at least one of them is refused as its bytes
    // come (both may be, when each grows while the other still holds its share).
    const head = (bytes) => { const b = Buffer.alloc(4); b.writeUInt32BE(bytes); return b; };
    const declared = 6 * MiB;
    const part = Buffer.concat([head(declared), Buffer.from([2]), Buffer.alloc(4.5 * MiB - 1)]);
    const conns = [await ingestConnection(s.ingestPort), await ingestConnection(s.ingestPort)];
    try {
      const answers = conns.map((c) => c.next());
      for (const c of conns) c.writeRaw(part);
      const first = await Promise.race([...answers, new Promise((r) => setTimeout(() => r('none'), 30000))]);
      assert.notEqual(first, 'none', 'two partial frames together passed the admission');
      assert.equal(first?.type, 'error', JSON.stringify(first));
      assert.equal(first.code, 7);  // LimitExceeded
      assert.match(first.message, /^Insufficient memory to accept import/);
    } finally {
      for (const c of conns) c.close();
    }
    // Once they are gone, a whole frame of that size fits alone (its batch is then refused as
    // sent outside a session), and small frames are served.
    for (const until = Date.now() + 30000; ;) {
      const c = await ingestConnection(s.ingestPort);
      try {
        c.writeRaw(Buffer.concat([head(declared), Buffer.from([2]), Buffer.alloc(declared - 1)]));
        const answer = await c.next();
        assert.equal(answer?.type, 'error', JSON.stringify(answer));
        if (answer.code === 4) break;  // NoActiveSession: the frame was read whole
        assert.ok(Date.now() < until, `the shares of closed connections were not given back: ${answer.message}`);
      } finally {
        c.close();
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    const fresh = await ingestConnection(s.ingestPort);
    try {
      const answer = await fresh.send(msg.start('absent'));
      assert.equal(answer.type, 'error');
      assert.equal(answer.code, 1);  // CollectionNotFound
    } finally {
      fresh.close();
    }
  });
});

describe('JSON imports', () => {
  let s;
  const hold = join(tempDir('ledger-imports'), 'hold');
  before(async () => {
    // 70 % of 10 MiB: 7 MiB for imports together, each counted at six times its body.
    s = await startServer({ env: { HALVEX_TEST_AVAILABLE_MEMORY_BYTES: String(10 * MiB), HALVEX_TEST_HOLD_WRITE_FILE: hold } });
    for (const name of ['first', 'second']) {
      const r = await s.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }] }) });
      assert.equal(r.status, 200, await r.text());
    }
  });
  after(() => { rmSync(hold, { force: true }); return s?.stop(); });

  // 64 lines of 11 KB: about 700 KB, counted as 4.2 MB.
  const body = Array.from({ length: 64 }, (_, i) => JSON.stringify({ id: `d${i}`, title: 't'.repeat(11000) })).join('\n');
  const load = (name) => s.fetch(`/collections/${name}/documents/import`, { method: 'POST', body });

  test('an import running holds its share of the admission until it answers', { timeout: 60000 }, async () => {
    writeFileSync(hold, 'held');
    const first = load('first');
    await until('the first import is held', () => /Write held/.test(plain(s)));
    // Beside it, a second of the same size does not fit; alone, it does.
    const second = await load('second');
    assert.equal(second.status, 507);
    assert.match((await second.json()).message, /^Insufficient memory to accept import: .* admitted to imports in progress/);
    rmSync(hold);
    assert.equal((await first).status, 200);
    const again = await load('second');
    assert.equal(again.status, 200, await again.text());
  });
});
