// Collection lifecycle: schema change, drop, suspend and resume, compaction on request.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  answer, boot, book, books, createBooks, foundIds, importDocs, newDataDir, removeDataDir,
} from './lifecycle_helpers.mjs';

const servers = [];
const dirs = [];
async function server(options, dir = newDataDir()) {
  if (!dirs.includes(dir)) dirs.push(dir);
  const s = await boot(dir, options);
  servers.push(s);
  return s;
}
after(async () => {
  for (const s of servers) s.kill();
  for (const d of dirs) removeDataDir(d);
});

// collections.json made unwritable: a directory in its place.
function blockCollectionsFile(dir) {
  const path = join(dir, 'collections.json');
  const saved = readFileSync(path);
  rmSync(path);
  mkdirSync(path);
  return () => {
    rmSync(path, { recursive: true });
    return saved;
  };
}

test('schema change: errors, then a change that keeps every document', async () => {
  const s = await server();
  await createBooks(s, 'books', 'batch', 30);

  const unusable = [{}, { fields: [] }, { metadata: null }];
  for (const body of unusable) {
    for (const name of ['books', 'missing']) {
      assert.deepEqual(await answer(await s.send('PATCH', `/collections/${name}`, body)), [400,
        '{"message":"PATCH body must contain `fields`, `metadata`, `synonym_sets`, or `curation_sets`."}']);
    }
  }
  const many = Array.from({ length: 253 }, (_, i) => ({ name: `f${i}`, type: 'int32', optional: true }));
  const refused = [
    [{ fields: [{ name: 'id', type: 'string' }] }, '`id` is a reserved field name and cannot be used.'],
    [{ fields: many }, 'Schema has 257 fields, exceeding the maximum of 256.'],
    [{ fields: [{ name: 'price', type: 'int32' }] },
      'Cannot change type of field `price` from `float` to `int32`. Drop and re-add the field instead.'],
    [{ fields: [{ name: 'title', type: 'string', drop: true }, { name: 'author', type: 'string', drop: true },
      { name: 'price', type: 'float', drop: true }, { name: 'year', type: 'int32', drop: true }] },
    'Cannot drop all fields from a collection.'],
  ];
  for (const [body, message] of refused) {
    assert.deepEqual(await answer(await s.send('PATCH', '/collections/books', body)), [400, JSON.stringify({ message })]);
  }
  assert.deepEqual(await answer(await s.send('PATCH', '/collections/missing', { metadata: { a: 1 } })),
    [404, '{"message":"Collection `missing` not found."}']);
  const noType = await s.send('PATCH', '/collections/books', { fields: [{ name: 'x', drop: true }] });
  assert.equal(noType.status, 422);
  assert.match(await noType.text(), /^Failed to deserialize the JSON body into the target type: fields\[0\]: missing field `type`/);

  // Nothing refused changed anything.
  const before = await (await s.call('/collections/books')).json();
  assert.deepEqual(before.fields.map((f) => f.name), ['title', 'author', 'price', 'year']);

  const changed = await s.send('PATCH', '/collections/books', {
    fields: [{ name: 'pages', type: 'int32', optional: true }, { name: 'author', type: 'string', drop: true }],
    metadata: { shelf: 3 },
  });
  assert.equal(changed.status, 200);
  const described = await changed.json();
  assert.deepEqual(described.fields.map((f) => f.name), ['title', 'price', 'year', 'pages']);
  assert.deepEqual(described.metadata, { shelf: 3 });
  assert.equal(described.num_documents, 30);
  assert.deepEqual(await foundIds(s, 'books'), books(30).map((b) => b.id).sort());
  const doc = await (await s.call('/collections/books/documents/b4')).json();
  assert.deepEqual(doc, { id: 'b4', price: 6, title: 'Book 4', year: 1994 });
  // collections.json holds the new schema.
  const file = JSON.parse(readFileSync(join(s.dataDir, 'collections.json'), 'utf8'));
  assert.deepEqual(file.find((e) => e.name === 'books').fields.map((f) => f.name), ['title', 'price', 'year', 'pages']);

  // An unwritable collections.json refuses the change and keeps the old schema.
  const unblock = blockCollectionsFile(s.dataDir);
  const failed = await s.send('PATCH', '/collections/books', { fields: [{ name: 'isbn', type: 'string', optional: true }] });
  assert.equal(failed.status, 500);
  assert.match((await failed.json()).message, /^Failed to persist collections: /);
  unblock();
  const kept = await (await s.call('/collections/books')).json();
  assert.deepEqual(kept.fields.map((f) => f.name), ['title', 'price', 'year', 'pages']);
  assert.equal(kept.num_documents, 30);
  await s.stop();
});

