// A search that calls a language model (a natural-language query, a conversation) waits for a
// thread of the provider pool and checks its key again when it takes one: a key deleted, or
// expired, while its search waits answers as a request sent with it then would (401), over
// HTTP/1.1 and h2c, and the search does not run, even for a document written after the key's
// end. The pool is held by its test seam (HALVEX_TEST_HOLD_PROVIDER_FILE) while every search is
// seen waiting; nothing waits on the clock but the expiry itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import http2 from 'node:http2';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scopedKey, startOn, stopChild, tempDir, until } from './harness.mjs';

const json = { 'content-type': 'application/json' };
let s;
let holdFile;
let provider;
let nlModel;
let chatModel;

const heldCount = () => (s.output().match(/Provider job held/g) ?? []).length;

async function admin(method, path, body) {
  const r = await s.call(path, { method, headers: json, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body) });
  const text = await r.text();
  assert.ok(r.status < 300, `${method} ${path}: ${r.status} ${text}`);
  return path.includes('/import') ? text : JSON.parse(text);
}

before(async () => {
  // The stand-in model: a natural-language query becomes `q=river`; a conversation is answered.
  provider = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const content = text.includes('<Data>') ? 'an answer' : '{"q":"river"}';
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content } }] }));
    });
  });
  await new Promise((r) => provider.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${provider.address().port}/v1/chat/completions`;
  const dir = tempDir('provider-held-keys');
  holdFile = join(dir, 'hold');
  s = await startOn(join(dir, 'data'), { env: { HALVEX_TEST_HOLD_PROVIDER_FILE: holdFile } });
  await admin('POST', '/collections', { name: 'books', fields: [{ name: 'title', type: 'string' }] });
  await admin('POST', '/collections/books/documents/import?action=create',
    ['d1', 'd2', 'd3'].map((id) => JSON.stringify({ id, title: `river ${id}` })).join('\n'));
  nlModel = (await admin('POST', '/nl_search_models', { model_name: 'openai/gpt-4o', api_url: url, max_bytes: 4000 })).id;
  chatModel = (await admin('POST', '/conversations/models', { model_name: 'openai/gpt-4o', vllm_url: url, max_bytes: 100000, api_key: 'sk-1' })).id;
});

after(async () => {
  if (holdFile) rmSync(holdFile, { force: true });
  if (s) await stopChild(s.child);
  provider?.closeAllConnections?.();
  provider?.close();
});

const paths = {
  'natural-language query': () => `/collections/books/documents/search?q=books+by+the+river&query_by=title&nl_query=true&nl_model_id=${nlModel}`,
  conversation: () => `/collections/books/documents/search?q=river&query_by=title&conversation=true&conversation_model_id=${chatModel}`,
};

// One search as `key` sends it over `protocol`: "200 found N" or "<status> <message>".
async function searchAs(protocol, key, path) {
  let status;
  let text = '';
  if (protocol === 'HTTP/1.1') {
    const r = await fetch(`${s.base}${path}`, { headers: { 'x-typesense-api-key': key } });
    status = r.status;
    text = await r.text();
  } else {
    const client = http2.connect(s.base);
    try {
      ({ status, text } = await new Promise((resolve, reject) => {
        client.on('error', reject);
        const req = client.request({ ':method': 'GET', ':path': path, 'x-typesense-api-key': key });
        let got;
        req.setEncoding('utf8');
        req.on('response', (h) => (got = h[':status']));
        req.on('data', (d) => (text += d));
        req.on('end', () => resolve({ status: got, text }));
        req.on('error', reject);
        req.end();
      }));
    } finally {
      client.close();
    }
  }
  const value = JSON.parse(text);
  return status === 200 ? `200 found ${value.found}` : `${status} ${value.message}`;
}

async function makeKey(extra = {}) {
  return admin('POST', '/keys', { description: 'held', actions: ['documents:search'], collections: ['*'], ...extra });
}

// Holds the provider pool, sends every road as each of `keys` ([label, key]), waits until each
// search holds a pool thread (or was answered at once), runs `end`, releases the pool. Returns
// the answers by label, and how many were answered before `end` ran.
async function heldWhile(keys, end) {
  writeFileSync(holdFile, '');
  const before = heldCount();
  const sent = [];
  let answered = 0;
  for (const [label, key] of keys) {
    for (const protocol of ['HTTP/1.1', 'h2c']) {
      for (const [road, path] of Object.entries(paths)) {
        sent.push([`${label}, ${road}, ${protocol}`, searchAs(protocol, key, path()).finally(() => answered++)]);
      }
    }
  }
  let early;
  try {
    await until('every search to hold a provider thread', () => heldCount() - before + answered >= sent.length);
    early = answered;
    await end();
  } finally {
    rmSync(holdFile, { force: true });
  }
  const answers = await Promise.all(sent.map(([, answer]) => answer));
  return { got: sent.map(([label], i) => `${label}: ${answers[i]}`), early };
}

const each = (labels, answer) => labels.flatMap((label) =>
  ['HTTP/1.1', 'h2c'].flatMap((protocol) => Object.keys(paths).map((road) => `${label}, ${road}, ${protocol}: ${answer}`)));

test('a search held for its provider thread runs for a key still valid', async () => {
  const key = (await makeKey()).value;
  const { got } = await heldWhile([['kept', key], ['scoped', scopedKey(key, { filter_by: 'title:river' })]], async () => {});
  assert.deepEqual(got, each(['kept', 'scoped'], '200 found 3'));
});

test('a key deleted while its search waits for a provider thread answers 401, a document written after its end unseen', async () => {
  const key = await makeKey();
  const { got } = await heldWhile([['deleted', key.value], ['scoped', scopedKey(key.value, {})]], async () => {
    await admin('DELETE', `/keys/${key.id}`);
    await admin('POST', '/collections/books/documents', { id: 'late', title: 'river late' });
  });
  assert.deepEqual(got, each(['deleted', 'scoped'], '401 API key not found.'));
});

test('a key that expires while its search waits for a provider thread answers the expired key\'s error', async () => {
  // The searches must hold their threads before the key expires: a machine too slow for that
  // tries again with a longer life.
  for (const life of [2, 4, 8, 16, 32]) {
    const expiresAt = Math.floor(Date.now() / 1000) + life;
    const key = (await makeKey({ expires_at: expiresAt })).value;
    let late = false;
    const { got, early } = await heldWhile([['expired', key]], async () => {
      late = Date.now() >= expiresAt * 1000;
      await until('the key to expire', () => Date.now() >= expiresAt * 1000 + 100);
    });
    if (late || early > 0) continue;
    assert.deepEqual(got, each(['expired'], '401 API key has expired.'));
    return;
  }
  assert.fail('no search held its thread before its key expired');
});
