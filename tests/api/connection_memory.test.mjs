// Memory after a burst of connections: what idle HTTP/2 connections held (sessions, buffers in
// the I/O threads' arenas) goes back to the system once they have closed and the server is
// quiet, as after ingest sessions. The server logs when closings ask for the quiet trim; the
// test then waits, bounded, for the resident memory to come back near where it was. The
// figure is the kernel's (VmRSS of /proc), read by the test; nothing asserts a speed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { startOn, tempDir } from './harness.mjs';
import { FLAG, PREFACE, get, headers, rawConnection, settings } from './h2_frames.mjs';

const BOUND_MS = 60000;
const CONNECTIONS = 1500;
const MiB = 1 << 20;

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

// Opens `count` h2c connections, each answered one GET /health (so its session is set up on
// the server), and leaves them idle.
async function openIdle(port, count) {
  const conns = [];
  for (let i = 0; i < count; i += 100) {
    const batch = Array.from({ length: Math.min(100, count - i) }, () => {
      const c = rawConnection(port);
      c.socket.write(Buffer.concat([PREFACE, settings(), headers(1, get('/health', 'test-key'), FLAG.END_HEADERS | FLAG.END_STREAM)]));
      return c;
    });
    await Promise.all(batch.map((c) => c.waitFor((f) => f.streamId === 1 && (f.flags & FLAG.END_STREAM))));
    conns.push(...batch);
  }
  return conns;
}

test('idle HTTP/2 connections give their memory back once they have closed', async () => {
  const dir = tempDir('connection-memory');
  const s = await startOn(dir, { args: ['--log-level', 'debug'] });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
    rmSync(dir, { recursive: true, force: true });
  });
  const logged = () => (s.output().match(/Connections closed: memory released once quiet/g) ?? []).length;
  // A first burst warms the arenas up, so that the figure compared holds what any server keeps.
  for (const c of await openIdle(s.port, 200)) c.socket.destroy();
  const until = Date.now() + BOUND_MS;
  while (logged() < 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 2500));  // past the quiet second: the baseline is trimmed
  const before = residentBytes(s.child.pid);

  const conns = await openIdle(s.port, CONNECTIONS);
  const held = residentBytes(s.child.pid);
  assert.ok(held - before > 16 * MiB, `the idle connections took ${((held - before) / MiB).toFixed(1)} MiB`);
  const asked = logged();
  for (const c of conns) c.socket.destroy();
  await Promise.all(conns.map((c) => c.closed));

  // Closings ask for the quiet trim; after it the memory is back within a quarter of the growth.
  const target = before + (held - before) / 4;
  let now = residentBytes(s.child.pid);
  const closedUntil = Date.now() + BOUND_MS / 2;
  while (Date.now() < closedUntil && (logged() === asked || now > target)) {
    await new Promise((r) => setTimeout(r, 100));
    now = residentBytes(s.child.pid);
  }
  assert.ok(logged() > asked, 'closings asked for the quiet trim');
  assert.ok(now <= target,
    `resident ${(before / MiB).toFixed(1)} MiB before, ${(held / MiB).toFixed(1)} MiB with ${CONNECTIONS} idle connections, ${(now / MiB).toFixed(1)} MiB after they closed`);
  console.log(`resident MiB: ${(before / MiB).toFixed(1)} before, ${(held / MiB).toFixed(1)} held, ${(now / MiB).toFixed(1)} after`);
  const health = await s.call('/health');
  assert.equal(health.status, 200);
});
