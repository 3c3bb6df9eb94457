// A snapshot copies no temporary file of a whole-file write ("<name>.<n>.tmp"): such a file is
// renamed or removed at any moment (a schema change rewrites collections.json beside the
// copy), so copying it fails the snapshot when it vanishes, and a copy that holds it is no
// longer a snapshot of the data directory once it has.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startOn, stopChild, tempDir } from './harness.mjs';

test('a snapshot leaves out temporary files and can be taken again into the same path', async () => {
  const dataDir = tempDir('snapshot-temporaries');
  const target = join(tempDir('snapshot-temporaries-target'), 'snap');
  const s = await startOn(dataDir);
  try {
    const created = await s.call('/collections', { method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'books', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }] }) });
    assert.equal(created.status, 200, await created.text());
    const temporaries = ['collections.json.7.tmp', join('overlays', 'books.db.12.tmp')];
    for (const t of temporaries) writeFileSync(join(dataDir, t), 'partial');
    // Names that only look alike are data and are copied.
    writeFileSync(join(dataDir, 'notes.tmp'), 'kept');

    const snapshot = () => s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(target)}`, { method: 'POST' });
    let res = await snapshot();
    assert.equal(res.status, 200, await res.text());
    assert.ok(!readdirSync(target).includes('collections.json.7.tmp'));
    assert.ok(!existsSync(join(target, 'overlays', 'books.db.12.tmp')));
    assert.ok(existsSync(join(target, 'collections.json')));
    assert.ok(existsSync(join(target, 'notes.tmp')));

    // The writes end: their temporaries are gone, and the snapshot path is replaced again.
    for (const t of temporaries) rmSync(join(dataDir, t));
    res = await snapshot();
    assert.equal(res.status, 200, await res.text());
  } finally {
    await stopChild(s.child);
  }
});
