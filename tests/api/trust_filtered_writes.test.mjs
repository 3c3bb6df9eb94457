// A key with a document filter writes only documents that match it both before and after the
// write, on every path that writes documents; a document outside its filter answers as an
// absent one; a scoped key's fields trim the documents of write answers; and a refused write
// adds no field to the schema, whatever the key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rng, startServer, scopedKey } from './harness.mjs';
import { record } from './ingest_client.mjs';

let srv;
const json = { 'content-type': 'application/json' };
const plain = { 'content-type': 'text/plain' };
const keys = {};
const NOT_PERMITTED = { message: 'API key is not allowed to access this document.' };

const send = (key, method, path, body, headers = json) => fetch(`${srv.base}${path}`, {
  method,
  headers: { 'X-TYPESENSE-API-KEY': key, ...headers },
  body: body === undefined || typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
});
const admin = (method, path, body) => send(srv.apiKey, method, path, body);

// { status, body }: the body parsed as JSON (as a list of JSON lines with `lines`), or text.
async function answer(response, lines = false) {
  const r = await response;
  const text = await r.text();
  try {
    return { status: r.status, body: lines && r.status === 200 ? text.split('\n').map((l) => JSON.parse(l)) : JSON.parse(text) };
  } catch {
    return { status: r.status, body: text };
  }
}

// The binary import's file: version 1, raw records of the declared fields.
const binaryFields = [{ name: 'title', type: 'string' }, { name: 'tenant', type: 'string' }, { name: 'n', type: 'int32' }];
function hvbf(docs) {
  const head = Buffer.alloc(16);
  head.write('HVBF', 0, 'latin1');
  head.writeUInt32LE(1, 4);
  head.writeUInt32LE(docs.length, 8);
  return Buffer.concat([head, ...docs.map((d) => record(binaryFields, d))]);
}

let rpcId = 1;
// A tools/call of the agent endpoint: { isError, text }.
async function tool(key, name, args) {
  const r = await send(key, 'POST', '/api/mcp', { jsonrpc: '2.0', id: rpcId++, method: 'tools/call', params: { name, arguments: args } });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return { isError: body.result.isError === true, text: body.result.content[0].text };
}

// Every document write path, as `key` sends it.
const routes = {
  post: (key, coll, doc, action) =>
    answer(send(key, 'POST', `/collections/${coll}/documents${action ? `?action=${action}` : ''}`, doc)),
  import: (key, coll, docs, action, extra = '') =>
    answer(send(key, 'POST', `/collections/${coll}/documents/import?action=${action}${extra}`,
      docs.map((d) => JSON.stringify(d)).join('\n'), plain), true),
  patch: (key, coll, id, patch) => answer(send(key, 'PATCH', `/collections/${coll}/documents/${encodeURIComponent(id)}`, patch)),
  patchWhere: (key, coll, filter, patch) =>
    answer(send(key, 'PATCH', `/collections/${coll}/documents?filter_by=${encodeURIComponent(filter)}`, patch)),
  remove: (key, coll, id) => answer(send(key, 'DELETE', `/collections/${coll}/documents/${encodeURIComponent(id)}`)),
  removeWhere: (key, coll, filter) =>
    answer(send(key, 'DELETE', `/collections/${coll}/documents?filter_by=${encodeURIComponent(filter)}`)),
  binary: (key, coll, docs) => answer(send(key, 'POST', `/collections/${coll}/documents/import-binary`, hvbf(docs), {})),
  mcpUpsert: (key, coll, doc) => tool(key, 'upsert_document', { collection: coll, document: doc }),
  mcpDelete: (key, coll, id) => tool(key, 'delete_document', { collection: coll, id }),
};

// Every document of the collection as the bootstrap key exports it, by id.
async function exported(coll) {
  const r = await admin('GET', `/collections/${coll}/documents/export`);
  assert.equal(r.status, 200);
  const text = await r.text();
  const docs = text === '' ? [] : text.split('\n').map((l) => JSON.parse(l));
  return Object.fromEntries(docs.map((d) => [d.id, d]));
}

