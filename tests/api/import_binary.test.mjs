// POST/PUT .../documents/import-binary against the real binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { startServer } from './harness.mjs';
import { hvbf, record } from './ingest_client.mjs';

const fields = [
  { name: 'title', type: 'string' },
  { name: 'year', type: 'int32' },
];
const json = { 'content-type': 'application/json' };
const docs = (n, title = 'book') => Array.from({ length: n }, (_, i) => ({ id: `d${i}`, title: `${title} ${i}`, year: 2000 + i }));
const payloadOf = (list) => Buffer.concat(list.map((d) => record(fields, d)));

// An LZ4 block of literals only (a valid block: one last sequence without a match).
function lz4Literals(data) {
  const parts = [];
  const len = data.length;
  parts.push(Buffer.from([Math.min(len, 15) << 4]));
  if (len >= 15) {
    let rest = len - 15;
    while (rest >= 255) { parts.push(Buffer.from([255])); rest -= 255; }
    parts.push(Buffer.from([rest]));
  }
  parts.push(data);
  const size = Buffer.alloc(4);
  size.writeUInt32LE(len);
  return Buffer.concat([size, ...parts]);
}

let srv;
const importBinary = (name, body, method = 'POST') =>
  srv.fetch(`/collections/${name}/documents/import-binary`, { method, body });
const described = async (name) => (await (await srv.fetch(`/collections/${name}`)).json()).num_documents;
async function waitForCount(name, n) {
  for (let i = 0; i < 2400; i++) {
    if ((await described(name)) === n) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`${name} never reached ${n}`);
}

before(async () => {
  srv = await startServer();
  for (const [name, mode] of [['books', 'batch'], ['live', 'realtime']]) {
    const r = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name, index_mode: mode, fields }) });
    assert.equal(r.status, 200);
  }
});
after(async () => { await srv?.stop(); });

test('header checks and their order', async () => {
  const raw = payloadOf(docs(2));
  const cases = [
    ['nosuch', Buffer.alloc(3), 404, 'Collection `nosuch` not found.'],
    ['books', Buffer.alloc(15), 400, 'Binary file too small (need 16-byte header)'],
    ['books', Buffer.concat([Buffer.from('HVBX'), Buffer.alloc(12)]), 400, 'Invalid binary file magic (expected HVBF)'],
    ['books', hvbf({ version: 3, n: 0, payload: Buffer.alloc(0) }), 400, 'Unsupported HVBF version: 3'],
    ['books', hvbf({ version: 2, n: 0, payload: Buffer.alloc(0), declared: 0 }).subarray(0, 20), 400, 'HVBF v2 file too small (need 24-byte header)'],
    ['books', hvbf({ version: 2, n: 2, payload: raw, declared: raw.length + 1 }), 400, `HVBF v2 uncompressed size mismatch: header=${raw.length + 1} actual=${raw.length}`],
    ['books', hvbf({ n: 3, payload: raw }), 400, null],
    ['live', hvbf({ n: 3, payload: raw }), 400, null],
  ];
  for (const [name, body, status, message] of cases) {
    const r = await importBinary(name, body);
    assert.equal(r.status, status, `${name} ${message}`);
    const text = (await r.json()).message;
    if (message) assert.equal(text, message);
    else assert.match(text, name === 'books' ? /^Failed to split payload into segments: / : /^Failed to decode binary documents: /);
  }
  assert.equal(await described('books'), 0);
  assert.equal(await described('live'), 0);
});

test('raw, LZ4 and zlib payloads give the same collection, by POST and PUT', async () => {
  const list = docs(300);
  const raw = payloadOf(list);
  const forms = [
    ['raw', hvbf({ n: 300, payload: raw }), false],
    ['flags 4 is raw', hvbf({ n: 300, flags: 4, payload: raw }), true],
    ['lz4', hvbf({ n: 300, flags: 1, payload: lz4Literals(raw) }), true],
    ['lz4 wins over zlib', hvbf({ n: 300, flags: 3, payload: lz4Literals(raw) }), true],
    ['zlib v2', hvbf({ version: 2, n: 300, flags: 2, payload: deflateSync(raw), declared: raw.length }), true],
  ];
  for (const [what, body, compressed] of forms) {
    for (const method of ['POST', 'PUT']) {
      const r = await importBinary('books', body, method);
      assert.equal(r.status, 200, what);
      const answer = await r.json();
      assert.deepEqual(Object.keys(answer), ['compressed', 'elapsed_ms', 'num_imported', 'success'], what);
      assert.equal(answer.compressed, compressed, what);
      assert.equal(answer.num_imported, 300);
      await waitForCount('books', 300);
      const hit = await (await srv.fetch('/collections/books/documents/d7')).json();
      assert.deepEqual(hit, { id: 'd7', title: 'book 7', year: 2007 }, what);
    }
  }
  // Into a realtime collection every document is in the overlay before the answer.
  const r = await importBinary('live', hvbf({ n: 300, flags: 1, payload: lz4Literals(raw) }));
  assert.equal(r.status, 200);
  assert.equal(await described('live'), 300);
});

test('a text that is not UTF-8 is refused before any build, nothing changes', async () => {
  const good = payloadOf(docs(5, 'kept'));
  assert.equal((await importBinary('books', hvbf({ n: 5, payload: good }))).status, 200);
  await waitForCount('books', 5);
  const bad = Buffer.from(payloadOf(docs(5, 'xxxx')));
  bad[bad.indexOf('xxxx')] = 0xff;
  const r = await importBinary('books', hvbf({ n: 5, payload: bad }));
  assert.equal(r.status, 400);
  assert.match((await r.json()).message, /^Failed to split payload into segments: invalid UTF-8/);
  const d0 = await (await srv.fetch('/collections/books/documents/d0')).json();
  assert.equal(d0.title, 'kept 0');
});

test('damaged compressed payloads are refused', async () => {
  const raw = payloadOf(docs(3));
  const lz = lz4Literals(raw);
  lz.writeUInt32LE(raw.length + 10, 0); // the prefix claims more than the block holds
  const r1 = await importBinary('books', hvbf({ n: 3, flags: 1, payload: lz }));
  assert.equal(r1.status, 400);
  assert.match((await r1.json()).message, /^LZ4 decompression failed: /);
  const r2 = await importBinary('books', hvbf({ n: 3, flags: 2, payload: Buffer.from('not zlib at all') }));
  assert.equal(r2.status, 400);
  assert.match((await r2.json()).message, /^Zlib decompression failed: /);
  // A version 2 LZ4 prefix that disagrees with the header is the size mismatch.
  const r3 = await importBinary('books', hvbf({ version: 2, n: 3, flags: 1, payload: lz4Literals(raw), declared: raw.length + 5 }));
  assert.equal(r3.status, 400);
  assert.match((await r3.json()).message, /^HVBF v2 uncompressed size mismatch: /);
});
