import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';

let srv;
before(async () => {
  srv = await startServer();
  for (const [name, mode] of [['books', 'batch'], ['live', 'realtime']]) {
    const r = await post('/collections', {
      name,
      index_mode: mode,
      fields: [
        { name: 'title', type: 'string' },
        { name: 'year', type: 'int32', sort: true },
        { name: 'note', type: 'string', optional: true },
      ],
      default_sorting_field: 'year',
    });
    assert.equal(r.status, 200);
  }
});
after(async () => {
  await srv?.stop();
});

const json = { 'content-type': 'application/json' };
function post(path, body) {
  return srv.fetch(path, { method: 'POST', headers: json, body: JSON.stringify(body) });
}
const patch = (path, body) =>
  srv.fetch(path, { method: 'PATCH', headers: json, body: JSON.stringify(body) });
const del = (path) => srv.fetch(path, { method: 'DELETE' });
const get = (path) => srv.fetch(path);

for (const coll of ['books', 'live']) {
  test(`${coll}: create, conflict, read, patch and delete by id`, async () => {
    const base = `/collections/${coll}/documents`;
    const created = await post(base, { id: 7, title: 'A', year: 2001 });
    assert.equal(created.status, 201);
    // The answer shows the id as every read does: a numeric id is stored as its text.
    assert.equal(await created.text(), '{"id":"7","title":"A","year":2001}');

    const again = await post(base, { id: 7, title: 'B', year: 2002 });
    assert.equal(again.status, 409);
    assert.deepEqual(await again.json(), { message: 'Document `7` already exists.' });

    const read = await get(`${base}/7`);
    assert.equal(read.status, 200);
    assert.equal(await read.text(), '{"id":"7","title":"A","year":2001}');

    const missingYear = await post(base, { id: 'y', title: 'no year' });
    assert.equal(missingYear.status, 400);
    assert.deepEqual(await missingYear.json(), { message: "Required field 'year' is missing" });

    const upd404 = await post(`${base}?action=update`, { id: 'nope', title: 'x', year: 1 });
    assert.equal(upd404.status, 404);
    assert.deepEqual(await upd404.json(), { message: 'Document `nope` not found.' });

    const up1 = await post(`${base}?action=upsert`, { id: 'u', title: 'first', year: 1, note: 'n' });
    assert.equal(up1.status, 201);
    const up2 = await post(`${base}?action=upsert`, { id: 'u', title: 'second', year: 2 });
    assert.equal(up2.status, 200);
    assert.equal(await (await get(`${base}/u`)).text(), '{"id":"u","title":"second","year":2}');

    const emplaced = await post(`${base}?action=emplace`, { id: 'u', note: 'kept' });
    assert.equal(emplaced.status, 200);
    assert.deepEqual(await emplaced.json(), { id: 'u', note: 'kept', title: 'second', year: 2 });

    const patched = await patch(`${base}/7`, { title: 'Z', note: 'x' });
    assert.equal(patched.status, 200);
    assert.equal(await patched.text(), '{"id":"7","note":"x","title":"Z","year":2001}');
    const cleared = await patch(`${base}/7`, { note: null });
    assert.equal(cleared.status, 200);
    assert.equal(await (await get(`${base}/7`)).text(), '{"id":"7","title":"Z","year":2001}');
    const required = await patch(`${base}/7`, { year: null });
    assert.equal(required.status, 400);
    assert.deepEqual(await required.json(), { message: "Required field 'year' is missing" });
    // A body id does not rename the document.
    const renamed = await patch(`${base}/7`, { id: 'other' });
    assert.equal(renamed.status, 200);
    assert.equal((await get(`${base}/other`)).status, 404);

    const gone = await del(`${base}/7`);
    assert.equal(gone.status, 200);
    assert.equal(await gone.text(), '{"id":"7"}');
    assert.equal((await del(`${base}/7`)).status, 404);
    assert.equal((await get(`${base}/7`)).status, 404);
    assert.equal((await patch(`${base}/7`, {})).status, 404);
    // Deleted, then created again.
    assert.equal((await post(base, { id: '7', title: 'again', year: 3 })).status, 201);

    const described = await (await get(`/collections/${coll}`)).json();
    assert.equal(described.num_documents, 2);
  });
}

test('refusals before the collection is looked up, and bad ids', async () => {
  const bad = await post('/collections/missing/documents?action=Upsert', { id: '1' });
  assert.equal(bad.status, 400);
  assert.deepEqual(await bad.json(), {
    message: 'Invalid action `Upsert`. Must be one of: create, upsert, update, emplace.',
  });
  const missing = await post('/collections/missing/documents', { id: '1' });
  assert.equal(missing.status, 404);
  assert.deepEqual(await missing.json(), { message: 'Collection `missing` not found.' });
  for (const body of [{ title: 'x', year: 1 }, { id: null }, { id: true }, [1]]) {
    const r = await post('/collections/books/documents', body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.deepEqual(await r.json(), { message: "Missing or invalid 'id' field" });
  }
  const noType = await srv.fetch('/collections/books/documents', { method: 'POST', body: '{}' });
  assert.equal(noType.status, 415);
});

test('auto fields are discovered and kept in the schema', async () => {
  const r = await post('/collections', { name: 'auto', fields: [{ name: '.*', type: 'auto' }] });
  assert.equal(r.status, 200);
  const doc = await post('/collections/auto/documents', { id: 'a', colour: 'red', size: 3 });
  assert.equal(doc.status, 201);
  const d = await (await get('/collections/auto')).json();
  const names = d.fields.map((f) => f.name);
  assert.ok(names.includes('colour') && names.includes('size'), names.join(','));
  assert.equal(await (await get('/collections/auto/documents/a')).text(), '{"colour":"red","id":"a","size":3}');
});