const fieldNames = async (coll) => (await (await admin('GET', `/collections/${coll}`)).json()).fields.map((f) => f.name);

// "books" is realtime with declared fields; "authors" is a batch collection that also
// discovers fields. Both start each test with tenant A's a1..a4 and tenant B's b1..b4.
const declared = [
  { name: 'title', type: 'string' },
  { name: 'tenant', type: 'string', facet: true, optional: true },
  { name: 'n', type: 'int32', optional: true },
];
const seed = [1, 2, 3, 4].flatMap((i) => [
  { id: `a${i}`, title: `a ${i}`, tenant: 'A', n: i % 3 },
  { id: `b${i}`, title: `b ${i}`, tenant: 'B', n: i % 3 },
]);
async function reset(coll) {
  assert.equal((await admin('DELETE', `/collections/${coll}/documents?truncate=true`)).status, 200);
  const r = await routes.import(srv.apiKey, coll, seed, 'upsert');
  assert.equal(r.status, 200);
  for (const line of r.body) assert.equal(line.success, true);
}

before(async () => {
  srv = await startServer();
  assert.equal((await admin('POST', '/collections', { name: 'books', index_mode: 'realtime', fields: declared })).status, 200);
  assert.equal((await admin('POST', '/collections', {
    name: 'authors', index_mode: 'batch', fields: [...declared, { name: '.*', type: 'auto' }],
  })).status, 200);
  const stored = async (body) => (await (await admin('POST', '/keys', { description: 'k', ...body })).json()).value;
  keys.c = await stored({ actions: ['*'], collections: ['books', 'authors'] });
  keys.e = scopedKey(keys.c, { filter_by: 'tenant:=A' });
  keys.docs = await stored({ actions: ['documents:search', 'documents:import', 'documents:update'], collections: ['books'] });
  keys.e_docs = scopedKey(keys.docs, { filter_by: 'tenant:=A' });
});

after(async () => {
  await srv?.stop();
});

test('a filtered key writes no document that leaves or lies outside its filter', async () => {
  for (const coll of ['books', 'authors']) {
    await reset(coll);
    const before = await exported(coll);
    const out = { title: 'moved', tenant: 'B' };
    const refused = [
      ['POST', () => routes.post(keys.e, coll, { id: 'n1', ...out })],
      ['POST upsert of a new id', () => routes.post(keys.e, coll, { id: 'n1', ...out }, 'upsert')],
      ['POST upsert over a1', () => routes.post(keys.e, coll, { id: 'a1', ...out }, 'upsert')],
      ['POST update of a1', () => routes.post(keys.e, coll, { id: 'a1', tenant: 'B' }, 'update')],
      ['POST emplace over a1', () => routes.post(keys.e, coll, { id: 'a1', tenant: 'B' }, 'emplace')],
      ['POST emplace of a new id', () => routes.post(keys.e, coll, { id: 'n1', ...out }, 'emplace')],
      ['POST of a document without the field', () => routes.post(keys.e, coll, { id: 'n1', title: 'none' })],
      ['PATCH by id', () => routes.patch(keys.e, coll, 'a1', { tenant: 'B' })],
      ['PATCH by filter', () => routes.patchWhere(keys.e, coll, 'n:>=0', { tenant: 'B' })],
    ];
    if (coll === 'books') {
      refused.push(['PATCH by filter (e_docs)', () => routes.patchWhere(keys.e_docs, coll, 'n:>=0', { tenant: 'B' })]);
      refused.push(['import-binary', () => routes.binary(keys.e, coll, [{ id: 'a2', title: 'x', tenant: 'A' }, { id: 'n1', ...out }])]);
    }
    for (const [what, run] of refused) {
      assert.deepEqual(await run(), { status: 403, body: NOT_PERMITTED }, `${coll}: ${what}`);
    }
    const mcp = await routes.mcpUpsert(keys.e, coll, { id: 'n1', ...out });
    assert.deepEqual(mcp, { isError: true, text: NOT_PERMITTED.message }, `${coll}: upsert_document`);
    // Every import action, line by line: a line moving a stored document out of the filter,
    // or writing a new one outside it (or without its field), fails alone.
    for (const key of coll === 'books' ? [keys.e, keys.e_docs] : [keys.e]) {
      for (const action of ['create', 'upsert', 'update', 'emplace']) {
        const lines = action === 'create' || action === 'upsert'
          ? [{ id: 'n2', ...out }, { id: 'n3', title: 'none' }]
          : [{ id: 'a1', ...out }, { id: 'a2', title: 'no tenant' }];
        const r = await routes.import(key, coll, lines, action);
        assert.equal(r.status, 200);
        assert.deepEqual(r.body, [{ success: false, error: NOT_PERMITTED.message }, { success: false, error: NOT_PERMITTED.message }],
          `${coll}: import ${action}`);
      }
    }
    assert.deepEqual(await exported(coll), before, coll);

    // Inside the filter the same paths write.
    assert.equal((await routes.post(keys.e, coll, { id: 'n4', title: 'in', tenant: 'A' })).status, 201);
    assert.equal((await routes.patch(keys.e, coll, 'a1', { title: 'patched' })).status, 200);
    assert.deepEqual((await routes.patchWhere(keys.e, coll, 'n:>=0', { title: 'all' })).body, { num_updated: 4 });
    const imported = await routes.import(keys.e, coll, [{ id: 'n5', title: 'in', tenant: 'A' }], 'upsert');
    assert.deepEqual(imported.body, [{ success: true }]);
    const after = await exported(coll);
    assert.equal(after.a1.title, 'all');
    assert.deepEqual(Object.keys(after).sort(), [...Object.keys(before), 'n4', 'n5'].sort());
    for (const id of ['b1', 'b2', 'b3', 'b4']) assert.deepEqual(after[id], before[id]);
  }
});

