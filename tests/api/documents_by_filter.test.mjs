// PATCH and DELETE /collections/{name}/documents by filter, and the export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  answer, boot, book, books, createBooks, foundIds, importDocs, newDataDir, parentKey,
  removeDataDir, scopedKey,
} from './lifecycle_helpers.mjs';

let s;
const dir = newDataDir();
before(async () => {
  s = await boot(dir);
});
after(async () => {
  s?.kill();
  removeDataDir(dir);
});

const enc = encodeURIComponent;
const ids = (docs) => docs.map((d) => d.id).sort();

test('errors come in their order, with their messages', async () => {
  await createBooks(s, 'errs', 'batch', 3);
  const cases = [
    ['DELETE', '/collections/errs/documents', undefined, 400,
      '{"message":"Parameter `filter_by` is required (pass `truncate=true` to delete all documents)."}'],
    ['DELETE', `/collections/errs/documents?filter_by=${enc('   ')}&truncate=false`, undefined, 400,
      '{"message":"Parameter `filter_by` is required (pass `truncate=true` to delete all documents)."}'],
    ['PATCH', '/collections/errs/documents', { year: 1 }, 400, '{"message":"Parameter `filter_by` is required."}'],
    ['PATCH', '/collections/errs/documents?filter_by=year:>0', [], 400, '{"message":"Expected JSON object"}'],
    ['PATCH', '/collections/nope/documents', [], 404, '{"message":"Collection `nope` not found."}'],
    ['DELETE', '/collections/nope/documents?filter_by=year:>0', undefined, 404, '{"message":"Collection `nope` not found."}'],
  ];
  for (const [method, path, body, status, text] of cases) {
    assert.deepEqual(await answer(await s.send(method, path, body)), [status, text], `${method} ${path}`);
  }
  // A filter the parser refuses answers its message, also before a body that is no object.
  for (const [method, body] of [['DELETE', undefined], ['PATCH', []]]) {
    const r = await s.send(method, `/collections/errs/documents?filter_by=${enc('nofield:=1')}`, body);
    assert.equal(r.status, 400);
    assert.notEqual((await r.json()).message, 'Expected JSON object');
  }
  const badBool = await s.send('DELETE', '/collections/errs/documents?truncate=yes');
  assert.equal(badBool.status, 400);
  assert.match(await badBool.text(), /^Failed to deserialize query string/);
  // truncate ignores the request's filter.
  assert.deepEqual(await answer(await s.send('DELETE', `/collections/errs/documents?truncate=true&filter_by=${enc('((')}`)),
    [200, '{"num_deleted":3}']);
  assert.deepEqual(await foundIds(s, 'errs'), []);
});

test('batch: delete and update by filter mark deletions, never bring a document back', async () => {
  await createBooks(s, 'shelf', 'batch', 30);
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/shelf/documents?filter_by=author:=bob')),
    [200, '{"num_deleted":10}']);
  const left = books(30).filter((b) => b.author !== 'bob');
  assert.deepEqual(await foundIds(s, 'shelf'), ids(left));
  // Deleted documents are not matched again.
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/shelf/documents?filter_by=author:=bob')),
    [200, '{"num_deleted":0}']);
  assert.deepEqual(await answer(await s.send('PATCH', '/collections/shelf/documents?filter_by=year:<2000', { price: 1, id: 'other' })),
    [200, `{"num_updated":${left.filter((b) => b.year < 2000).length}}`]);
  assert.deepEqual(await foundIds(s, 'shelf'), ids(left));
  for (const b of left) {
    const doc = await (await s.call(`/collections/shelf/documents/${b.id}`)).json();
    assert.deepEqual(doc, { ...b, price: b.year < 2000 ? 1 : b.price });
  }
  const desc = await (await s.call('/collections/shelf')).json();
  assert.equal(desc.num_documents, 20);
  const search = await (await s.call('/collections/shelf/documents/search?q=*&query_by=title&filter_by=price:=1&per_page=50')).json();
  assert.equal(search.found, left.filter((b) => b.year < 2000).length);
});

