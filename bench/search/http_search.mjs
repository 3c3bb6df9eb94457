#!/usr/bin/env node
// Searches over HTTP under load: loads a catalogue into a batch collection, then runs wrk
// (64 connections, keep-alive) over a fixed mix of queries and reports searches/s, latency
// percentiles and the median server-side search_time_us.
//
//   node bench/search/http_search.mjs debian   [path/to/halvex]   Debian package catalogue
//   node bench/search/http_search.mjs million  [path/to/halvex]   1M generated products
//
// wrk is installed from Debian's packages when missing. BENCH_SECONDS sets the wrk run (15 s),
// BENCH_IMPORT_CHUNK the documents per import request (250 000). BENCH_SETTINGS=1 runs every
// query with `stopwords` (a 200-word set), `synonym_sets` (a 1 000-item set) and a `preset`,
// and meanwhile PUTs a stop-word set once a second, reporting those PUTs' p99;
// BENCH_SETTINGS_QUERY replaces the parameters added to each query (to time one alone).
// BENCH_CURATION=1 names a 10 000-item curation set in the collection's schema: 9 900 exact
// queries (every other one of the mix's own queries among them, each hiding a document),
// 90 "contains" rules and 10 "*" rules behind a tag that no search carries.
// BENCH_VECTOR=1 gives every package a seeded 64-d vector clustered by section and adds
// `vector_query=embedding:([...], k:100)` (a section's centre plus noise) to every query;
// BENCH_VECTOR_ALPHA=a fuses with `alpha:a` instead of rank fusion.
// BENCH_ANALYTICS=1 adds a popular_queries and a nohits_queries rule on the collection first,
// so every search is counted.
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import { BENCH_KEY, millionCatalogue, startBenchServer } from '../bench_server.mjs';
import { debianCatalogue, queryMix } from './query_mix.mjs';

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