test('schema change of a realtime collection keeps overlay documents and tombstones, also after a restart', async () => {
  const dir = newDataDir();
  let s = await server({}, dir);
  await createBooks(s, 'live', 'realtime', 0);
  await importDocs(s, 'live', books(6));
  assert.equal((await s.send('POST', '/collections/live/documents/compact')).status, 200);
  // In the overlay only: an upsert of a new id, a replacement, a deletion.
  assert.equal((await s.send('POST', '/collections/live/documents', book(6))).status, 201);
  assert.equal((await s.send('PATCH', '/collections/live/documents/b1', { title: 'Changed' })).status, 200);
  assert.equal((await s.send('DELETE', '/collections/live/documents/b2')).status, 200);

  const changed = await s.send('PATCH', '/collections/live', { fields: [{ name: 'pages', type: 'int32', optional: true }] });
  assert.equal(changed.status, 200);
  const expected = ['b0', 'b1', 'b3', 'b4', 'b5', 'b6'];
  assert.deepEqual(await foundIds(s, 'live'), expected);
  assert.equal((await (await s.call('/collections/live/documents/b1')).json()).title, 'Changed');
  assert.equal((await s.call('/collections/live/documents/b2')).status, 404);
  // Later writes reach the overlay store under the new schema.
  assert.equal((await s.send('POST', '/collections/live/documents', { ...book(7), pages: 120 })).status, 201);
  await s.stop();

  s = await server({}, dir);
  assert.deepEqual(await foundIds(s, 'live'), [...expected, 'b7']);
  assert.equal((await (await s.call('/collections/live/documents/b7')).json()).pages, 120);
  assert.equal((await s.call('/collections/live/documents/b2')).status, 404);
  await s.stop();
});

test('drop: disabled, refused while aliased, refused when collections.json cannot be written, then done', async () => {
  const off = await server({ env: { HALVEX_ALLOW_DROP_COLLECTION: 'false' } });
  await createBooks(off, 'books', 'batch', 3);
  const disabled = JSON.stringify({ message: 'Collection deletion is disabled on this server. Enable it via `allow_drop_collection = true` in halvex.toml, HALVEX_ALLOW_DROP_COLLECTION=true, or the --allow-drop-collection flag.' });
  for (const name of ['books', 'missing']) {
    assert.deepEqual(await answer(await off.send('DELETE', `/collections/${name}`)), [403, disabled]);
  }
  assert.equal((await off.call('/collections/books')).status, 200);
  await off.stop();

  const s = await server({ args: ['--allow-drop-collection'] });
  await createBooks(s, 'books', 'batch', 30);
  await createBooks(s, 'books_text_x', 'batch', 2);
  assert.equal((await s.send('PUT', '/aliases/b', { collection_name: 'books' })).status, 200);
  const aliased = '{"message":"Cannot delete collection `books`: it has active aliases: b. Delete the aliases first."}';
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/books')), [400, aliased]);
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/b')), [400, aliased]);
  assert.equal((await s.send('DELETE', '/aliases/b')).status, 200);
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/nope')), [404, '{"message":"Collection `nope` not found."}']);

  const unblock = blockCollectionsFile(s.dataDir);
  // A collection that could not be written down is not created.
  const unsaved = await s.send('POST', '/collections', { name: 'fresh', fields: [{ name: 'title', type: 'string' }] });
  assert.equal(unsaved.status, 500);
  assert.match((await unsaved.json()).message, /^Failed to persist collections: /);
  assert.equal((await s.call('/collections/fresh')).status, 404);
  const failed = await s.send('DELETE', '/collections/books');
  assert.equal(failed.status, 500);
  assert.match((await failed.json()).message, /^Failed to persist collections: /);
  unblock();
  assert.equal((await s.call('/collections/books')).status, 200);
  assert.equal((await foundIds(s, 'books')).length, 30);
  assert.ok(existsSync(join(s.dataDir, 'indexes', 'books')));

  const dropped = await s.send('DELETE', '/collections/books');
  assert.equal(dropped.status, 200);
  const description = await dropped.json();
  assert.equal(description.name, 'books');
  assert.equal(description.num_documents, 30);
  assert.equal((await s.call('/collections/books')).status, 404);
  const file = JSON.parse(readFileSync(join(s.dataDir, 'collections.json'), 'utf8'));
  assert.deepEqual(file.map((e) => e.name), ['books_text_x']);
  await s.waitForLog(/Collection delete cleanup done.*books(?!_)/);
  assert.ok(!existsSync(join(s.dataDir, 'indexes', 'books')));
  assert.ok(existsSync(join(s.dataDir, 'indexes', 'books_text_x')));
  assert.equal((await foundIds(s, 'books_text_x')).length, 2);
  // The name is free again, and starts empty.
  await createBooks(s, 'books', 'batch', 0);
  assert.equal((await (await s.call('/collections/books')).json()).num_documents, 0);
  await s.stop();
});

