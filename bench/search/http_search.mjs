#!/usr/bin/env node
// Searches over HTTP under load: loads a catalogue into a batch collection, then runs wrk
// (64 connections, keep-alive) over a fixed mix of queries and reports searches/s, latency
// percentiles and the median server-side search_time_us.
//
//   node bench/search/http_search.mjs debian   [path/to/halvex]   Debian package catalogue
//   node bench/search/http_search.mjs million  [path/to/halvex]   1M generated products
//
// wrk is installed from Debian's packages when missing. BENCH_SECONDS sets the wrk run (15 s),
// BENCH_IMPORT_CHUNK the documents per import request (250 000).
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, debianPackages, millionCatalogue, startBenchServer } from '../bench_server.mjs';

const KIND = process.argv[2] ?? 'debian';
const BIN = process.argv[3] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const DURATION = process.env.BENCH_SECONDS ?? '15';
const KEY = BENCH_KEY;

function ensureWrk() {
  if (spawnSync('wrk', ['-v']).error === undefined) return;
  const sudo = process.getuid?.() === 0 ? [] : ['sudo'];
  execFileSync(sudo.length ? 'sudo' : 'apt-get', [...(sudo.length ? ['apt-get'] : []), 'install', '-y', 'wrk'],
    { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
}

// Debian: one document per stanza of `apt-cache dumpavail`.
function debianCatalogue() {
  const docs = debianPackages();
  const schema = {
    name: 'packages',
    fields: [
      { name: 'name', type: 'string' },
      { name: 'version', type: 'string' },
      { name: 'section', type: 'string', facet: true },
      { name: 'priority', type: 'string', facet: true },
      { name: 'architecture', type: 'string', facet: true },
      { name: 'maintainer', type: 'string' },
      { name: 'size', type: 'int64', sort: true },
      { name: 'description', type: 'string' },
      { name: 'tags', type: 'string[]', facet: true },
    ],
  };
  return { docs, schema, fields: ['name', 'description'], extra: '&facet_by=section,priority' };
}

// 1-2 word queries from the documents' own words; the last word is cut to a prefix.
function queryMix(cat, n) {
  const paths = [];
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = (arr) => arr[Math.floor(rand() * arr.length)];
  const queryBy = cat.fields.join(',');
  for (let i = 0; i < n; i++) {
    const doc = pick(cat.docs);
    const words = String(doc[cat.fields[i % 2]]).toLowerCase().split(/[^a-z0-9]+/).filter((w) => w.length > 2);
    if (words.length === 0) continue;
    const first = pick(words);
    let q;
    if (cat.categories && i % 3 === 2) {
      // The filter-and-sort query of the search-core mix.
      const c = encodeURIComponent(`category:=\`${pick(cat.categories)}\` && price:<50`);
      paths.push(`/collections/${cat.schema.name}/documents/search?q=*&query_by=${queryBy}&filter_by=${c}&sort_by=price:asc`);
      continue;
    }
    if (i % 2 === 0) {
      const second = pick(words);
      q = `${first} ${second.slice(0, Math.max(2, Math.ceil(second.length / 2)))}`;
    } else {
      q = first.slice(0, Math.max(2, first.length - 1));
    }
    paths.push(`/collections/${cat.schema.name}/documents/search?q=${encodeURIComponent(q)}&query_by=${queryBy}${cat.extra}`);
  }
  return paths;
}

ensureWrk();
const cat = KIND === 'million' ? millionCatalogue() : debianCatalogue();
const server = await startBenchServer(BIN,
  ['--max-http-body-bytes', String(2 ** 31), '--query-timeout-ms', '120000']);
const { base, headers, dataDir } = server;
try {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(cat.schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  // One request per 250 000 documents: a batch collection rebuilds on every import.
  const CHUNK = Number(process.env.BENCH_IMPORT_CHUNK ?? 250000);
  const t0 = performance.now();
  for (let i = 0; i < cat.docs.length; i += CHUNK) {
    const body = cat.docs.slice(i, i + CHUNK).map((d) => JSON.stringify(d)).join('\n');
    const r = await fetch(`${base}/collections/${cat.schema.name}/documents/import`, { method: 'POST', headers, body });
    const out = await r.text();
    if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
  }
  const loadSeconds = (performance.now() - t0) / 1000;

  const paths = queryMix(cat, 2000);
  // Server-side time, one search at a time.
  const micros = [];
  for (const p of paths) {
    const r = await fetch(`${base}${p}`, { headers });
    const body = await r.json();
    if (r.status !== 200) throw new Error(`search ${p}: ${r.status} ${JSON.stringify(body)}`);
    micros.push(body.search_time_us);
  }
  micros.sort((a, b) => a - b);

  const lua = join(dataDir, 'mix.lua');
  writeFileSync(lua, `local paths = {\n${paths.map((p) => JSON.stringify(p)).join(',\n')}\n}\n` +
    'local n = #paths\nlocal i = 0\n' +
    'setup = function(thread) thread:set("offset", math.random(n)) end\n' +
    'init = function() i = offset or 0 end\n' +
    `request = function()\n  i = i + 1\n  return wrk.format("GET", paths[(i % n) + 1], { ["X-TYPESENSE-API-KEY"] = "${KEY}" })\nend\n`);
  const wrk = execFileSync('wrk', ['-t8', '-c64', `-d${DURATION}s`, '--latency', '-s', lua, base], { maxBuffer: 1 << 24 }).toString();
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(wrk)?.[1] ?? 0);
  const p99 = /^\s+99%\s+(\S+)/m.exec(wrk)?.[1] ?? '?';
  const p50 = /^\s+50%\s+(\S+)/m.exec(wrk)?.[1] ?? '?';
  const errors = /Non-2xx or 3xx responses:\s+(\d+)/.exec(wrk)?.[1] ?? '0';
  console.log(JSON.stringify({
    catalogue: KIND,
    documents: cat.docs.length,
    load_seconds: Number(loadSeconds.toFixed(1)),
    searches_per_second: Math.round(rps),
    latency_p50: p50,
    latency_p99: p99,
    non_2xx: Number(errors),
    search_time_us_median: micros[Math.floor(micros.length / 2)],
    search_time_us_p99: micros[Math.floor(micros.length * 0.99)],
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
