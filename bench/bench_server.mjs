// Shared by the HTTP benchmark scripts: a server on free ports with a temporary data
// directory, its memory figures, and the Debian package catalogue of the machine.
import { request } from 'node:http';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const BENCH_KEY = 'bench';

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts `bin` with `args` added and waits for /health. stop() ends it and removes the data.
export async function startBenchServer(bin, args = []) {
  const port = await freePort();
  const ingest = await freePort();
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-bench-'));
  const child = spawn(bin, ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
    '--data-dir', dataDir, '--api-key', BENCH_KEY, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  const stop = async () => {
    if (child.exitCode === null) {
      const closed = new Promise((r) => child.on('close', r));
      child.kill('SIGTERM');
      await closed;
    }
    // BENCH_KEEP_DATA=1 leaves the data directory for a later start (its path on stderr).
    if (process.env.BENCH_KEEP_DATA === '1') console.error(`data kept in ${dataDir}`);
    else rmSync(dataDir, { recursive: true, force: true });
  };
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {}
    if (i > 400 || child.exitCode !== null) {
      await stop();
      throw new Error('server did not start');
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { port, ingestPort: ingest, base, child, dataDir, headers: { 'X-TYPESENSE-API-KEY': BENCH_KEY }, stop };
}

// CPU seconds (user + system) a process has used so far, every thread counted.
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in 1/100 s
}

// A server on `bin` (bodies up to 2 GiB) with `docs` imported into a new collection of `schema`.
export async function startLoadedServer(bin, schema, docs) {
  const server = await startBenchServer(bin, ['--max-http-body-bytes', String(2 ** 31)]);
  await loadCollection(server.base, server.headers, schema, docs);
  return server;
}

// Creates the collection `schema` describes and imports `docs` into it in one request.
export async function loadCollection(base, headers, schema, docs) {
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);
  const r = await fetch(`${base}/collections/${schema.name}/documents/import`, {
    method: 'POST', headers, body: docs.map((d) => JSON.stringify(d)).join('\n'),
  });
  const out = await r.text();
  if (r.status !== 200) throw new Error(`import: ${r.status} ${out.slice(0, 300)}`);
}

// Current and peak resident memory of a process, in KiB.
export function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const hwm = /VmHWM:\s+(\d+)/.exec(status);
  const rss = /VmRSS:\s+(\d+)/.exec(status);
  return { rss: Number(rss?.[1] ?? 0), peak: Number(hwm?.[1] ?? 0) };
}

// One document per stanza of `apt-cache dumpavail` (first copy of each
// package:architecture:version).
export function debianPackages() {
  const text = execFileSync('apt-cache', ['dumpavail'], { maxBuffer: 1 << 30 }).toString();
  const docs = [];
  const seen = new Set();
  for (const stanza of text.split('\n\n')) {
    const f = {};
    let last = null;
    for (const line of stanza.split('\n')) {
      if (line.startsWith(' ') && last) {
        f[last] += '\n' + line.trim();
        continue;
      }
      const i = line.indexOf(':');
      if (i <= 0) continue;
      last = line.slice(0, i);
      f[last] = line.slice(i + 1).trim();
    }
    if (!f.Package) continue;
    const id = `${f.Package}:${f.Architecture ?? ''}:${f.Version ?? ''}`;
    if (seen.has(id)) continue;
    seen.add(id);
    docs.push({
      id,
      name: f.Package,
      version: f.Version ?? '',
      section: f.Section ?? '',
      priority: f.Priority ?? '',
      architecture: f.Architecture ?? '',
      maintainer: f.Maintainer ?? '',
      size: Number(f['Installed-Size'] ?? 0),
      description: f.Description ?? '',
      tags: (f.Tag ?? '').split(',').map((t) => t.trim()).filter(Boolean),
    });
  }
  return docs;
}

// The Debian import benchmarks' collection and JSON lines: the fields the collection indexes,
// as the import has always sent them.
export const DEBIAN_IMPORT_SCHEMA = {
  name: 'packages',
  fields: [
    { name: 'name', type: 'string' },
    { name: 'version', type: 'string' },
    { name: 'section', type: 'string', facet: true },
    { name: 'maintainer', type: 'string' },
    { name: 'size', type: 'int64', sort: true },
    { name: 'description', type: 'string' },
  ],
};
export function debianImportLines(limit = Infinity) {
  return debianPackages().slice(0, limit).map(({ id, name, version, section, maintainer, size, description }) =>
    JSON.stringify({ id, name, version, section, maintainer, size, description }));
}

