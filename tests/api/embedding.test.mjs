// Automatic embedding of document writes through a stand-in embeddings endpoint.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startServer } from './harness.mjs';

let srv;
let model;
const requests = [];
// While `holding`, texts holding "hold" wait in `held` until the test answers them.
let holding = false;
const held = [];

function answerVectors(parsed, res) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ data: parsed.input.map((t) => ({ embedding: [t.length, 1, 0] })) }));
}

before(async () => {
  // Answers one vector per input: [length of the text, 1, 0]; any text holding "fail" gets a 500.
  model = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const parsed = JSON.parse(body);
      requests.push({ auth: req.headers.authorization, body: parsed });
      if (holding && parsed.input.some((t) => t.includes('hold'))) {
        held.push(() => answerVectors(parsed, res));
        return;
      }
      if (parsed.input.some((t) => t.includes('fail'))) {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end('{"error":"boom"}');
        return;
      }
      answerVectors(parsed, res);
    });
  });
  await new Promise((r) => model.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${model.address().port}/v1/embeddings`;
  srv = await startServer();
  for (const [name, mode] of [['batch_docs', 'batch'], ['live_docs', 'realtime']]) {
    const r = await post('/collections', {
      name,
      index_mode: mode,
      fields: [
        { name: 'title', type: 'string' },
        {
          name: 'vec',
          type: 'float[]',
          num_dim: 3,
          embed: { from: ['title'], model_config: { model_name: 'openai/test-model', url, api_key: 'sk-test' } },
        },
      ],
    });
    assert.equal(r.status, 200, await r.text());
  }
});
after(async () => {
  await srv?.stop();
  model?.close();
});

const json = { 'content-type': 'application/json' };
const post = (path, body) =>
  srv.fetch(path, { method: 'POST', headers: json, body: typeof body === 'string' ? body : JSON.stringify(body) });

for (const coll of ['batch_docs', 'live_docs']) {
  test(`${coll}: a created document carries the vector the model returned`, async () => {
    const created = await post(`/collections/${coll}/documents`, { id: 'a', title: 'hello' });
    assert.equal(created.status, 201);
    assert.equal(await created.text(), '{"id":"a","title":"hello"}');
    const read = await (await srv.fetch(`/collections/${coll}/documents/a`)).json();
    assert.deepEqual(read.vec, [5, 1, 0]);
    const last = requests.at(-1);
    assert.equal(last.auth, 'Bearer sk-test');
    assert.deepEqual(last.body.input, ['hello']);
  });

  test(`${coll}: a failing model answers 400 and writes nothing`, async () => {
    const r = await post(`/collections/${coll}/documents`, { id: 'f', title: 'please fail' });
    assert.equal(r.status, 400);
    const { message } = await r.json();
    assert.match(message, /^Auto-embedding failed: /);
    assert.doesNotMatch(message, /sk-test/);
    assert.equal((await srv.fetch(`/collections/${coll}/documents/f`)).status, 404);
  });
}

test('an import embeds its documents in batches of remote_embedding_batch_size', async () => {
  const before = requests.length;
  const body = ['one', 'three', 'seven'].map((t, i) => JSON.stringify({ id: `i${i}`, title: t })).join('\n');
  const r = await post('/collections/batch_docs/documents/import?remote_embedding_batch_size=2', body);
  assert.equal(r.status, 200);
  assert.equal((await r.text()).split('\n').length, 3);
  assert.deepEqual(requests.slice(before).map((q) => q.body.input), [['one', 'three'], ['seven']]);
  const read = await (await srv.fetch('/collections/batch_docs/documents/i1')).json();
  assert.deepEqual(read.vec, [5, 1, 0]);

  const failing = await post('/collections/live_docs/documents/import', '{"id":"x","title":"fail here"}');
  assert.equal(failing.status, 400);
  assert.match((await failing.json()).message, /^Auto-embedding failed: /);
  assert.equal((await srv.fetch('/collections/live_docs/documents/x')).status, 404);
});

test('writes waiting on the embeddings endpoint leave the server answering', async () => {
  holding = true;
  const writes = [];
  for (let i = 0; i < 24; i++) {
    writes.push(post('/collections/live_docs/documents', { id: `h${i}`, title: `hold ${i}` }));
  }
  writes.push(post('/collections/batch_docs/documents/import', '{"id":"h-import","title":"hold import"}'));
  while (held.length < 2) await new Promise((r) => setTimeout(r, 20));
  // More writes wait than there are I/O workers; reads still get their answers.
  assert.equal((await fetch(`${srv.base}/health`)).status, 200);
  assert.equal((await srv.fetch('/collections/live_docs/documents/a')).status, 200);
  holding = false;
  for (const go of held.splice(0)) go();
  const results = await Promise.all(writes);
  for (const r of results) assert.ok(r.status === 200 || r.status === 201, String(r.status));
  const read = await (await srv.fetch('/collections/live_docs/documents/h7')).json();
  assert.deepEqual(read.vec, [6, 1, 0]);
});

test('a query embedding makes the attempts remote_embedding_num_tries asks for', async () => {
  for (const tries of [1, 3]) {
    const before = requests.length;
    const q = new URLSearchParams({
      q: `please fail ${tries}`, query_by: 'title', vector_query: 'vec:([], k:5)', remote_embedding_num_tries: String(tries),
    });
    const r = await srv.fetch(`/collections/batch_docs/documents/search?${q}`);
    assert.equal(r.status, 400);
    assert.match((await r.json()).message, /^Query embedding failed: /);
    const sent = requests.slice(before).filter((x) => x.body.input.includes(`please fail ${tries}`));
    assert.equal(sent.length, tries);
  }
});
