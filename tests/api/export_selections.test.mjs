// What the selections of open exports hold, all together: an export names its documents (8
// bytes each) until its producer ends, and those names count on the ledger's account
// "export_selections" (its bound set small here by the test seam, one key at most half of it).
// An export that finds no room answers 503 with Retry-After; another key's export is served
// meanwhile; an export alone on the account is served whatever its size, and the room comes
// back once an export's client goes. The exports are kept open by clients that read nothing:
// their producers wait with their selections (a log line under HALVEX_TEST_EXPORT_EVENTS).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startOn, tempDir, until } from './harness.mjs';

// 200,000 documents: a selection of 1.6 MB, an export of about 26 MB.
const DOCS = 200000;
const SELECTION = DOCS * 8;
// Room for two selections in all, one per key.
const BOUND = 4000000;
// Alone on the account, a selection larger than the bound.
const LARGE = 600000;
const PADS = { docs: 'x'.repeat(100), large: '' };

const json = { 'content-type': 'application/json' };
let s;
const keys = {};
const sockets = [];

before(async () => {
  s = await startOn(tempDir('export-selections'), {
    env: { HALVEX_TEST_MEMORY_LEDGER: `export_selections=${BOUND}`, HALVEX_TEST_EXPORT_EVENTS: '1' },
  });
  for (const [name, count] of [['docs', DOCS], ['large', LARGE]]) {
    const made = await s.call('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name, fields: [{ name: 'pad', type: 'string', index: false }] }) });
    assert.equal(made.status, 200, await made.text());
    const pad = PADS[name];
    const lines = Array.from({ length: count }, (_, i) => JSON.stringify({ id: String(i), pad }));
    const r = await s.call(`/collections/${name}/documents/import?action=create`, { method: 'POST', body: lines.join('\n') });
    assert.equal(r.status, 200);
    assert.doesNotMatch(await r.text(), /"success":false/);
  }
  for (const name of ['a', 'b']) {
    const made = await s.call('/keys', { method: 'POST', headers: json,
      body: JSON.stringify({ description: name, actions: ['*'], collections: ['*'] }) });
    keys[name] = (await made.json()).value;
  }
});

after(async () => {
  for (const socket of sockets) socket.destroy();
  if (s && s.child.exitCode === null) s.child.kill('SIGKILL');
  if (s) await s.closed;
});

// Opens an export with `key` on a connection of its own and reads its answer's head only: the
// status, with the socket (to close) for a 200, the message for a refusal.
function openExport(collection, key) {
  return new Promise((resolve, reject) => {
    const socket = connect(s.port, '127.0.0.1');
    sockets.push(socket);
    let text = '';
    socket.on('error', reject);
    socket.on('data', (piece) => {
      text += piece.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return;
      const status = Number(text.slice(9, 12));
      if (status === 200) {
        socket.pause();  // read no more: the export waits with its selection
        resolve({ status, socket });
      } else {
        socket.on('end', () => resolve({ status, text: text.slice(end + 4) }));
      }
    });
    socket.write(`GET /collections/${collection}/documents/export HTTP/1.1\r\nhost: 127.0.0.1\r\n` +
      `x-typesense-api-key: ${key}\r\n${'connection: close\r\n'}\r\n`);
  });
}

// Waits until `n` producers of `collection` wait with their selections (none may end first).
async function producersWaiting(collection, n) {
  await until(`${n} producers of ${collection} waiting`, () => {
    const log = s.output();
    assert.doesNotMatch(log, new RegExp(`Export producer ended collection=${collection}[^\\n]*finished`));
    return (log.match(new RegExp(`Export producer waiting collection=${collection}\\b`, 'g')) ?? []).length >= n;
  });
}

test('exports hold their selections within the account, one key at most half, one alone whatever its size', async () => {
  const first = await openExport('docs', keys.a);
  assert.equal(first.status, 200);
  await producersWaiting('docs', 1);
  const refused = await openExport('docs', keys.a);
  assert.equal(refused.status, 503, 'a second selection of the same key passes its half');
  assert.match(refused.text, /The exports open hold all the memory the server gives their selections/);
  const other = await openExport('docs', keys.b);
  assert.equal(other.status, 200, 'another key has its half');
  await producersWaiting('docs', 2);
  const full = await openExport('docs', keys.b);
  assert.equal(full.status, 503, 'and no more');
  assert.match(full.text, /selections/);

  // The clients go: their producers stop and give the selections back. Alone on the account,
  // a selection larger than the bound is served.
  first.socket.destroy();
  other.socket.destroy();
  await until('the account is empty', async () => {
    const large = await openExport('large', keys.a);
    if (large.status === 200) large.socket.destroy();
    return large.status === 200;
  });
  assert.ok(LARGE * 8 > BOUND && SELECTION * 2 > BOUND / 2 && SELECTION <= BOUND / 2);
});
