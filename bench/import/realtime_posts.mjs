#!/usr/bin/env node
// Single-document POSTs into a realtime collection from 8 connections at once, each
// connection sending its documents one after another. Two runs: POSTs alone, then POSTs each
// followed on the same connection by a check that the document is found (a search for its
// unique title word when the server answers searches, else a read by id). Reports POSTs per
// second of both runs (the checked run's time includes the checks), the documents not found
// on return and the server's RSS.
//
//   node bench/import/realtime_posts.mjs [path/to/halvex] [documents, default 8000]
import { Agent, request } from 'node:http';
import { loadavg } from 'node:os';

import { BENCH_KEY, rssKb, startBenchServer } from '../bench_server.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const TOTAL = Number(process.argv[3] ?? 8000);
const CONNECTIONS = 8;

// One keep-alive connection per worker: an agent with a single socket.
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

const server = await startBenchServer(BIN);
const { port } = server;
try {
  const setup = new Agent({ keepAlive: true, maxSockets: 1 });
  const schema = (name) => ({
    name,
    index_mode: 'realtime',
    fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }],
  });
  for (const name of ['posts', 'checked']) {
    const made = await call(setup, port, 'POST', '/collections', JSON.stringify(schema(name)));
    if (made.status !== 200) throw new Error(`create: ${made.status} ${made.text}`);
  }
  const probe = await call(setup, port, 'GET', '/collections/checked/documents/search?q=x&query_by=title');
  const bySearch = probe.status === 200;

  // One run: TOTAL documents over CONNECTIONS connections; with `check`, each POST is
  // followed by the lookup of its document on the same connection.
  async function run(name, check) {
    let missing = 0;
    let failed = 0;
    const t0 = performance.now();
    await Promise.all(Array.from({ length: CONNECTIONS }, async (_, w) => {
      const agent = new Agent({ keepAlive: true, maxSockets: 1 });
      for (let i = w; i < TOTAL; i += CONNECTIONS) {
        const word = `w${i}z`;
        const r = await call(agent, port, 'POST', `/collections/${name}/documents`,
          JSON.stringify({ id: `d${i}`, title: `document ${word}`, n: i }));
        if (r.status !== 201) {
          failed++;
          continue;
        }
        if (!check) continue;
        const found = bySearch
          ? await call(agent, port, 'GET', `/collections/${name}/documents/search?q=${word}&query_by=title`)
          : await call(agent, port, 'GET', `/collections/${name}/documents/d${i}`);
        if (found.status !== 200 || (bySearch && JSON.parse(found.text).found !== 1)) missing++;
      }
      agent.destroy();
    }));
    const seconds = (performance.now() - t0) / 1000;
    return { seconds: Number(seconds.toFixed(3)), per_second: Math.round(TOTAL / seconds), failed, missing };
  }
  const posts = await run('posts', false);
  const checked = await run('checked', true);
  const { rss } = rssKb(server.child.pid);
  console.log(JSON.stringify({
    documents: TOTAL,
    connections: CONNECTIONS,
    posts_only: { seconds: posts.seconds, posts_per_second: posts.per_second, failed_posts: posts.failed },
    checked: {
      check: bySearch ? 'search' : 'read by id',
      seconds: checked.seconds,
      posts_per_second: checked.per_second,
      failed_posts: checked.failed,
      not_found_on_return: checked.missing,
    },
    rss_mb: Math.round(rss / 1024),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
  setup.destroy();
} finally {
  await server.stop();
}
