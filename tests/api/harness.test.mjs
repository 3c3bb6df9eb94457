// The harness itself: a server is used only once it is the test's own.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';
import { BIN, launch, stopChild, tempDir } from './harness.mjs';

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
