// Shared by the HTTP benchmark scripts: a server on free ports with a temporary data
// directory, its memory figures, and the Debian package catalogue of the machine.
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
    rmSync(dataDir, { recursive: true, force: true });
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
  return { port, base, child, dataDir, headers: { 'X-TYPESENSE-API-KEY': BENCH_KEY }, stop };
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
