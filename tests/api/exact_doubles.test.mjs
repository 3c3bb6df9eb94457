// Doubles keep their exact value on every write path: a single-document POST, PATCH by id and
// by filter, the JSON-lines import, MCP's upsert_document, the binary import and the ingest
// port's UpsertBatch, into batch and realtime collections, read back by export before and after
// a compaction; and the dashboard's feedback relay, both ways. Each value has a full 53-bit mantissa, the kind a parser that does not round
// correctly gets wrong by one unit in the last place.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { rng, sendJson, startServer } from './harness.mjs';
import { hvbf, ingestConnection, msg } from './ingest_client.mjs';

const PER_DOC = 8;
const DOCS = 15;
const floatNames = Array.from({ length: PER_DOC }, (_, i) => `f${i}`);
const fields = [{ name: 'tag', type: 'string' }, ...floatNames.map((name) => ({ name, type: 'float' }))];
const modes = ['batch', 'realtime'];

// DOCS * PER_DOC doubles: in [-1e6, 1e6], in [0, 1], tiny and huge magnitudes, and a few
// values known to be hard to round (subnormals, the largest double, halfway-looking digits).
function doubles(seed) {
  const r = rng(seed);
  const full = () => r.next() + r.next() * 2 ** -32;
  const out = [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 0.30000000000000004,
    1e23, 8.98846567431158e307, -9.109383701528e-31, 123456.78901234567, 2.718281828459045];
  while (out.length < DOCS * PER_DOC) {
    const k = out.length % 4;
    if (k === 0) out.push((full() * 2 - 1) * 1e6);
    else if (k === 1) out.push(full());
    else if (k === 2) out.push(full() * 10 ** r.int(-300, -5));
    else out.push(-full() * 10 ** r.int(5, 300));
  }
  return out;
}

// The documents of one path: ids d0.., tags t0.., PER_DOC doubles each.
function documentsOf(seed) {
  const values = doubles(seed);
  return Array.from({ length: DOCS }, (_, i) => {
    const doc = { id: `d${i}`, tag: `t${i}` };
    floatNames.forEach((f, k) => (doc[f] = values[i * PER_DOC + k]));
    return doc;
  });
}
const zeros = (docs) => docs.map((d) => ({ ...d, ...Object.fromEntries(floatNames.map((f) => [f, 0])) }));
const floatsOf = (d) => Object.fromEntries(floatNames.map((f) => [f, d[f]]));

// Each double of `expected` that `got` (by id) does not hold exactly, as "id.field want got".
function differences(got, expected) {
  const byId = new Map(got.map((d) => [d.id, d]));
  const out = [];
  for (const want of expected) {
    const have = byId.get(want.id);
    for (const f of floatNames) {
      if (!have || !Object.is(have[f], want[f])) out.push(`${want.id}.${f} ${want[f]} ${have?.[f]}`);
    }
  }
  return out;
}

let srv;
const expectations = new Map(); // collection -> documents it must hold

async function createCollection(name, mode) {
  const r = await sendJson(srv, 'POST', '/collections', { name, index_mode: mode, fields });
  assert.equal(r.status, 200, await r.text());
}

async function importJson(name, docs) {
  const r = await srv.fetch(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST', body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  for (const line of text.split('\n')) assert.equal(JSON.parse(line).success, true, line);
}

async function exported(name) {
  const r = await srv.fetch(`/collections/${name}/documents/export`);
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return text.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
}

async function count(name) {
  return (await (await srv.fetch(`/collections/${name}`)).json()).num_documents;
}
async function waitForCount(name, n) {
  for (let i = 0; i < 2400 && (await count(name)) !== n; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(await count(name), n, name);
}

// One binary document record (persistence/binary_document.hpp): tag as a string, the doubles
// as big-endian binary64 bit patterns.
function binaryRecord(doc) {
  const id = Buffer.from(doc.id);
  const head = Buffer.alloc(2 + id.length + 3);
  head.writeUInt16BE(id.length, 0);
  id.copy(head, 2);
  head.writeUInt8(0, 2 + id.length);
  head.writeUInt16BE(fields.length, 3 + id.length);
  const tag = Buffer.from(doc.tag);
  const parts = [head, Buffer.from([1]), Buffer.alloc(4), tag];
  parts[2].writeUInt32BE(tag.length);
  for (const f of floatNames) {
    const b = Buffer.alloc(9);
    b.writeUInt8(1, 0);
    b.writeDoubleBE(doc[f], 1);
    parts.push(b);
  }
  return Buffer.concat(parts);
}
function binaryFile(docs) {
  return hvbf({ n: docs.length, payload: Buffer.concat(docs.map(binaryRecord)) });
}

// A stand-in for the maker's service behind the dashboard relays: it keeps the last body it
// was sent and answers with `relayAnswer`.
let service;
const received = [];
let relayAnswer = '{}';

before(async () => {
  service = createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      received.push(Buffer.concat(parts).toString());
      res.writeHead(200, { 'content-type': 'application/json' }).end(relayAnswer);
    });
  });
  await new Promise((r) => service.listen(0, '127.0.0.1', r));
  srv = await startServer({ args: ['--api-base', `http://127.0.0.1:${service.address().port}`] });
});
after(async () => {
  await srv?.stop();
  service?.close();
});

