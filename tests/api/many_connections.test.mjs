// Thousands of real connections of one search-only key, at the default connection limit: each
// opened after the last and sending one GET search whose answer is 1.5 MB, none of them read.
// The server's resident memory stays within idle plus the sum of the ledger's bounds (set small
// by the seams) plus each connection's own state at every sample, /health answers throughout,
// and memory comes back within 100 MB of idle once the clients have closed. Figures are the
// kernel's (VmRSS), read by the test; nothing asserts a speed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { connect } from 'node:net';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { startServer, agentCall } from './harness.mjs';

const KiB = 1024;
const MiB = 1 << 20;
const CONNECTIONS = Number(process.env.HALVEX_MANY_CONNECTIONS ?? 3000);
const MAX_ANSWER = 8 * MiB;
// The bounds, small, and their sum: what the process may hold beyond idle.
const BOUNDS = {
  answersBuilt: 16 * MiB,
  requestHeads: 4 * MiB,
  bodies: 8 * MiB + 32 * MiB,
  unreadAnswers: 32 * MiB,
  // Each connection's own state and heads: 44 KiB measured for an HTTP/1.1 connection with a
  // request (docs/ARCHITECTURE.md's ledger, with room), and its first 16 KiB of heads.
  connections: CONNECTIONS * (44 * KiB + 16 * KiB),
};
const SUM = Object.values(BOUNDS).reduce((a, b) => a + b, 0);
const HEALTH_MS = 10000;  // generous: a figure for a loaded machine, not a speed

const residentBytes = (pid) =>
  Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The descriptors this process may open (Node raises its soft limit to the hard one at start,
// and the server inherits it): the clients' sockets, and as many on the server's side.
function openFileLimit() {
  try {
    return Number(execFileSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).trim());
  } catch {
    return 0;
  }
}

const call = (s, agent, method, path, body) => agentCall(s, agent, s.apiKey, method, path, body);

let s;
let key;
before(async () => {
  s = await startServer({
    args: ['--max-answer-bytes', String(MAX_ANSWER)],
    env: {
      HALVEX_TEST_MEMORY_LEDGER: `answers_built=${BOUNDS.answersBuilt},request_heads=${BOUNDS.requestHeads}`,
      HALVEX_TEST_QUEUED_BODY_BYTES: `${8 * MiB},${32 * MiB}`,
      HALVEX_MAX_UNREAD_ANSWER_BYTES: String(BOUNDS.unreadAnswers),
    },
  });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  const ok = async (method, path, body) => {
    const r = await call(s, agent, method, path, body);
    assert.ok(r.status === 200 || r.status === 201, `${method} ${path}: ${r.status} ${r.text.slice(0, 200)}`);
    return r;
  };
  await ok('POST', '/collections', { name: 'pages', fields: [{ name: 'title', type: 'string' }, { name: 'text', type: 'string', index: false }] });
  // 250 documents of 240 KiB: six hits answer 1.5 MB.
  for (let i = 0; i < 250; i += 25) {
    const lines = Array.from({ length: 25 }, (_, j) => JSON.stringify({ id: `p${i + j}`, title: `page ${i + j}`, text: 'x'.repeat(240 * KiB) }));
    await ok('POST', '/collections/pages/documents/import', lines.join('\n'));
  }
  key = JSON.parse((await ok('POST', '/keys', { description: 'reader', actions: ['documents:search'], collections: ['pages'] })).text).value;
  agent.destroy();
});
after(() => s?.stop());

test('thousands of connections whose answers are never read hold what the ledger allows', { timeout: 280000 }, async (t) => {
  const limit = openFileLimit();
  if (limit && limit < CONNECTIONS + 200) return t.skip(`ulimit -n is ${limit}: ${CONNECTIONS} connections need more`);
  await sleep(2000);  // past the import's quiet trim
  const idle = residentBytes(s.child.pid);
  let peak = idle;
  const sampler = setInterval(() => {
    peak = Math.max(peak, residentBytes(s.child.pid));
  }, 50);
  const healthAgent = new http.Agent({ keepAlive: false });
  const health = [];
  let sending = true;
  let slowest = 0;
  const monitor = (async () => {
    while (sending) {
      const asked = Date.now();
      const r = await Promise.race([call(s, healthAgent, 'GET', '/health').catch((e) => ({ status: e.code })),
        sleep(HEALTH_MS).then(() => null)]);
      slowest = Math.max(slowest, Date.now() - asked);
      if (r === null || r.status !== 200) health.push(r === null ? `no answer in ${HEALTH_MS / 1000} s` : `${r.status}`);
      await sleep(200);
    }
  })();
  const request = `GET /collections/pages/documents/search?q=*&query_by=title&per_page=6 HTTP/1.1\r\n`
    + `host: 127.0.0.1\r\nx-typesense-api-key: ${key}\r\n\r\n`;
  const sockets = [];
  try {
    // One after another, each sending its search and reading nothing.
    for (let i = 0; i < CONNECTIONS; i++) {
      const sock = connect(s.port, '127.0.0.1');
      sock.pause();
      sock.on('error', () => {});
      sockets.push(sock);
      await new Promise((resolve, reject) => {
        sock.once('connect', resolve);
        sock.once('error', reject);
      });
      sock.write(request);
    }
    // Held while the answers that found no room wait for it (and are refused at their time-out).
    await sleep(35000);
  } finally {
    sending = false;
    await monitor;
    clearInterval(sampler);
    peak = Math.max(peak, residentBytes(s.child.pid));
    for (const sock of sockets) sock.destroy();
    healthAgent.destroy();
  }
  const line = `idle ${(idle / MiB).toFixed(0)} MiB, peak ${(peak / MiB).toFixed(0)} MiB, bounds ${(SUM / MiB).toFixed(0)} MiB, slowest /health ${slowest} ms`;
  console.log(`# ${CONNECTIONS} connections: ${line}`);
  assert.deepEqual(health, [], `/health did not answer (${line})`);
  assert.ok(peak <= idle + SUM, `resident memory passed idle, the bounds and the connections' own state: ${line}`);
  let now = residentBytes(s.child.pid);
  for (const until = Date.now() + 60000; now > idle + 100 * MiB && Date.now() < until;) {
    await sleep(500);
    now = residentBytes(s.child.pid);
  }
  assert.ok(now <= idle + 100 * MiB, `${(now / MiB).toFixed(0)} MiB held after the clients closed (${line})`);
});
