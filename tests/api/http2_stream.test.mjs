// Streamed bodies over HTTP/2 (h2c): pieces go out as DATA frames as they come, a client that
// resets its stream or drops the connection stops the outside call (a conversation's provider,
// the dashboard's chat relay) or the export's producer, a long export arrives whole and a
// reader that stops reading holds the export's producer at its channel's 64 chunks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import http2 from 'node:http2';
import { once } from 'node:events';
import { KEY, boot, newDataDir, stopWithProvider } from './lifecycle_helpers.mjs';

const dataDir = newDataDir();
// The export fixture: 200 chunks of 500 documents.
const manyDocs = 100000;
let s;
let provider;
let providerUrl;
// How the stand-in (provider and maker's service) answers the next call: (req, res) => void.
let answer = null;

before(async () => {
  provider = createServer((req, res) => {
    req.resume();
    // Other calls (the update check) are not the test's.
    const ours = req.url === '/v1/chat/completions' || req.url === '/api/ai/chat';
    req.on('end', () => (ours ? answer(req, res) : res.writeHead(404).end()));
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  providerUrl = `http://127.0.0.1:${provider.address().port}/v1/chat/completions`;
  s = await boot(dataDir, {
    args: ['--api-base', `http://127.0.0.1:${provider.address().port}/`],
    env: { HALVEX_TEST_EXPORT_EVENTS: '1' },
  });
  let r = await s.send('POST', '/collections', {
    name: 'products',
    fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false, optional: true }],
  });
  assert.equal(r.status, 200, await r.text());
  const docs = [];
  for (let i = 0; i < 3000; i++) docs.push({ id: String(i), title: i < 3 ? 'red shoe' : `item ${i}`, pad: 'x'.repeat(200) });
  r = await s.call('/collections/products/documents/import?action=create', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200, await r.text());

  r = await s.send('POST', '/collections', { name: 'many', fields: [{ name: 'title', type: 'string' }] });
  assert.equal(r.status, 200, await r.text());
  const lines = [];
  for (let i = 0; i < manyDocs; i++) lines.push(JSON.stringify({ id: `m${i}`, title: `entry ${i}` }));
  r = await s.call('/collections/many/documents/import?action=create', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: lines.join('\n'),
  });
  assert.equal(r.status, 200);
  assert.ok(!(await r.text()).includes('"success":false'));
});

after(() => stopWithProvider(s, provider, dataDir));

const delta = (t) => `data: ${JSON.stringify({ choices: [{ delta: { content: t } }] })}\n\n`;

async function conversationModel() {
  const r = await s.send('POST', '/conversations/models', { model_name: 'openai/gpt-4o', vllm_url: providerUrl, max_bytes: 100000, api_key: 'sk-h2' });
  assert.equal(r.status, 200, await r.clone().text());
  return r.json();
}

const streamPath = (model) =>
  `/collections/products/documents/search?q=red&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`;

function connect() {
  const client = http2.connect(s.base);
  client.on('error', () => {});
  return client;
}

function request(client, path, headers = {}, body = undefined) {
  const req = client.request({ ':path': path, 'x-typesense-api-key': KEY, ...headers });
  req.on('error', () => {});
  req.setEncoding('utf8');
  if (body !== undefined) req.end(body);
  return req;
}

// Gathers a streamed body: `firstEvent` resolves once the text holds a whole event (or ended).
// GET /health on the connection answers 200.
async function expectHealthy(client) {
  const health = request(client, '/health');
  const [h] = await once(health, 'response');
  assert.equal(h[':status'], 200);
  health.resume();
  await once(health, 'end');
}

function collect(req) {
  const got = { text: '' };
  let seen;
  got.firstEvent = new Promise((r) => (seen = r));
  got.ended = once(req, 'end');
  req.on('data', (d) => {
    got.text += d;
    if (got.text.includes('\n\n')) seen();
  });
  req.on('end', () => seen());
  return got;
}

async function historyCount(model, id) {
  const r = await s.call(`/collections/${model.history_collection}/documents/search?q=*&query_by=conversation_id&filter_by=conversation_id:=${id}`);
  return (await r.json()).found;
}

test('HTTP/2: a streamed answer arrives piece by piece, uncompressed, then ends', async () => {
  const model = await conversationModel();
  // The stand-in holds after its first delta until the client has seen the first event.
  let release;
  const released = new Promise((r) => (release = r));
  answer = (req, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(delta('first'));
    released.then(() => {
      res.write(delta('second'));
      res.end('data: [DONE]\n\n');
    });
  };
  const client = connect();
  try {
    const req = request(client, streamPath(model), { 'accept-encoding': 'gzip, deflate' });
    const [headers] = await once(req, 'response');
    assert.equal(headers[':status'], 200);
    assert.equal(headers['content-type'], 'text/event-stream');
    assert.equal(headers['content-length'], undefined);
    assert.equal(headers['content-encoding'], undefined);
    const got = collect(req);
    await got.firstEvent;
    assert.equal(JSON.parse(got.text.split('\n\n')[0].slice(6)).message, 'first');
    release();
    await got.ended;
    const text = got.text;
    const events = text.split('\n\n').filter(Boolean);
    assert.equal(events.length, 4, text);
    assert.equal(JSON.parse(events[1].slice(6)).message, 'second');
    assert.equal(events[2], 'data: [DONE]');
    assert.equal(JSON.parse(events[3].slice(6)).conversation.answer, 'firstsecond');
  } finally {
    release();
    client.destroy();
  }
});

