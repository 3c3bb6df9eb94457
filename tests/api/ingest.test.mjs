// The binary ingest protocol over TCP against the real binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { networkInterfaces } from 'node:os';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, runOnce, spawnHalvex, freePort } from './harness.mjs';
import { ingestConnection, msg, record } from './ingest_client.mjs';

const fields = [
  { name: 'title', type: 'string' },
  { name: 'year', type: 'int32' },
];
const docs = (from, n) => Array.from({ length: n }, (_, i) => ({ id: `d${from + i}`, title: `book ${from + i}`, year: 1900 + i }));
const records = (list) => list.map((d) => record(fields, d));
const json = { 'content-type': 'application/json' };

let srv;
const count = async (name) => (await (await srv.fetch(`/collections/${name}`)).json()).num_documents;
// Waits, bounded, until the collection holds `n` documents (a commit builds in the background).
async function waitForCount(s, name, n) {
  for (let i = 0; i < 2400; i++) {
    const r = await s.fetch(`/collections/${name}`);
    if (r.ok && (await r.json()).num_documents === n) return;
    await new Promise((res) => setTimeout(res, 25));
  }
  assert.fail(`${name} never reached ${n} documents`);
}

before(async () => {
  srv = await startServer();
  for (const [name, mode] of [['books', 'batch'], ['live', 'realtime']]) {
    const r = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name, index_mode: mode, fields }) });
    assert.equal(r.status, 200);
  }
  await srv.fetch('/aliases/booksalias', { method: 'PUT', headers: json, body: JSON.stringify({ collection_name: 'books' }) });
});
after(async () => { await srv?.stop(); });

test('a session: batches are acknowledged in sequence and the commit builds them', async () => {
  const s = await ingestConnection(srv.ingestPort);
  try {
    const a0 = await s.send(msg.start('books'));
    assert.equal(a0.type, 'ack');
    assert.deepEqual([a0.sequence, a0.count], [0, 0]);
    assert.equal(a0.raw.length, 17);
    const twice = await s.send(msg.start('books'));
    assert.deepEqual([twice.code, twice.message], [3, 'Session already active. Send Abort first.']);
    const a1 = await s.send(msg.docs(records(docs(0, 10))));
    assert.deepEqual([a1.sequence, a1.count], [1, 10]);
    const bad = await s.send(msg.docs([Buffer.from([0, 5, 1])]));
    assert.equal(bad.code, 2);
    assert.match(bad.message, /^Failed to decode batch: /);
    const a2 = await s.send(msg.docs(records(docs(10, 5))));
    assert.deepEqual([a2.sequence, a2.count], [2, 15]);
    const done = await s.send(msg.commit());
    assert.deepEqual([done.type, done.sequence, done.count], ['ack', 0, 15]);
    await waitForCount(srv, 'books', 15);
    const hit = await (await srv.fetch('/collections/books/documents/search?q=book&query_by=title&filter_by=year:=1903')).json();
    assert.equal(hit.found, 2); // d3 and d13
  } finally {
    s.close();
  }
});

test('refusals: no session, aliases, unknown messages, batch collections', async () => {
  const s = await ingestConnection(srv.ingestPort);
  try {
    const cases = [
      [msg.commit(), 4, 'No active ingest session. Send StartIngest first.'],
      [msg.docs(records(docs(0, 1))), 4, 'No active ingest session. Send StartIngest first.'],
      [msg.abort(), 4, 'No active ingest session.'],
      [msg.start('booksalias'), 1, 'Collection `booksalias` not found.'],
      [Buffer.from([7]), 6, 'Failed to parse message: unknown client message type: 0x07'],
      [Buffer.from([0]), 6, 'Failed to parse message: unknown client message type: 0x00'],
      [Buffer.from([2, 0, 0, 0]), 6, 'Failed to parse message: unexpected end of data reading u32'],
      [msg.upsert('books', records(docs(0, 1))), 2, 'Collection `books` is in batch mode. Use StartIngest/DocBatch/Commit flow.'],
      [msg.upsert('nosuch', []), 1, 'Collection `nosuch` not found.'],
    ];
    for (const [payload, code, message] of cases) {
      const a = await s.send(payload);
      assert.deepEqual([a.type, a.code, a.message], ['error', code, message]);
    }
    const noSession = await s.send(msg.abort());
    // 0x12, code 4, length 25, then the text; framed with 32.
    assert.deepEqual([...noSession.raw.subarray(0, 7)], [0x12, 0, 4, 0, 0, 0, 25]);
    // A unknown upsert action decodes and is then refused.
    const seven = Buffer.from(msg.remove('live', []));
    seven[1 + 4 + 4] = 7;
    assert.equal((await s.send(seven)).message, 'Unknown upsert action: 7');
  } finally {
    s.close();
  }
});

test('upsert and delete batches write into a realtime collection', async () => {
  const s = await ingestConnection(srv.ingestPort);
  try {
    const a = await s.send(msg.upsert('live', records(docs(0, 20))));
    assert.deepEqual([a.type, a.count], ['ack', 20]);
    assert.equal(await count('live'), 20);
    const d = await s.send(msg.remove('live', ['d0', 'd1', 'nosuch']));
    assert.deepEqual([d.type, d.count], ['ack', 3]);
    assert.equal(await count('live'), 18);
    assert.equal((await srv.fetch('/collections/live/documents/d0')).status, 404);
    const badIds = await s.send(Buffer.concat([msg.remove('live', ['d2']), Buffer.alloc(0)]).subarray(0, 1 + 4 + 4 + 1 + 4 + 2));
    assert.equal(badIds.code, 6);
    assert.match(badIds.message, /^Failed to decode delete IDs: unexpected end of data reading string$/);
    assert.equal(await count('live'), 18);
  } finally {
    s.close();
  }
});

