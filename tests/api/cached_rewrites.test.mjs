// A cached answer keeps nothing alive but its text: a client that rewrites one large document
// and runs a small cached search after each write leaves the server holding one version of the
// document, not one per cached answer, on a realtime and on a batch collection; and each
// search answers from the collection as the write left it, never from an older snapshot's
// entry. The figure is the kernel's (VmRSS of /proc), compared with a generous margin; blocks
// from 128 KiB are mapped and unmapped one by one (GLIBC_TUNABLES), so that it shows what the
// server holds rather than what its allocator keeps for reuse.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { startServer } from './harness.mjs';

const MiB = 1 << 20;
// Rounds of one 2 MiB write and one cached search, after the warm-up's: 80 MiB of versions if
// each were kept. A realtime collection's overlay and its compactions take some rounds to
// settle.
const WARM_UP = { realtime: 20, batch: 5 };
const ROUNDS = 40;
const json = { 'content-type': 'application/json' };

function residentBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

let s;
before(async () => {
  s = await startServer({ env: { GLIBC_TUNABLES: 'glibc.malloc.mmap_threshold=131072' } });
});
after(async () => {
  await s?.stop();
});

for (const mode of ['realtime', 'batch']) {
  test(`rewrites between cached searches keep one version of the document (${mode})`, async () => {
    const name = `notes_${mode}`;
    let r = await s.fetch('/collections', {
      method: 'POST', headers: json,
      body: JSON.stringify({
        name, index_mode: mode,
        fields: [{ name: 'title', type: 'string' }, { name: 'body', type: 'string', index: false }],
      }),
    });
    assert.equal(r.status, 200, await r.text());
    // Random text, so that no store compresses the versions away.
    const body = randomBytes(1.5 * MiB).toString('base64');
    const search = `/collections/${name}/documents/search?q=*&query_by=title&use_cache=true&exclude_fields=body`;
    const round = async (i) => {
      const w = await s.fetch(`/collections/${name}/documents/import?action=upsert`, {
        method: 'POST', body: JSON.stringify({ id: 'big', title: `v${i}`, body: `${i} ${body}` }),
      });
      assert.equal(w.status, 200);
      assert.equal(JSON.parse(await w.text()).success, true);
      const q = await s.fetch(search);
      const text = await q.text();
      assert.equal(q.status, 200, text);
      // The answer of the collection as this write left it.
      assert.equal(JSON.parse(text).hits[0].document.title, `v${i}`);
      assert.ok(text.length < 4096);
    };
    // Rounds first, so that the figure compared holds what any server keeps.
    for (let i = 0; i < WARM_UP[mode]; i++) await round(i);
    const before = residentBytes(s.child.pid);
    for (let i = WARM_UP[mode]; i < WARM_UP[mode] + ROUNDS; i++) await round(i);
    // A realtime collection's overlay store queue holds the versions written within its flush
    // interval (1 s) until it commits them: how many that is depends on the machine's speed, so
    // the figure is read until the queue has let them go, under a guard that names itself.
    let grown = residentBytes(s.child.pid) - before;
    for (const guard = Date.now() + 30_000; grown >= 40 * MiB && Date.now() < guard;) {
      await new Promise((r) => setTimeout(r, 200));
      grown = residentBytes(s.child.pid) - before;
    }
    assert.ok(grown < 40 * MiB, `${ROUNDS} rewrites of 2 MiB with cached searches grew the server by ${(grown / MiB).toFixed(1)} MiB, still so 30 s after the last (the guard)`);
  });
}
