// A suspension lasts until the server stops: after a kill or a clean stop the collection is
// loaded again with its documents and `resume` answers 409, as the README's limits list says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startOn, stopChild, tempDir } from './harness.mjs';

const KEY = 'suspend-restart-key';
const json = { 'content-type': 'application/json' };
const readme = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../README.md'), 'utf8');

// The README's limits list, one entry per item.
function limits() {
  const section = readme.split('\n## What Halvex does not do\n')[1].split('\n## ')[0];
  return section.split('\n- ').slice(1).map((item) => item.replace(/\s+/g, ' '));
}

test('a restart loads a suspended collection again, as the README says', async () => {
  const already = 'Collection `books` is already loaded.';
  const item = limits().find((l) => l.startsWith('**Suspended collections and restarts.**'));
  assert.ok(item, 'the limits list names suspensions across restarts');
  assert.ok(item.includes(already), item);

  const dataDir = tempDir('suspend-restart');
  let s = await startOn(dataDir, { apiKey: KEY });
  const send = (method, path, body) =>
    s.call(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
  try {
    assert.equal((await send('POST', '/collections', { name: 'books', fields: [{ name: 'title', type: 'string' }] })).status, 200);
    assert.equal((await send('POST', '/collections/books/documents', { id: 'b1', title: 'kept' })).status, 201);
    for (const signal of ['SIGKILL', 'SIGTERM']) {
      const suspended = await send('POST', '/collections/books/suspend');
      assert.equal(suspended.status, 200, await suspended.text());
      s.child.kill(signal);
      await s.closed;
      s = await startOn(dataDir, { apiKey: KEY });
      const doc = await s.call('/collections/books/documents/b1');
      assert.equal(doc.status, 200, signal);
      assert.equal((await doc.json()).title, 'kept');
      const resumed = await send('POST', '/collections/books/resume');
      assert.equal(resumed.status, 409, signal);
      assert.deepEqual(await resumed.json(), { message: already });
    }
  } finally {
    await stopChild(s.child);
  }
});

test('the README names key expiry beside deletion for writes already queued', () => {
  const item = limits().find((l) => l.startsWith('**Deleted and expired keys.**'));
  assert.ok(item, 'the limits list names ended keys');
  assert.match(item, /deleted or its `expires_at` passes still runs and is stored/);
});
