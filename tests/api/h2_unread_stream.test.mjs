// An HTTP/2 client that leaves one streamed answer unread (its stream's window closed) still gets
// its other streams on the connection answered: flow control holds that stream alone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { startOn, tempDir, until } from './harness.mjs';

const KEY = 'test-key';
const json = { 'content-type': 'application/json' };
const servers = [];
const sessions = [];

after(async () => {
  for (const session of sessions) session.destroy();
  for (const s of servers) if (s.child.exitCode === null) s.child.kill('SIGKILL');
  await Promise.all(servers.map((s) => s.closed));
});

// A request on `session`, read whole: its status and body, or 'no answer' after `guardMs` (a
// wedge; answered streams take milliseconds).
function ask(session, path, guardMs) {
  return new Promise((resolve) => {
    const stream = session.request({ ':path': path, 'x-typesense-api-key': KEY });
    const timer = setTimeout(() => {
      stream.close(http2.constants.NGHTTP2_CANCEL);
      resolve('no answer');
    }, guardMs);
    let status = 0;
    const parts = [];
    stream.on('response', (h) => { status = h[':status']; });
    stream.on('data', (d) => parts.push(d));
    stream.on('end', () => { clearTimeout(timer); resolve({ status, body: Buffer.concat(parts).toString() }); });
    stream.on('error', (e) => { clearTimeout(timer); resolve(`error ${e.code}`); });
  });
}

// The unread export's piece (a chunk of its 300 KB documents) waits behind its stream's window;
// the health check, a search and a second export on the same connection do not wait for it.
test('an h2c stream never read holds back none of its connection\'s other streams', async () => {
  const s = await startOn(tempDir('h2-unread'));
  servers.push(s);
  const r = await s.call('/collections', { method: 'POST', headers: json,
    body: JSON.stringify({ name: 'c', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
  assert.equal(r.status, 200, await r.text());
  const docs = Array.from({ length: 8 }, (_, i) => ({ id: String(i), title: `doc ${i}`, pad: 'x'.repeat(300000) }));
  const imported = await s.call('/collections/c/documents/import?action=create', { method: 'POST', body: docs.map((d) => JSON.stringify(d)).join('\n') });
  assert.doesNotMatch(await imported.text(), /"success":false/);

  const session = http2.connect(s.base);
  session.on('error', () => {});
  sessions.push(session);
  const unread = session.request({ ':path': '/collections/c/documents/export', 'x-typesense-api-key': KEY });
  unread.on('error', () => {});
  unread.pause();
  // The server has taken its piece once the client holds the first bytes of it.
  await until('the unread stream\'s first bytes', () => unread.readableLength > 0, 30000);

  const health = await ask(session, '/health', 20000);
  assert.equal(health.status, 200, `health: ${JSON.stringify(health)}`);
  const search = await ask(session, '/collections/c/documents/search?q=doc&query_by=title&include_fields=id', 20000);
  assert.equal(search.status, 200, `search: ${JSON.stringify(search)}`);
  assert.equal(JSON.parse(search.body).found, 8);
  const exported = await ask(session, '/collections/c/documents/export', 20000);
  assert.equal(exported.status, 200, `export: ${typeof exported === 'string' ? exported : exported.status}`);
  assert.deepEqual(exported.body.split('\n').map((line) => JSON.parse(line).id), docs.map((d) => d.id));
  assert.equal(session.closed, false);
});
