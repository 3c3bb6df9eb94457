// Search under a hostile client: filters that do not parse, scoped keys with pinned hits and
// grouped answers, oversized bodies sent without Expect, and log levels of client errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { connect } from 'node:net';
import { startServer } from './harness.mjs';

let srv;
let parent; // a stored key allowed to search every collection
const json = { 'content-type': 'application/json' };
const post = (path, body) =>
  srv.fetch(path, { method: 'POST', headers: json, body: JSON.stringify(body) });
const importDocs = (coll, docs) =>
  srv.fetch(`/collections/${coll}/documents/import?action=upsert`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });

const authors = ['ann', 'bob', 'cid'];
const doc = (id, i) => ({ id, title: `book ${i}`, author: authors[i % 3], stock: i });
const schema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'author', type: 'string', facet: true },
    { name: 'stock', type: 'int32', sort: true },
  ],
});

function scopedKey(params) {
  const text = JSON.stringify(params);
  const digest = createHmac('sha256', parent).update(text).digest('base64');
  return Buffer.from(digest + parent.slice(0, 4) + text).toString('base64');
}

async function waitFor(predicate, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The collections every case runs on:
//   batch:    30 documents in one segment
//   overlay:  realtime, 3 documents, all still in the overlay (no segment holds any)
//   segments: realtime, 2 002 documents in two segments plus 3 in the overlay
//   empty:    batch, no documents
const three = [doc('o0', 0), doc('o1', 1), doc('o2', 2)];
const collections = ['batch', 'overlay', 'segments', 'empty'];

before(async () => {
  srv = await startServer();
  assert.equal((await post('/collections', schema('batch', 'batch'))).status, 200);
  assert.equal((await importDocs('batch', Array.from({ length: 30 }, (_, i) => doc(`b${i}`, i)))).status, 200);
  assert.equal((await post('/collections', schema('overlay', 'realtime'))).status, 200);
  for (const d of three) assert.equal((await post('/collections/overlay/documents', d)).status, 201);
  assert.equal((await post('/collections', schema('empty', 'batch'))).status, 200);

  assert.equal((await post('/collections', schema('segments', 'realtime'))).status, 200);
  const many = Array.from({ length: 2002 }, (_, i) => doc(`m${i}`, i));
  for (const part of [many.slice(0, 1001), many.slice(1001)]) {
    assert.equal((await importDocs('segments', part)).status, 200);
    // An import that takes the overlay past 1000 documents is compacted into a segment.
    await waitFor(async () => (await (await srv.fetch('/collections/segments')).json()).overlay?.num_documents === 0);
  }
  for (const d of three) assert.equal((await post('/collections/segments/documents', d)).status, 201);
  const info = await (await srv.fetch('/collections/overlay')).json();
  assert.equal(info.overlay.num_documents, 3, 'the realtime collection keeps its documents in the overlay');

  const created = await post('/keys', { description: 'search', actions: ['documents:search'], collections: ['*'] });
  assert.ok(created.ok);
  parent = (await created.json()).value;
});
after(async () => {
  await srv?.stop();
});

const search = (coll, query, key) =>
  fetch(`${srv.base}/collections/${coll}/documents/search?${query}`, {
    headers: { 'X-TYPESENSE-API-KEY': key ?? srv.apiKey },
  });

test('a filter that does not parse is refused alike, whatever the collection holds', async () => {
  const ann = scopedKey({ filter_by: 'author:=ann' });
  // [filter_by, key]: every collection answers what the batch one answers, and that is a 400.
  const cases = [
    ['(author:=bob', undefined],
    ['author:=bob)', undefined],
    ['|| author:=bob', undefined],
    ['nosuchfield:=1', undefined],
    ['x:=1) || (author:=bob', ann],
    ['author:=bob', scopedKey({ filter_by: 'author:=ann)' })],
    ['', scopedKey({ filter_by: 'nosuchfield:=1' })],
  ];
  for (const [filter, key] of cases) {
    const q = `q=*&query_by=title&filter_by=${encodeURIComponent(filter)}`;
    const answers = [];
    for (const coll of collections) {
      const r = await search(coll, q, key);
      answers.push([coll, r.status, await r.text()]);
    }
    const [, status, body] = answers[0];
    assert.equal(status, 400, `${filter}: ${body}`);
    for (const [coll, s, b] of answers) assert.deepEqual([s, b], [status, body], `${coll} ${filter}`);
  }
  const unclosed = await (await search('overlay', `q=*&query_by=title&filter_by=${encodeURIComponent('(author:=bob')}`)).json();
  assert.deepEqual(unclosed, { message: 'Expected RParen, got end of input' });
});

test("a scoped key's filter holds on the overlay", async () => {
  const ann = scopedKey({ filter_by: 'author:=ann' });
  for (const coll of ['overlay', 'segments']) {
    const own = await (await search(coll, 'q=*&query_by=title&per_page=250', ann)).json();
    assert.ok(own.found > 0, coll);
    assert.ok(own.hits.every((h) => h.document.author === 'ann'), coll);
    const bob = await (await search(coll, 'q=*&query_by=title&filter_by=author:=bob', ann)).json();
    assert.equal(bob.found, 0, coll);
    assert.deepEqual(bob.hits, [], coll);
  }
});

test("pinned hits never show a document outside the key's filter", async () => {
  const ann = scopedKey({ filter_by: 'author:=ann' });
  // [collection, an ann document, a bob document]; o1 is bob's and lives in the overlay.
  const cases = [
    ['batch', 'b0', 'b1'],
    ['overlay', 'o0', 'o1'],
    ['segments', 'm0', 'm1'],
  ];
  for (const [coll, own, other] of cases) {
    for (const extra of ['', '&filter_curated_hits=false', '&filter_by=stock:>=0', '&group_by=author']) {
      const q = `q=*&query_by=title&per_page=250&pinned_hits=${other}:1,${own}:2${extra}`;
      const r = await search(coll, q, ann);
      assert.equal(r.status, 200, `${coll} ${extra}`);
      const body = await r.json();
      const hits = body.grouped_hits ? body.grouped_hits.flatMap((g) => g.hits) : body.hits;
      const ids = hits.map((h) => h.document.id);
      assert.ok(!ids.includes(other), `${coll} ${extra}: ${ids}`);
      assert.ok(hits.every((h) => h.document.author === 'ann'), `${coll} ${extra}`);
      // Overlay documents are not grouped yet: the overlay-only collection has no groups.
      if (!(coll === 'overlay' && body.grouped_hits)) assert.ok(ids.includes(own), `${coll} ${extra}`);
    }
  }
  // A segment document the overlay has moved out of the key's filter stays out when pinned.
  const moved = await srv.fetch('/collections/segments/documents/m1998', { method: 'PATCH', headers: json, body: JSON.stringify({ author: 'bob' }) });
  assert.equal(moved.status, 200);
  const pinnedMoved = await (await search('segments', 'q=*&query_by=title&pinned_hits=m1998:1&per_page=250', ann)).json();
  assert.ok(pinnedMoved.hits.every((h) => h.document.author === 'ann' && h.document.id !== 'm1998'));

  // Without a key the same pin is placed: the refusal above is the key's doing.
  const open = await (await search('batch', 'q=*&query_by=title&pinned_hits=b1:1')).json();
  assert.equal(open.hits[0].document.id, 'b1');
  const segmented = await (await search('segments', 'q=*&query_by=title&pinned_hits=m1:1')).json();
  assert.equal(segmented.hits[0].document.id, 'm1');
});

test('limit_hits bounds the hits of grouped answers across groups and pages', async () => {
  const five = scopedKey({ limit_hits: 5 });
  for (const coll of ['batch', 'segments']) {
    const r = await (await search(coll, 'q=*&query_by=title&group_by=author&group_limit=10', five)).json();
    assert.equal(r.grouped_hits.flatMap((g) => g.hits).length, 5, coll);
    assert.ok(r.found <= 5 && r.found_docs <= 5, coll);

    // One group per page: 10 hits, then the 2 left of 12, then nothing.
    const twelve = scopedKey({ limit_hits: 12 });
    const counts = [];
    for (const page of [1, 2, 3, 4]) {
      const p = await (await search(coll, `q=*&query_by=title&group_by=author&group_limit=10&sort_by=stock:asc&per_page=1&page=${page}`, twelve)).json();
      counts.push(p.grouped_hits.map((g) => g.hits.length));
    }
    assert.deepEqual(counts, [[10], [2], [], []], coll);
  }
  // Ungrouped answers keep their bound.
  const plain = await (await search('batch', 'q=*&query_by=title&per_page=250', five)).json();
  assert.equal(plain.hits.length, 5);
  assert.equal(plain.found, 5);
});

// Sends a request of `size` body bytes without `Expect: 100-continue`, the whole body before
// reading, and resolves with what came back and any socket error.
function sendWholeBody(port, { size, chunked }) {
  return new Promise((resolve) => {
    const s = connect(port, '127.0.0.1');
    let data = '';
    let error = null;
    s.on('data', (d) => (data += d));
    s.on('error', (e) => (error = e.code));
    s.on('close', () => resolve({ data, error }));
    s.on('connect', () => {
      const framing = chunked ? 'transfer-encoding: chunked' : `content-length: ${size}`;
      s.write(`POST /collections HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${srv.apiKey}\r\n${framing}\r\n\r\n`);
      const body = Buffer.alloc(size, 'x');
      if (chunked) {
        s.write(`${size.toString(16)}\r\n`);
        s.write(body);
        s.end('\r\n0\r\n\r\n');
      } else {
        s.end(body);
      }
    });
  });
}

test('an oversized body sent without Expect gets its 413, not a broken pipe', async () => {
  const limited = await startServer({ args: ['--max-http-body-bytes', '1000'] });
  try {
    // 8 MiB: far more than the socket buffers hold, so the client is still sending when the
    // server has answered.
    for (const [chunked, message] of [
      [false, 'length limit exceeded'],
      [true, 'Failed to buffer the request body: length limit exceeded'],
    ]) {
      const r = await sendWholeBody(limited.port, { size: 8 << 20, chunked });
      assert.equal(r.error, null, `chunked=${chunked}`);
      assert.match(r.data, /^HTTP\/1\.1 413 /, `chunked=${chunked}`);
      assert.ok(r.data.endsWith(`\r\n\r\n${message}`), r.data);
      assert.match(r.data, /\r\nconnection: close\r\n/i);
    }
    // fetch sends no Expect either.
    const f = await limited.fetch('/collections', { method: 'POST', headers: json, body: Buffer.alloc(4 << 20, 32) });
    assert.equal(f.status, 413);
    assert.equal(await f.text(), 'length limit exceeded');
    // The server still serves.
    assert.equal((await limited.fetch('/health')).status, 200);
  } finally {
    await limited.stop();
  }
});

test('a 501 answer is not logged as a server error', async () => {
  let stub = null;
  for (const path of ['/presets', '/analytics/rules', '/curation_sets', '/nl_search_models']) {
    const r = await srv.fetch(path);
    if (r.status === 501) {
      stub = path;
      break;
    }
  }
  if (stub === null) return; // every candidate route is built by now
  for (let i = 0; i < 3; i++) assert.equal((await srv.fetch(stub)).status, 501);
  // A refused search is a client error too.
  assert.equal((await search('batch', 'q=*&query_by=title&filter_by=(')).status, 400);
  // An event logged after them marks that their events have reached the output.
  assert.equal((await post('/collections', schema('after_501', 'batch'))).status, 200);
  await waitFor(async () => /Collection created.*after_501/.test(srv.output()));
  assert.doesNotMatch(srv.output(), /ERROR.*response failed/);
});
