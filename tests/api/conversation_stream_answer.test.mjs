// Streamed conversations whose stand-in model (on 127.0.0.1) goes on answering far past the
// 10 MiB a model's answer is read to: what a stream keeps of the answer stops there (its call to
// the model is ended, the stream ends without "[DONE]" and its last event records what was
// sent), counts among the answers waiting for their readers beside the chunks its reader has not
// taken, and the server's resident memory (VmRSS) stays bounded whether the streams are read at
// full speed, slowly or never; `/health` answers throughout. Nothing here asserts a speed:
// memory is sampled until each phase has ended, by its own events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import { drained, startOn, tempDir } from './harness.mjs';

const MiB = 1 << 20;
const CAP = 10 * MiB;
// What the stand-in would send if nobody stopped it.
const MODEL_BYTES = 1024 * MiB;
const WORD = 'x'.repeat(16 * 1024);
const json = { 'content-type': 'application/json' };

let model;
const calls = [];  // each model call: { sent, ended (resolves when its connection has gone) }
const servers = [];
const sockets = [];

before(async () => {
  model = createServer((req, res) => {
    req.resume();
    req.on('end', async () => {
      const call = { sent: 0, finished: false };
      call.ended = new Promise((r) => res.on('close', r));
      calls.push(call);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const event = `data: ${JSON.stringify({ choices: [{ delta: { content: WORD } }] })}\n\n`;
      while (call.sent < MODEL_BYTES && !res.destroyed) {
        call.sent += WORD.length;
        if (!res.write(event)) await drained(res);
      }
      if (!res.destroyed) {
        call.finished = true;
        res.end('data: [DONE]\n\n');
      }
    });
  });
  await new Promise((r) => model.listen(0, '127.0.0.1', r));
});

after(async () => {
  for (const socket of sockets) socket.destroy();
  for (const s of servers) if (s.child.exitCode === null) s.child.kill('SIGKILL');
  await Promise.all(servers.map((s) => s.closed));
  model.closeAllConnections();
  model.close();
});

const rss = (s) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${s.child.pid}/status`, 'utf8'))[1]) * 1024;

// A server with a few documents and a conversation model answered by the stand-in.
async function serve(tag, env = {}) {
  const s = await startOn(tempDir(tag), { args: ['--max-unread-answer-bytes', String(128 * MiB)], env });
  servers.push(s);
  let r = await s.call('/collections', { method: 'POST', headers: json,
    body: JSON.stringify({ name: 'shoes', fields: [{ name: 'title', type: 'string' }] }) });
  assert.equal(r.status, 200, await r.text());
  r = await s.call('/collections/shoes/documents/import?action=create', { method: 'POST',
    body: ['red shoe', 'blue shoe', 'green shoe'].map((title, i) => JSON.stringify({ id: String(i), title })).join('\n') });
  assert.equal(r.status, 200, await r.text());
  r = await s.call('/conversations/models', { method: 'POST', headers: json,
    body: JSON.stringify({ model_name: 'openai/gpt-4o', vllm_url: `http://127.0.0.1:${model.address().port}/v1/chat/completions`, max_bytes: 100000 }) });
  const created = await r.json();
  assert.equal(r.status, 200, JSON.stringify(created));
  s.path = `/collections/shoes/documents/search?q=shoe&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${created.id}`;
  await new Promise((r) => setTimeout(r, 500));
  s.idle = rss(s);
  return s;
}

// Samples the server's memory and asks its /health until `done` settles: the peak, and every
// /health status seen.
async function watch(s, done) {
  let peak = rss(s);
  const health = [];
  let over = false;
  const finished = done.finally(() => { over = true; });
  while (!over) {
    peak = Math.max(peak, rss(s));
    const r = await fetch(`${s.base}/health`);
    health.push(r.status);
    await r.arrayBuffer();
    await Promise.race([finished, new Promise((r) => setTimeout(r, 50))]);
  }
  peak = Math.max(peak, rss(s));
  return { peak, health, result: await done };
}

// A stream's events: the messages joined, whether "[DONE]" came, and the last event's object.
function events(text) {
  const data = text.split('\n\n').filter((e) => e.startsWith('data: ')).map((e) => e.slice(6));
  const last = JSON.parse(data.at(-1));
  let joined = '';
  for (const d of data.slice(0, -1)) if (d !== '[DONE]') joined += JSON.parse(d).message;
  return { joined, done: data.includes('[DONE]'), last };
}

