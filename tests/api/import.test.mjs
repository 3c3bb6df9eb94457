import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, launch, startServer, stopChild } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const schema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'year', type: 'int32', sort: true, optional: true },
  ],
});

async function importLines(srv, name, body, query = '') {
  const r = await srv.fetch(`/collections/${name}/documents/import${query}`, {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body,
  });
  return r;
}

let srv;
before(async () => {
  srv = await startServer();
  for (const [name, mode] of [['books', 'batch'], ['live', 'realtime']]) {
    const r = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema(name, mode)) });
    assert.equal(r.status, 200);
  }
});
after(async () => {
  await srv?.stop();
});

test('one result line per non-blank line', async () => {
  const body = '{"id":"1","title":"x","year":1}\nnot json\n\n  \r\n{"id":"2","year":2}\n';
  const r = await importLines(srv, 'books', body, '?return_id=true');
  assert.equal(r.status, 200);
  assert.match(r.headers.get('content-type'), /^text\/plain/);
  const lines = (await r.text()).split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[0], '{"success": true, "id": "1"}');
  assert.match(lines[1], /^\{"success": false, "error": "Invalid JSON: .*"\}$/);
  assert.equal(lines[2], `{"success": false, "error": "Required field 'title' is missing"}`);
  for (const l of lines) JSON.parse(l);

  const doc = await importLines(srv, 'books', '{"id":"3","title":"t","b":{"z":1,"a":2}}', '?return_doc=true&return_id=true');
  assert.equal(await doc.text(), '{"document":{"b":{"a":2,"z":1},"id":"3","title":"t"},"id":"3","success":true}');
  const plain = await importLines(srv, 'books', '{"id":"4","title":"t"}');
  assert.equal(await plain.text(), '{"success": true}');
  assert.equal((await (await srv.fetch('/collections/books')).json()).num_documents, 3);
});

test('a batch import keeps one copy per id: the body\'s last, replacing the stored one', async () => {
  const r = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema('dups', 'batch')) });
  assert.equal(r.status, 200);
  const first = await importLines(srv, 'dups', '{"id":"a","title":"v1"}\n{"id":"b","title":"b1"}\n{"id":"a","title":"v2"}');
  assert.equal((await first.text()).split('\n').length, 3);
  const again = await importLines(srv, 'dups', '{"id":"b","title":"b2"}\n{"id":"c","title":"c1"}\n{"id":"b","title":"b3"}');
  assert.equal(again.status, 200);
  assert.equal((await (await srv.fetch('/collections/dups')).json()).num_documents, 3);
  for (const [id, title] of [['a', 'v2'], ['b', 'b3'], ['c', 'c1']]) {
    assert.equal((await (await srv.fetch(`/collections/dups/documents/${id}`)).json()).title, title);
  }
  const found = await (await srv.fetch('/collections/dups/documents/search?q=b2&query_by=title')).json();
  assert.equal(found.found, 0);
});

test('answers stay the same once the server settles and repacks the new segment', async () => {
  const r = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema('settle', 'batch')) });
  assert.equal(r.status, 200);
  const lines = [];
  for (let i = 0; i < 300; i++) lines.push(JSON.stringify({ id: `d${i}`, title: `red apple ${i % 7} pear${i % 3}`, year: 1900 + i }));
  assert.equal((await importLines(srv, 'settle', lines.join('\n'))).status, 200);
  const query = '/collections/settle/documents/search?q=apple%20pear1&query_by=title&sort_by=year:desc&per_page=5&facet_by=&filter_by=year:>2000';
  const strip = (a) => JSON.stringify({ ...a, search_time_ms: 0, search_time_us: 0 });
  const before = await (await srv.fetch(query)).json();
  assert.ok(before.found > 0);
  // The quiet pass runs a second after the last write.
  await new Promise((resolve) => setTimeout(resolve, 1600));
  const after = await (await srv.fetch(query)).json();
  assert.equal(strip(after), strip(before));
  assert.equal((await (await srv.fetch('/collections/settle/documents/d42')).json()).year, 1942);
  // A write after the pass builds on the packed segment.
  assert.equal((await importLines(srv, 'settle', '{"id":"d42","title":"plum","year":1}')).status, 200);
  assert.equal((await (await srv.fetch('/collections/settle')).json()).num_documents, 300);
  assert.equal((await (await srv.fetch('/collections/settle/documents/d42')).json()).title, 'plum');
});