test('a single-document POST keeps every double, in its answer and in the index', async () => {
  for (const [m, mode] of modes.entries()) {
    const name = `post_${mode}`;
    await createCollection(name, mode);
    const docs = documentsOf(101 + m);
    const wrong = [];
    for (const doc of docs) {
      // A member that is no schema field is echoed as it was read.
      const body = { ...doc, extra: floatsOf(doc) };
      const r = await sendJson(srv, 'POST', `/collections/${name}/documents?action=create`, body);
      const text = await r.text();
      assert.equal(r.status, 201, text);
      const answer = JSON.parse(text);
      wrong.push(...differences([answer], [doc]), ...differences([{ id: doc.id, ...answer.extra }], [doc]));
    }
    assert.deepEqual(wrong, [], `${name}: answers`);
    assert.deepEqual(differences(await exported(name), docs), [], `${name}: stored`);
    const one = await (await srv.fetch(`/collections/${name}/documents/d3`)).json();
    assert.deepEqual(differences([one], [docs[3]]), [], `${name}: read by id`);
    expectations.set(name, docs);
  }
});

test('PATCH by id and PATCH by filter keep every double', async () => {
  for (const [m, mode] of modes.entries()) {
    const byId = `patch_id_${mode}`;
    const byFilter = `patch_filter_${mode}`;
    const idDocs = documentsOf(201 + m);
    const filterDocs = documentsOf(301 + m);
    await createCollection(byId, mode);
    await createCollection(byFilter, mode);
    await importJson(byId, zeros(idDocs));
    await importJson(byFilter, zeros(filterDocs));
    const wrong = [];
    for (const doc of idDocs) {
      const r = await sendJson(srv, 'PATCH', `/collections/${byId}/documents/${doc.id}`, floatsOf(doc));
      const text = await r.text();
      assert.equal(r.status, 200, text);
      wrong.push(...differences([JSON.parse(text)], [doc]));
    }
    assert.deepEqual(wrong, [], `${byId}: answers`);
    for (const doc of filterDocs) {
      const r = await sendJson(srv, 'PATCH', `/collections/${byFilter}/documents?filter_by=tag:=${doc.tag}`,
        floatsOf(doc));
      const text = await r.text();
      assert.equal(r.status, 200, text);
      assert.equal(JSON.parse(text).num_updated, 1, text);
    }
    assert.deepEqual(differences(await exported(byId), idDocs), [], `${byId}: stored`);
    assert.deepEqual(differences(await exported(byFilter), filterDocs), [], `${byFilter}: stored`);
    expectations.set(byId, idDocs);
    expectations.set(byFilter, filterDocs);
  }
});

test('the JSON-lines import and MCP upsert_document keep every double', async () => {
  for (const [m, mode] of modes.entries()) {
    const imported = `import_${mode}`;
    const upserted = `mcp_${mode}`;
    const importDocs = documentsOf(401 + m);
    const mcpDocs = documentsOf(501 + m);
    await createCollection(imported, mode);
    await createCollection(upserted, mode);
    await importJson(imported, importDocs);
    for (const [i, doc] of mcpDocs.entries()) {
      const r = await sendJson(srv, 'POST', '/api/mcp', {
        jsonrpc: '2.0', id: i + 1, method: 'tools/call',
        params: { name: 'upsert_document', arguments: { collection: upserted, document: doc } },
      });
      const text = await r.text();
      assert.equal(r.status, 200, text);
      const { result } = JSON.parse(text);
      assert.equal(result.isError, undefined, text);
      assert.deepEqual(JSON.parse(result.content[0].text), { id: doc.id, success: true });
    }
    assert.deepEqual(differences(await exported(imported), importDocs), [], `${imported}: stored`);
    assert.deepEqual(differences(await exported(upserted), mcpDocs), [], `${upserted}: stored`);
    expectations.set(imported, importDocs);
    expectations.set(upserted, mcpDocs);
  }
});

test('the binary import and the ingest port keep every double', async () => {
  for (const [m, mode] of modes.entries()) {
    const name = `binary_${mode}`;
    const docs = documentsOf(601 + m);
    await createCollection(name, mode);
    const r = await srv.fetch(`/collections/${name}/documents/import-binary`, { method: 'POST', body: binaryFile(docs) });
    assert.equal(r.status, 200, await r.text());
    await waitForCount(name, DOCS);
    assert.deepEqual(differences(await exported(name), docs), [], `${name}: stored`);
    expectations.set(name, docs);
  }
  const name = 'ingest_realtime';
  const docs = documentsOf(701);
  await createCollection(name, 'realtime');
  const conn = await ingestConnection(srv.ingestPort);
  try {
    const answer = await conn.send(msg.upsert(name, docs.map(binaryRecord)));
    assert.equal(answer.type, 'ack', JSON.stringify(answer));
  } finally {
    conn.close();
  }
  assert.deepEqual(differences(await exported(name), docs), [], `${name}: stored`);
  expectations.set(name, docs);
});

test('every double is still exact after the overlays are compacted', async () => {
  const r = await srv.fetch('/operations/db/compact', { method: 'POST' });
  assert.equal(r.status, 200, await r.text());
  assert.ok(expectations.size >= 13);
  for (const [name, docs] of expectations) {
    assert.deepEqual(differences(await exported(name), docs), [], `${name}: after compaction`);
  }
});

test('the feedback relay passes doubles on exactly, to the service and back', async () => {
  const docs = documentsOf(801);
  const sent = Object.fromEntries(docs.map((d) => [d.id, floatsOf(d)]));
  relayAnswer = JSON.stringify({ echo: Object.fromEntries(docs.map((d) => [d.id, floatsOf(d)])) });
  const r = await sendJson(srv, 'POST', '/api/feedback', { message: 'x', values: sent });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  const forwarded = JSON.parse(received.at(-1)).values;
  assert.deepEqual(differences(Object.entries(forwarded).map(([id, v]) => ({ id, ...v })), docs), [], 'forwarded');
  const answered = JSON.parse(text).echo;
  assert.deepEqual(differences(Object.entries(answered).map(([id, v]) => ({ id, ...v })), docs), [], 'answered');
});
