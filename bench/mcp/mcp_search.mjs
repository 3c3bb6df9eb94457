#!/usr/bin/env node
// The agent endpoint's search tool against the collection search: the Debian package catalogue
// in a batch collection, then the same queries one at a time as GET …/documents/search and as
// a tools/call of `search` (alternating, one keep-alive client), reporting each one's median
// and p90 client latency and the difference of the medians.
//
//   node bench/mcp/mcp_search.mjs [path/to/halvex]     BENCH_QUERIES sets the queries (2000)
import { loadavg } from 'node:os';

import { debianPackages, startBenchServer } from '../bench_server.mjs';
import { DEBIAN_SEARCH_SCHEMA } from '../search/query_mix.mjs';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const QUERIES = Number(process.env.BENCH_QUERIES ?? 2000);

const schema = DEBIAN_SEARCH_SCHEMA;

// 1-2 word queries from the documents' own words, the last word cut to a prefix.
function queries(docs, n) {
  const out = [];
  let seed = 11;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  while (out.length < n) {
    const doc = docs[Math.floor(rand() * docs.length)];
    const words = String(out.length % 2 ? doc.name : doc.description).toLowerCase()
      .split(/[^a-z0-9]+/).filter((w) => w.length > 2);
    if (words.length === 0) continue;
    const w = words[Math.floor(rand() * words.length)];
    out.push(out.length % 2 ? w.slice(0, Math.max(2, w.length - 1)) : `${w} ${words[0].slice(0, 3)}`);
  }
  return out;
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: at(0.5), p90: at(0.9) };
}

const docs = debianPackages();
const server = await startBenchServer(BIN, ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '120000']);
const { base, headers } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const body = docs.map((d) => JSON.stringify(d)).join('\n');
  const imported = await fetch(`${base}/collections/packages/documents/import`, { method: 'POST', headers, body });
  await imported.text();
  if (imported.status !== 200) throw new Error(`import: ${imported.status}`);

  const httpMs = [];
  const mcpMs = [];
  let id = 0;
  const qs = queries(docs, QUERIES);
  const extra = { facet_by: 'section,priority' };
  for (let round = 0; round < 2; round++) {
    for (const q of qs) {
      const params = new URLSearchParams({ q, query_by: 'name,description', ...extra });
      let t = performance.now();
      const r1 = await fetch(`${base}/collections/packages/documents/search?${params}`, { headers });
      await r1.text();
      const http = performance.now() - t;
      const call = {
        jsonrpc: '2.0', id: ++id, method: 'tools/call',
        params: { name: 'search', arguments: { collection: 'packages', q, query_by: 'name,description', ...extra } },
      };
      t = performance.now();
      const r2 = await fetch(`${base}/api/mcp`, {
        method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(call),
      });
      const answer = await r2.json();
      const mcp = performance.now() - t;
      if (answer.result?.isError) throw new Error(answer.result.content[0].text);
      if (round === 1) {  // the first round warms caches and connections
        httpMs.push(http);
        mcpMs.push(mcp);
      }
    }
  }
  const h = stats(httpMs);
  const m = stats(mcpMs);
  const f = (v) => v.toFixed(3);
  console.log(`documents ${docs.length}, queries ${qs.length} (each measured once after a warm-up round)`);
  console.log(`GET search      median ${f(h.median)} ms  p90 ${f(h.p90)} ms`);
  console.log(`MCP search tool median ${f(m.median)} ms  p90 ${f(m.p90)} ms`);
  console.log(`difference of medians ${f(m.median - h.median)} ms (target: within 0.5 ms)`);
  console.log(`load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await server.stop();
}
