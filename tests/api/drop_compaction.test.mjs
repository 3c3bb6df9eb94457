// A compaction that ends after its collection was dropped writes nothing under the name: the
// drop leaves no file behind for a later creation of the name to move aside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, stopChild, tempDir } from './harness.mjs';

const KEY = 'drop-compaction-key';
const json = { 'content-type': 'application/json' };

// Whether the name is created again before or after the held compaction goes on.
for (const early of [false, true]) {
  test(`a compaction held across a drop leaves no file under the name (created again ${early ? 'before' : 'after'} it goes on)`, async () => {
    const dataDir = tempDir('drop-compaction');
    const hold = join(tempDir('drop-compaction-hold'), 'hold');
    // Every text column spills to a file, so a compaction's build writes under the name.
    const s = await startOn(dataDir, {
      env: { HALVEX_TEST_HOLD_BUILD_FILE: hold, HALVEX_TEXT_MAPPED_THRESHOLD_MB: '0' }, apiKey: KEY,
    });
    const send = (method, path, body) => s.call(path, { method, headers: json, body: body === undefined ? undefined : JSON.stringify(body) });
    const waitForLog = async (pattern) => {
      const until = Date.now() + 20000;
      while (!pattern.test(s.output())) {
        if (Date.now() > until) throw new Error(`never logged ${pattern}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    const owned = () => ['indexes', 'text', 'overlays', 'unlisted'].flatMap((area) =>
      (existsSync(join(dataDir, area)) ? readdirSync(join(dataDir, area)) : [])
        .filter((e) => e.startsWith('books')).map((e) => `${area}/${e}`));
    try {
      writeFileSync(hold, '');
      const schema = { name: 'books', index_mode: 'realtime', fields: [{ name: 'title', type: 'string' }] };
      assert.equal((await send('POST', '/collections', schema)).status, 200);
      const lines = Array.from({ length: 1200 }, (_, i) => JSON.stringify({ id: `d${i}`, title: `book ${i}` }));
      const r = await s.call('/collections/books/documents/import?action=upsert', {
        method: 'POST', headers: { 'content-type': 'text/plain' }, body: lines.join('\n'),
      });
      assert.equal(r.status, 200);
      await waitForLog(/Index build held/);
      assert.equal((await send('DELETE', '/collections/books')).status, 200);
      if (early) {
        await waitForLog(/Collection delete cleanup done/);
        assert.equal((await send('POST', '/collections', schema)).status, 200);
      }
      rmSync(hold);
      await waitForLog(/Auto-compaction completed/);
      await waitForLog(/Collection delete cleanup done/);
      if (early) {
        // Only the new collection's own (empty) overlay store and its empty index directory.
        const indexDir = join(dataDir, 'indexes', 'books');
        if (existsSync(indexDir)) assert.deepEqual(readdirSync(indexDir), []);
        assert.deepEqual(owned().filter((e) => !e.startsWith('overlays/books.db') && e !== 'indexes/books'), []);
      } else {
        assert.deepEqual(owned(), []);
        assert.equal((await send('POST', '/collections', schema)).status, 200);
      }
      assert.doesNotMatch(s.output(), /Moved aside the files/);
      assert.equal((await (await s.call('/collections/books')).json()).num_documents, 0);
    } finally {
      rmSync(hold, { force: true });
      await stopChild(s.child);
    }
  });
}