// A 200-word stop-word set, a 1 000-item synonym set over the catalogue's own words and a
// preset that fills the highlight tags.
async function installSettings(base, headers, cat) {
  const words = new Set();
  for (const d of cat.docs) {
    for (const w of String(d[cat.fields[1]] ?? '').toLowerCase().split(/[^a-z0-9]+/)) {
      if (w.length > 3) words.add(w);
    }
    if (words.size > 20000) break;
  }
  const vocabulary = [...words];
  const common = ['the', 'and', 'for', 'with', 'from', 'this', 'that', 'into', 'are', 'was', 'its', 'of', 'to', 'in', 'on', 'a', 'an', 'or', 'by', 'as'];
  const stop = [...common, ...Array.from({ length: 200 - common.length }, (_, i) => `stopword${i}`)];
  const items = Array.from({ length: 1000 }, (_, i) => ({
    id: `i${i}`,
    synonyms: [vocabulary[(i * 3) % vocabulary.length], vocabulary[(i * 3 + 1) % vocabulary.length], vocabulary[(i * 3 + 2) % vocabulary.length]],
  }));
  const put = async (path, body) => {
    const r = await fetch(`${base}${path}`, { method: 'PUT', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (r.status !== 200) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  };
  await put('/stopwords/bench_stop', { stopwords: stop });
  await put('/synonym_sets/bench_syn', { items });
  await put('/presets/bench_preset', { value: { highlight_start_tag: '<em>', highlight_end_tag: '</em>' } });
}

async function installCuration(base, headers, cat, paths) {
  const queries = paths.map((p) => new URL(p, 'http://x').searchParams.get('q')).filter((q) => q && q !== '*');
  const items = [];
  for (let i = 0; i < 9900; i++) {
    const query = i % 2 === 0 && i < queries.length ? queries[i] : `bench query ${i}`;
    items.push({ id: `e${String(i).padStart(5, '0')}`, rule: { query }, excludes: [{ id: `none${i}` }], metadata: { i } });
  }
  for (let i = 0; i < 90; i++) items.push({ id: `c${i}`, rule: { query: `zzq${i} word`, match: 'contains' }, excludes: [{ id: 'x' }] });
  for (let i = 0; i < 10; i++) items.push({ id: `s${i}`, rule: { query: '*', tags: ['never'] }, excludes: [{ id: 'x' }] });
  const send = async (method, path, body) => {
    const r = await fetch(`${base}${path}`, { method, headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (r.status !== 200) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  };
  await send('PUT', '/curation_sets/bench_cur', { items });
  await send('PATCH', `/collections/${cat.schema.name}`, { curation_sets: ['bench_cur'] });
}

// Seeded vectors: one centre per section, each document its section's centre plus noise.
function addVectors(cat) {
  const DIM = 64;
  let seed = 11;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const gauss = () => Math.sqrt(-2 * Math.log(rand() + 1e-12)) * Math.cos(2 * Math.PI * rand());
  const centres = new Map();
  const centre = (section) => {
    if (!centres.has(section)) centres.set(section, Array.from({ length: DIM }, () => gauss()));
    return centres.get(section);
  };
  const near = (c) => c.map((v) => Number((v + 0.3 * gauss()).toFixed(4)));
  for (const d of cat.docs) d.embedding = near(centre(String(d.section)));
  cat.schema = { ...cat.schema, fields: [...cat.schema.fields, { name: 'embedding', type: 'float[]', num_dim: DIM }] };
  const sections = [...centres.keys()];
  const alpha = process.env.BENCH_VECTOR_ALPHA;
  return (path, i) => {
    const v = near(centre(sections[i % sections.length]));
    const vq = `embedding:([${v.join(',')}], k:100${alpha ? `, alpha:${alpha}` : ''})`;
    return `${path}&vector_query=${encodeURIComponent(vq)}`;
  };
}

ensureWrk();
const cat = KIND === 'million' ? millionCatalogue() : debianCatalogue();
const withVector = process.env.BENCH_VECTOR === '1' ? addVectors(cat) : null;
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

  const analytics = process.env.BENCH_ANALYTICS === '1';
  if (analytics) {
    const rules = ['popular_queries', 'nohits_queries'].map((type) => ({
      name: `bench_${type}`, type, collection: cat.schema.name, event_type: 'search',
      params: { destination_collection: `bench_${type}_dest` },
    }));
    const r = await fetch(`${base}/analytics/rules`, {
      method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(rules),
    });
    if (r.status !== 200) throw new Error(`analytics rules: ${r.status} ${await r.text()}`);
  }
  let paths = queryMix(cat, 2000);
  if (withVector) paths = paths.map(withVector);
  const settings = process.env.BENCH_SETTINGS === '1';
  if (settings) {
    await installSettings(base, headers, cat);
    const suffix = process.env.BENCH_SETTINGS_QUERY ?? `&stopwords=bench_stop&synonym_sets=bench_syn&preset=bench_preset`;
    paths = paths.map((p) => `${p}${suffix}`);
  }
  const curation = process.env.BENCH_CURATION === '1';
  if (curation) await installCuration(base, headers, cat, paths);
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
  // A registry change once a second while wrk runs (settings mode only).
  const putMillis = [];
  let putting = settings;
  const puts = (async () => {
    for (let n = 0; putting; n++) {
      const t = performance.now();
      const r = await fetch(`${base}/stopwords/bench_other`, {
        method: 'PUT', headers: { ...headers, 'content-type': 'application/json' },
        body: JSON.stringify({ stopwords: [`w${n}`, 'x'] }),
      });
      await r.text();
      putMillis.push(performance.now() - t);
      await new Promise((res) => setTimeout(res, 1000));
    }
  })();
  const wrk = (await promisify(execFile)('wrk', ['-t8', '-c64', `-d${DURATION}s`, '--latency', '-s', lua, base],
    { maxBuffer: 1 << 24 })).stdout.toString();
  putting = false;
  await puts;
  putMillis.sort((a, b) => a - b);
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
    ...(curation ? { curation_items: 10000 } : {}),
    ...(settings ? { settings: true, registry_puts: putMillis.length,
      registry_put_ms_p99: Number(putMillis[Math.min(putMillis.length - 1, Math.floor(putMillis.length * 0.99))].toFixed(2)) } : {}),
    ...(analytics ? { analytics: true } : {}),
    ...(withVector ? { vector_query: process.env.BENCH_VECTOR_ALPHA ? `alpha ${process.env.BENCH_VECTOR_ALPHA}` : 'rank fusion' } : {}),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  await server.stop();
}
