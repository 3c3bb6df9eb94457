// A read whose answer is larger than a key's half of the unread-answer bound goes out in pieces,
// and what has not gone out counts among the answers being built. When that account has no room
// for it, the read answers 503 (it can be asked again) instead of being kept past the account's
// bound: one key asking again and again for a large document on h2c streams whose windows are 0
// (no answer byte leaves) holds no more than its half of the account, and another key's search
// whose answer passes an answer's uncounted first 64 KiB answers 200 beside them. A read's
// answer counts before it is made: its JSON and its text, each about the document's size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { startServer } from './harness.mjs';

const MiB = 1 << 20;
const json = { 'content-type': 'application/json' };
// The answers being built: 64 MiB, one key 32 MiB. Unread answers: 16 MiB, one key 8 MiB.
const BUILT = 64 * MiB;
const DOC = 12 * MiB;
const ASKS = 8;

let s;
let reader;  // reads the large document's collection
let other;   // searches another collection

before(async () => {
  s = await startServer({
    args: ['--max-unread-answer-bytes', String(16 * MiB), '--max-answer-bytes', String(8 * MiB)],
    env: { HALVEX_TEST_MEMORY_LEDGER: `answers_built=${BUILT}` },
  });
  for (const name of ['big', 'shop']) {
    const r = await s.fetch('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }, { name: 'body', type: 'string', index: false, optional: true }] }) });
    assert.ok([200, 201].includes(r.status), await r.text());
  }
  let r = await s.fetch('/collections/big/documents', { method: 'POST', headers: json,
    body: JSON.stringify({ id: 'large', title: 'large', body: 'x'.repeat(DOC) }) });
  assert.equal(r.status, 201, await r.text());
  r = await s.fetch('/collections/shop/documents', { method: 'POST', headers: json,
    body: JSON.stringify({ id: '1', title: 'shoe', body: 'y'.repeat(200 * 1024) }) });
  assert.equal(r.status, 201, await r.text());
  const key = async (collections) => {
    const made = await s.fetch('/keys', { method: 'POST', headers: json,
      body: JSON.stringify({ description: 'large reads', actions: ['*'], collections }) });
    const k = await made.json();
    assert.ok([200, 201].includes(made.status), JSON.stringify(k));
    return k.value;
  };
  reader = await key(['big']);
  other = await key(['shop']);
});

after(() => s?.stop());

test('reads larger than a key\'s half hold no more than its half of the answers being built', async () => {
  const session = http2.connect(s.base, { settings: { initialWindowSize: 0 } });
  session.on('error', () => {});
  try {
    // One at a time, so that which of them find room does not depend on their order.
    const statuses = [];
    for (let i = 0; i < ASKS; i++) {
      const req = session.request({ ':path': '/collections/big/documents/large', 'x-typesense-api-key': reader });
      req.on('error', () => {});
      req.end();
      statuses.push(await new Promise((resolve) => req.on('response', (h) => resolve(h[':status']))));
    }
    // The first answer's 12 MiB wait unread on the key's 32 MiB; the next needs room for its
    // JSON and its text (24 MiB) to be made, and is refused, to be asked again.
    assert.deepEqual(statuses, [200, ...Array(ASKS - 1).fill(503)]);
    const search = await fetch(`${s.base}/collections/shop/documents/search?q=shoe&query_by=title`, {
      headers: { 'x-typesense-api-key': other },
    });
    const text = await search.text();
    assert.equal(search.status, 200, text.slice(0, 300));
    assert.match(text, /"found":1/);
  } finally {
    session.destroy();
  }
});

// Answers made at once never wait behind a stream's unsent answer on their connection: with a
// 4 MiB answer unread on stream 1 (its window 0; held whole, past the connection's 1 MiB of
// unsent answers), /health and a refused read on the same connection answer. They waited for
// that answer to be read.
test('an unread answer on a connection holds up neither /health nor a refusal there', async () => {
  const made = await s.fetch('/collections/big/documents', { method: 'POST', headers: json,
    body: JSON.stringify({ id: 'four', title: 'four', body: 'f'.repeat(4 * MiB) }) });
  assert.equal(made.status, 201, await made.text());
  const { FLAG, PREFACE, SETTING, TYPE, frame, get, headerBlock, rawConnection, settings, windowUpdate } =
    await import('./h2_frames.mjs');
  const statusOf = (f) => (f.payload[0] === 0x88 ? '200' : f.payload.subarray(2, 2 + f.payload[1]).toString('latin1'));
  const request = (id, path) => frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, id, headerBlock(get(path, reader)));
  // The earlier test's answers go back as their connection closes: ask until one is made.
  for (const until = Date.now() + 30000; ;) {
    const conn = rawConnection(s.port);
    try {
      conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]),
        windowUpdate(0, 2 ** 31 - 1 - 65535), request(1, '/collections/big/documents/four')]));
      const first = statusOf(await conn.waitFor((f) => f.type === TYPE.HEADERS && f.streamId === 1));
      if (first !== '200') {
        assert.ok(Date.now() < until, `the large read answered ${first} for 30 s`);
        continue;
      }
      conn.socket.write(Buffer.concat([request(3, '/health'), request(5, '/collections/shop/documents/1')]));
      // A guard that names itself: the answers would otherwise wait as long as stream 1.
      const within = (what, p) => Promise.race([p, new Promise((resolve, reject) =>
        setTimeout(() => reject(new Error(`${what}: no answer in 30 s beside the unread one`)), 30000).unref())]);
      const health = await within('/health', conn.waitFor((f) => f.type === TYPE.HEADERS && f.streamId === 3));
      const refused = await within('the refusal', conn.waitFor((f) => f.type === TYPE.HEADERS && f.streamId === 5));
      assert.deepEqual([statusOf(health), statusOf(refused)], ['200', '403']);
      return;
    } finally {
      conn.socket.destroy();
    }
  }
});

// A read whose JSON and text together need more than a key's half of the answers being built,
// its text alone fitting, is made while nothing else is being built. It was refused for ever.
test('a read past a key\'s half to make is made when it is alone', async () => {
  const MID = 20 * MiB;  // 40 MiB to make, 20 MiB to keep: the key's half is 32 MiB
  const r = await s.fetch('/collections/big/documents', { method: 'POST', headers: json,
    body: JSON.stringify({ id: 'mid', title: 'mid', body: 'm'.repeat(MID) }) });
  assert.equal(r.status, 201, await r.text());
  for (const until = Date.now() + 30000; ;) {
    const read = await fetch(`${s.base}/collections/big/documents/mid`, { headers: { 'x-typesense-api-key': reader } });
    const text = await read.text();
    if (read.status === 200) {
      assert.equal(JSON.parse(text).body.length, MID);
      return;
    }
    assert.equal(read.status, 503, text.slice(0, 200));
    assert.ok(Date.now() < until, 'the read was refused for 30 s with nothing else being built');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
});
