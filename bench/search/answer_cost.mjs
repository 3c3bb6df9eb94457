#!/usr/bin/env node
// What one search answer may cost: by a search-only key, one row per parameter at its cap, each
// sent alone (a GET), as one 50-item multi-search, and as four such multi-searches at once.
// Per row and form: the statuses, the slowest answer against its time-out (query_timeout_ms for
// a search, twice that for a multi-search), the slowest GET /health meanwhile, the peak resident
// memory over idle, and the resident memory 3 s after the answers against idle.
//
//   node bench/search/answer_cost.mjs [path/to/halvex]
//
// BENCH_DOCS sets the size of the main collection (20000), BENCH_OVERLAY the realtime
// overlay's (10000); extra server arguments go in BENCH_ARGS (e.g. "--max-answer-bytes 1000000");
// BENCH_ROWS (a regular expression) keeps the rows whose name it matches.
import { loadavg } from 'node:os';

import { BENCH_KEY, rssKb, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const DOCS = Number(process.env.BENCH_DOCS ?? 20000);
const OVERLAY = Number(process.env.BENCH_OVERLAY ?? 10000);
const TIMEOUT_MS = 10000;
const FACET_FIELDS = 20;
const EXTRA = (process.env.BENCH_ARGS ?? '').split(' ').filter(Boolean);

const json = { 'content-type': 'application/json' };
const words = ['river', 'stone', 'light', 'green', 'north', 'quiet', 'paper', 'glass', 'iron', 'cloud',
  'amber', 'field', 'ocean', 'maple', 'ember', 'frost', 'delta', 'harbor', 'meadow', 'canyon'];
const pick = (i, n) => words[(i * 7 + n * 13) % words.length];

function document(i) {
  const doc = {
    id: `d${i}`,
    title: `${pick(i, 1)} ${pick(i, 2)} ${i}`,
    body: Array.from({ length: 60 }, (_, k) => words[(i * 7 + k * 3) % words.length]).join(' '),
    tags: Array.from({ length: 6 }, (_, t) => `tag-${(i * 6 + t) % 5000}`),
    cat: `c${i % 7}`,
  };
  for (let f = 0; f < FACET_FIELDS; f++) doc[`f${f}`] = `v${f}-${(i * (f + 3)) % 3000}`;
  return doc;
}

function schema(name, extra = {}) {
  const fields = [
    { name: 'title', type: 'string' },
    { name: 'body', type: 'string' },
    { name: 'tags', type: 'string[]', facet: true },
    { name: 'cat', type: 'string', facet: true },
  ];
  for (let f = 0; f < FACET_FIELDS; f++) fields.push({ name: `f${f}`, type: 'string', facet: true });
  return { name, fields, ...extra };
}

const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31),
  '--query-timeout-ms', String(TIMEOUT_MS), ...EXTRA]);