test('HTTP/2: a reset stream or a dropped connection stops the outside call', async () => {
  const model = await conversationModel();
  const sources = [
    // [name, path, headers, body, check after the client left (given the text it read)]
    ['conversation', streamPath(model), {}, undefined, async (text) => {
      const id = JSON.parse(text.split('\n\n')[0].slice(6)).conversation_id;
      assert.equal(await historyCount(model, id), 0, 'no history recorded');
    }],
    ['chat relay', '/api/ai/chat', { ':method': 'POST', 'content-type': 'application/json' }, '{"q":1}', null],
  ];
  for (const [name, path, headers, body, check] of sources) {
    for (const how of ['reset', 'drop']) {
      let standInClosed;
      const closedSeen = new Promise((r) => (standInClosed = r));
      answer = (req, res) => {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.on('close', () => standInClosed());
        res.write(delta('first'));
      };
      const client = connect();
      try {
        const req = request(client, path, headers, body);
        const got = collect(req);
        await got.firstEvent;
        got.ended.catch(() => {});
        assert.match(got.text, /"first"/, `${name} ${how}`);
        if (how === 'reset') req.close(http2.constants.NGHTTP2_CANCEL);
        else client.destroy();
        await closedSeen;  // the server aborted its outside call
        if (check) await check(got.text);
        // The connection itself still serves.
        if (how === 'reset') await expectHealthy(client);
      } finally {
        client.destroy();
      }
    }
  }
});

test('HTTP/2: an export larger than the flow-control window arrives whole', async () => {
  const overHttp1 = await (await s.call('/collections/products/documents/export')).text();
  assert.equal(overHttp1.split('\n').length, 3000);
  const client = connect();
  try {
    const req = request(client, '/collections/products/documents/export', { 'accept-encoding': 'gzip' });
    const [headers] = await once(req, 'response');
    assert.equal(headers[':status'], 200);
    assert.equal(headers['content-encoding'], undefined);
    let text = '';
    req.on('data', (d) => (text += d));
    await once(req, 'end');
    assert.equal(text, overHttp1);
  } finally {
    client.destroy();
  }
});

// The export producer's events (logged under HALVEX_TEST_EXPORT_EVENTS) for the 'many'
// collection, as field maps, oldest first.
function exportEvents(kind) {
  const re = new RegExp(`Export producer ${kind} collection=many (.*)`, 'g');
  return [...s.output().matchAll(re)].map((m) => Object.fromEntries(m[1].trim().split(' ').map((f) => f.split('='))));
}

async function untilExportEvents(kind, n) {
  const until = Date.now() + 60000;
  while (exportEvents(kind).length < n) {
    if (Date.now() > until) throw new Error(`no export ${kind} event in the log:\n${s.output()}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  return exportEvents(kind).at(-1);
}

// Opens the export of 'many' and stops reading after its first DATA frame; `resume` reads on.
async function pausedExport(client) {
  const req = request(client, '/collections/many/documents/export');
  const got = { text: '', req };
  let reading = false;
  got.ended = once(req, 'end');
  got.ended.catch(() => {});
  const first = new Promise((r) => req.on('data', (d) => {
    got.text += d;
    if (!reading) req.pause();
    r();
  }));
  got.resume = () => {
    reading = true;
    req.resume();
  };
  const [headers] = await once(req, 'response');
  assert.equal(headers[':status'], 200);
  await first;
  return got;
}

test('HTTP/2: an export arrives while its producer runs, held at 64 chunks by a reader that stops', async () => {
  const waits = exportEvents('waiting').length;
  const ends = exportEvents('ended').length;
  const client = connect();
  try {
    const got = await pausedExport(client);
    // Flow control stops the DATA frames, so the producer fills its channel and waits there,
    // most of the collection still unread.
    const waiting = await untilExportEvents('waiting', waits + 1);
    assert.ok(got.text.startsWith('{"id":"m0"'), got.text.slice(0, 80));
    assert.equal(Number(waiting.queued), 64);
    // Beyond the queue only what the client's 64 KiB window let out (chunks of about 15 KB).
    assert.ok(Number(waiting.chunks_sent) - 64 <= 16, JSON.stringify(waiting));
    assert.equal(exportEvents('ended').length, ends, 'the producer has not finished');

    got.resume();
    await got.ended;
    const lines = got.text.split('\n');
    assert.equal(lines.length, manyDocs);
    assert.equal(JSON.parse(lines.at(-1)).id, `m${manyDocs - 1}`);
    const ended = await untilExportEvents('ended', ends + 1);
    assert.deepEqual(ended, { chunks_made: String(manyDocs / 500), chunks_sent: String(manyDocs / 500), outcome: 'finished' });
  } finally {
    client.destroy();
  }
});

test('HTTP/2: a reset export stream or a dropped connection stops the export producer', async () => {
  for (const how of ['reset', 'drop']) {
    const waits = exportEvents('waiting').length;
    const ends = exportEvents('ended').length;
    const client = connect();
    try {
      const got = await pausedExport(client);
      await untilExportEvents('waiting', waits + 1);
      if (how === 'reset') got.req.close(http2.constants.NGHTTP2_CANCEL);
      else client.destroy();
      const ended = await untilExportEvents('ended', ends + 1);
      assert.equal(ended.outcome, 'stopped', how);
      assert.ok(Number(ended.chunks_sent) < manyDocs / 500, `${how}: ${JSON.stringify(ended)}`);
      if (how === 'reset') await expectHealthy(client);
    } finally {
      client.destroy();
    }
  }
});
