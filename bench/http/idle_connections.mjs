// Memory after a burst of idle connections: BENCH_CONNS (10,000) connections each answered one
// GET /health and then left idle, h2c (raw HTTP/2 frames) and, with BENCH_TLS=1 (the default),
// HTTP/1.1 over TLS as well (a self-signed certificate made by openssl). Reports the server's
// resident memory before, with every connection open, and BENCH_AFTER_MS (5000) ms after all
// of them closed.
//
//   node bench/http/idle_connections.mjs [halvex binary ...]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect as tlsConnect } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, rssKb, startBenchServer, BENCH_KEY } from '../bench_server.mjs';
import { FLAG, PREFACE, get, headers, rawConnection, settings } from '../../tests/api/h2_frames.mjs';

const bins = process.argv.slice(2);
if (bins.length === 0) bins.push('build/release/src/app/halvex');
const CONNS = Number(process.env.BENCH_CONNS ?? 10000);
const AFTER_MS = Number(process.env.BENCH_AFTER_MS ?? 5000);
const TLS = (process.env.BENCH_TLS ?? '1') === '1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => Math.round(kb / 1024);

async function h2cConnections(port) {
  const conns = [];
  for (let i = 0; i < CONNS; i += 200) {
    const batch = Array.from({ length: Math.min(200, CONNS - i) }, () => {
      const c = rawConnection(port);
      c.socket.write(Buffer.concat([PREFACE, settings(), headers(1, get('/health', BENCH_KEY), FLAG.END_HEADERS | FLAG.END_STREAM)]));
      return c;
    });
    await Promise.all(batch.map((c) => c.waitFor((f) => f.streamId === 1 && (f.flags & FLAG.END_STREAM))));
    conns.push(...batch);
  }
  return conns.map((c) => ({ destroy: () => c.socket.destroy(), closed: c.closed }));
}

async function tlsConnections(port) {
  const conns = [];
  for (let i = 0; i < CONNS; i += 100) {
    const batch = await Promise.all(Array.from({ length: Math.min(100, CONNS - i) }, () => new Promise((resolve, reject) => {
      const socket = tlsConnect({ port, host: '127.0.0.1', rejectUnauthorized: false }, () => {
        socket.write('GET /health HTTP/1.1\r\nHost: a\r\n\r\n');
      });
      socket.on('error', reject);
      const closed = new Promise((r) => socket.on('close', r));
      socket.once('data', () => resolve({ destroy: () => socket.destroy(), closed }));
    })));
    conns.push(...batch);
  }
  return conns;
}

// One GET /health over TLS: true when it answered.
function tlsHealth(port) {
  return new Promise((resolve) => {
    const socket = tlsConnect({ port, host: '127.0.0.1', rejectUnauthorized: false }, () => {
      socket.write('GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n');
    });
    socket.on('error', () => resolve(false));
    socket.once('data', (d) => { socket.destroy(); resolve(String(d).startsWith('HTTP/1.1 200')); });
  });
}

// startBenchServer for a TLS listener (its probe speaks plain HTTP).
async function startTlsServer(bin, args) {
  const port = await freePort();
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-bench-'));
  const child = spawn(bin, ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', dataDir, '--api-key', BENCH_KEY, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  const stop = async () => {
    if (child.exitCode === null) {
      const closed = new Promise((r) => child.on('close', r));
      child.kill('SIGTERM');
      await closed;
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  for (let i = 0; !(await tlsHealth(port)); i++) {
    if (i > 400 || child.exitCode !== null) {
      await stop();
      throw new Error('server did not start');
    }
    await sleep(50);
  }
  return { port, child, stop };
}

async function measure(bin, kind, args, open) {
  const srv = kind === 'TLS' ? await startTlsServer(bin, args) : await startBenchServer(bin, args);
  try {
    await sleep(1000);
    const before = rssKb(srv.child.pid).rss;
    const conns = await open(srv.port);
    const held = rssKb(srv.child.pid).rss;
    for (const c of conns) c.destroy();
    await Promise.all(conns.map((c) => c.closed));
    await sleep(AFTER_MS);
    const after = rssKb(srv.child.pid).rss;
    console.log(`  ${kind}: ${mb(before)} MB before, ${mb(held)} MB with ${conns.length} idle, ${mb(after)} MB ${AFTER_MS / 1000} s after they closed`);
  } finally {
    await srv.stop();
  }
}

const dir = mkdtempSync(join(tmpdir(), 'halvex-bench-tls-'));
try {
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  if (TLS) {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost'], { stdio: 'ignore' });
  }
  for (const bin of bins) {
    console.log(bin);
    await measure(bin, 'h2c', [], h2cConnections);
    if (TLS) await measure(bin, 'TLS', ['--tls-cert', cert, '--tls-key', key], tlsConnections);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
