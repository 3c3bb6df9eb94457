// New connections are taken on a thread of their own: while every I/O worker is busy (the one
// worker of a server on one processor, held in a search by a seam), the server takes more
// connections than the listen backlog (1,024), and once the worker is free each is served. When
// connections were taken on the workers' own queue, the kernel's queue filled behind the busy
// worker and the next handshakes were dropped: `/health` on a new connection waited 8 to 18 s
// beside 3,000 busy keep-alive connections.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { execFileSync } from 'node:child_process';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { oneCpu, startOn, stopChild, tempDir, until } from './harness.mjs';

const CONNECTIONS = 1200;
const json = { 'content-type': 'application/json' };

function openFileLimit() {
  try {
    return Number(execFileSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).trim());
  } catch {
    return 0;
  }
}

const sockets = [];
after(() => { for (const sock of sockets) sock.destroy(); });

test('connections past the listen backlog are taken while every worker is busy', { timeout: 120000 }, async (t) => {
  const limit = openFileLimit();
  if (limit && limit < 2 * CONNECTIONS + 200) return t.skip(`ulimit -n is ${limit}`);
  const dir = tempDir('accept');
  const holdFile = join(dir, 'hold');
  const s = await startOn(join(dir, 'data'), {
    env: { HALVEX_TEST_HOLD_SEARCH_FILE: holdFile, HALVEX_TEST_LAST_WORKER_BUDGET_MS: '600000' },
    prefix: oneCpu(),
  });
  try {
    let r = await s.call('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name: 'books', fields: [{ name: 'title', type: 'string' }] }) });
    assert.equal(r.status, 200, await r.text());
    r = await s.call('/collections/books/documents', { method: 'POST', headers: json, body: JSON.stringify({ id: '1', title: 'river' }) });
    assert.equal(r.status, 201, await r.text());
    // The one worker holds a search until the file goes.
    writeFileSync(holdFile, '');
    let answered = false;
    const held = s.call('/collections/books/documents/search?q=river&query_by=title')
      .finally(() => { answered = true; });
    await until('the search is held', () => /Search held/.test(s.output()));

    const descriptors = () => readdirSync(`/proc/${s.child.pid}/fd`).length;
    const before = descriptors();
    for (let i = 0; i < CONNECTIONS; i++) {
      const sock = connect(s.port, '127.0.0.1');
      sock.on('error', () => {});
      sockets.push(sock);
    }
    // The server holds a descriptor for each connection only once a thread takes it off the
    // kernel's queue (the client side connects either way); the worker is held until the file
    // goes or the search's time-out ends it.
    const taken = () => descriptors() - before;
    await until('the connections taken, or the held search answered', () => taken() >= CONNECTIONS || answered);
    assert.ok(!answered && taken() >= CONNECTIONS,
      `${taken()} of ${CONNECTIONS} connections taken while the worker was held`);

    rmSync(holdFile);
    assert.equal((await held).status, 200);
    // Each is served: /health on the last one opened.
    const last = sockets.at(-1);
    const answer = new Promise((resolve) => {
      let text = '';
      last.on('data', (d) => { text += d; if (text.includes('\r\n\r\n')) resolve(text); });
    });
    last.write('GET /health HTTP/1.1\r\nhost: x\r\n\r\n');
    assert.match(await answer, /^HTTP\/1\.1 200/);
  } finally {
    rmSync(holdFile, { force: true });
    for (const sock of sockets) sock.destroy();
    await stopChild(s.child);
  }
});
