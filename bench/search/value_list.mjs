#!/usr/bin/env node
// A filter value list over a collection where one document holds 200 000 distinct `tags`
// (60 000 in the realtime overlay, which stores no array of more than 65 535 entries):
// `tags:[0,1,...,423]` (word runs) and `tags:=[...]` (exact) over a string[] facet, and the
// exact list over an int32[] field, with the documents in a batch collection (one segment) and
// in a realtime overlay. Prints one JSON line per binary, collection and filter with the median
// answer time of BENCH_SEARCHES (20) searches; without the wide document the same lists take a
// few milliseconds.
//
//   node bench/search/value_list.mjs [path/to/halvex ...]
import { BENCH_KEY, startBenchServer } from '../bench_server.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : [process.env.HALVEX_BIN ?? 'build/release/src/app/halvex'];
const SEARCHES = Number(process.env.BENCH_SEARCHES ?? 20);
const WIDE = { batch: 200_000, realtime: 60_000 };
const LIST = 424;
const fields = [
  { name: 'title', type: 'string' },
  { name: 'tags', type: 'string[]', facet: true },
  { name: 'nums', type: 'int32[]' },
];
const docsOf = (wide) => [
  { id: 'wide', title: 'wide', tags: Array.from({ length: wide }, (_, i) => `w${i}`), nums: Array.from({ length: wide }, (_, i) => 1_000_000 + i) },
  ...Array.from({ length: 1000 }, (_, i) => ({ id: `d${i}`, title: 'small', tags: [String(i % 500), `t${i % 500}`], nums: [i % 500] })),
];
const numbers = Array.from({ length: LIST }, (_, i) => i).join(',');
const words = Array.from({ length: LIST }, (_, i) => `t${i}`).join(',');
const FILTERS = [`tags:[${numbers}]`, `tags:=[${words}]`, `nums:=[${numbers}]`];

for (const bin of BINS) {
  const server = await startBenchServer(bin, ['--max-http-body-bytes', String(2 ** 31)]);
  const headers = { 'X-TYPESENSE-API-KEY': BENCH_KEY };
  try {
    for (const mode of ['batch', 'realtime']) {
      const name = `c_${mode}`;
      const made = await fetch(`${server.base}/collections`, {
        method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify({ name, index_mode: mode, fields }),
      });
      if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
      const r = await fetch(`${server.base}/collections/${name}/documents/import`, {
        method: 'POST', headers, body: docsOf(WIDE[mode]).map((d) => JSON.stringify(d)).join('\n'),
      });
      const out = await r.text();
      if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
      for (const filter of FILTERS) {
        const times = [];
        let found = 0;
        for (let i = 0; i < SEARCHES; i++) {
          const params = new URLSearchParams({ q: '*', query_by: 'title', filter_by: filter, per_page: '10' });
          const start = performance.now();
          const res = await fetch(`${server.base}/collections/${name}/documents/search?${params}`, { headers });
          const body = await res.json();
          times.push(performance.now() - start);
          if (res.status !== 200) throw new Error(`${filter}: ${res.status} ${JSON.stringify(body)}`);
          found = body.found;
        }
        times.sort((a, b) => a - b);
        console.log(JSON.stringify({
          bin, collection: mode === 'batch' ? 'batch (segment)' : 'realtime (overlay)', wide: WIDE[mode],
          filter: `${filter.slice(0, filter.indexOf('[') + 1)}0..${LIST - 1}]`, found,
          ms_p50: Number(times[Math.floor(times.length / 2)].toFixed(2)),
        }));
      }
    }
  } finally {
    await server.stop();
  }
}