test('framing: a prefix byte by byte is one frame; a zero or oversized length closes unanswered', async () => {
  const s = await ingestConnection(srv.ingestPort);
  try {
    const payload = msg.abort();
    const framed = Buffer.concat([Buffer.from([0, 0, 0, payload.length]), payload]);
    for (const byte of framed) {
      s.writeRaw(Buffer.from([byte]));
      await new Promise((r) => setTimeout(r, 5));
    }
    assert.equal((await s.next()).code, 4);
  } finally {
    s.close();
  }
  for (const length of [0, 2 ** 30 + 1]) {
    const c = await ingestConnection(srv.ingestPort);
    const b = Buffer.alloc(4);
    b.writeUInt32BE(length);
    c.writeRaw(b);
    assert.equal(await c.next(), null, `length ${length}`);
    await c.closed;
  }
});

test('admission: loopback only by default, an invalid allow-list entry stops start-up, connection slots', async () => {
  const badDir = mkdtempSync(join(tmpdir(), 'halvex-ingest-'));
  try {
    const bad = await runOnce(['--api-addr', '127.0.0.1:0', '--ingest-addr', '127.0.0.1:0', '--data-dir', badDir, '--api-key', 'k'], { env: { HALVEX_INGEST_ALLOW: '10.0.0.0/8' } });
    assert.equal(bad.code, 1);
    assert.match(bad.stdout + bad.stderr, /10\.0\.0\.0\/8/);
  } finally {
    rmSync(badDir, { recursive: true, force: true });
  }

  const s2 = await startServer({ args: ['--max-ingest-connections', '2'] });
  try {
    const a = await ingestConnection(s2.ingestPort);
    const b = await ingestConnection(s2.ingestPort);
    assert.equal((await a.send(msg.abort())).code, 4);
    assert.equal((await b.send(msg.abort())).code, 4);
    const third = await ingestConnection(s2.ingestPort);
    assert.equal(await third.next(), null);
    // The event is written before the close, but may reach us after it: wait for it, bounded.
    for (let i = 0; i < 1200 && !/Rejected connection: max concurrent connections reached/.test(s2.output()); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.match(s2.output(), /Rejected connection: max concurrent connections reached/);
    a.close();
    await a.closed;
    // The slot comes back once the task has ended.
    let admitted = false;
    for (let i = 0; i < 1200 && !admitted; i++) {
      const d = await ingestConnection(s2.ingestPort);
      d.writeRaw(Buffer.from([0, 0, 0, 1, 4]));
      const answer = await d.next();
      admitted = answer !== null;
      d.close();
      if (!admitted) await new Promise((r) => setTimeout(r, 25));
    }
    assert.ok(admitted);
    b.close();
  } finally {
    await s2.stop();
  }

  // Without ingest_allow a peer on a non-loopback address of this machine is closed unanswered.
  const external = Object.values(networkInterfaces()).flat().find((n) => n && n.family === 'IPv4' && !n.internal);
  if (!external) return;
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'halvex-ingest-'));
  const s3 = spawnHalvex(['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr', `0.0.0.0:${port}`,
    '--data-dir', dir, '--api-key', 'k']);
  try {
    await s3.waitFor(/TCP ingest listening/);
    const far = await ingestConnection(port, external.address);
    far.writeRaw(Buffer.from([0, 0, 0, 1, 4]));
    assert.equal(await far.next(), null);
    await s3.waitFor(/Rejected connection: IP not in allowlist/);
    const near = await ingestConnection(port, '127.0.0.1');
    assert.equal((await near.send(msg.abort())).code, 4);
    near.close();
  } finally {
    s3.child.kill('SIGKILL');
    await s3.closed;
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a commit acknowledged before SIGTERM survives the restart', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'halvex-ingest-'));
  const start = async () => {
    const api = await freePort();
    const ingest = await freePort();
    const proc = spawnHalvex(['--api-addr', `127.0.0.1:${api}`, '--ingest-addr', `127.0.0.1:${ingest}`,
      '--data-dir', dir, '--api-key', 'k']);
    await proc.waitFor(/HTTP API listening/);
    const call = (path, init = {}) => fetch(`http://127.0.0.1:${api}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': 'k', ...(init.headers ?? {}) } });
    return { proc, ingest, call };
  };
  let first;
  let second;
  try {
    first = await start();
    await first.call('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name: 'books', fields }) });
    const c = await ingestConnection(first.ingest);
    await c.send(msg.start('books'));
    await c.send(msg.docs(records(docs(0, 2000))));
    assert.equal((await c.send(msg.commit())).count, 2000);
    c.close();
    first.proc.child.kill('SIGTERM');
    assert.deepEqual(await first.proc.closed, { code: 0, signal: null });
    second = await start();
    const described = await (await second.call('/collections/books')).json();
    assert.equal(described.num_documents, 2000);
  } finally {
    for (const s of [first, second]) {
      if (s && s.proc.child.exitCode === null && s.proc.child.signalCode === null) {
        s.proc.child.kill('SIGKILL');
        await s.proc.closed;
      }
    }
    rmSync(dir, { recursive: true, force: true });
  }
});