test('realtime: the overlay is part of the selection, deletions stay deleted', async () => {
  await createBooks(s, 'live', 'realtime', 0);
  await importDocs(s, 'live', books(9));
  assert.equal((await s.send('POST', '/collections/live/documents/compact')).status, 200);
  // b9 lives in the overlay only; b3 is deleted there; b4's overlay copy moves it to bob.
  assert.equal((await s.send('POST', '/collections/live/documents', book(9))).status, 201);
  assert.equal((await s.send('DELETE', '/collections/live/documents/b3')).status, 200);
  assert.equal((await s.send('PATCH', '/collections/live/documents/b4', { author: 'bob' })).status, 200);

  // ann: b0, b3 (deleted), b6, b9 (overlay only). b4 is bob's now.
  assert.deepEqual(await answer(await s.send('PATCH', '/collections/live/documents?filter_by=author:=ann', { title: 'Ann' })),
    [200, '{"num_updated":3}']);
  assert.equal((await s.call('/collections/live/documents/b3')).status, 404);
  assert.equal((await (await s.call('/collections/live/documents/b9')).json()).title, 'Ann');
  assert.equal((await (await s.call('/collections/live/documents/b4')).json()).title, 'Book 4');
  // bob: b1, b4 (by its overlay copy), b7.
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/live/documents?filter_by=author:=bob')),
    [200, '{"num_deleted":3}']);
  assert.deepEqual(await foundIds(s, 'live'), ['b0', 'b2', 'b5', 'b6', 'b8', 'b9']);
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/live/documents?filter_by=author:=ann')),
    [200, '{"num_deleted":3}']);
  assert.deepEqual(await foundIds(s, 'live'), ['b2', 'b5', 'b8']);
});

test('a conversion failure at the tenth match writes nothing', async () => {
  await createBooks(s, 'strict', 'batch', 0);
  assert.equal((await s.send('PATCH', '/collections/strict', { fields: [{ name: 'pages', type: 'int32', optional: true }] })).status, 200);
  await importDocs(s, 'strict', [...books(9).map((b) => ({ ...b, pages: 100 })), book(9)]);
  // pages becomes required: b9, the tenth document, has none.
  assert.equal((await s.send('PATCH', '/collections/strict', { fields: [{ name: 'pages', type: 'int32' }] })).status, 200);
  const r = await s.send('PATCH', '/collections/strict/documents?filter_by=year:>0', { title: 'New' });
  assert.deepEqual(await answer(r), [400, '{"message":"Required field \'pages\' is missing"}']);
  for (const b of books(10)) {
    assert.equal((await (await s.call(`/collections/strict/documents/${b.id}`)).json()).title, b.title);
  }
});

test('a scoped key writes and exports only inside its filter', async () => {
  await createBooks(s, 'scoped', 'batch', 30);
  await createBooks(s, 'scoped_rt', 'realtime', 0);
  await importDocs(s, 'scoped_rt', books(12));
  const parent = await parentKey(s);
  const ann = scopedKey(parent, { filter_by: 'author:=ann' });
  const annBooks = books(30).filter((b) => b.author === 'ann');

  const exported = await (await s.call(`/collections/scoped/documents/export?filter_by=${enc('year:>0')}`, {}, ann)).text();
  assert.deepEqual(ids(exported.split('\n').map((l) => JSON.parse(l))), ids(annBooks));
  // Asking for bob's books through the key finds nothing.
  assert.equal(await (await s.call('/collections/scoped/documents/export?filter_by=author:=bob', {}, ann)).text(), '');
  assert.deepEqual(await answer(await s.send('PATCH', '/collections/scoped/documents?filter_by=author:=bob', { price: 0 }, ann)),
    [200, '{"num_updated":0}']);
  assert.deepEqual(await answer(await s.send('DELETE', '/collections/scoped/documents?filter_by=author:=bob', undefined, ann)),
    [200, '{"num_deleted":0}']);
  // Truncation empties a collection as a whole: refused to a key with a filter, which deletes
  // its own documents by filter instead.
  const refused = [403, '{"message":"API key is not allowed to access this resource."}'];
  for (const name of ['scoped', 'scoped_rt']) {
    assert.deepEqual(await answer(await s.send('DELETE', `/collections/${name}/documents?truncate=true`, undefined, ann)), refused);
  }
  assert.equal((await foundIds(s, 'scoped')).length, 30);
  assert.deepEqual(await answer(await s.send('DELETE', `/collections/scoped/documents?filter_by=${enc('year:>0')}`, undefined, ann)),
    [200, `{"num_deleted":${annBooks.length}}`]);
  assert.deepEqual(await foundIds(s, 'scoped'), ids(books(30).filter((b) => b.author !== 'ann')));

  assert.deepEqual(await answer(await s.send('DELETE', `/collections/scoped_rt/documents?filter_by=${enc('year:>0')}`, undefined, ann)),
    [200, '{"num_deleted":4}']);
  assert.deepEqual(await foundIds(s, 'scoped_rt'), ids(books(12).filter((b) => b.author !== 'ann')));

  // A key's field restrictions narrow the export further.
  const narrow = scopedKey(parent, { include_fields: 'id,title,year', exclude_fields: 'year' });
  const line = (await (await s.call('/collections/scoped/documents/export?include_fields=title,author,year', {}, narrow)).text()).split('\n')[0];
  assert.deepEqual(Object.keys(JSON.parse(line)), ['title']);
});

