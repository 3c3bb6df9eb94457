// Natural-language queries and conversations against a stand-in provider on 127.0.0.1: canned
// JSON, SSE deltas, recorded requests, failures, held answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { boot, newDataDir, stopWithProvider, scopedKey, parentKey } from './lifecycle_helpers.mjs';

const dataDir = newDataDir();
let s;
let provider;
let providerUrl;
const recorded = [];
// How the stand-in answers the next requests: (req, body, res) => void.
let answer = null;

function chat(content, status = 200) {
  return (req, body, res) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ choices: [{ message: { content } }] }));
  };
}

before(async () => {
  provider = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text);
      recorded.push({ url: req.url, auth: req.headers.authorization, body });
      answer(req, body, res);
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  providerUrl = `http://127.0.0.1:${provider.address().port}/v1/chat/completions`;
  s = await boot(dataDir, { args: ['--compaction-interval-secs', '1'] });
  let r = await s.send('POST', '/collections', {
    name: 'products',
    fields: [
      { name: 'title', type: 'string' },
      { name: 'brand', type: 'string', facet: true },
      { name: 'stock', type: 'int32' },
      { name: 'price', type: 'float' },
    ],
  });
  assert.equal(r.status, 200, await r.text());
  const docs = [
    { id: '1', title: 'red shoe', brand: 'x', stock: 5, price: 10 },
    { id: '2', title: 'blue shoe', brand: 'x', stock: 0, price: 11 },
    { id: '3', title: 'green shoe', brand: 'b', stock: 3, price: 12 },
    { id: '4', title: 'shoe box', brand: 'x', stock: 1, price: 13 },
  ];
  r = await s.call('/collections/products/documents/import?action=create', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200, await r.text());
});

after(() => stopWithProvider(s, provider, dataDir));

const search = (query, key) => s.call(`/collections/products/documents/search?${query}`, {}, key);

async function nlModel(extra = {}) {
  const r = await s.send('POST', '/nl_search_models', { model_name: 'openai/o3-mini', api_url: providerUrl, max_bytes: 500, temperature: 0.2, ...extra });
  assert.equal(r.status, 200, await r.clone().text());
  return (await r.json()).id;
}

test('NL query: request body, reply rules, filter joined as a tree, prompt fixture', async () => {
  const id = await nlModel();
  answer = chat('{"q":"","filter_by":"brand:=x"}');
  recorded.length = 0;
  let r = await search(`q=cheap+shoes&query_by=title&nl_query=true&nl_model_id=${id}&filter_by=stock:>0`);
  assert.equal(r.status, 200, await r.clone().text());
  let body = await r.json();
  assert.deepEqual(body.hits.map((h) => h.document.id).sort(), ['1', '4']);
  assert.equal(body.request_params.q, '*');
  // The echo shows the model's filter once, joined to the request's.
  assert.equal(body.request_params.filter_by, '(stock:>0) && (brand:=x)');
  assert.equal(recorded.length, 1);
  const sent = recorded[0].body;
  assert.deepEqual(Object.keys(sent), ['max_completion_tokens', 'messages', 'model']);
  assert.equal(sent.max_completion_tokens, 500);
  assert.equal(sent.model, 'o3-mini');
  assert.deepEqual(sent.messages.map((m) => m.role), ['system', 'user']);
  assert.equal(sent.messages[1].content, 'cheap shoes');
  assert.equal(sent.messages[0].content, readFileSync(new URL('./data/nl_prompt_products.txt', import.meta.url), 'utf8'));

  // A model filter cannot reach out of its own parentheses.
  answer = chat('{"q":"*","filter_by":"brand:=x) || (brand:=b"}');
  r = await search(`q=x&query_by=title&nl_query=true&nl_model_id=${id}&filter_by=stock:>0`);
  if (r.status === 200) {
    body = await r.json();
    for (const h of body.hits) assert.ok(h.document.stock > 0, JSON.stringify(h.document));
  } else {
    assert.equal(r.status, 400);
  }

  answer = chat('no json');
  r = await search(`q=x&query_by=title&nl_query=true&nl_model_id=${id}`);
  assert.equal(r.status, 400);
  assert.deepEqual(await r.json(), { message: 'no JSON object in LLM output: no json' });

  // Without a filter of the request's own the echo is the model's filter alone.
  answer = chat('{"q":"*","filter_by":"brand:=x"}');
  r = await search(`q=x&query_by=title&nl_query=true&nl_model_id=${id}`);
  assert.equal((await r.json()).request_params.filter_by, 'brand:=x');

  // gpt-4o: max_tokens and temperature.
  const plain = await nlModel({ model_name: 'openai/gpt-4o' });
  answer = chat('{"q":"shoe"}');
  recorded.length = 0;
  r = await search(`q=x&query_by=title&nl_query=true&nl_model_id=${plain}`);
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(recorded[0].body), ['max_tokens', 'messages', 'model', 'temperature']);
  assert.equal(recorded[0].body.temperature, 0.2);

  const failures = [
    [{ model_name: 'llama3', api_url: null }, null, 'Model `llama3` needs an endpoint URL (only openai/* models have a default).'],
    [{}, chat('x', 201), /^LLM endpoint returned HTTP 201: /],
    [{}, (q, b, res) => { res.writeHead(401); res.end('no'); }, 'LLM request failed: http status: 401'],
  ];
  for (const [extra, how, message] of failures) {
    const m = await nlModel(extra);
    answer = how;
    r = await search(`q=x&query_by=title&nl_query=true&nl_model_id=${m}`);
    assert.equal(r.status, 400);
    const got = (await r.json()).message;
    if (message instanceof RegExp) assert.match(got, message); else assert.equal(got, message);
  }
  r = await search('q=x&query_by=title&nl_query=true');
  assert.deepEqual(await r.json(), { message: '`nl_query=true` needs `nl_model_id`.' });
});

