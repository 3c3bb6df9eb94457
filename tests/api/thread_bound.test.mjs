// Load does not turn into threads: many slow requests at once queue for the request pool,
// whose bound (four threads per usable processor, at least 8) holds, instead of each taking a
// thread of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { startServer } from './harness.mjs';

const json = { 'content-type': 'application/json' };

function threadsOf(pid) {
  return Number(/^Threads:\s+(\d+)$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

test('concurrent slow requests stay within the request pool bound', async () => {
  // Each multi-search is held (the seam) until twice the query time-out has passed: 2 s.
  const s = await startServer({
    args: ['--query-timeout-ms', '1000'],
    env: { HALVEX_TEST_MULTI_SEARCH_STALL: '1', NO_COLOR: '1' },
  });
  try {
    const bound = Math.min(512, Math.max(8, 4 * availableParallelism()));
    const created = await s.fetch('/collections', {
      method: 'POST',
      headers: json,
      body: JSON.stringify({ name: 'books', fields: [{ name: 'title', type: 'string' }] }),
    });
    assert.equal(created.status, 200);
    const body = JSON.stringify({ searches: [{ collection: 'books', q: 'x', query_by: 'title' }] });
    const multiSearch = () => s.fetch('/multi_search', { method: 'POST', headers: json, body });
    // One run first, so the threads every search uses (the shared search pool) exist already.
    const warm = await multiSearch();
    assert.equal(warm.status, 408);
    await warm.text();

    const pid = s.child.pid;
    const before = threadsOf(pid);
    let most = before;
    let running = true;
    const sampler = (async () => {
      while (running) {
        most = Math.max(most, threadsOf(pid));
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    // Twice the bound and more, each on a connection of its own.
    const n = 2 * bound + 16;
    const answers = await Promise.all(Array.from({ length: n }, async () => {
      const r = await multiSearch();
      await r.text();
      return r.status;
    }));
    running = false;
    await sampler;
    most = Math.max(most, threadsOf(pid));
    assert.deepEqual(new Set(answers), new Set([408]));
    // The shared search pool may still add its workers (one per processor at most).
    const slack = availableParallelism();
    assert.ok(most - before <= bound + slack,
      `${n} slow requests took ${most - before} threads more than the ${before} at rest; the bound is ${bound}`);
    // The bounds are the ones start-up reports.
    const pools = /INFO halvex_server: Thread pools .*\n/.exec(s.output());
    assert.ok(pools, s.output());
    assert.match(pools[0], new RegExp(`request_threads=${bound}\\b`));
  } finally {
    await s.stop();
  }
});
