// Starts the real halvex binary on free ports with a temporary data directory.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import http from 'node:http';

export const BIN = process.env.HALVEX_BIN ?? 'build/release/src/app/halvex';

// Every process a test file starts. A child left running keeps node's test runner waiting
// forever, so whatever a failed assertion skipped is stopped once the file's tests are done.
const children = new Set();

export function spawnTracked(command, args, options) {
  const child = spawn(command, args, options);
  children.add(child);
  const forget = () => children.delete(child);
  child.on('close', forget);
  child.on('error', forget);
  return child;
}

// SIGTERM, then SIGKILL after `graceMs`; resolves once the process is gone.
export function stopChild(child, graceMs = 10000) {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve();
  }
  const done = new Promise((r) => child.once('close', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  return done.finally(() => clearTimeout(timer));
}

after(async () => {
  await Promise.all([...children].map((c) => stopChild(c, 5000)));
});

// A port that is free now, drawn below the kernel's ephemeral range (32768 and up) so an
// outgoing connection elsewhere cannot take it before the server binds it. Each test process
// walks its own stretch of the range, so concurrent processes do not pick the same port.
let nextPort = 20000 + ((process.pid * 37) % 12000);
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = nextPort;
    nextPort = nextPort + 1 >= 32000 ? 20000 : nextPort + 1;
    if (await canListen(port)) return port;
  }
  throw new Error('no free port found');
}