const { base, child } = server;
// fetch opens a connection for each request in flight: no answer waits behind another.
const call = (path, init = {}, key = BENCH_KEY) =>
  fetch(`${base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': key, ...(init.headers ?? {}) } });

async function ok(r, what) {
  const text = await r.text();
  if (r.status !== 200) throw new Error(`${what}: ${r.status} ${text.slice(0, 300)}`);
  return text;
}

async function load(name, docs, extra) {
  await ok(await call('/collections', { method: 'POST', headers: json, body: JSON.stringify(schema(name, extra)) }), `create ${name}`);
  for (let i = 0; i < docs.length; i += 5000) {
    await ok(await call(`/collections/${name}/documents/import`, {
      method: 'POST', body: docs.slice(i, i + 5000).map((d) => JSON.stringify(d)).join('\n'),
    }), `import ${name}`);
  }
}

// The longest comma list of `name` whose text fits in `bytes`.
const repeated = (name, bytes) => Array(Math.floor((bytes + 1) / (name.length + 1))).fill(name).join(',');

// The first of `candidates` (search parameters) that the server does not refuse with 400.
async function accepted(collection, candidates) {
  for (const params of candidates) {
    const r = await call(`/collections/${collection}/documents/search?${new URLSearchParams(params)}`);
    await r.arrayBuffer();
    if (r.status !== 400) return params;
  }
  return candidates.at(-1);
}

try {
  const docs = Array.from({ length: DOCS }, (_, i) => document(i));
  await load('items', docs);
  await load('live', Array.from({ length: OVERLAY }, (_, i) => document(i)), { index_mode: 'realtime' });
  // 250 documents of 64 KB.
  await ok(await call('/collections', { method: 'POST', headers: json, body: JSON.stringify({
    name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) }), 'create big');
  await ok(await call('/collections/big/documents/import', { method: 'POST', body: Array.from({ length: 250 },
    (_, i) => JSON.stringify({ id: String(i), title: `item ${i}`, pad: 'x'.repeat(65536) })).join('\n') }), 'import big');

  const made = JSON.parse(await ok(await call('/keys', { method: 'POST', headers: json,
    body: JSON.stringify({ description: 'search only', actions: ['documents:search'], collections: ['*'] }) }), 'key'));
  const searchKey = made.value;

  const base_ = { q: '*', query_by: 'title' };
  const pins = [];
  for (let i = 0; pins.join(',').length < 4000; i++) pins.push(`d${i}:${i + 1}`);
  const longQ = Array.from({ length: 1000 }, (_, i) => `${pick(i, i % 3)}${i % 10}`).join(' ').slice(0, 4094);
  const rows = [
    ['facet_by one name repeated to the cap', 'items', await accepted('items', [4096, 2048].map((n) =>
      ({ ...base_, facet_by: repeated('tags', n), max_facet_values: '1000' })))],
    ['group_limit at its cap, per_page 250', 'items', await accepted('items', [1000000, 1000, 250, 99].map((g) =>
      ({ ...base_, group_by: 'cat', group_limit: String(g), per_page: '250' })))],
    ['max_facet_values 1000 over 20 fields', 'items', { ...base_, max_facet_values: '1000',
      facet_by: Array.from({ length: FACET_FIELDS }, (_, f) => `f${f}`).join(',') }],
    ['highlights at their caps, per_page 250', 'items', { q: words.join(' '), query_by: 'title,body', per_page: '250',
      drop_tokens_threshold: '0', highlight_full_fields: 'title,body', highlight_fields: 'title,body',
      highlight_affix_num_tokens: '1000', snippet_threshold: '100000' }],
    ['pinned_hits at its cap, per_page 250', 'items', { ...base_, pinned_hits: pins.join(','), per_page: '250' }],
    ['4 KB q over a 10,000-document overlay', 'live', { q: longQ, query_by: 'title,body', per_page: '250' }],
    ['64 KB documents at per_page 250', 'big', { ...base_, per_page: '250' }],
  ];

  const settle = () => new Promise((r) => setTimeout(r, 3000));
  await settle();
  const idle = rssKb(child.pid).rss;

  // Runs `send` while /health and the resident memory are watched.
  async function watched(send) {
    let peak = rssKb(child.pid).rss;
    let healthMax = 0;
    let running = true;
    const sampler = (async () => {
      while (running) {
        peak = Math.max(peak, rssKb(child.pid).rss);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const health = (async () => {
      while (running) {
        const t = performance.now();
        try {
          await (await call('/health')).arrayBuffer();
        } catch {}
        healthMax = Math.max(healthMax, performance.now() - t);
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    const answers = await send();
    running = false;
    await Promise.all([sampler, health]);
    await settle();
    return { answers, peak, healthMax, after: rssKb(child.pid).rss };
  }

  async function timed(path, init, limitMs) {
    const t = performance.now();
    const r = await call(path, init, searchKey);
    const body = await r.text();
    const ms = performance.now() - t;
    return { status: r.status, ms, ratio: ms / limitMs, bytes: body.length, message: r.status === 200 ? '' : body.slice(0, 160) };
  }

  const mb = (kb) => Math.round(kb / 1024);
  console.log(`idle RSS ${mb(idle)} MB; ${DOCS} documents, overlay ${OVERLAY}; load ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log('| parameter at its cap | sent as | status | answer bytes (largest) | slowest answer / time-out | slowest /health | peak RSS over idle | RSS after vs idle |');
  console.log('|---|---|---|---|---|---|---|---|');
  const only = new RegExp(process.env.BENCH_ROWS ?? '');
  for (const [what, collection, params] of rows.filter(([name]) => only.test(name))) {
    const path = `/collections/${collection}/documents/search?${new URLSearchParams(params)}`;
    // A multi-search item takes counts as numbers.
    const item = Object.fromEntries(Object.entries(params).map(([k, v]) => [k, /^\d+$/.test(v) ? Number(v) : v]));
    const multiBody = JSON.stringify({ searches: Array.from({ length: 50 }, () => ({ collection, ...item })) });
    const forms = [
      ['alone', () => timed(path, {}, TIMEOUT_MS).then((a) => [a])],
      ['50-item multi-search', () => timed('/multi_search', { method: 'POST', headers: json, body: multiBody }, 2 * TIMEOUT_MS).then((a) => [a])],
      ['four 50-item multi-searches at once', () => Promise.all(Array.from({ length: 4 },
        () => timed('/multi_search', { method: 'POST', headers: json, body: multiBody }, 2 * TIMEOUT_MS)))],
    ];
    for (const [form, send] of forms) {
      const { answers, peak, healthMax, after } = await watched(send);
      const statuses = [...new Set(answers.map((a) => a.status))].join(',');
      const ratio = Math.max(...answers.map((a) => a.ratio));
      const ms = Math.max(...answers.map((a) => a.ms));
      const bytes = Math.max(...answers.map((a) => a.bytes));
      console.log(`| ${what} | ${form} | ${statuses} | ${bytes} | ${Math.round(ms)} ms (${ratio.toFixed(2)}×) | ${Math.round(healthMax)} ms | ${mb(peak - idle)} MB | ${after >= idle ? '+' : ''}${mb(after - idle)} MB |`);
      const refused = answers.find((a) => a.status !== 200);
      if (refused && process.env.BENCH_VERBOSE === '1') console.error(`  ${form}: ${refused.message}`);
    }
  }
} finally {
  await server.stop();
}
