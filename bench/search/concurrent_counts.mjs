#!/usr/bin/env node
// Found counts under concurrent writes: a realtime collection of 50 000 documents in 20
// categories (2 500 each, one title word per category) that no writer touches, then 64
// connections for BENCH_SECONDS (default 10): 44 search the untouched categories (a filter or
// a title word, each must count 2 500), 14 post single documents of their own category and
// 6 import batches of theirs, upserting ids they wrote before. After the writes, every
// category is counted again against what the writers wrote. Reports the wrong answers.
//
//   node bench/search/concurrent_counts.mjs [path/to/halvex]
import { Agent, request } from 'node:http';
import { loadavg } from 'node:os';

import { BENCH_KEY, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const DOCS = 50000;
const CATEGORIES = 20;
const SEARCHERS = 44;
const WRITERS = 14;
const IMPORTERS = 6;
const IDS_PER_WRITER = 400;

function call(agent, port, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const req = request({ host: '127.0.0.1', port, method, path, agent, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const word = (c) => `word${String.fromCharCode(97 + (c % 26))}${String.fromCharCode(97 + Math.floor(c / 26))}x`;
const searchPath = (q, filter) =>
  `/collections/items/documents/search?q=${encodeURIComponent(q)}&query_by=title&num_typos=0&prefix=false` +
  (filter ? `&filter_by=${encodeURIComponent(filter)}` : '');

const server = await startBenchServer(BIN, ['--compaction-interval-secs', '2']);
const { port } = server;
try {
  const setup = new Agent({ keepAlive: true, maxSockets: 1 });
  const made = await call(setup, port, 'POST', '/collections', JSON.stringify({
    name: 'items', index_mode: 'realtime',
    fields: [{ name: 'title', type: 'string' }, { name: 'cat', type: 'string', facet: true }],
  }));
  if (made.status !== 200 && made.status !== 201) throw new Error(`create: ${made.status} ${made.text}`);
  const lines = [];
  for (let i = 0; i < DOCS; i++) {
    const c = i % CATEGORIES;
    lines.push(JSON.stringify({ id: `d${i}`, title: `item ${word(c)}`, cat: `c${c}` }));
  }
  const imported = await call(setup, port, 'POST', '/collections/items/documents/import?action=upsert', lines.join('\n'));
  if (imported.status !== 200) throw new Error(`import: ${imported.status}`);
  await new Promise((r) => setTimeout(r, 3000));  // folded by the scheduled compaction

  const perCategory = DOCS / CATEGORIES;
  const written = Array.from({ length: WRITERS + IMPORTERS }, () => new Set());
  let stop = false;
  const wrong = { filter: 0, text: 0, searches: 0, low: [] };
  const writerDoc = (w, j, n) => ({ id: `w${w}-${j}`, title: `written ${n}`, cat: `w${w}` });

  const searcher = async (s) => {
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    for (let n = 0; !stop; n++) {
      const c = (s + n) % CATEGORIES;
      const byText = n % 2 === 1;
      const r = await call(agent, port, 'GET', byText ? searchPath(word(c)) : searchPath('*', `cat:=c${c}`));
      wrong.searches++;
      const found = r.status === 200 ? JSON.parse(r.text).found : -1;
      if (found !== perCategory) {
        if (byText) wrong.text++; else wrong.filter++;
        if (wrong.low.length < 10) wrong.low.push(found);
      }
    }
    agent.destroy();
  };
  const writer = async (w) => {
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    for (let n = 0; !stop; n++) {
      const j = (n * 7919) % IDS_PER_WRITER;
      const r = await call(agent, port, 'POST', '/collections/items/documents?action=upsert',
        JSON.stringify(writerDoc(w, j, n)));
      if (r.status === 200 || r.status === 201) written[w].add(j);
    }
    agent.destroy();
  };
  const importer = async (i) => {
    const w = WRITERS + i;
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    for (let n = 0; !stop; n++) {
      const batch = [];
      for (let k = 0; k < 50; k++) batch.push((n * 50 + k) % IDS_PER_WRITER);
      const body = batch.map((j) => JSON.stringify(writerDoc(w, j, n))).join('\n');
      const r = await call(agent, port, 'POST', '/collections/items/documents/import?action=upsert', body);
      if (r.status === 200) for (const j of batch) written[w].add(j);
    }
    agent.destroy();
  };

  const t0 = performance.now();
  const running = [
    ...Array.from({ length: SEARCHERS }, (_, s) => searcher(s)),
    ...Array.from({ length: WRITERS }, (_, w) => writer(w)),
    ...Array.from({ length: IMPORTERS }, (_, i) => importer(i)),
  ];
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  stop = true;
  await Promise.all(running);
  const seconds = (performance.now() - t0) / 1000;

  // After the writes: every untouched category and every writer's category.
  const after = { untouched_wrong: 0, writers_short: [] };
  for (let c = 0; c < CATEGORIES; c++) {
    for (const path of [searchPath('*', `cat:=c${c}`), searchPath(word(c))]) {
      const r = await call(setup, port, 'GET', path);
      if (JSON.parse(r.text).found !== perCategory) after.untouched_wrong++;
    }
  }
  for (let w = 0; w < WRITERS + IMPORTERS; w++) {
    const r = await call(setup, port, 'GET', searchPath('*', `cat:=w${w}`));
    after.writers_short.push(written[w].size - JSON.parse(r.text).found);
  }
  const all = JSON.parse((await call(setup, port, 'GET', searchPath('*'))).text).found;
  const expectedAll = DOCS + written.reduce((n, s) => n + s.size, 0);
  console.log(JSON.stringify({
    seconds: Number(seconds.toFixed(1)),
    searches: wrong.searches,
    wrong_filter: wrong.filter,
    wrong_text: wrong.text,
    wrong_examples: wrong.low,
    after,
    q_star: { found: all, expected: expectedAll },
    load: loadavg()[0].toFixed(1),
  }));
  setup.destroy();
} finally {
  await server.stop();
}