function canListen(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// Runs the binary to completion; resolves { code, stdout, stderr }.
export function runOnce(args, { env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawnTracked(BIN, args, { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// A throw-away self-signed certificate for localhost in `dir`: { cert, key } paths, or null
// when no openssl command is installed.
export function selfSignedCertificate(dir) {
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost'], { stdio: 'ignore' });
    return { cert, key };
  } catch {
    return null;
  }
}

// A temporary directory removed after the file's tests.
const tempDirs = [];
after(() => {
  for (const d of tempDirs) rmSync(d, { recursive: true, force: true });
});
export function tempDir(tag) {
  const d = mkdtempSync(join(tmpdir(), `halvex-${tag}-`));
  tempDirs.push(d);
  return d;
}

// Starts `command` (the binary, or a command that execs it: `lead` are its first arguments)
// with `args` after an API and an ingest address, and resolves once it serves. The server binds
// port 0 (the system gives it a free port no other process holds) and says which ports it got
// in its own "listening" lines (or its banner's rows when the log goes to files): a test's
// server is known to be its own before GET /health is asked. `ports`: API ports to try first
// instead; one another process holds makes the server exit with "cannot bind", and the next
// is tried. Returns { child, port, ingestPort, base, output(), closed (resolves { code,
// signal }) }.
export async function launch(command, args, { lead = [], env = {}, startMs = 30000, ports = [] } = {}) {
  const deadline = Date.now() + startMs;
  for (let attempt = 1; ; attempt++) {
    const asked = ports[attempt - 1] ?? 0;
    const child = spawnTracked(command, [...lead, '--api-addr', `127.0.0.1:${asked}`, '--ingest-addr',
      '127.0.0.1:0', ...args],
    { env: { ...process.env, NO_COLOR: '1', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const closed = new Promise((r) => child.on('close', (code, signal) => r({ code, signal })));
    const bound = (pattern) => {
      const m = pattern.exec(out.replace(/\x1b\[[0-9;]*m/g, ''));
      return m ? Number(m[1] ?? m[2]) : undefined;
    };
    let port;
    let ingestPort;
    const served = await (async () => {
      for (;;) {
        if (child.exitCode !== null || child.signalCode !== null) {
          await closed;
          return /cannot bind/.test(out) && attempt < ports.length + 1 ? 'retry' : 'exited';
        }
        port ??= bound(/(?:HTTP API|HTTPS \(TLS\)) listening on 127\.0\.0\.1:(\d+)|^\s*HTTP\s+127\.0\.0\.1:(\d+)/m);
        ingestPort ??= bound(/TCP ingest listening on 127\.0\.0\.1:(\d+)|^\s*TCP ingest\s+127\.0\.0\.1:(\d+)/m);
        if (port !== undefined && ingestPort !== undefined) {
          try {
            if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) return 'ok';
          } catch {
            // not accepting yet
          }
        }
        if (Date.now() > deadline) return 'late';
        await new Promise((r) => setTimeout(r, 25));
      }
    })();
    if (served === 'ok') {
      return { child, port, ingestPort, base: `http://127.0.0.1:${port}`, closed, output: () => out };
    }
    if (served === 'retry') continue;
    await stopChild(child, 0);
    throw new Error(served === 'late' ? `halvex did not start:\n${out}` : `halvex exited with ${child.exitCode}:\n${out}`);
  }
}

// Starts the binary on `dataDir`, which outlives it (a test may start it again on the same
// directory), and resolves once it serves (see launch). Returns { base, port, ingestPort,
// child, closed (resolves the exit code), output(), call(path, init) with the key }. The
// harness stops it after the file's tests if the test did not. `prefix` runs the binary
// through a command that execs it (for example `taskset -c 0`).
export async function startOn(dataDir, { args = [], env = {}, apiKey = 'test-key', startMs = 30000, prefix = [] } = {}) {
  const [command, ...lead] = [...prefix, BIN];
  const s = await launch(command, ['--data-dir', dataDir, '--api-key', apiKey, ...args], { lead, env, startMs });
  const call = (path, init = {}) =>
    fetch(`${s.base}${path}`, { ...init, headers: { 'X-TYPESENSE-API-KEY': apiKey, ...(init.headers ?? {}) } });
  return { ...s, closed: s.closed.then(({ code }) => code), call };
}

// Starts a server on a new temporary data directory and waits until it serves. Returns a
// handle with base URL, api key, data directory and stop().
export async function startServer({ args = [], env = {}, apiKey = 'test-key' } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'halvex-test-'));
  let s;
  try {
    s = await launch(BIN, ['--data-dir', dataDir, '--api-key', apiKey, ...args], { env: { NO_COLOR: undefined, ...env } });
  } catch (e) {
    rmSync(dataDir, { recursive: true, force: true });
    throw e;
  }
  const { base, port, ingestPort, child, output } = s;
  return {
    base,
    port,
    ingestPort,
    apiKey,
    dataDir,
    output,
    async fetch(path, init = {}) {
      const headers = { 'X-TYPESENSE-API-KEY': apiKey, ...(init.headers ?? {}) };
      return fetch(`${base}${path}`, { ...init, headers });
    },
    child,
    async stop() {
      await stopChild(child);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Spawns the binary with exactly `args` (no ports or data directory added). Returns
// { child, output(), closed, waitFor(pattern, ms) }: `closed` resolves { code, signal };
// waitFor resolves once the combined output matches, and rejects on exit or time-out.
export function spawnHalvex(args, { env = {} } = {}) {
  const child = spawnTracked(BIN, args, {
    env: { ...process.env, NO_COLOR: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return {
    child,
    closed,
    output: () => output,
    async waitFor(pattern, ms = 20000) {
      const deadline = Date.now() + ms;
      while (!pattern.test(output)) {
        if (child.exitCode !== null || child.signalCode !== null) {
          throw new Error(`halvex exited before ${pattern}:\n${output}`);
        }
        if (Date.now() > deadline) throw new Error(`no ${pattern} in time:\n${output}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
  };
}

// mulberry32: a small seeded generator, so that a seed names the same choices every time.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
  };
}

// Imports documents as JSON lines with action=upsert; every line must succeed.
export async function importLines(server, name, list) {
  const r = await server.fetch(`/collections/${name}/documents/import?action=upsert`, {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
  for (const line of (await r.text()).split('\n')) assert.equal(JSON.parse(line).success, true, line);
}

// A request to `server` with `body` sent as JSON (none when undefined).
export function sendJson(server, method, path, body) {
  return server.fetch(path, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// A search of collection `name` that must answer 200; its parsed body.
export async function searchOk(server, name, params) {
  const r = await server.fetch(`/collections/${name}/documents/search?${new URLSearchParams(params)}`);
  const text = await r.text();
  assert.equal(r.status, 200, `${name} ${JSON.stringify(params)}: ${text}`);
  return JSON.parse(text);
}

// A scoped key made from `parent` with the embedded `params`, as a client makes one.
export function scopedKey(parent, params) {
  const text = JSON.stringify(params);
  const digest = createHmac('sha256', parent).update(text).digest('base64');
  return Buffer.from(digest + parent.slice(0, 4) + text).toString('base64');
}

// One request with `key` to the server at `base`: the status, the body's text and, when the body
// is JSON, its value.
export async function sendWithKey(base, key, method, path, body) {
  const init = { method, headers: { 'X-TYPESENSE-API-KEY': key } };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(`${base}${path}`, init);
  const text = await r.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  return { status: r.status, text, value };
}

// Polls `check` (plain or async) every 20 ms until it holds; throws naming `what` once `ms`
// have passed, so a wedge fails the test instead of hanging it.
export async function until(what, check, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The processors of a Cpus_allowed_list text ("0-7", "0,2,4-6"), in order; [] when it holds
// none.
export function cpuList(text) {
  const cpus = [];
  for (const part of text.trim().split(',')) {
    const m = part.trim().match(/^(\d+)(?:-(\d+))?$/);
    if (!m) continue;
    const first = Number(m[1]);
    const last = m[2] === undefined ? first : Number(m[2]);
    for (let cpu = first; cpu <= last; cpu++) cpus.push(cpu);
  }
  return cpus;
}

let cpusTaken = 0;

// A command prefix that runs the server on one processor this process may use: the server
// then has one HTTP worker, whatever the machine. Successive calls, and test files run side
// by side (by their process ids), take different processors of the allowed list, so that
// one-processor servers do not all share one.
export function oneCpu() {
  const line = readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m);
  const cpus = line ? cpuList(line[1]) : [];
  if (cpus.length === 0) return ['taskset', '-c', '0'];
  const cpu = cpus[(process.pid + cpusTaken++) % cpus.length];
  return ['taskset', '-c', String(cpu)];
}

// A POST on an HTTP/2 session (no declared length) with the test key unless `headers` names
// one: its status, Retry-After and text.
export function h2Post(session, headers, body) {
  return new Promise((resolve, reject) => {
    const req = session.request({ ':method': 'POST', 'x-typesense-api-key': 'test-key', ...headers });
    let status = 0;
    let retry = null;
    let text = '';
    req.on('response', (h) => { status = h[':status']; retry = h['retry-after'] ?? null; });
    req.on('data', (d) => { text += d; });
    req.on('close', () => resolve({ status, retry, text }));
    req.on('error', reject);
    req.end(body);
  });
}

// One request on the keep-alive `agent` given (node:http), with `key`: { status, text }.
export function agentCall(s, agent, key, method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request({ host: '127.0.0.1', port: s.port, method, path, agent,
      headers: { 'x-typesense-api-key': key, ...(data ? { 'content-type': 'application/json', 'content-length': data.length } : {}) } },
    (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data);
  });
}

// Resolves when the server response `res` can take more, or has gone (a stand-in service
// writing as fast as its client reads).
export function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}
