// Answers that say what happened: a write is not cut by the request time-out, failed
// registry writes name their files inside the data directory once, a snapshot path the
// client got wrong is a 400, a collection name no file can carry is refused at creation, and
// the binary import refuses the documents the JSON import refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startOn, stopChild, tempDir } from './harness.mjs';

const KEY = 'honest-answers-key';
const json = { 'content-type': 'application/json' };

// Starts the binary on `dataDir` and resolves once /health answers.
async function start(dataDir, { args = [], env = {} } = {}) {
  const { call, child, output } = await startOn(dataDir, { args, env, apiKey: KEY });
  return {
    call,
    output,
    send: (method, path, body) => call(path, { method, headers: json, body: JSON.stringify(body) }),
    importLines: (name, lines) => call(`/collections/${name}/documents/import?action=upsert`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: lines.join('\n'),
    }),
    async count(name) {
      const r = await call(`/collections/${name}`);
      assert.equal(r.status, 200, name);
      return (await r.json()).num_documents;
    },
    stop: () => stopChild(child),
  };
}

const schema = (name, mode = 'batch') => ({
  name,
  index_mode: mode,
  fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }],
});

test('a write past the request time-out answers its outcome, and what it answered is kept', async () => {
  const dataDir = tempDir('timeout');
  // The request time-out is 3 ms here (the least there is): were writes cut by it, the
  // import below would answer 408.
  let s = await start(dataDir, { args: ['--query-timeout-ms', '1'] });
  let r = await s.send('POST', '/collections', schema('books'));
  assert.equal(r.status, 200, await r.text());
  const lines = Array.from({ length: 20000 }, (_, i) => JSON.stringify({ id: `d${i}`, title: `book ${i}`, n: i }));
  r = await s.importLines('books', lines);
  assert.equal(r.status, 200);
  const results = (await r.text()).split('\n');
  assert.equal(results.length, lines.length);
  assert.ok(results.every((l) => l === '{"success": true}'), results.find((l) => l !== '{"success": true}'));
  await s.stop();

  s = await start(dataDir);
  assert.equal(await s.count('books'), 20000);
  await s.stop();
});