test('a document outside the filter answers a filtered key as an absent one', async () => {
  for (const coll of ['books', 'authors']) {
    await reset(coll);
    const probes = [
      ['POST update', (key, id) => routes.post(key, coll, { id, title: 'x', tenant: 'A' }, 'update')],
      ['import update', (key, id) => routes.import(key, coll, [{ id, title: 'x', tenant: 'A' }], 'update')],
      ['PATCH by id', (key, id) => routes.patch(key, coll, id, { title: 'x' })],
      ['PATCH by filter', (key, id) => routes.patchWhere(key, coll, `title:=\`${id === 'b1' ? 'b 1' : 'zz'}\``, { title: 'x' })],
      ['DELETE by id', (key, id) => routes.remove(key, coll, id)],
      ['DELETE by filter', (key, id) => routes.removeWhere(key, coll, `title:=\`${id === 'b1' ? 'b 1' : 'zz'}\``)],
      ['GET by id', (key, id) => answer(send(key, 'GET', `/collections/${coll}/documents/${id}`))],
      ['delete_document', (key, id) => routes.mcpDelete(key, coll, id)],
    ];
    const filtered = coll === 'books' ? [['e', keys.e], ['e_docs', keys.e_docs]] : [['e', keys.e]];
    for (const [name, key] of filtered) {
      for (const [what, probe] of probes) {
        const hidden = await probe(key, 'b1');
        const absent = await probe(key, 'zz');
        assert.deepEqual(JSON.parse(JSON.stringify(hidden).replaceAll('b1', 'zz')), absent, `${coll} ${name}: ${what}`);
      }
    }
    assert.deepEqual((await exported(coll)).b1, seed.find((d) => d.id === 'b1'));
  }
});