// The generated 1M product catalogue: a small deterministic generator (xorshift), its
// schema, the fields searched and the category values.
export function millionCatalogue() {
  let state = 0x2545f491n;
  const next = () => {
    state ^= (state << 13n) & 0xffffffffffffffffn;
    state ^= state >> 7n;
    state ^= (state << 17n) & 0xffffffffffffffffn;
    return Number(state & 0xffffffn) / 0x1000000;
  };
  const onsets = ['b', 'c', 'd', 'f', 'g', 'h', 'k', 'l', 'm', 'n', 'p', 'r', 's', 't', 'v', 'w', 'br', 'st', 'tr', 'ch'];
  const nuclei = ['a', 'e', 'i', 'o', 'u', 'ai', 'ea', 'ou'];
  const vocab = [];
  for (let i = 0; vocab.length < 30000; i++) {
    let w = '';
    let x = i;
    for (let s = 0; s < 1 + (i % 3); s++) {
      w += onsets[x % 20] + nuclei[Math.floor(x / 20) % 8];
      x = Math.floor(x / 160);
    }
    vocab.push(w + (i >= 2560 ? String(Math.floor(i / 2560)) : ''));
  }
  // Zipf-like choice: squaring a uniform draw favours the first words.
  const word = () => vocab[Math.floor(next() * next() * vocab.length)];
  const words = (n) => Array.from({ length: n }, word).join(' ');
  const brands = Array.from({ length: 500 }, (_, i) => `Brand ${word()} ${i}`);
  const categories = Array.from({ length: 200 }, (_, i) => `Cat/${word()}/${i}`);
  const docs = [];
  for (let i = 0; i < 1000000; i++) {
    docs.push({
      id: `p${i}`,
      title: words(6 + Math.floor(next() * 5)),
      description: words(25 + Math.floor(next() * 10)),
      brand: brands[Math.floor(next() * brands.length)],
      category: categories[Math.floor(next() * next() * categories.length)],
      tags: [word(), word(), word()],
      price: Math.round(next() * 100000) / 100,
      rating: Math.floor(next() * 6),
    });
  }
  const schema = {
    name: 'products',
    fields: [
      { name: 'title', type: 'string' },
      { name: 'description', type: 'string' },
      { name: 'brand', type: 'string', facet: true },
      { name: 'category', type: 'string', facet: true },
      { name: 'tags', type: 'string[]', facet: true },
      { name: 'price', type: 'float', sort: true },
      { name: 'rating', type: 'int32', sort: true },
    ],
  };
  return { docs, schema, fields: ['title', 'description'], extra: '', categories };
}

// One POST of a body given as buffers, through node:http (fetch takes seconds to send a body
// of several hundred MB); resolves with the status and the answer text.
// JSON-lines request bodies of `chunk` documents each, every body a list of byte slices of
// 10 000 lines (no single string or buffer of a whole body), for `postParts`.
export function jsonLineBodies(docs, chunk) {
  const bodies = [];
  for (let i = 0; i < docs.length; i += chunk) {
    const parts = [];
    const end = Math.min(docs.length, i + chunk);
    for (let j = i; j < end; j += 10000) {
      const slice = docs.slice(j, Math.min(end, j + 10000)).map((d) => JSON.stringify(d)).join('\n');
      parts.push(Buffer.from(j + 10000 < end ? slice + '\n' : slice));
    }
    bodies.push(parts);
  }
  return bodies;
}

export function postParts(url, headers, parts) {
  const length = parts.reduce((n, b) => n + b.length, 0);
  return new Promise((resolve, reject) => {
    const req = request(url, { method: 'POST', headers: { ...headers, 'content-length': length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    for (const p of parts) req.write(p);
    req.end();
  });
}

// Creates the collection "big" of 250 documents padded with `padBytes` unindexed bytes each, and
// runs `search` once. Returns the answer's size in bytes and the authenticated `call`.
export async function prepareBigCollection(srv, search, padBytes) {
  const call = (path, init) => fetch(`${srv.base}${path}`, { ...init, headers: { ...srv.headers, ...(init?.headers ?? {}) } });
  let r = await call('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
  if (!r.ok) throw new Error(await r.text());
  const lines = [];
  for (let i = 0; i < 250; i++) lines.push(JSON.stringify({ id: String(i), title: `item ${i}`, pad: 'x'.repeat(padBytes) }));
  r = await call('/collections/big/documents/import', { method: 'POST', body: lines.join('\n') });
  if (!r.ok) throw new Error(await r.text());
  r = await call(search);
  return { answerBytes: (await r.arrayBuffer()).byteLength, call };
}

// A wrk script that sends `requests` ({ method, path, body }) in turn with the bench key, each
// thread from its own random place.
export function wrkLuaScript(requests) {
  return `local reqs = {\n${requests.map((r) => `{${JSON.stringify(r.method)}, ${JSON.stringify(r.path)}, ${JSON.stringify(r.body ?? '')}}`).join(',\n')}\n}\n` +
    'local n = #reqs\nlocal i = 0\n' +
    'setup = function(thread) thread:set("offset", math.random(n)) end\n' +
    'init = function() i = offset or 0 end\n' +
    'request = function()\n  i = i + 1\n  local r = reqs[(i % n) + 1]\n' +
    `  local h = { ["X-TYPESENSE-API-KEY"] = "${BENCH_KEY}" }\n` +
    '  if r[1] == "POST" then h["Content-Type"] = "application/json"; return wrk.format("POST", r[2], h, r[3]) end\n' +
    '  return wrk.format("GET", r[2], h)\nend\n';
}

// The server under callgrind on free ports with `dir`/data, once it answers /health:
// { child, closed, base }. `valgrind` are callgrind's options, `args` the server's own.
export async function startCallgrindServer(bin, dir, valgrind = [], args = []) {
  const port = await freePort();
  const ingest = await freePort();
  const child = spawn('valgrind', ['--tool=callgrind', ...valgrind, bin, '--api-addr', `127.0.0.1:${port}`,
    '--ingest-addr', `127.0.0.1:${ingest}`, '--data-dir', `${dir}/data`, '--api-key', BENCH_KEY, ...args],
  { stdio: ['ignore', 'ignore', 'ignore'] });
  const closed = new Promise((r) => child.on('close', r));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {}
    if (i > 600 || child.exitCode !== null) {
      child.kill('SIGTERM');
      await closed;
      throw new Error('server did not start');
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  return { child, closed, base };
}