test('a dropped realtime collection leaves no overlay store behind', async () => {
  const s = await server();
  await createBooks(s, 'live', 'realtime', 0);
  await importDocs(s, 'live', books(4));
  assert.equal((await s.send('DELETE', '/collections/live')).status, 200);
  await s.waitForLog(/Collection delete cleanup done/);
  assert.ok(!existsSync(join(s.dataDir, 'overlays', 'live.db')));
  await createBooks(s, 'live', 'realtime', 0);
  assert.deepEqual(await foundIds(s, 'live'), []);
  await s.stop();
});

test('suspend and resume', async () => {
  const dir = newDataDir();
  let s = await server({}, dir);
  await createBooks(s, 'books', 'batch', 30);
  await createBooks(s, 'live', 'realtime', 0);
  await createBooks(s, 'volatile', 'batch', 1, { persistence_enabled: false });
  await importDocs(s, 'live', books(5));
  assert.equal((await s.send('POST', '/collections/live/documents/compact')).status, 200);
  // Written just before the suspend: in the overlay only.
  assert.equal((await s.send('POST', '/collections/live/documents', book(5))).status, 201);
  assert.equal((await s.send('DELETE', '/collections/live/documents/b0')).status, 200);

  assert.deepEqual(await answer(await s.send('POST', '/collections/volatile/suspend')),
    [400, '{"message":"Collection `volatile` has persistence disabled. Cannot suspend without data loss."}']);
  assert.equal((await s.send('PUT', '/aliases/shelf', { collection_name: 'books' })).status, 200);
  assert.deepEqual(await answer(await s.send('POST', '/collections/shelf/suspend')),
    [400, '{"message":"Cannot suspend collection `books`: it has active aliases: shelf. Delete the aliases first."}']);
  assert.equal((await s.send('DELETE', '/aliases/shelf')).status, 200);

  assert.deepEqual(await answer(await s.send('POST', '/collections/books/suspend')), [200,
    '{"collection":"books","docs":30,"message":"Collection suspended. Index persisted to disk. Use POST /collections/{name}/resume to reload.","ok":true}']);
  assert.equal((await s.call('/collections/books')).status, 404);
  assert.deepEqual(await answer(await s.send('POST', '/collections/books/suspend')), [404, '{"message":"Collection `books` not found."}']);
  const file = JSON.parse(readFileSync(join(dir, 'collections.json'), 'utf8'));
  assert.deepEqual(file.map((e) => e.name).sort(), ['books', 'live', 'volatile']);
  // The name stays taken while suspended.
  assert.deepEqual(await answer(await s.send('POST', '/collections', { name: 'books', fields: [{ name: 'x', type: 'string' }] })),
    [409, '{"message":"Collection `books` already exists."}']);
  // An alias cannot take it either: resuming would give one name to both.
  assert.equal((await s.send('PUT', '/aliases/books', { collection_name: 'live' })).status, 409);

  assert.deepEqual(await answer(await s.send('POST', '/collections/books/resume')), [200, '{"collection":"books","docs":30,"ok":true}']);
  assert.deepEqual(await answer(await s.send('POST', '/collections/books/resume')), [409, '{"message":"Collection `books` is already loaded."}']);
  assert.equal((await foundIds(s, 'books')).length, 30);

  assert.equal((await s.send('POST', '/collections/live/suspend')).status, 200);
  const resumed = await s.send('POST', '/collections/live/resume');
  assert.equal(resumed.status, 200);
  await s.waitForLog(/Recovered overlay \(resume\)/);
  assert.deepEqual(await foundIds(s, 'live'), ['b1', 'b2', 'b3', 'b4', 'b5']);

  const refusals = [
    ['..%2Fx', 404, '{"message":"Collection `../x` not found in persisted data."}'],
    ['nothing', 404, '{"message":"Collection `nothing` not found in persisted data."}'],
  ];
  for (const [name, status, body] of refusals) {
    assert.deepEqual(await answer(await s.send('POST', `/collections/${name}/resume`)), [status, body]);
  }

  // Suspended across a restart: start-up loads it again.
  assert.equal((await s.send('POST', '/collections/books/suspend')).status, 200);
  await s.stop();
  s = await server({}, dir);
  assert.deepEqual(await answer(await s.send('POST', '/collections/books/resume')), [409, '{"message":"Collection `books` is already loaded."}']);
  assert.equal((await foundIds(s, 'books')).length, 30);
  await s.stop();
});

