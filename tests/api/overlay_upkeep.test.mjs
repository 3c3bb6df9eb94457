// The overlay store's own upkeep: a compaction's purge of the rows its saved index holds, the
// count a shutdown gives of what the store did not write, and the creation of a new store.
// HALVEX_TEST_HOLD_PURGE_FILE holds a save that has written its index, before it purges the
// folded ids; HALVEX_TEST_HOLD_FLUSH_FILE holds the overlay flush task's batch before its commit;
// HALVEX_TEST_HOLD_STORE_CREATE_FILE holds the creation of a new overlay store once its file is
// made. Each holds while the file it names exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, spawnHalvex, startOn, tempDir } from './harness.mjs';

const KEY = 'upkeep-key';
const json = { 'content-type': 'application/json' };
const fields = [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }];
const realtime = (name) => ({ name, index_mode: 'realtime', fields });
const docs = (prefix, count) =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, title: `${prefix} ${i}`, n: i }));

async function start(dataDir, env = {}) {
  const { call, child, closed, output } = await startOn(dataDir, { env, apiKey: KEY });
  return {
    call,
    output,
    send: (method, path, body) => call(path, { method, headers: json, body: JSON.stringify(body) }),
    async importJson(name, list) {
      const r = await call(`/collections/${name}/documents/import?action=upsert`, {
        method: 'POST', headers: { 'content-type': 'text/plain' }, body: list.map((d) => JSON.stringify(d)).join('\n'),
      });
      assert.equal(r.status, 200);
      const lines = (await r.text()).split('\n').map((l) => JSON.parse(l));
      assert.ok(lines.every((l) => l.success === true), JSON.stringify(lines.find((l) => !l.success)));
    },
    compact: () => call(`/collections/live/documents/compact`, { method: 'POST' }),
    async collection(name) {
      const r = await call(`/collections/${name}`);
      assert.equal(r.status, 200);
      return r.json();
    },
    // Polls the output until `pattern` (global) occurs `times` times; the bound only stops a
    // broken run, and so does the end of `exited` (the promise of the process's end), when given.
    async waitForLog(pattern, times = 1, exited = null) {
      const until = Date.now() + 60000;
      let ended = false;
      exited?.then(() => { ended = true; });
      while ((output().match(pattern) ?? []).length < times) {
        if (Date.now() > until || ended) throw new Error(`never logged ${pattern}:\n${output()}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async kill() {
      child.kill('SIGKILL');
      await closed;
    },
    async terminate() {
      child.kill('SIGTERM');
      return closed;
    },
  };
}

const holdFiles = () => {
  const dir = tempDir('hold');
  return { purge: join(dir, 'purge'), flush: join(dir, 'flush'), create: join(dir, 'create') };
};

// Holds a compaction of `live` between its save and its purge; resolves { answer }, the
// promise of the compaction's answer.
async function compactHeldBeforePurge(s, hold) {
  writeFileSync(hold.purge, '');
  const answer = s.compact();
  await s.waitForLog(/Overlay purge held/g);
  return { answer };
}

test("a compaction's purge is queued behind a full flush queue, and the next start replays no folded row", async () => {
  const dataDir = tempDir('upkeep-full');
  const hold = holdFiles();
  const env = { HALVEX_TEST_HOLD_PURGE_FILE: hold.purge, HALVEX_TEST_HOLD_FLUSH_FILE: hold.flush };
  let s = await start(dataDir, env);
  assert.equal((await s.send('POST', '/collections', realtime('live'))).status, 200);
  await s.importJson('live', docs('a', 10));
  const { answer: compacted } = await compactHeldBeforePurge(s, hold);

  // The store holds one batch; as many writes as the queue takes wait behind it.
  writeFileSync(hold.flush, '');
  await s.importJson('live', [{ id: 'x', title: 'x', n: 0 }]);
  await s.waitForLog(/Overlay flush held/g);
  await s.importJson('live', Array.from({ length: 10000 }, (_, i) => ({ id: 'x', title: `x ${i}`, n: i })));

  rmSync(hold.purge);
  const answer = await compacted;
  assert.equal(answer.status, 200, await answer.text());
  assert.doesNotMatch(s.output(), /Overlay flush queue full/);
  rmSync(hold.flush);
  assert.equal(await s.terminate(), 0, s.output());

  s = await start(dataDir);
  const live = await s.collection('live');
  assert.equal(live.num_documents, 11);
  assert.equal(live.overlay.num_documents, 1, 'only x was written after the saved index');
  assert.equal((await (await s.call('/collections/live/documents/x')).json()).title, 'x 9999');
  assert.doesNotMatch(s.output(), / ERROR /);
  assert.equal(await s.terminate(), 0, s.output());
});

test('a shutdown gives up on a store holding only its upkeep, and waits for acknowledged writes however long they take', async () => {
  const dataDir = tempDir('upkeep-stop');
  const hold = holdFiles();
  // The stop waits 200 ms, not 10 s, for what holds nothing acknowledged.
  const env = { HALVEX_TEST_HOLD_PURGE_FILE: hold.purge, HALVEX_TEST_HOLD_FLUSH_FILE: hold.flush, HALVEX_TEST_UNACKNOWLEDGED_WAIT_MS: '200' };
  let s = await start(dataDir, env);
  assert.equal((await s.send('POST', '/collections', realtime('live'))).status, 200);
  await s.importJson('live', docs('a', 4));

  // The store is held with nothing but the purge of rows the saved index holds: no loss.
  const { answer: compacted } = await compactHeldBeforePurge(s, hold);
  writeFileSync(hold.flush, '');
  rmSync(hold.purge);
  await s.waitForLog(/Overlay flush held collection=live operations=1/g);
  assert.equal((await compacted).status, 200);
  assert.equal(await s.terminate(), 0, s.output());
  assert.doesNotMatch(s.output(), / ERROR /);
  assert.match(s.output(), /WARN halvex_server: Shutdown gave up waiting for overlay stores holding no acknowledged writes overlay_stores_not_closed=1/);
  rmSync(hold.flush);

  s = await start(dataDir, env);
  assert.equal((await s.collection('live')).num_documents, 4);
  assert.doesNotMatch(s.output(), / ERROR /);

  // The store is held with three acknowledged writes: the stop waits past every limit, says
  // what is left, and writes them once the store moves again.
  writeFileSync(hold.flush, '');
  await s.importJson('live', docs('b', 3));
  await s.waitForLog(/Overlay flush held collection=live operations=3/g);
  const exited = s.terminate();
  const left = /INFO halvex_server: Shutdown waits for acknowledged writes and saves to reach disk unwritten_overlay_operations=3 overlay_stores_writing=1 background_jobs=\d+ unanswered_writes=0\n/g;
  await s.waitForLog(left, 1, exited);
  rmSync(hold.flush);
  assert.equal(await exited, 0, s.output());
  assert.match(s.output(), /INFO halvex_server: Halvex shut down cleanly\n/);
  assert.doesNotMatch(s.output(), / ERROR |Shutdown gave up/);

  s = await start(dataDir);
  assert.equal((await s.collection('live')).num_documents, 7);
  for (const id of ['b0', 'b1', 'b2']) assert.equal((await s.call(`/collections/live/documents/${id}`)).status, 200, id);
  assert.equal(await s.terminate(), 0, s.output());
});

test('a realtime collection whose overlay store creation a kill cut short starts empty, and no loss is logged', async () => {
  const hold = holdFiles();
  const lost = /its documents are lost/;

  // Created by a request: the kill leaves the name free, and a new collection of that name.
  let dataDir = tempDir('upkeep-create');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_STORE_CREATE_FILE: hold.create });
  writeFileSync(hold.create, '');
  const unanswered = s.send('POST', '/collections', realtime('live')).catch(() => null);
  await s.waitForLog(/Overlay store creation held/g);
  await s.kill();
  await unanswered;
  rmSync(hold.create);
  s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', realtime('live'))).status, 200);
  assert.doesNotMatch(s.output(), lost);
  await s.kill();
  s = await start(dataDir);
  assert.doesNotMatch(s.output(), lost);
  await s.importJson('live', docs('a', 2));
  assert.equal(await s.terminate(), 0, s.output());
  s = await start(dataDir);
  assert.equal((await s.collection('live')).num_documents, 2);
  assert.doesNotMatch(s.output(), / ERROR /);
  assert.equal(await s.terminate(), 0, s.output());

  // Created at start-up in place of a store moved aside as unreadable (that loss is logged).
  dataDir = tempDir('upkeep-recreate');
  s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', realtime('live'))).status, 200);
  await s.importJson('live', docs('a', 2));
  assert.equal(await s.terminate(), 0, s.output());
  writeFileSync(join(dataDir, 'overlays', 'live.db'), 'not a database, and longer than nothing');
  writeFileSync(hold.create, '');
  const held = spawnHalvex(['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr',
    `127.0.0.1:${await freePort()}`, '--data-dir', dataDir, '--api-key', KEY],
  { env: { HALVEX_TEST_HOLD_STORE_CREATE_FILE: hold.create } });
  await held.waitFor(/Overlay store creation held/);
  assert.match(held.output(), /ERROR halvex::persistence::overlay: Moved unreadable overlay store aside/);
  held.child.kill('SIGKILL');
  await held.closed;
  rmSync(hold.create);
  s = await start(dataDir);
  assert.doesNotMatch(s.output(), / ERROR /);
  assert.equal((await s.collection('live')).num_documents, 0);
  await s.importJson('live', docs('b', 1));
  assert.equal(await s.terminate(), 0, s.output());
});

test("a suspend purges the folds its save holds: the resume recovers no row the index already holds", async () => {
  const dataDir = tempDir('upkeep-suspend');
  const hold = holdFiles();
  const s = await start(dataDir, { HALVEX_TEST_HOLD_PURGE_FILE: hold.purge });
  try {
    assert.equal((await s.send('POST', '/collections', realtime('live'))).status, 200);
    await s.importJson('live', docs('a', 10));
    // The compaction has folded and saved; its purge waits, and then finds the collection
    // suspended.
    const { answer: compacted } = await compactHeldBeforePurge(s, hold);
    let r = await s.call('/collections/live/suspend', { method: 'POST' });
    assert.equal(r.status, 200, await r.text());
    rmSync(hold.purge);
    assert.equal((await compacted).status, 200);
    r = await s.call('/collections/live/resume', { method: 'POST' });
    assert.equal(r.status, 200, await r.text());
    const live = await s.collection('live');
    assert.deepEqual([live.num_documents, live.overlay.num_documents], [10, 0], JSON.stringify(live));
    assert.doesNotMatch(s.output(), /Recovered overlay \(resume\)/);
  } finally {
    rmSync(hold.purge, { force: true });
    assert.equal(await s.terminate(), 0, s.output());
  }
});

test('an overlay a resume leaves past its limit folds itself, and writes are taken again', async () => {
  const dataDir = tempDir('upkeep-resume-full');
  const build = join(tempDir('hold'), 'build');
  const s = await start(dataDir, { HALVEX_TEST_HOLD_BUILD_FILE: build });
  try {
    assert.equal((await s.send('POST', '/collections', realtime('live'))).status, 200);
    // The import's compaction is held before it folds: the suspend saves none of the import
    // in the index, and the store keeps all of it.
    writeFileSync(build, '');
    await s.importJson('live', docs('a', 10000));
    await s.waitForLog(/Index build held collection=live/g);
    let r = await s.call('/collections/live/suspend', { method: 'POST' });
    assert.equal(r.status, 200, await r.text());
    rmSync(build);
    await s.waitForLog(/Auto-compaction completed \(HTTP import\) collection=live/g);
    r = await s.call('/collections/live/resume', { method: 'POST' });
    assert.equal(r.status, 200, await r.text());
    assert.match(s.output(), /Recovered overlay \(resume\) collection=live docs=10000/);
    // Past 9,999 overlay documents writes are refused until a compaction: the resume starts it.
    await s.waitForLog(/Auto-compaction completed \(HTTP import\) collection=live/g, 2);
    r = await s.send('PATCH', '/collections/live/documents/a1', { title: 'patched' });
    assert.equal(r.status, 200, await r.text());
    const live = await s.collection('live');
    assert.equal(live.num_documents, 10000, JSON.stringify(live));
  } finally {
    rmSync(build, { force: true });
    assert.equal(await s.terminate(), 0, s.output());
  }
});