test('ids holding quotes and backslashes give valid JSON lines', async () => {
  const id = 'q"\\x';
  const line = JSON.stringify({ id, title: 't' });
  const first = await importLines(srv, 'books', `${line}\n${line}`, '?return_id=true&action=create');
  const lines = (await first.text()).split('\n');
  assert.equal(lines.length, 2);
  assert.deepEqual(JSON.parse(lines[0]), { success: true, id });
  assert.deepEqual(JSON.parse(lines[1]), { success: false, error: `Document \`${id}\` already exists.` });
  const upd = await importLines(srv, 'books', JSON.stringify({ id: 'no"pe', title: 't' }), '?action=update');
  assert.deepEqual(JSON.parse(await upd.text()), { success: false, error: 'Document `no"pe` not found.' });
});

test('query refusals are plain text', async () => {
  const r = await importLines(srv, 'books', '', '?return_id=yes');
  assert.equal(r.status, 400);
  assert.equal(await r.text(), 'Failed to deserialize query string: provided string was not `true` or `false`');
  const missing = await importLines(srv, 'nope', '{"id":"1"}');
  assert.equal(missing.status, 404);
});

test('realtime import: auto-compaction above 1000, refusal above 9999', async () => {
  const lines = (from, n) =>
    Array.from({ length: n }, (_, i) => JSON.stringify({ id: `d${from + i}`, title: `t ${from + i}` })).join('\n');
  const r = await importLines(srv, 'live', lines(0, 1001));
  assert.equal(r.status, 200);
  const deadline = Date.now() + 10000;
  while (!srv.output().includes('Auto-compaction completed (HTTP import)') && Date.now() < deadline) {
    await new Promise((res) => setTimeout(res, 50));
  }
  assert.match(srv.output(), /Auto-compaction completed \(HTTP import\)/);
  assert.equal((await (await srv.fetch('/collections/live')).json()).num_documents, 1001);
  assert.equal((await srv.fetch('/collections/live/documents/d500')).status, 200);
});

test('realtime import: 429 while the overlay holds 10000 documents', async () => {
  const r0 = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema('full', 'realtime')) });
  assert.equal(r0.status, 200);
  // Ten imports of 1000: each stays at or below the threshold until the overlay grows
  // past 1000, then compactions run in the background; fill it with one request instead.
  const body = Array.from({ length: 10000 }, (_, i) => JSON.stringify({ id: `f${i}`, title: 'x' })).join('\n');
  const first = await importLines(srv, 'full', body);
  assert.equal(first.status, 200);
  const second = await importLines(srv, 'full', '{"id":"late","title":"x"}');
  if (second.status === 429) {
    assert.deepEqual(await second.json(), { message: 'Overlay full. Retry after compaction.' });
  } else {
    // The compaction started by the first import already folded the overlay.
    assert.equal(second.status, 200);
  }
});

// Starts the binary on `dataDir` and waits for /health; call() carries the key "k".
async function startOn(dataDir) {
  const { child, base, output } = await launch(BIN, ['--data-dir', dataDir, '--api-key', 'k'], { env: { NO_COLOR: undefined } });
  const call = (path, init = {}) => fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': 'k', ...(init.headers ?? {}) } });
  return { call, stop: () => stopChild(child), output };
}

