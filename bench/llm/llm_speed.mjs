#!/usr/bin/env node
// What the language-model steps add to a search, against a stand-in provider on 127.0.0.1 that
// answers at once. One client, requests in turn; the kinds of one round run back to back so
// that load on the machine reaches them alike. Reports medians and the median's differences:
//
//   conversation  plain search | first conversational turn | follow-up held in memory
//   nl            plain search | NL query (schema prompt cached; the stand-in replies {"q": q})
//   server_cpu_us the server's CPU time per search of each kind, each kind run alone
//   reload        200 000 history messages of 10 000 conversations in the history collection
//                 (folded into segments, deletions in bitmaps and as overlay tombstones, the
//                 measured turns written to the overlay): a follow-up of a
//                 conversation not in memory (loaded from the collection) | the same follow-up
//                 once it is held in memory
//
//   node bench/llm/llm_speed.mjs [path/to/halvex]
//
// BENCH_ROUNDS sets the rounds per comparison (300), BENCH_HISTORY the history messages
// (200 000), BENCH_CONVERSATIONS their conversations (10 000).
import { Worker } from 'node:worker_threads';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';

import { startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 300);
const HISTORY = Number(process.env.BENCH_HISTORY ?? 200000);
const CONVERSATIONS = Number(process.env.BENCH_CONVERSATIONS ?? 10000);

// The stand-in, on a thread of its own so that the client's event loop never delays it: a
// plain keep-alive HTTP/1.1 responder. An NL model's call (path /nl/...) gets {"q": the last
// message}, a conversation's call "an answer".
const standIn = new Worker(`
  const { parentPort } = require('node:worker_threads');
  const net = require('node:net');
  const reply = (content) => {
    const body = JSON.stringify({ choices: [{ message: { content } }] });
    return 'HTTP/1.1 200 OK\\r\\ncontent-type: application/json\\r\\ncontent-length: ' +
      Buffer.byteLength(body) + '\\r\\n\\r\\n' + body;
  };
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    let buffered = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (;;) {
        const end = buffered.indexOf('\\r\\n\\r\\n');
        if (end < 0) return;
        const head = buffered.subarray(0, end).toString('latin1');
        const length = Number(/content-length: *(\\d+)/i.exec(head)?.[1] ?? 0);
        if (buffered.length < end + 4 + length) return;
        const body = JSON.parse(buffered.subarray(end + 4, end + 4 + length).toString('utf8'));
        buffered = buffered.subarray(end + 4 + length);
        const path = head.split(' ')[1];
        socket.write(reply(path.startsWith('/nl/') ? JSON.stringify({ q: body.messages.at(-1).content }) : 'an answer'));
      }
    });
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1', () => parentPort.postMessage(server.address().port));
`, { eval: true });
const providerBase = `http://127.0.0.1:${await new Promise((r) => standIn.once('message', r))}`;

// No timed compaction: the history writes of the searches are not folded while they are timed.
const server = await startBenchServer(BIN);
const { base, headers } = server;

