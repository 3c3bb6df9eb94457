#!/usr/bin/env node
// Exact filters on the Debian catalogue (batch collection, one segment): a facet string
// (`section`, answered by its value index) beside searchable strings that are no facet (`name`,
// `maintainer`, `description`, answered from the stored column), alone and under a text query,
// one search at a time. Prints one JSON line per binary and filter with the median and p99
// answer time over the values drawn (client side, one connection), the mean `found`, and the
// server's RSS after the import.
//
//   node bench/search/exact_filter.mjs [path/to/halvex ...]
//
// BENCH_SEARCHES sets the searches per filter (400). BENCH_FACET_ALL=1 makes name, maintainer
// and description facets, so that their filters go through a value index instead: the memory
// and speed of that alternative (`string_filter_bytes` is the index estimate from /admin/stats).
import { BENCH_KEY, debianPackages, rssKb, startBenchServer } from '../bench_server.mjs';
import { DEBIAN_SEARCH_SCHEMA } from './query_mix.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const SEARCHES = Number(process.env.BENCH_SEARCHES ?? 400);
const FACETED = new Set(process.env.BENCH_FACET_ALL === '1' ? ['name', 'maintainer', 'description'] : []);
const SCHEMA = {
  ...DEBIAN_SEARCH_SCHEMA,
  fields: DEBIAN_SEARCH_SCHEMA.fields.map((f) => (FACETED.has(f.name) ? { ...f, facet: true } : f)),
};

const docs = debianPackages();
let seed = 11;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const pick = (arr) => arr[Math.floor(rand() * arr.length)];
// A filter value the catalogue holds, in the filter language's backquotes.
const value = (field) => `\`${String(pick(docs)[field]).replaceAll('`', '')}\``;

const FILTERS = [
  ['section', () => ({ q: '*', filter_by: `section:=${value('section')}` })],
  ['name', () => ({ q: '*', filter_by: `name:=${value('name')}` })],
  ['maintainer', () => ({ q: '*', filter_by: `maintainer:=${value('maintainer')}` })],
  ['description', () => ({ q: '*', filter_by: `description:=${value('description')}` })],
  ['name list of 20', () => ({ q: '*', filter_by: `name:=[${Array.from({ length: 20 }, () => value('name')).join(',')}]` })],
  ['text + maintainer', () => ({ q: 'lib', filter_by: `maintainer:=${value('maintainer')}` })],
];

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

for (const bin of BINS) {
  const server = await startBenchServer(bin, ['--max-http-body-bytes', String(2 ** 31)]);
  const { base } = server;
  const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY };
  try {
    const made = await fetch(`${base}/collections`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(SCHEMA),
    });
    if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
    const r = await fetch(`${base}/collections/${SCHEMA.name}/documents/import`, {
      method: 'POST', headers, body: docs.map((d) => JSON.stringify(d)).join('\n'),
    });
    if (r.status !== 200) throw new Error(`import: ${r.status}`);
    await r.text();
    const stats = await (await fetch(`${base}/admin/stats`, { headers })).json();
    const mine = JSON.stringify(stats).match(/"string_filter_bytes":(\d+)/);
    const memory = {
      rss_mb: Math.round(rssKb(server.child.pid).rss / 1024),
      string_filter_bytes: mine ? Number(mine[1]) : null,
      facet_all: FACETED.size > 0,
    };
    for (const [label, make] of FILTERS) {
      const times = [];
      let hits = 0;
      for (let i = 0; i < SEARCHES; i++) {
        const params = new URLSearchParams({ query_by: 'name,description', per_page: '10', ...make() });
        const start = performance.now();
        const res = await fetch(`${base}/collections/${SCHEMA.name}/documents/search?${params}`, { headers });
        const body = await res.json();
        times.push(performance.now() - start);
        if (res.status !== 200) throw new Error(`${label}: ${res.status} ${JSON.stringify(body)}`);
        hits += body.found;
      }
      times.sort((a, b) => a - b);
      console.log(JSON.stringify({
        bin, filter: label, searches: SEARCHES, ms_p50: Number(quantile(times, 0.5).toFixed(2)),
        ms_p99: Number(quantile(times, 0.99).toFixed(2)), mean_found: Number((hits / SEARCHES).toFixed(1)), ...memory,
      }));
    }
  } finally {
    await server.stop();
  }
}
