// The harness itself: a server is used only once it is the test's own.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { BIN, cpuList, launch, oneCpu, stopChild, tempDir } from './harness.mjs';

test('a port taken by another server before the child binds it is not mistaken for the child', async () => {
  // Another test's server on the port: /health answers, anything with our key does not.
  const squatter = createServer((req, res) => {
    res.writeHead(req.url === '/health' ? 200 : 401, { 'content-type': 'application/json' });
    res.end('{}');
  });
  await new Promise((r) => squatter.listen(0, '127.0.0.1', r));
  const taken = squatter.address().port;
  let s;
  try {
    s = await launch(BIN, ['--data-dir', tempDir('harness'), '--api-key', 'own-key'], { ports: [taken] });
    assert.notEqual(s.port, taken);
    const r = await fetch(`${s.base}/collections`, { headers: { 'X-TYPESENSE-API-KEY': 'own-key' } });
    assert.equal(r.status, 200);
    assert.match(s.output(), /cannot bind|listening/);
  } finally {
    if (s) await stopChild(s.child);
    squatter.close();
  }
});

test('one-processor servers are spread over the allowed processors', () => {
  const cases = [
    ['0', [0]],
    ['3', [3]],
    ['0-7', [0, 1, 2, 3, 4, 5, 6, 7]],
    ['0,2,4-6', [0, 2, 4, 5, 6]],
    ['1-2,8,10-11\n', [1, 2, 8, 10, 11]],
    ['', []],
  ];
  for (const [text, cpus] of cases) assert.deepEqual(cpuList(text), cpus, JSON.stringify(text));
  // Successive servers of one file take successive processors of the allowed list.
  const allowed = cpuList(readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1]);
  const taken = Array.from({ length: allowed.length }, () => oneCpu());
  for (const prefix of taken) {
    assert.equal(prefix[0], 'taskset');
    assert.ok(allowed.includes(Number(prefix[2])), prefix.join(' '));
  }
  assert.equal(new Set(taken.map((p) => p[2])).size, allowed.length);
});