test('NL query: a self-signed HTTPS provider is refused', async () => {
  const key = readFileSync(new URL('./data/selfsigned.key', import.meta.url));
  const cert = readFileSync(new URL('./data/selfsigned.crt', import.meta.url));
  const https = createHttpsServer({ key, cert }, (req, res) => chat('{"q":"a"}')(req, null, res));
  await new Promise((r) => https.listen(0, '127.0.0.1', r));
  try {
    const m = await nlModel({ api_url: `https://127.0.0.1:${https.address().port}/v1/chat/completions` });
    const r = await search(`q=x&query_by=title&nl_query=true&nl_model_id=${m}`);
    assert.equal(r.status, 400);
    assert.match((await r.json()).message, /^LLM request failed: /);
  } finally {
    https.close();
  }
});

async function conversationModel(extra = {}) {
  const r = await s.send('POST', '/conversations/models', { model_name: 'openai/gpt-4o', vllm_url: providerUrl, max_bytes: 100000, api_key: 'sk-secret-1', ...extra });
  assert.equal(r.status, 200, await r.clone().text());
  return r.json();
}

test('conversation: first turn, follow-up, bad ids, restart and compaction, scoped key', async () => {
  const model = await conversationModel();
  answer = chat('an answer');
  recorded.length = 0;
  let r = await search(`q=red&query_by=title&conversation=true&conversation_model_id=${model.id}`);
  assert.equal(r.status, 200, await r.clone().text());
  let body = await r.json();
  const conv = body.conversation;
  assert.deepEqual(Object.keys(conv), ['answer', 'conversation_history', 'conversation_id', 'query']);
  assert.match(conv.conversation_id, /^[0-9a-f]{32}$/);
  assert.deepEqual(conv.conversation_history, [{ user: 'red' }, { assistant: 'an answer' }]);
  assert.equal(recorded[0].auth, 'Bearer sk-secret-1');
  assert.match(recorded[0].body.messages.at(-1).content, /^<Data>\n\[.*\]\n\n<Question>\nred\n\n<Answer>$/s);

  // Follow-up: the standalone rewrite first, then the answer on the rewritten question.
  let calls = 0;
  answer = (q, b, res) => chat(calls++ === 0 ? '  green shoe  ' : 'second answer')(q, b, res);
  recorded.length = 0;
  r = await search(`q=and+green&query_by=title&conversation=true&conversation_model_id=${model.id}&conversation_id=${conv.conversation_id}`);
  body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  assert.match(recorded[0].body.messages[0].content, /<Conversation history>\n\{"user":"red"\}\n\{"assistant":"an answer"\}\n/);
  assert.match(recorded[1].body.messages.at(-1).content, /\n\n<Question>\ngreen shoe\n\n<Answer>$/);
  assert.equal(body.conversation.query, 'green shoe');
  assert.equal(body.conversation.conversation_history.length, 4);
  assert.deepEqual(body.conversation.conversation_history[2], { user: 'and green' });

  for (const bad of ['abc', 'x) || (a:=1', '0123456789abcdef0123456789abcdef']) {
    r = await search(`q=a&query_by=title&conversation=true&conversation_model_id=${model.id}&conversation_id=${encodeURIComponent(bad)}`);
    assert.equal(r.status, 400);
    assert.deepEqual(await r.json(), { message: 'Conversation not found.' });
  }
  r = await search('q=a&query_by=title&conversation=true');
  assert.deepEqual(await r.json(), { message: '`conversation=true` needs `conversation_model_id`.' });

  // After a restart (memory gone) and a compaction that folds the history into a segment.
  await s.stop();
  s = await boot(dataDir, { args: ['--compaction-interval-secs', '1'] });
  // The history is in segments once the overlay is empty (folded now, or before the stop).
  const history = `/collections/${model.history_collection ?? `ts_conversation_history_${model.id}`}`;
  for (const until = Date.now() + 20000; ; await new Promise((res) => setTimeout(res, 50))) {
    const d = await (await s.call(history)).json();
    if (d.num_documents >= 4 && (d.overlay?.num_documents ?? 0) === 0) break;
    if (Date.now() > until) throw new Error(`history not folded: ${JSON.stringify(d)}`);
  }
  answer = chat('third');
  recorded.length = 0;
  r = await search(`q=more&query_by=title&conversation=true&conversation_model_id=${model.id}&conversation_id=${conv.conversation_id}`);
  body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  assert.equal(body.conversation.conversation_history.length, 6);
  assert.doesNotMatch(s.output(), /sk-secret-1/);

  // A scoped key that excludes price: no prompt holds it.
  const parent = await parentKey(s);
  const scoped = scopedKey(parent, { exclude_fields: 'price' });
  recorded.length = 0;
  r = await search(`q=shoe&query_by=title&conversation=true&conversation_model_id=${model.id}`, scoped);
  assert.equal(r.status, 200, await r.clone().text());
  assert.ok(recorded.length >= 1);
  for (const rec of recorded) assert.doesNotMatch(JSON.stringify(rec.body), /price/);
});

