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
