// A conversation stream read at full speed ends with its answer beside a few exports of its key
// that are never read: its last event (the search answer, larger than the stream's share of the
// unread-answer ledger) goes to its reader as the reader takes, as an export's pieces do.
// HALVEX_TEST_BODY_STALL_MS shortens the time a stream may wait for room (60 s) before it is cut.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startOn, tempDir, rng } from './harness.mjs';
import { MiB, json, collection, unreadExport, logLines } from './export_fixtures.mjs';

const sockets = [];
const servers = [];
let provider;

after(async () => {
  for (const socket of sockets) socket.destroy();
  for (const s of servers) if (s.child.exitCode === null) s.child.kill('SIGKILL');
  await Promise.all(servers.map((s) => s.closed));
  provider?.close();
});

test('a conversation stream read at full speed gets its large answer beside unread exports of its key', async () => {
  provider = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const word of ['red ', 'shoes']) res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: word } }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  // An 8 MiB bound: the key's half is 4 MiB, a stream's share 1 MiB; the answer is 3.4 MB.
  const s = await startOn(tempDir('conversation-room'), {
    args: ['--max-unread-answer-bytes', String(8 * MiB), '--max-answer-bytes', String(4 * MiB)],
    env: { HALVEX_TEST_EXPORT_EVENTS: '1', HALVEX_TEST_BODY_STALL_MS: '5000' },
  });
  servers.push(s);
  const shoes = Array.from({ length: 9 }, (_, i) => ({ id: String(i), title: 'shoe', pad: 'x'.repeat(400000) }));
  await collection(s, 'shoes', shoes);
  const random = rng(1);
  await collection(s, 'other', Array.from({ length: 40 }, (_, i) => ({ id: String(i), title: 't', pad: 'q'.repeat(random.int(100000, MiB)) })));
  const created = await s.call('/conversations/models', { method: 'POST', headers: json,
    body: JSON.stringify({ model_name: 'openai/gpt-4o', vllm_url: `http://127.0.0.1:${provider.address().port}/v1/chat/completions`, max_bytes: 100000 }) });
  const model = await created.json();
  assert.equal(created.status, 200, JSON.stringify(model));

  const EXPORTS = 3;
  for (let i = 0; i < EXPORTS; i++) unreadExport(s, 'other', sockets);
  await logLines(s, /Export producer waiting/g, EXPORTS);

  const r = await s.call(`/collections/shoes/documents/search?q=shoe&query_by=title&per_page=9&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`);
  assert.equal(r.status, 200);
  let text = '';
  try {
    text = await r.text();
  } catch (e) {
    assert.fail(`the stream was cut after its tokens: ${e.message}`);
  }
  const events = text.split('\n\n').filter((e) => e.startsWith('data: ')).map((e) => e.slice(6));
  const answer = JSON.parse(events.at(-1));
  assert.equal(answer.hits.length, 9);
  assert.equal(answer.conversation.answer, 'red shoes');
});
