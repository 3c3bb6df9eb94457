// A conversation not held in memory is loaded from its history collection: every segment and
// the overlay, deletions and replacements honoured, oldest first, for a history collection with
// and without an exact value index of conversation_id.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { boot, newDataDir, stopWithProvider, importDocs } from './lifecycle_helpers.mjs';

const dataDir = newDataDir();
let s;
let provider;
let providerUrl;
const recorded = [];

before(async () => {
  provider = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      recorded.push(JSON.parse(text));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: 'red' } }] }));
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  providerUrl = `http://127.0.0.1:${provider.address().port}/v1/chat/completions`;
  // No timed compaction: the test folds the overlay itself.
  s = await boot(dataDir);
  let r = await s.send('POST', '/collections', { name: 'products', fields: [{ name: 'title', type: 'string' }] });
  assert.equal(r.status, 200, await r.text());
  await importDocs(s, 'products', [{ id: '1', title: 'red shoe' }]);
  // A history collection of the caller's own whose conversation_id has no value index.
  r = await s.send('POST', '/collections', {
    name: 'plain_history',
    index_mode: 'realtime',
    fields: ['conversation_id', 'model_id', 'role', 'message'].map((name) => ({ name, type: 'string' }))
      .concat([{ name: 'timestamp', type: 'int64' }]),
  });
  assert.equal(r.status, 200, await r.text());
});

after(() => stopWithProvider(s, provider, dataDir));

const message = (id, conversation, ts, role, text) =>
  ({ id, conversation_id: conversation, model_id: 'm', role, message: text, timestamp: ts });

// A conversation id of the bootstrap key's rights, as the server makes one: 16 random digits,
// then 16 of a SHA-256 over them and the rights.
function bootstrapConversationId() {
  const random = randomBytes(8).toString('hex');
  const rights = '{"actions":["*"],"collections":["*"]}';
  return random + createHash('sha256').update(`halvex conversation\n${random}\n${rights}`).digest('hex').slice(0, 16);
}

async function compact(collection) {
  const r = await s.send('POST', `/collections/${collection}/documents/compact`);
  assert.equal(r.status, 200, await r.text());
}

for (const own of [false, true]) {
  test(`history reload across segments, overlay and deletions (${own ? 'no value index' : 'default collection'})`, async () => {
    let r = await s.send('POST', '/conversations/models', {
      model_name: 'openai/gpt-4o', vllm_url: providerUrl, max_bytes: 100000,
      ...(own ? { history_collection: 'plain_history' } : {}),
    });
    assert.equal(r.status, 200, await r.clone().text());
    const model = await r.json();
    const history = model.history_collection;
    // Never seen by this server: its messages exist only in the collection.
    const c = bootstrapConversationId();
    const other = bootstrapConversationId();
    const p = own ? 'o' : 'd';

    // Segment one.
    await importDocs(s, history, [
      message(`${p}1`, c, 10, 'user', 'first question'),
      message(`${p}2`, c, 10, 'assistant', 'first answer'),
      message(`${p}3`, other, 5, 'user', 'another conversation'),
      message(`${p}4`, c, 11, 'user', 'deleted later'),
      message(`${p}5`, c, 12, 'assistant', 'replaced later'),
      message(`${p}6`, c.toUpperCase(), 1, 'user', 'not byte for byte'),
    ]);
    await compact(history);
    // Segment two: a new turn, and p5 written again (its first copy is deleted).
    await importDocs(s, history, [
      message(`${p}7`, c, 20, 'user', 'second question'),
      message(`${p}8`, c, 20, 'assistant', 'second answer'),
      message(`${p}5`, c, 12, 'assistant', 'replacement'),
    ], 'upsert');
    await compact(history);
    // The overlay: an older message, a segment copy replaced (now the newest write), a segment
    // document deleted, a document written and deleted.
    await importDocs(s, history, [
      message(`${p}9`, c, 15, 'user', 'late but older'),
      message(`${p}1`, c, 10, 'user', 'first question, edited'),
      message(`${p}10`, c, 30, 'user', 'gone'),
    ], 'upsert');
    for (const id of [`${p}4`, `${p}10`]) {
      assert.equal((await s.send('DELETE', `/collections/${history}/documents/${id}`)).status, 200);
    }
    const described = await (await s.call(`/collections/${history}`)).json();
    assert.ok(described.overlay.num_documents >= 2, JSON.stringify(described));

    recorded.length = 0;
    r = await s.call(`/collections/products/documents/search?q=shoe&query_by=title&conversation=true&conversation_model_id=${model.id}&conversation_id=${c}`);
    const body = await r.json();
    assert.equal(r.status, 200, JSON.stringify(body));
    // Oldest first; equal timestamps in the order of the last writes, as one segment holds them.
    assert.deepEqual(body.conversation.conversation_history, [
      { assistant: 'first answer' },
      { user: 'first question, edited' },
      { assistant: 'replacement' },
      { user: 'late but older' },
      { user: 'second question' },
      { assistant: 'second answer' },
      { user: 'shoe' },
      { assistant: 'red' },
    ]);
    // The standalone question was asked with the loaded history.
    assert.match(recorded[0].messages[0].content, /first question, edited[\s\S]*second answer/);
    assert.doesNotMatch(JSON.stringify(recorded), /deleted later|replaced later|another conversation|not byte for byte|gone/);
  });
}