function sse(chunks, { end = true } = {}) {
  return (req, body, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(chunks.join(''));
    if (end) res.end();
    else setTimeout(() => res.destroy(), 50);
  };
}
const delta = (t) => `data: ${JSON.stringify({ choices: [{ delta: { content: t } }] })}\n\n`;

async function historyCount(model, id) {
  const r = await s.call(`/collections/${model.history_collection}/documents/search?q=*&query_by=conversation_id&filter_by=conversation_id:=${id}`);
  return (await r.json()).found;
}

test('streamed conversation: pieces, done, final event; cut stream; 401; client abort', async () => {
  const model = await conversationModel();
  answer = sse([delta('a'), delta('b'), delta('c'), 'data: [DONE]\n\n']);
  let r = await search(`q=red&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/event-stream');
  let text = await r.text();
  let events = text.split('\n\n').filter(Boolean);
  assert.equal(events.length, 3, text);
  const piece = JSON.parse(events[0].slice(6));
  assert.equal(piece.message, 'abc');
  assert.equal(events[1], 'data: [DONE]');
  const final = JSON.parse(events[2].slice(6));
  assert.equal(final.conversation.answer, 'abc');
  assert.ok(Array.isArray(final.hits));
  assert.equal(recorded.at(-1).body.stream, true);

  // Cut stream: no [DONE], the final event still comes, the partial answer is recorded.
  answer = sse([delta('part')], { end: false });
  r = await search(`q=red&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`);
  text = await r.text();
  events = text.split('\n\n').filter(Boolean);
  assert.ok(!events.includes('data: [DONE]'), text);
  const cut = JSON.parse(events.at(-1).slice(6)).conversation;
  assert.equal(cut.answer, 'part');

  // 401: 400 with the provider's body, nothing recorded: the next full turn adds its own two
  // messages only.
  const stored = async () => (await (await s.call(`/collections/${model.history_collection}`)).json()).num_documents;
  const before = await stored();
  answer = (q, b, res) => { res.writeHead(401); res.end('denied'); };
  r = await search(`q=red&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`);
  assert.equal(r.status, 400);
  assert.deepEqual(await r.json(), { message: 'LLM endpoint returned HTTP 401: denied' });
  answer = sse([delta('ok'), 'data: [DONE]\n\n']);
  r = await search(`q=red&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`);
  await r.text();
  assert.equal(await stored(), before + 2);

  // Client abort: the provider holds after the first piece; the client leaves; nothing stored.
  let release;
  const held = new Promise((res) => (release = res));
  let providerClosed;
  const closedSeen = new Promise((res) => (providerClosed = res));
  answer = (req, body, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(delta('first'));
    res.on('close', () => providerClosed());
    held.then(() => { if (!res.destroyed) { res.write(delta('late')); res.end('data: [DONE]\n\n'); } });
  };
  const controller = new AbortController();
  r = await s.call(`/collections/products/documents/search?q=red&query_by=title&conversation=true&conversation_stream=true&conversation_model_id=${model.id}`, { signal: controller.signal });
  const reader = r.body.getReader();
  const first = new TextDecoder().decode((await reader.read()).value);
  const id = JSON.parse(first.split('\n\n')[0].slice(6)).conversation_id;
  controller.abort();
  await closedSeen;  // the server aborted its provider call
  release();
  assert.equal(await historyCount(model, id), 0);
});

test('64 held conversational searches leave the server answering', async () => {
  const model = await conversationModel();
  const pending = [];
  answer = (req, body, res) => pending.push(() => chat('held')(req, body, res));
  const searches = [];
  for (let i = 0; i < 64; i++) {
    searches.push(search(`q=red&query_by=title&conversation=true&conversation_model_id=${model.id}`));
  }
  while (pending.length < 64) await new Promise((r) => setTimeout(r, 20));
  const health = await fetch(`${s.base}/health`);
  assert.equal(health.status, 200);
  for (const go of pending) go();
  const results = await Promise.all(searches);
  for (const r of results) assert.equal(r.status, 200);
});