async function call(method, path, body, type = 'application/json') {
  const r = await fetch(base + path, {
    method,
    headers: { ...headers, 'content-type': type },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await r.text();
  if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${text.slice(0, 300)}`);
  return text;
}

async function timed(path) {
  const t0 = process.hrtime.bigint();
  const r = await fetch(base + path, { headers });
  const text = await r.text();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 200) throw new Error(`${path}: ${r.status} ${text.slice(0, 300)}`);
  return { ms, body: text };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fixed = (x) => Number(x.toFixed(3));

// A seeded catalogue of 20 000 products.
let seed = 0x9e3779b9;
const rand = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) / 2 ** 32);
const vocab = Array.from({ length: 3000 }, (_, i) => `w${i.toString(36)}x${(i * 7919) % 97}`);
const word = () => vocab[Math.floor(rand() * rand() * vocab.length)];
const products = Array.from({ length: 20000 }, (_, i) => ({
  id: `p${i}`,
  title: Array.from({ length: 6 }, word).join(' '),
  brand: `brand${i % 50}`,
  stock: i % 7,
  price: (i % 1000) / 10,
}));
await call('POST', '/collections', {
  name: 'products',
  fields: [
    { name: 'title', type: 'string' },
    { name: 'brand', type: 'string', facet: true },
    { name: 'stock', type: 'int32' },
    { name: 'price', type: 'float' },
  ],
});
await call('POST', '/collections/products/documents/import?action=create',
  products.map((d) => JSON.stringify(d)).join('\n'), 'text/plain');

const conversationModel = JSON.parse(await call('POST', '/conversations/models', {
  model_name: 'openai/gpt-4o', vllm_url: `${providerBase}/conv/v1/chat/completions`,
  max_bytes: 100000, api_key: 'sk-bench',
}));
const nlModel = JSON.parse(await call('POST', '/nl_search_models', {
  model_name: 'openai/gpt-4o', api_url: `${providerBase}/nl/v1/chat/completions`, max_bytes: 500,
}));

const queries = vocab.slice(0, 50);
const plain = (i) => `/collections/products/documents/search?q=${queries[i % queries.length]}&query_by=title`;
const conversational = (i, id) =>
  `${plain(i)}&conversation=true&conversation_model_id=${conversationModel.id}` +
  (id ? `&conversation_id=${id}` : '');

// Warm-up: caches, connections, the NL schema prompt.
for (let i = 0; i < 30; i++) {
  await timed(plain(i));
  await timed(conversational(i));
  await timed(`${plain(i)}&nl_query=true&nl_model_id=${nlModel.id}`);
}

const results = { rounds: ROUNDS, load_average_start: loadavg().map((x) => fixed(x)) };

// Conversation: plain | first turn | follow-up of a conversation held in memory.
{
  const first = JSON.parse((await timed(conversational(0))).body);
  const id = first.conversation.conversation_id;
  const t = { plain: [], first_turn: [], follow_up: [] };
  for (let i = 0; i < ROUNDS; i++) {
    t.plain.push((await timed(plain(i))).ms);
    t.first_turn.push((await timed(conversational(i))).ms);
    t.follow_up.push((await timed(conversational(i, id))).ms);
  }
  const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
  results.conversation = {
    median_ms: Object.fromEntries(Object.entries(m).map(([k, v]) => [k, fixed(v)])),
    added_first_turn_ms: fixed(m.first_turn - m.plain),
    added_follow_up_ms: fixed(m.follow_up - m.plain),
  };
}

// NL: plain | NL query with its schema prompt cached.
{
  const t = { plain: [], nl_cached: [] };
  for (let i = 0; i < ROUNDS; i++) {
    t.plain.push((await timed(plain(i))).ms);
    t.nl_cached.push((await timed(`${plain(i)}&nl_query=true&nl_model_id=${nlModel.id}`)).ms);
  }
  const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
  results.nl = {
    median_ms: Object.fromEntries(Object.entries(m).map(([k, v]) => [k, fixed(v)])),
    added_ms: fixed(m.nl_cached - m.plain),
  };
}

// Server CPU per search of each kind (user + system time of the process over a run of one
// kind alone): what the steps cost the server, apart from waits and the load on the machine.
{
  const ticks = () => {
    const fields = readFileSync(`/proc/${server.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  const tick_us = 1e6 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
  const run = async (make) => {
    const before = ticks();
    for (let i = 0; i < ROUNDS * 2; i++) await timed(make(i));
    return ((ticks() - before) * tick_us) / (ROUNDS * 2);
  };
  const cpu = {
    plain: await run(plain),
    first_turn: await run((i) => conversational(i)),
    nl_cached: await run((i) => `${plain(i)}&nl_query=true&nl_model_id=${nlModel.id}`),
  };
  results.server_cpu_us = Object.fromEntries(Object.entries(cpu).map(([k, v]) => [k, Math.round(v)]));
}

// Reload: the history collection gets HISTORY messages of CONVERSATIONS conversations, turns
// interleaved across conversations, written in batches the overlay takes and folded by the
// compactions; then a few deletions and some messages left in the overlay.
{
  const history = `/collections/${conversationModel.history_collection}`;
  // Conversation ids of the bootstrap key's rights, as the server makes them: 16 random digits,
  // then 16 of a SHA-256 over them and the rights.
  const rights = '{"actions":["*"],"collections":["*"]}';
  const ownedId = (random) =>
    random + createHash('sha256').update(`halvex conversation\n${random}\n${rights}`).digest('hex').slice(0, 16);
  const ids = Array.from({ length: CONVERSATIONS }, () => ownedId(randomBytes(8).toString('hex')));
  const turns = Math.floor(HISTORY / CONVERSATIONS / 2);
  const started = Date.now();
  const lines = [];
  let n = 0;
  const flush = async () => {
    const body = lines.join('\n');
    lines.length = 0;
    for (;;) {
      const r = await fetch(`${base}${history}/documents/import?action=create`, {
        method: 'POST', headers: { ...headers, 'content-type': 'text/plain' }, body,
      });
      const text = await r.text();
      if (r.status === 200) return;
      if (r.status !== 429) throw new Error(`history import: ${r.status} ${text.slice(0, 200)}`);
      await new Promise((res) => setTimeout(res, 100));
    }
  };
  for (let t = 0; t < turns; t++) {
    for (const cid of ids) {
      for (const role of ['user', 'assistant']) {
        lines.push(JSON.stringify({
          id: `h${n++}`, conversation_id: cid, model_id: conversationModel.id, role,
          message: `${role} message ${t} of a benchmark conversation about ${word()} and ${word()}`,
          timestamp: 1700000000 + t,
        }));
      }
      if (lines.length >= 5000) await flush();
    }
  }
  if (lines.length) await flush();
  for (let i = 0; ; i++) {
    // A fold asked for while an import's own fold runs may find nothing left to do: ask again.
    if (i % 10 === 0) await call('POST', `${history}/documents/compact`);
    const d = JSON.parse(await call('GET', history));
    if ((d.overlay?.num_documents ?? 0) === 0 && d.num_documents >= n) break;
    if (i > 1200) throw new Error(`history not folded: ${JSON.stringify(d)}`);
    await new Promise((res) => setTimeout(res, 100));
  }
  // Deleted: the first message of every tenth conversation's first turn, half of them folded
  // into the deletion bitmaps, half left as overlay tombstones.
  for (let c = 0; c < CONVERSATIONS; c += 10) {
    await call('DELETE', `${history}/documents/h${c * 2}`);
    if (c === Math.floor(CONVERSATIONS / 20) * 10) await call('POST', `${history}/documents/compact`);
  }
  results.reload = { history_messages: n, conversations: CONVERSATIONS, load_ms: Date.now() - started };
  const described = JSON.parse(await call('GET', history));
  results.reload.overlay_tombstones = described.overlay?.num_tombstones ?? 0;

  const t = { reload: [], held: [] };
  for (let i = 0; i < Math.min(ROUNDS, CONVERSATIONS); i++) {
    const cid = ids[(i * 7919) % CONVERSATIONS];
    const a = await timed(conversational(i, cid));
    const b = await timed(conversational(i, cid));
    const length = JSON.parse(a.body).conversation.conversation_history.length;
    if (length < 2 * turns) throw new Error(`conversation ${cid}: ${length} messages`);
    t.reload.push(a.ms);
    t.held.push(b.ms);
  }
  const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
  results.reload.median_ms = Object.fromEntries(Object.entries(m).map(([k, v]) => [k, fixed(v)]));
  results.reload.added_by_reload_ms = fixed(m.reload - m.held);
}

results.load_average_end = loadavg().map((x) => fixed(x));
console.log(JSON.stringify(results, null, 2));
await server.stop();
await standIn.terminate();
