#!/usr/bin/env node
// Loads the package list of `apt-cache dumpavail` into a batch collection over HTTP, in
// requests of 10 000 JSON lines, and reports documents per second and the server's RSS.
//
//   node bench/import/apt_import.mjs [path/to/halvex]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

const BIN = process.argv[2] ?? process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';
const CHUNK = 10000;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One document per stanza: name, version, section, size, description.
function packages() {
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
    docs.push(JSON.stringify({
      id,
      name: f.Package,
      version: f.Version ?? '',
      section: f.Section ?? '',
      maintainer: f.Maintainer ?? '',
      size: Number(f['Installed-Size'] ?? 0),
      description: f.Description ?? '',
    }));
  }
  return docs;
}

function rssKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const hwm = /VmHWM:\s+(\d+)/.exec(status);
  const rss = /VmRSS:\s+(\d+)/.exec(status);
  return { rss: Number(rss?.[1] ?? 0), peak: Number(hwm?.[1] ?? 0) };
}

const lines = packages();
const port = await freePort();
const ingest = await freePort();
const dataDir = mkdtempSync(join(tmpdir(), 'halvex-bench-'));
const child = spawn(BIN, ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
  '--data-dir', dataDir, '--api-key', 'bench'], { stdio: ['ignore', 'ignore', 'inherit'] });
const base = `http://127.0.0.1:${port}`;
const headers = { 'X-TYPESENSE-API-KEY': 'bench' };
try {
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {}
    if (i > 400) throw new Error('server did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
  const schema = {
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
  const made = await fetch(`${base}/collections`, {
    method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(schema),
  });
  if (made.status !== 200) throw new Error(`create: ${made.status} ${await made.text()}`);

  const t0 = performance.now();
  let failed = 0;
  for (let i = 0; i < lines.length; i += CHUNK) {
    const body = lines.slice(i, i + CHUNK).join('\n');
    const r = await fetch(`${base}/collections/packages/documents/import`, { method: 'POST', headers, body });
    const out = await r.text();
    if (r.status !== 200) throw new Error(`import: ${r.status} ${out}`);
    failed += out.split('\n').filter((l) => !l.startsWith('{"success": true')).length;
  }
  const seconds = (performance.now() - t0) / 1000;
  const d = await (await fetch(`${base}/collections/packages`, { headers })).json();
  const mem = rssKb(child.pid);
  console.log(JSON.stringify({
    documents: lines.length,
    failed_lines: failed,
    num_documents: d.num_documents,
    seconds: Number(seconds.toFixed(3)),
    docs_per_second: Math.round(lines.length / seconds),
    rss_mb: Math.round(mem.rss / 1024),
    peak_rss_mb: Math.round(mem.peak / 1024),
    load_average: loadavg().map((x) => Number(x.toFixed(1))),
  }));
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.on('close', r));
  rmSync(dataDir, { recursive: true, force: true });
}