test("a scoped key's fields trim the documents of write answers as they trim its search hits", async () => {
  await reset('books');
  const cases = [{ exclude_fields: 'n' }, { include_fields: 'title,tenant' }, { filter_by: 'tenant:=A', exclude_fields: 'tenant,n' }];
  for (const params of cases) {
    const key = scopedKey(keys.c, params);
    const hit = await answer(send(key, 'GET', '/collections/books/documents/search?q=*&query_by=title&per_page=1'));
    const shown = Object.keys(hit.body.hits[0].document).sort();
    assert.ok(shown.length < 4, JSON.stringify(hit.body.hits[0].document));
    const answers = [
      ['POST', (await routes.post(key, 'books', { id: 'a1', title: 'a 1', tenant: 'A', n: 1 }, 'upsert')).body],
      ['PATCH', (await routes.patch(key, 'books', 'a1', { title: 'a 1' })).body],
      ['import return_doc', (await routes.import(key, 'books', [{ id: 'a1', title: 'a 1', tenant: 'A', n: 1 }], 'upsert', '&return_doc=true')).body[0].document],
    ];
    for (const [what, doc] of answers) assert.deepEqual(Object.keys(doc).sort(), shown, `${JSON.stringify(params)}: ${what}`);
  }
});

test('a refused write adds no field to the schema, whatever refused it', async () => {
  await reset('authors');
  const coll = 'authors';
  const line = (r) => r.body[0].success;
  const cases = [
    ['create of a stored id', () => routes.post(srv.apiKey, coll, { id: 'a1', title: 't', tenant: 'A', f_conflict: 1 }), 409],
    ['update of an absent id', () => routes.post(srv.apiKey, coll, { id: 'zz', f_missing: 1 }, 'update'), 404],
    ['PATCH of an absent id', () => routes.patch(srv.apiKey, coll, 'zz', { f_patch_missing: 1 }), 404],
    ['import create of a stored id', () => routes.import(srv.apiKey, coll, [{ id: 'a1', title: 't', tenant: 'A', f_imp_conflict: 1 }], 'create'), line],
    ['import update of an absent id', () => routes.import(srv.apiKey, coll, [{ id: 'zz', title: 't', tenant: 'A', f_imp_missing: 1 }], 'update'), line],
    ['import line that does not type', () => routes.import(srv.apiKey, coll, [{ id: 'n1', title: 5, tenant: 'A', f_untyped: 1 }], 'upsert'), line],
    ['filtered key, new document outside', () => routes.post(keys.e, coll, { id: 'n1', title: 't', tenant: 'B', f_outside: 1 }), 403],
    ['filtered key, over a hidden document', () => routes.post(keys.e, coll, { id: 'b1', title: 't', tenant: 'A', f_hidden: 1 }, 'upsert'), 403],
    ['filtered key, PATCH moving out', () => routes.patch(keys.e, coll, 'a1', { tenant: 'B', f_moved: 1 }), 403],
    ['filtered key, PATCH of a hidden document', () => routes.patch(keys.e, coll, 'b1', { f_patch_hidden: 1 }), 404],
    ['filtered key, import line outside', () => routes.import(keys.e, coll, [{ id: 'n2', title: 't', tenant: 'B', f_imp_outside: 1 }], 'upsert'), line],
  ];
  const fields = await fieldNames(coll);
  for (const [what, run, expected] of cases) {
    const r = await run();
    if (typeof expected === 'function') {
      assert.equal(r.status, 200, what);
      assert.equal(expected(r), false, `${what}: ${JSON.stringify(r.body)}`);
    } else {
      assert.equal(r.status, expected, `${what}: ${JSON.stringify(r.body)}`);
    }
    assert.deepEqual(await fieldNames(coll), fields, what);
  }

  // Applied writes bring their fields, refused lines of the same body do not.
  const mixed = await routes.import(keys.e, coll, [
    { id: 'n3', title: 't', tenant: 'B', f_refused: 1 },
    { id: 'n4', title: 't', tenant: 'A', f_applied: 'x' },
  ], 'upsert');
  assert.deepEqual(mixed.body.map((l) => l.success), [false, true]);
  assert.equal((await routes.post(keys.e, coll, { id: 'n5', title: 't', tenant: 'A', f_posted: 2 })).status, 201);
  assert.equal((await routes.patch(keys.e, coll, 'a2', { f_patched: true })).status, 200);
  assert.deepEqual(await fieldNames(coll), [...fields, 'f_applied', 'f_posted', 'f_patched']);
  const docs = await exported(coll);
  assert.equal(docs.n4.f_applied, 'x');
  assert.equal(docs.n5.f_posted, 2);
  assert.equal(docs.a2.f_patched, true);
});