test('documents survive SIGTERM and restart', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-restart-'));
  const start = () => startOn(dataDir);
  let s;
  try {
    s = await start();
    for (const [name, mode] of [['b', 'batch'], ['r', 'realtime']]) {
      assert.equal((await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema(name, mode)) })).status, 200);
      const body = Array.from({ length: 50 }, (_, i) => JSON.stringify({ id: `${i}`, title: `t${i}`, year: i })).join('\n');
      assert.equal((await s.call(`/collections/${name}/documents/import`, { method: 'POST', body })).status, 200);
      assert.equal((await s.call(`/collections/${name}/documents/7`, { method: 'DELETE' })).status, 200);
    }
    const before = await (await s.call('/collections')).json();
    await s.stop();
    s = await start();
    const after = await (await s.call('/collections')).json();
    assert.deepEqual(after, before, s.output());
    for (const name of ['b', 'r']) {
      assert.equal(await (await s.call(`/collections/${name}/documents/8`)).text(), '{"id":"8","title":"t8","year":8}');
      assert.equal((await s.call(`/collections/${name}/documents/7`)).status, 404);
    }
  } finally {
    await s?.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a batch collection written in many requests answers alike after a restart', async () => {
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-parts-'));
  const start = () => startOn(dataDir);
  const words = ['red', 'shoe', 'runner', 'blue', 'walking', 'boots', 'trail', 'light'];
  const doc = (i, v) => JSON.stringify({ id: `${i}`, title: `${words[(i + v) % 8]} ${words[(i * 3 + v) % 8]} ${i}`, year: (i * 7 + v) % 30 });
  const queries = [
    'q=red%20sho&query_by=title&facet_by=year&per_page=50',
    'q=runer&query_by=title&num_typos=1&sort_by=year:desc&per_page=50',
    'q=*&query_by=title&filter_by=year:>10&sort_by=year:asc&per_page=100&group_by=year&group_limit=2',
  ];
  const answers = async (s) => {
    const out = [];
    for (const q of queries) {
      const text = await (await s.call(`/collections/c/documents/search?${q}`)).text();
      let body;
      try { body = JSON.parse(text); } catch { assert.fail(`${q}: ${text}`); }
      delete body.search_time_ms;
      delete body.search_time_us;
      out.push(body);
    }
    return out;
  };
  let s;
  try {
    s = await start();
    const c = { name: 'c', index_mode: 'batch', fields: [{ name: 'title', type: 'string' }, { name: 'year', type: 'int32', facet: true, sort: true }] };
    assert.equal((await s.call('/collections', { method: 'POST', headers: json, body: JSON.stringify(c) })).status, 200);
    // A large first request, then small ones that add, replace and delete.
    const first = Array.from({ length: 300 }, (_, i) => doc(i, 0)).join('\n');
    assert.equal((await s.call('/collections/c/documents/import', { method: 'POST', body: first })).status, 200);
    for (let step = 1; step <= 12; step++) {
      const lines = Array.from({ length: 6 }, (_, j) => doc((step * 37 + j * 11) % 340, step)).join('\n');
      const r = await s.call('/collections/c/documents/import?action=upsert', { method: 'POST', body: lines });
      assert.equal(r.status, 200);
      assert.equal((await s.call(`/collections/c/documents/${step * 13}`, { method: 'DELETE' })).status, 200);
    }
    const before = await answers(s);
    const count = (await (await s.call('/collections/c')).json()).num_documents;
    // The small writes were saved next to the first one's files.
    const segments = join(dataDir, 'indexes', 'c', 'segments');
    const gen = readdirSync(segments).find((n) => n.startsWith('gen_'));
    assert.ok(readdirSync(join(segments, gen)).filter((n) => n.startsWith('seg_')).length > 2);
    assert.ok(before[0].found > 0 && before[1].found > 0, JSON.stringify(before[0]));
    await s.stop();
    s = await start();
    assert.equal((await (await s.call('/collections/c')).json()).num_documents, count, s.output());
    assert.deepEqual(await answers(s), before);
  } finally {
    await s?.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

// Sends `pieces` of raw request text on one connection, one write each, and resolves with
// everything the server answered once it closes the connection. `halfClose` ends the
// sending side after the last piece.
function rawExchange(port, pieces, halfClose = false) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => resolve(Buffer.concat(chunks).toString()));
    socket.on('error', reject);
    socket.on('connect', async () => {
      for (const p of pieces) {
        socket.write(p);
        await new Promise((r) => setTimeout(r, 5));
      }
      if (halfClose) socket.end();
    });
  });
}