test('failed registry writes name their files inside the data directory, and say so once', async () => {
  const dataDir = tempDir('registry');
  const trigger = join(tempDir('trigger'), 'disk-full');
  const s = await start(dataDir, { env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  assert.equal((await s.send('POST', '/collections', schema('books'))).status, 200);
  writeFileSync(trigger, '');  // every file write fails from here
  const cases = [
    ['POST', '/collections', schema('more'), 'collections', 'collections.json'],
    ['PATCH', '/collections/books', { fields: [{ name: 'extra', type: 'string', optional: true }] },
      'collections', 'collections.json'],
    ['PUT', '/aliases/shelf', { collection_name: 'books' }, 'aliases', 'aliases.json'],
    ['PUT', '/presets/p', { value: { q: 'x' } }, 'presets', 'presets.json'],
  ];
  for (const [method, path, body, what, file] of cases) {
    const r = await s.send(method, path, body);
    const { message } = await r.json();
    assert.equal(r.status, 500, `${method} ${path}: ${message}`);
    assert.ok(message.startsWith(`Failed to persist ${what}: `), message);
    assert.equal(message.split('Failed to persist').length, 2, message);
    assert.ok(!message.includes(dataDir), message);
    assert.ok(message.includes(` ${file}.`), message);
  }
  rmSync(trigger);
  await s.stop();
});

test('a snapshot path the client got wrong answers 400, and logs no error', async () => {
  const dataDir = tempDir('snapshot');
  const s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', schema('books'))).status, 200);
  const out = tempDir('snapshot-out');
  writeFileSync(join(out, 'file'), 'x');
  mkdirSync(join(out, 'other'));
  writeFileSync(join(out, 'other', 'notes.txt'), 'mine');
  const cases = [
    [join(out, 'file'), /exists and is not a directory\.$/],
    [join(out, 'file', 'below'), /a part of it is not a directory\.$/],
    [join(out, 'other'), /exists and is not a snapshot of the data directory\.$/],
    [`${join(out, 'nul')}\0x`, /^snapshot_path must not hold a NUL character\.$/],
    [join(out, 'x'.repeat(5000)), /^snapshot_path is too long\.$/],
    [join(out, 'y'.repeat(250)), /^snapshot_path is too long\.$/],
  ];
  const logged = s.output().length;
  for (const [path, message] of cases) {
    const r = await s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(path)}`, { method: 'POST' });
    const text = (await r.json()).message;
    assert.equal(r.status, 400, `${path.slice(0, 80)}: ${text}`);
    assert.match(text, message);
  }
  assert.doesNotMatch(s.output().slice(logged), / ERROR /);
  // Nothing of the refused snapshots was written.
  assert.deepEqual(readdirSync(out).sort(), ['file', 'other']);
  assert.deepEqual(readdirSync(join(out, 'other')), ['notes.txt']);
  const good = await s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(join(out, 'good'))}`, { method: 'POST' });
  assert.equal(good.status, 200);
  await s.stop();
});

test('a collection name no file can carry is refused at creation; the longest one works', async () => {
  const dataDir = tempDir('names');
  const s = await start(dataDir);
  const tooLong = /^Collection name is too long: \d+ bytes, at most 224 allowed\.$/;
  // Bytes count, not characters: "é" is two.
  for (const name of ['a'.repeat(225), 'b'.repeat(300), '\u00e9'.repeat(113)]) {
    for (const mode of ['batch', 'realtime']) {
      const r = await s.send('POST', '/collections', schema(name, mode));
      assert.equal(r.status, 400, `${name.length} ${mode}`);
      assert.match((await r.json()).message, tooLong);
    }
  }
  const longest = ['c'.repeat(224), '\u00e9'.repeat(112)];
  for (const [i, name] of longest.entries()) {
    const mode = i === 0 ? 'realtime' : 'batch';
    assert.equal((await s.send('POST', '/collections', schema(name, mode))).status, 200, mode);
    const path = `/collections/${encodeURIComponent(name)}/documents`;
    assert.equal((await s.send('POST', path, { id: '1', title: 'kept', n: 1 })).status, 201, mode);
    assert.equal(await s.count(encodeURIComponent(name)), 1);
  }
  const snap = join(tempDir('names-out'), 'copy');
  const r = await s.call(`/operations/snapshot?snapshot_path=${encodeURIComponent(snap)}`, { method: 'POST' });
  assert.equal(r.status, 200, await r.text());
  await s.stop();
});

// One binary record (big-endian), as the import-binary payload holds it.
function record(fields, doc) {
  const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
  const f64 = (v) => { const b = Buffer.alloc(8); b.writeDoubleBE(v); return b; };
  const f32 = (v) => { const b = Buffer.alloc(4); b.writeFloatBE(v); return b; };
  const id = Buffer.from(String(doc.id));
  const parts = [u16(id.length), id, Buffer.from([0]), u16(fields.length)];
  for (const f of fields) {
    const v = doc[f.name];
    if (v === undefined || v === null) { parts.push(Buffer.from([0])); continue; }
    parts.push(Buffer.from([1]));
    if (f.type === 'string') { const t = Buffer.from(v); parts.push(u32(t.length), t); }
    else if (f.type === 'float') parts.push(f64(v));
    else if (f.type === 'geopoint') parts.push(f64(v[0]), f64(v[1]));
    else if (f.type === 'float[]') parts.push(u16(v.length), ...v.map(f32));
    else if (f.type === 'geopoint[]') parts.push(u16(v.length), ...v.flatMap(([a, b]) => [f64(a), f64(b)]));
    else throw new Error(`unsupported type ${f.type}`);
  }
  return Buffer.concat(parts);
}

function hvbf(fields, docs) {
  const h = Buffer.alloc(16);
  h.write('HVBF', 0, 'latin1');
  h.writeUInt32LE(1, 4);
  h.writeUInt32LE(docs.length, 8);
  return Buffer.concat([h, ...docs.map((d) => record(fields, d))]);
}

test('import-binary refuses the documents the JSON import refuses, with its texts', async () => {
  const fields = [
    { name: 'title', type: 'string' },
    { name: 'price', type: 'float', optional: true },
    { name: 'loc', type: 'geopoint', optional: true },
    { name: 'vec', type: 'float[]', num_dim: 2, optional: true },
    { name: 'spots', type: 'geopoint[]', optional: true },
  ];
  const s = await start(tempDir('binary'));
  for (const mode of ['batch', 'realtime']) {
    assert.equal((await s.send('POST', '/collections', { name: mode, index_mode: mode, fields })).status, 200);
  }
  const good = { id: 'ok', title: 'fine', price: 2.5, loc: [48.85, 2.35], vec: [0.5, 1], spots: [[-90, -180], [90, 180]] };
  // [document, fault; json: the JSON import answers the same fault for it]
  const cases = [
    [{ id: '', title: 't' }, 'Document id cannot be empty', true],
    [{ id: 'x' }, "Required field 'title' is missing", true],
    [{ id: 'x', title: 't', price: NaN }, "Field 'price': expected a finite float", false],
    [{ id: 'x', title: 't', price: -Infinity }, "Field 'price': expected a finite float", false],
    [{ id: 'x', title: 't', vec: [Infinity, 1] }, "Field 'vec': expected float in array", false],
    [{ id: 'x', title: 't', loc: [91, 0] }, "Field 'loc': latitude 91 is outside [-90, 90]", true],
    [{ id: 'x', title: 't', loc: [0, -180.5] }, "Field 'loc': longitude -180.5 is outside [-180, 180]", true],
    [{ id: 'x', title: 't', loc: [NaN, 0] }, "Field 'loc': latitude nan is outside [-90, 90]", false],
    [{ id: 'x', title: 't', spots: [[0, 0], [-90.5, 0]] }, "Field 'spots': latitude -90.5 is outside [-90, 90]", true],
  ];
  for (const mode of ['batch', 'realtime']) {
    const prefix = mode === 'batch' ? 'Failed to split payload into segments' : 'Failed to decode binary documents';
    for (const [doc, fault, inJson] of cases) {
      const r = await s.call(`/collections/${mode}/documents/import-binary`, { method: 'POST', body: hvbf(fields, [good, doc]) });
      const body = await r.json();
      assert.equal(r.status, 400, `${mode} ${fault}: ${JSON.stringify(body)}`);
      assert.equal(body.message, `${prefix}: document 1: ${fault}`);
      if (!inJson) continue;
      const j = await s.importLines(mode, [JSON.stringify(doc)]);
      assert.equal(j.status, 200);
      assert.deepEqual(JSON.parse(await j.text()), { success: false, error: fault }, `${mode} JSON`);
    }
    assert.equal(await s.count(mode), 0, mode);
    const r = await s.call(`/collections/${mode}/documents/import-binary`, { method: 'POST', body: hvbf(fields, [good]) });
    assert.equal(r.status, 200, await r.text());
  }
  await s.stop();
});

test('a conversation model whose history collection cannot be listed leaves no collection behind', async () => {
  const dataDir = tempDir('history');
  const trigger = join(tempDir('trigger'), 'disk-full');
  let s = await start(dataDir, { env: { HALVEX_TEST_DISK_FULL_FILE: trigger } });
  const history = 'ts_conversation_history_m1';
  const model = { id: 'm1', model_name: 'openai/gpt-4o', max_bytes: 1000 };
  writeFileSync(trigger, '');
  let r = await s.send('POST', '/conversations/models', model);
  assert.equal(r.status, 500, await r.clone().text());
  assert.equal((await s.call(`/collections/${history}`)).status, 404);
  rmSync(trigger);
  // Tried again, the model and its history collection are created and kept together.
  r = await s.send('POST', '/conversations/models', model);
  assert.equal(r.status, 200, await r.clone().text());
  await s.stop();
  s = await start(dataDir);
  assert.equal((await s.call('/conversations/models/m1')).status, 200);
  assert.equal((await s.call(`/collections/${history}`)).status, 200);
  await s.stop();
});
