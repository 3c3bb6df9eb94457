// A kill at any step of a realtime collection's schema change loses no acknowledged overlay
// document and brings no deleted one back, then or after a later change back to the other field
// count. HALVEX_TEST_HOLD_SCHEMA_FILE holds a schema change at the step its file names ("before
// collections.json", "after collections.json"), with the collection's writes held, until the
// process is killed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { isDeepStrictEqual } from 'node:util';
import { join } from 'node:path';
import { startOn, tempDir } from './harness.mjs';

const KEY = 'schema-kill-key';
const json = { 'content-type': 'application/json' };
const BOUND_MS = 60000;  // only turns a hang into a failure

const fields = [
  { name: 'title', type: 'string' },
  { name: 'n', type: 'int32' },
  { name: 'note', type: 'string', optional: true },
];
const docOf = (i, title = `t${i}`) => ({ id: `d${i}`, title, n: i, note: `note ${i}` });

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

async function start(dataDir, env = {}) {
  const s = await startOn(dataDir, { env, apiKey: KEY });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
  });
  const send = (method, path, body) => s.call(path, {
    method, headers: json, body: JSON.stringify(body), signal: AbortSignal.timeout(BOUND_MS),
  });
  const waitForLog = async (pattern) => {
    const until = Date.now() + BOUND_MS;
    while (!pattern.test(s.output())) {
      if (Date.now() > until) throw new Error(`never logged ${pattern}:\n${s.output().slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const fieldNames = async () => {
    const r = await s.call('/collections/live');
    assert.equal(r.status, 200);
    return (await r.json()).fields.map((f) => f.name);
  };
  return { ...s, send, waitForLog, fieldNames };
}

// Every document as the writes left it: `gone` ids absent, `titles` overriding, `note` kept
// exactly when the schema has it.
async function assertDocuments(s, context, { gone, titles = {}, hasNote }) {
  const info = await (await s.call('/collections/live')).json();
  assert.equal(info.num_documents, 300 - gone.size, `${context}: num_documents`);
  const wrong = [];
  for (let i = 0; i < 300; i += 25) {
    await Promise.all(Array.from({ length: 25 }, async (_, k) => {
      const id = `d${i + k}`;
      const r = await s.call(`/collections/live/documents/${id}`);
      const body = await r.json();
      if (gone.has(id)) {
        if (r.status !== 404) wrong.push(`${id} is back: ${JSON.stringify(body)}`);
        return;
      }
      const want = docOf(i + k, titles[id]);
      if (!hasNote) delete want.note;
      if (r.status !== 200 || !isDeepStrictEqual(body, want)) {
        wrong.push(`${id}: ${r.status} ${JSON.stringify(body)}`);
      }
    }));
  }
  assert.deepEqual(wrong, [], context);
  const r = await s.call('/collections/live/documents/search?q=*&query_by=title&per_page=1');
  assert.equal((await r.json()).found, 300 - gone.size, `${context}: found`);
}

const changes = {
  'a field added': { forward: { name: 'tag', type: 'string', optional: true }, back: { name: 'tag', type: 'string', drop: true } },
  'a field dropped': { forward: { name: 'note', type: 'string', drop: true }, back: { name: 'note', type: 'string', optional: true } },
};

for (const step of ['before collections.json', 'after collections.json']) {
  for (const [what, change] of Object.entries(changes)) {
    test(`SIGKILL ${step} of a schema change (${what}) keeps every overlay document`, async () => {
      const dataDir = tempDir('schema-kill');
      const hold = join(tempDir('schema-hold'), 'hold');
      let s = await start(dataDir, { HALVEX_TEST_HOLD_SCHEMA_FILE: hold });
      assert.equal((await s.send('POST', '/collections', { name: 'live', index_mode: 'realtime', fields })).status, 200);
      const imported = await s.call('/collections/live/documents/import', {
        method: 'POST', body: Array.from({ length: 300 }, (_, i) => JSON.stringify(docOf(i))).join('\n'),
      });
      assert.equal(imported.status, 200);
      assert.doesNotMatch(await imported.text(), /"success":false/);
      const gone = new Set();
      for (let i = 0; i < 20; i++) {
        assert.equal((await s.call(`/collections/live/documents/d${i}`, { method: 'DELETE' })).status, 200);
        gone.add(`d${i}`);
      }
      // A save waits until the overlay store has written every write before it.
      assert.equal((await s.call('/operations/snapshot', { method: 'POST' })).status, 200);
      const before = await s.fieldNames();

      writeFileSync(hold, `${step}\n`);
      const pending = s.send('PATCH', '/collections/live', { fields: [change.forward] }).catch(() => null);
      await s.waitForLog(/Schema change held/);
      s.child.kill('SIGKILL');
      await s.closed;
      await pending;

      s = await start(dataDir);
      const names = await s.fieldNames();
      const kept = step === 'after collections.json';
      if (!kept) assert.deepEqual(names, before);
      assert.equal(names.includes('tag'), kept && what === 'a field added');
      assert.equal(names.includes('note'), !(kept && what === 'a field dropped'));
      await assertDocuments(s, `after the kill ${step}`, { gone, hasNote: names.includes('note') });
      assert.doesNotMatch(s.output(), /undecodable|corrupt overlay/i);

      // Newer state, then a change to the other of the two field lists: nothing older returns.
      for (let i = 20; i < 30; i++) {
        assert.equal((await s.call(`/collections/live/documents/d${i}`, { method: 'DELETE' })).status, 200);
        gone.add(`d${i}`);
      }
      const r = await s.send('PATCH', '/collections/live/documents/d30', { title: 'newer' });
      assert.equal(r.status, 200, await r.text());
      const other = await s.send('PATCH', '/collections/live', { fields: [kept ? change.back : change.forward] });
      assert.equal(other.status, 200, await other.text());
      s.child.kill('SIGTERM');
      assert.equal(await s.closed, 0, s.output());

      s = await start(dataDir);
      const last = await s.fieldNames();
      assert.equal(last.length, kept ? before.length : before.length + (what === 'a field added' ? 1 : -1));
      // A field dropped and added again comes back without its old values.
      const hasNote = last.includes('note') && what !== 'a field dropped';
      await assertDocuments(s, 'after the change back', { gone, titles: { d30: 'newer' }, hasNote });
      assert.doesNotMatch(s.output(), /undecodable|corrupt overlay/i);
      s.child.kill('SIGTERM');
      assert.equal(await s.closed, 0, s.output());
    });
  }
}

test('a field dropped by a change SIGKILL cut short after collections.json keeps no value when added again', async () => {
  const dataDir = tempDir('schema-kill-drop');
  const hold = join(tempDir('schema-hold'), 'hold');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_SCHEMA_FILE: hold });
  assert.equal((await s.send('POST', '/collections', { name: 'live', index_mode: 'realtime', fields })).status, 200);
  const imported = await s.call('/collections/live/documents/import', {
    method: 'POST', body: Array.from({ length: 300 }, (_, i) => JSON.stringify(docOf(i))).join('\n'),
  });
  assert.equal(imported.status, 200);
  assert.doesNotMatch(await imported.text(), /"success":false/);
  assert.equal((await s.call('/operations/snapshot', { method: 'POST' })).status, 200);

  writeFileSync(hold, 'after collections.json\n');
  const pending = s.send('PATCH', '/collections/live', { fields: [changes['a field dropped'].forward] }).catch(() => null);
  await s.waitForLog(/Schema change held/);
  s.child.kill('SIGKILL');
  await s.closed;
  await pending;

  // Added again straight after the restart, no write between: the store holds no old value.
  s = await start(dataDir);
  assert.ok(!(await s.fieldNames()).includes('note'));
  const back = await s.send('PATCH', '/collections/live', { fields: [changes['a field dropped'].back] });
  assert.equal(back.status, 200, await back.text());
  s.child.kill('SIGKILL');
  await s.closed;

  s = await start(dataDir);
  assert.ok((await s.fieldNames()).includes('note'));
  await assertDocuments(s, 'after the field came back', { gone: new Set(), hasNote: false });
  s.child.kill('SIGTERM');
  assert.equal(await s.closed, 0, s.output());
});

test('a schema change answers once collections.json holds it, whatever rewrites another change makes meanwhile', async () => {
  const dataDir = tempDir('schema-file-race');
  const hold = join(tempDir('schema-hold'), 'hold');
  const trigger = join(tempDir('trigger'), 'disk-full');
  let s = await start(dataDir, { HALVEX_TEST_HOLD_SCHEMA_FILE: hold, HALVEX_TEST_DISK_FULL_FILE: trigger });
  assert.equal((await s.send('POST', '/collections', { name: 'live', index_mode: 'batch', fields })).status, 200);

  writeFileSync(hold, 'after collections.json\n');
  const change = s.send('PATCH', '/collections/live', { fields: [changes['a field added'].forward] });
  await s.waitForLog(/Schema change held/);
  // Another collection's creation rewrites collections.json while the change is held between
  // its write and its swap (or waits for the swap), then the disk fills: no later rewrite can
  // mend an entry that creation listed.
  const other = s.send('POST', '/collections', { name: 'other', fields });
  await Promise.race([other, new Promise((r) => setTimeout(r, 1000))]);
  writeFileSync(hold, '');
  writeFileSync(trigger, '');
  const changed = await change;
  assert.equal(changed.status, 200, await changed.text());
  const created = await other;
  assert.ok(created.status === 200 || created.status === 500, await created.text());
  rmSync(trigger);
  s.child.kill('SIGKILL');
  await s.closed;

  s = await start(dataDir);
  assert.ok((await s.fieldNames()).includes('tag'), 'the change answered 200');
  assert.equal((await s.call('/collections/other')).status, created.status === 200 ? 200 : 404);
  s.child.kill('SIGTERM');
  assert.equal(await s.closed, 0, s.output());
});