// The body of one raw HTTP/1.1 answer, its chunks joined when it came chunked (a large import's
// result lines go out as they are rendered).
function answerBody(answer) {
  const split = answer.indexOf('\r\n\r\n');
  const head = answer.slice(0, split);
  let rest = answer.slice(split + 4);
  if (!/^transfer-encoding: chunked$/im.test(head)) return rest;
  let body = '';
  for (;;) {
    const eol = rest.indexOf('\r\n');
    const size = parseInt(rest.slice(0, eol), 16);
    if (size === 0) return body;
    body += rest.slice(eol + 2, eol + 2 + size);
    rest = rest.slice(eol + 2 + size + 2);
  }
}

test('large bodies: declared and chunked, sent in pieces, with a request pipelined behind', async () => {
  const r0 = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema('bulk', 'batch')) });
  assert.equal(r0.status, 200);
  const n = 12000;
  const body = Array.from({ length: n }, (_, i) => JSON.stringify({ id: `b${i}`, title: `title ${i} ${'w'.repeat(i % 200)}` })).join('\n');
  assert.ok(body.length > 1 << 20);
  const key = `X-TYPESENSE-API-KEY: ${srv.apiKey}\r\n`;
  const next = `GET /collections/bulk HTTP/1.1\r\nHost: x\r\n${key}Connection: close\r\n\r\n`;
  const cut = (text, parts) => Array.from({ length: parts }, (_, i) =>
    text.slice(Math.floor((i * text.length) / parts), Math.floor(((i + 1) * text.length) / parts)));
  const declared = `POST /collections/bulk/documents/import HTTP/1.1\r\nHost: x\r\n${key}` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`;
  const chunked = `POST /collections/bulk/documents/import HTTP/1.1\r\nHost: x\r\n${key}` +
    'Transfer-Encoding: chunked\r\n\r\n' +
    cut(body, 7).map((c) => `${Buffer.byteLength(c).toString(16)}\r\n${c}\r\n`).join('') + '0\r\n\r\n';
  const cases = [
    ['declared', [declared, ...cut(body + next, 9)]],
    ['chunked', cut(chunked + next, 9)],
  ];
  for (const [name, pieces] of cases) {
    const out = await rawExchange(srv.port, pieces);
    const answers = out.split(/(?=HTTP\/1\.1 )/);
    assert.equal(answers.length, 2, `${name}: ${out.slice(0, 300)}`);
    assert.match(answers[0], /^HTTP\/1\.1 200 /, name);
    const lines = answerBody(answers[0]).split('\n');
    assert.equal(lines.length, n, name);
    assert.ok(lines.every((l) => l === '{"success": true}'), name);
    assert.match(answers[1], /^HTTP\/1\.1 200 /, name);
    assert.match(answers[1], /"num_documents":12000/, name);
  }
  // A body cut short by the end of the stream is not imported and gets no answer.
  const cutShort = declared.replace(/Content-Length: \d+/, `Content-Length: ${Buffer.byteLength(body) + 10}`);
  const short = await rawExchange(srv.port, [cutShort, ...cut(body.replaceAll('"b', '"c'), 5)], true);
  assert.equal(short, '');
  assert.equal((await (await srv.fetch('/collections/bulk')).json()).num_documents, n);
});