test('export: JSON lines in chunks, live view, projections', async () => {
  await createBooks(s, 'many', 'batch', 0);
  await importDocs(s, 'many', books(1200));
  const r = await s.call('/collections/many/documents/export');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), null);
  assert.equal(r.headers.get('transfer-encoding'), 'chunked');
  const body = await r.text();
  assert.equal(body.split('\n').length - 1, 1199);
  assert.ok(!body.endsWith('\n'));
  assert.deepEqual(JSON.parse(body.split('\n')[0]), book(0));
  assert.deepEqual(body.split('\n').map((l) => JSON.parse(l).id), books(1200).map((b) => b.id));

  const two = (await (await s.call(`/collections/many/documents/export?include_fields=${enc('title, price')}`)).text()).split('\n');
  assert.deepEqual(JSON.parse(two[5]), { price: 7.5, title: 'Book 5' });
  const noId = (await (await s.call('/collections/many/documents/export?filter_by=year:=1990&exclude_fields=id')).text()).split('\n');
  assert.equal(noId.length, 40);
  assert.deepEqual(JSON.parse(noId[0]), { author: 'ann', price: 0, title: 'Book 0', year: 1990 });
  assert.equal(await (await s.call('/collections/many/documents/export?filter_by=year:>5000')).text(), '');
  const bad = await s.call(`/collections/many/documents/export?filter_by=${enc('((')}`);
  assert.equal(bad.status, 400);

  // A reader that goes away after the first piece stops the export; the server goes on.
  const aborter = new AbortController();
  const partial = await s.call('/collections/many/documents/export', { signal: aborter.signal });
  const reader = partial.body.getReader();
  assert.ok((await reader.read()).value.length > 0);
  aborter.abort();
  await reader.read().catch(() => {});
  assert.equal((await foundIds(s, 'many')).length, 250);

  await createBooks(s, 'recent', 'realtime', 0);
  await importDocs(s, 'recent', books(3));
  assert.equal((await s.send('POST', '/collections/recent/documents/compact')).status, 200);
  assert.equal((await s.send('POST', '/collections/recent/documents', book(3))).status, 201);
  assert.equal((await s.send('DELETE', '/collections/recent/documents/b0')).status, 200);
  assert.equal((await s.send('PATCH', '/collections/recent/documents/b1', { title: 'New' })).status, 200);
  const live = (await (await s.call('/collections/recent/documents/export')).text()).split('\n').map((l) => JSON.parse(l));
  // In the order of the last writes, as one segment of the same writes holds them.
  assert.deepEqual(live.map((d) => [d.id, d.title]), [['b2', 'Book 2'], ['b3', 'Book 3'], ['b1', 'New']]);
});
