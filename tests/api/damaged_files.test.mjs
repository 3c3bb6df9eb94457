// What start-up does with files it cannot use: an overlay store whose tables are damaged is
// moved aside (not served empty and left in place), a lost index segment is reported by the
// start that found it and not by the next ones, and the temporary directory of a snapshot cut
// short by a kill is removed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';

const KEY = 'damaged-files-key';
const json = { 'content-type': 'application/json' };

// Starts the binary on `dataDir`; resolves once /health answers.
async function start(dataDir, env = {}) {
  const h = await startOn(dataDir, { env, apiKey: KEY });
  return {
    ...h,
    post: (path, body) => h.call(path, { method: 'POST', headers: json, body: JSON.stringify(body) }),
    async stop() {
      h.child.kill('SIGTERM');
      assert.equal(await h.closed, 0, h.output());
    },
    async kill() {
      h.child.kill('SIGKILL');
      await h.closed;
    },
  };
}

const schema = (name, mode) => ({
  name,
  index_mode: mode,
  fields: [{ name: 'title', type: 'string' }],
});

function lines(output, pattern) {
  return output.split('\n').filter((l) => pattern.test(l));
}

test('an overlay store whose tables are damaged is moved aside with an ERROR and a new one takes writes', async () => {
  const dataDir = tempDir('overlay-schema');
  let s = await start(dataDir);
  assert.equal((await s.post('/collections', schema('live', 'realtime'))).status, 200);
  for (const id of ['a', 'b']) {
    assert.equal((await s.post('/collections/live/documents', { id, title: `t ${id}` })).status, 201);
  }
  await s.stop();

  // A table's second column renamed in the schema text, the bytes otherwise intact.
  const store = join(dataDir, 'overlays', 'live.db');
  const bytes = readFileSync(store);
  const at = bytes.indexOf('doc BLOB NOT NULL');
  assert.ok(at >= 0, 'the store holds its schema text');
  bytes.write('dox', at);
  writeFileSync(store, bytes);

  s = await start(dataDir);
  const moved = lines(s.output(), /ERROR halvex::persistence::overlay: Moved unreadable overlay store aside/);
  assert.equal(moved.length, 1, s.output());
  assert.match(moved[0], /table (overlay_docs|tombstones|overlay_meta): columns \(id, dox\)/);
  assert.doesNotMatch(s.output(), /Failed to recover overlay/);
  assert.equal(readdirSync(join(dataDir, 'overlays')).filter((f) => /^live\.db\.corrupt-\d+$/.test(f)).length, 1);
  // The collection takes writes again, and they last.
  assert.equal((await s.post('/collections/live/documents', { id: 'c', title: 't c' })).status, 201);
  await s.stop();
  s = await start(dataDir);
  assert.equal((await s.call('/collections/live/documents/c')).status, 200);
  assert.doesNotMatch(s.output(), /ERROR/);
  await s.stop();
});

test('a lost segment is reported once, as what it is', async () => {
  const dataDir = tempDir('lost-segment');
  let s = await start(dataDir);
  assert.equal((await s.post('/collections', schema('books', 'batch'))).status, 200);
  const r = await s.call('/collections/books/documents/import?action=create', {
    method: 'POST',
    headers: { 'content-type': 'text/plain' },
    body: Array.from({ length: 50 }, (_, i) => JSON.stringify({ id: `d${i}`, title: `book ${i}` })).join('\n'),
  });
  assert.equal(r.status, 200);
  await r.text();
  await s.stop();

  const segments = join(dataDir, 'indexes', 'books', 'segments');
  const generation = readdirSync(segments).find((f) => /^gen_\d+$/.test(f));
  const segment = join(segments, generation, 'seg_00000000');
  writeFileSync(join(segment, 'all_docs.bin'), 'damaged');

  s = await start(dataDir);
  const out = s.output();
  assert.doesNotMatch(out, /discarding all persisted data/);
  assert.equal(lines(out, /ERROR halvex::persistence::index: Corrupt index segment moved aside/).length, 1, out);
  const lost = lines(out, /ERROR halvex::persistence::index: Index segments lost; serving the remaining segments/);
  assert.equal(lost.length, 1, out);
  assert.match(lost[0], /docs_lost=50/);
  assert.ok(readdirSync(join(dataDir, 'indexes', 'books')).some((f) => f.startsWith('seg_00000000.corrupt-')));
  assert.equal((await (await s.call('/collections/books')).json()).num_documents, 0);
  await s.stop();

  // The next start finds nothing missing and says nothing of it.
  s = await start(dataDir);
  assert.doesNotMatch(s.output(), /ERROR|WARN halvex::persistence/);
  assert.equal((await (await s.call('/collections/books')).json()).num_documents, 0);
  await s.stop();
});

test('the temporary directory of a snapshot cut short by a kill is removed at the next start', async () => {
  const dataDir = tempDir('snap-data');
  const outside = tempDir('snap-out');
  const target = join(outside, 'snap');
  let s = await start(dataDir, { HALVEX_TEST_SNAPSHOT_STALL: '1' });
  assert.equal((await s.post('/collections', schema('books', 'batch'))).status, 200);
  // Held once its copy is built (the seam), so the kill lands while the copy exists.
  const held = s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`, { method: 'POST' })
    .catch(() => null);
  const temps = () => readdirSync(outside).filter((f) => f.startsWith('.snap.snapshot-'));
  const deadline = Date.now() + 30000;
  while (temps().length === 0 || !existsSync(join(outside, temps()[0], 'collections.json'))) {
    if (Date.now() > deadline) throw new Error(`no snapshot copy:\n${s.output()}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  const temp = join(outside, temps()[0]);
  assert.ok(statSync(temp).isDirectory());
  await s.kill();
  await held;

  s = await start(dataDir);
  assert.ok(!existsSync(temp), 'the temporary directory is gone');
  assert.equal(lines(s.output(), /WARN halvex::server::routes: Removed an unfinished snapshot's temporary directory/).length, 1, s.output());
  assert.deepEqual(readdirSync(join(dataDir, 'snapshot_temp')), []);
  // A snapshot made now holds no record of its own making.
  assert.equal((await s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`, { method: 'POST' })).status, 200);
  assert.ok(existsSync(join(target, 'collections.json')));
  assert.ok(!existsSync(join(target, 'snapshot_temp')));
  assert.deepEqual(temps(), []);
  await s.stop();
  // Nothing is left to remove.
  s = await start(dataDir);
  assert.doesNotMatch(s.output(), /snapshot's temporary directory/);
  await s.stop();
});