test('resume without collections.json', async () => {
  const s = await server();
  assert.deepEqual(await answer(await s.send('POST', '/collections/books/resume')),
    [404, '{"message":"No persisted collection data found for `books`."}']);
  await s.stop();
});

test('compaction on request', async () => {
  const dir = newDataDir();
  let s = await server({}, dir);
  await createBooks(s, 'books', 'batch', 3);
  assert.deepEqual(await answer(await s.send('POST', '/collections/books/documents/compact')),
    [400, '{"message":"Collection `books` is not in realtime mode."}']);
  assert.deepEqual(await answer(await s.send('POST', '/collections/none/documents/compact')),
    [404, '{"message":"Collection `none` not found."}']);

  await createBooks(s, 'live', 'realtime', 0);
  const empty = await (await s.send('POST', '/collections/live/documents/compact')).text();
  assert.equal(empty, '{"compact_ms":0,"docs_compacted":0,"ok":true,"total_docs":0}');
  await importDocs(s, 'live', books(4));
  assert.equal((await s.send('POST', '/collections/live/documents/compact')).status, 200);
  for (const i of [4, 5, 6]) assert.equal((await s.send('POST', '/collections/live/documents', book(i))).status, 201);
  for (const id of ['b0', 'b1']) assert.equal((await s.send('DELETE', `/collections/live/documents/${id}`)).status, 200);
  const r = await (await s.send('POST', '/collections/live/documents/compact')).json();
  assert.equal(r.docs_compacted, 5);
  assert.equal(r.total_docs, 5);
  assert.deepEqual(Object.keys(r), ['compact_ms', 'docs_compacted', 'ok', 'total_docs']);
  const metrics = await (await s.call('/metrics')).text();
  assert.match(metrics, /halvex_compaction_total(_total)?\{collection="live"\} 3\n/);
  await s.stop();

  // The folded entries left the overlay store: nothing is replayed.
  s = await server({}, dir);
  const overlay = (await (await s.call('/collections/live')).json()).overlay;
  assert.deepEqual(overlay && [overlay.num_documents, overlay.num_tombstones], [0, 0]);
  assert.deepEqual(await foundIds(s, 'live'), ['b2', 'b3', 'b4', 'b5', 'b6']);
  await s.stop();
});