test("a filtered key's first document may bring the field its filter names", async () => {
  assert.equal((await admin('POST', '/collections', { name: 'fresh', fields: [{ name: 'title', type: 'string' }, { name: '.*', type: 'auto' }] })).status, 200);
  const parent = (await (await admin('POST', '/keys', { description: 'f', actions: ['*'], collections: ['fresh'] })).json()).value;
  const key = scopedKey(parent, { filter_by: 'tenant:=A' });
  assert.equal((await routes.post(key, 'fresh', { id: 'f1', title: 't', tenant: 'B' })).status, 403);
  assert.deepEqual(await fieldNames('fresh'), ['title', '.*']);
  assert.equal((await routes.post(key, 'fresh', { id: 'f2', title: 't', tenant: 'A' })).status, 201);
  assert.deepEqual(await fieldNames('fresh'), ['title', '.*', 'tenant']);
  assert.deepEqual(Object.keys(await exported('fresh')), ['f2']);
});

// Random walks over every write path with a filtered key, targets inside and outside the
// filter and content inside, outside and without it: after each step the documents outside
// the filter are exactly what they were.
test('property: no write by a filtered key changes what lies outside its filter', async () => {
  const outside = (docs) => Object.fromEntries(Object.entries(docs).filter(([, d]) => d.tenant !== 'A'));
  for (const [coll, walkSeed] of [['books', 11], ['authors', 12]]) {
    await reset(coll);
    const r = rng(walkSeed);
    let fresh = 0;
    const target = () => r.pick(['a1', 'a2', 'a3', 'a4', 'b1', 'b2', 'b3', 'b4', `n${fresh++}`]);
    const content = (id) => {
      const doc = { id, title: `t${r.int(0, 9)}`, n: r.int(0, 3) };
      const tenant = r.pick(['A', 'B', undefined]);
      if (tenant) doc.tenant = tenant;
      return doc;
    };
    const patch = () => r.pick([{ title: 'p' }, { tenant: 'B' }, { tenant: 'A', n: 1 }, { n: 2 }]);
    const key = () => (coll === 'books' ? r.pick([keys.e, keys.e_docs]) : keys.e);
    const steps = [
      () => ['POST', routes.post(keys.e, coll, content(target()), r.pick([undefined, 'upsert', 'update', 'emplace']))],
      () => ['import', routes.import(key(), coll, [content(target()), content(target())], r.pick(['create', 'upsert', 'update', 'emplace']))],
      () => ['PATCH by id', routes.patch(keys.e, coll, target(), patch())],
      () => ['PATCH by filter', routes.patchWhere(key(), coll, `n:=${r.int(0, 3)}`, patch())],
      () => ['DELETE by id', routes.remove(keys.e, coll, target())],
      () => ['DELETE by filter', routes.removeWhere(keys.e, coll, `n:=${r.int(0, 3)}`)],
      () => ['import-binary', routes.binary(keys.e, coll, [content(target())])],
      () => ['upsert_document', routes.mcpUpsert(keys.e, coll, content(target()))],
      () => ['delete_document', routes.mcpDelete(keys.e, coll, target())],
    ];
    let docs = await exported(coll);
    for (let i = 0; i < 60; i++) {
      const [what, pending] = r.pick(steps)();
      const result = await pending;
      const now = await exported(coll);
      assert.deepEqual(outside(now), outside(docs), `seed ${walkSeed} step ${i}: ${what} answered ${JSON.stringify(result)}`);
      docs = now;
    }
    // The walk did write inside the filter.
    assert.notDeepEqual(Object.keys(docs).sort(), seed.map((d) => d.id).sort());
  }
});
