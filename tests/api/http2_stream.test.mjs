// Streamed bodies over HTTP/2 (h2c): pieces go out as DATA frames as they come, a client that
// resets its stream or drops the connection stops the outside call (a conversation's provider,
// the dashboard's chat relay), a long export arrives whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import http2 from 'node:http2';
import { once } from 'node:events';
import { KEY, boot, newDataDir, stopWithProvider } from './lifecycle_helpers.mjs';

const dataDir = newDataDir();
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
  s = await boot(dataDir, { args: ['--api-base', `http://127.0.0.1:${provider.address().port}/`] });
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
        if (how === 'reset') {
          // The connection itself still serves.
          const health = request(client, '/health');
          const [h] = await once(health, 'response');
          assert.equal(h[':status'], 200);
          health.resume();
          await once(health, 'end');
        }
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