// Reads a stream whole; `pauseMs` between reads (0: at full speed).
async function readStream(s, pauseMs) {
  const r = await s.call(s.path);
  assert.equal(r.status, 200);
  const decoder = new TextDecoder();
  let text = '';
  for await (const chunk of r.body) {
    text += decoder.decode(chunk, { stream: true });
    // The pieces, the last event's answer and its history hold the kept answer three times.
    if (text.length > 4 * CAP) assert.fail(`the stream went on past ${text.length} bytes`);
    if (pauseMs > 0) await new Promise((r) => setTimeout(r, pauseMs));
  }
  return text + decoder.decode();
}

// The last event records what was sent, cut at the limit, and the model's call was ended there.
async function assertCut(text, firstCall) {
  const { joined, done, last } = events(text);
  assert.equal(done, false, 'a cut answer ends without [DONE]');
  const answer = last.conversation.answer;
  assert.ok(answer.length <= CAP && answer.length > CAP - WORD.length, `${answer.length} bytes kept`);
  assert.equal(joined.length, answer.length);
  assert.equal(joined, answer);
  assert.equal(last.conversation.conversation_history.at(-1).assistant.length, answer.length);
  for (const call of calls.slice(firstCall)) {
    await call.ended;
    assert.equal(call.finished, false, 'the model call was ended');
  }
}

test('a stream read at full speed ends at the limit with memory bounded', async () => {
  const s = await serve('stream-fast');
  const first = calls.length;
  const { peak, health, result } = await watch(s, readStream(s, 0));
  await assertCut(result, first);
  assert.ok(health.every((h) => h === 200), `health: ${health.join(',')}`);
  const grown = (peak - s.idle) / MiB;
  assert.ok(grown <= 160, `${grown.toFixed(0)} MiB more than idle while the stream ran`);
});

test('streams read slowly end at the limit with memory bounded', async () => {
  const s = await serve('stream-slow');
  const STREAMS = 4;
  const first = calls.length;
  const { peak, health, result } = await watch(s,
    Promise.all(Array.from({ length: STREAMS }, () => readStream(s, 5))));
  for (const text of result) await assertCut(text, first);
  assert.ok(health.every((h) => h === 200), `health: ${health.join(',')}`);
  const grown = (peak - s.idle) / MiB;
  // Per stream, at its end: the kept answer, its last event (the answer and the history
  // holding it again), the turn in the conversation store and the history collection's copy.
  assert.ok(grown <= 128 + STREAMS * 64, `${grown.toFixed(0)} MiB more than idle while ${STREAMS} streams ran`);
});

// Never read: each stream holds what its share and its key's half allow until the stall limit
// (shortened here) ends its model call and its body.
test('streams never read hold their room and end at the stall limit', async () => {
  const s = await serve('stream-unread', { HALVEX_TEST_BODY_STALL_MS: '2000' });
  const STREAMS = 32;
  const first = calls.length;
  const opened = [];
  for (let i = 0; i < STREAMS; i++) {
    const socket = connect(s.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.pause();
    sockets.push(socket);
    opened.push(new Promise((r) => socket.once('close', r)));
    socket.write(`GET ${s.path} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: test-key\r\n\r\n`);
  }
  // Every model call has begun and ended.
  const modelCallsEnded = (async () => {
    while (calls.length < first + STREAMS) await new Promise((r) => setTimeout(r, 25));
    await Promise.all(calls.slice(first).map((c) => c.ended));
  })();
  const { peak, health } = await watch(s, modelCallsEnded);
  for (const call of calls.slice(first)) assert.equal(call.finished, false, 'the model call was ended');
  assert.ok(health.every((h) => h === 200), `health: ${health.join(',')}`);
  const grown = (peak - s.idle) / MiB;
  // The key's half of the 128 MiB bound, and per stream what is its own: its connection, its
  // model call and its thread (a stack, and an allocator arena that keeps some of what the
  // thread freed).
  const OWN = 6;
  assert.ok(grown <= 64 + STREAMS * OWN, `${grown.toFixed(0)} MiB more than idle with ${STREAMS} unread streams`);
  // Their bodies have ended: what the sockets hold is read, then the connection closes.
  for (const socket of sockets) socket.resume();
  await Promise.all(opened);
});
