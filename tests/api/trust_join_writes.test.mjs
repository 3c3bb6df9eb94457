// A key whose embedded filter JOINs a collection writes nothing there, directly or through an
// alias: every write road (single writes in every mode, PATCH and DELETE by id and by filter,
// JSON and binary imports, the MCP write tools) answers 403 naming the JOIN over HTTP/1.1, h2c
// and MCP, and nothing changes. Its reads stay as they were, and its writes to other
// collections, like a plain filter key's, keep the check before and after the write. A seeded
// walk holds every key's view to a model after every answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { rng, scopedKey, sendJson, startServer } from './harness.mjs';
import { record } from './ingest_client.mjs';

let srv;
let h2;
const NOT_PERMITTED = 'API key is not allowed to access this document.';
const joinRefusal = (name) => `API key's filter joins collection \`${name}\`: it may not write that collection.`;

before(async () => {
  srv = await startServer();
});

after(async () => {
  h2?.close();
  await srv?.stop();
});

// One request with `key` over HTTP/1.1 ('h1') or h2c: { status, body (parsed when JSON) }.
async function send(proto, key, method, path, body, type = 'application/json') {
  const payload = body === undefined || typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  const headers = { 'x-typesense-api-key': key };
  if (payload !== undefined) headers['content-type'] = type;
  let status;
  let text;
  if (proto === 'h2c') {
    // One connection for the file, opened again should the server have closed it.
    if (!h2 || h2.closed || h2.destroyed) {
      h2 = http2.connect(srv.base);
      h2.on('error', () => {});
    }
    ({ status, text } = await new Promise((resolve, reject) => {
      const req = h2.request({ ':method': method, ':path': path, ...headers });
      const chunks = [];
      let st;
      req.on('response', (h) => { st = h[':status']; });
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve({ status: st, text: Buffer.concat(chunks).toString() }));
      req.on('error', reject);
      req.end(payload);
    }));
  } else {
    const r = await fetch(`${srv.base}${path}`, { method, headers, body: payload });
    status = r.status;
    text = await r.text();
  }
  try {
    return { status, body: JSON.parse(text) };
  } catch {
    return { status, body: text };
  }
}
const admin = (method, path, body) => send('h1', srv.apiKey, method, path, body);

let rpcId = 1;
async function tool(key, name, args) {
  const r = await send('h1', key, 'POST', '/api/mcp', { jsonrpc: '2.0', id: rpcId++, method: 'tools/call', params: { name, arguments: args } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return { isError: r.body.result.isError === true, text: r.body.result.content[0].text };
}

// A binary import body (version 1) of `fields`.
function hvbf(fields, docs) {
  const head = Buffer.alloc(16);
  head.write('HVBF', 0, 'latin1');
  head.writeUInt32LE(1, 4);
  head.writeUInt32LE(docs.length, 8);
  return Buffer.concat([head, ...docs.map((d) => record(fields, d))]);
}

// Every document of `coll` as the bootstrap key exports it, by id.
async function exported(coll) {
  const r = await admin('GET', `/collections/${coll}/documents/export`);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const text = typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
  return Object.fromEntries(text === '' ? [] : text.split('\n').map((l) => JSON.parse(l)).map((d) => [d.id, d]));
}

// The ids `key` finds in `coll` with q=*.
async function found(key, coll) {
  const r = await send('h1', key, 'GET', `/collections/${coll}/documents/search?q=*&query_by=name&per_page=100`);
  assert.equal(r.status, 200, `${coll}: ${JSON.stringify(r.body)}`);
  return r.body.hits.map((h) => h.document.id).sort();
}

// A scoped key's parent is the first stored key with its first 4 characters, so the keys made
// here differ in those: with random hexadecimal keys, a few dozen share them now and then.
const parentPrefixes = new Set();
async function storedKey(collections) {
  for (;;) {
    const r = await admin('POST', '/keys', { description: 'join writes', actions: ['*'], collections });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    const prefix = r.body.value.slice(0, 4);
    if (!parentPrefixes.has(prefix) && prefix !== srv.apiKey.slice(0, 4)) {
      parentPrefixes.add(prefix);
      return r.body.value;
    }
    assert.equal((await admin('DELETE', `/keys/${r.body.id}`)).status, 200);
  }
}

// The collections of one world: emp (boss_id -> emp.id), cust, ord (cust_id -> cust.id), the
// aliases people -> emp and customers -> cust. `seed` is loaded first; a realtime world has it
// in a segment and every later write in the overlay.
async function makeWorld(prefix, mode, seed) {
  const w = {
    mode,
    emp: `${prefix}emp`, cust: `${prefix}cust`, ord: `${prefix}ord`,
    people: `${prefix}people`, customers: `${prefix}customers`,
  };
  w.aliases = { [w.people]: w.emp, [w.customers]: w.cust };
  w.refs = { [w.emp]: { field: 'boss_id', to: w.emp }, [w.ord]: { field: 'cust_id', to: w.cust } };
  w.fields = {};
  for (const coll of [w.emp, w.cust, w.ord]) {
    const fields = [{ name: 'name', type: 'string' }, { name: 'tenant', type: 'string' }];
    if (w.refs[coll]) fields.push({ name: w.refs[coll].field, type: 'string', reference: `${w.refs[coll].to}.id` });
    w.fields[coll] = fields;
    const r = await admin('POST', '/collections', { name: coll, index_mode: mode, fields });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  }
  for (const [alias, coll] of Object.entries(w.aliases)) {
    assert.equal((await admin('PUT', `/aliases/${alias}`, { collection_name: coll })).status, 200);
  }
  w.resolve = (name) => w.aliases[name] ?? name;
  for (const [short, docs] of Object.entries(seed)) {
    const coll = w[short];
    const r = await admin('POST', `/collections/${coll}/documents/import?action=create`, docs.map((d) => JSON.stringify(d)).join('\n'), 'text/plain');
    assert.equal(r.status, 200);
    if (mode === 'realtime') assert.equal((await admin('POST', `/collections/${coll}/documents/compact`)).status, 200);
  }
  return w;
}

// Key filters as trees: their text, their JOINs, and the model's decision on one document.
const eq = (v) => ({ t: 'eq', v });
const join = (coll, v) => ({ t: 'join', coll, v });
const or = (a, b) => ({ t: 'or', a, b });
const and = (a, b) => ({ t: 'and', a, b });
function filterText(n) {
  if (n.t === 'eq') return `tenant:=${n.v}`;
  if (n.t === 'join') return `$${n.coll}(tenant:=${n.v})`;
  return `${filterText(n.a)} ${n.t === 'or' ? '||' : '&&'} ${filterText(n.b)}`;
}
function joinsOf(n) {
  if (n.t === 'join') return [n];
  if (n.t === 'eq') return [];
  return [...joinsOf(n.a), ...joinsOf(n.b)];
}
// A JOIN from `coll` to the collection it names: forward when `coll` refers to it, else
// reverse when it refers to `coll`; with no reference between them it matches nothing.
function matches(w, db, n, coll, doc) {
  switch (n.t) {
    case 'eq': return doc.tenant === n.v;
    case 'or': return matches(w, db, n.a, coll, doc) || matches(w, db, n.b, coll, doc);
    case 'and': return matches(w, db, n.a, coll, doc) && matches(w, db, n.b, coll, doc);
    default: {
      const joined = w.resolve(n.coll);
      const fwd = w.refs[coll];
      if (fwd && fwd.to === joined) return db[joined].get(doc[fwd.field])?.tenant === n.v;
      const rev = w.refs[joined];
      if (rev && rev.to === coll) return [...db[joined].values()].some((o) => o.tenant === n.v && o[rev.field] === doc.id);
      return false;
    }
  }
}

// A scoped key of each shape: name, filter, the names it may use (its parent's collections).
function keyShapes(w) {
  return [
    ['self A', join(w.emp, 'A'), [w.emp]],
    ['self B', join(w.emp, 'B'), [w.emp]],
    ['self through an alias', join(w.people, 'A'), [w.emp, w.people]],
    ['forward', join(w.cust, 'A'), [w.ord, w.cust]],
    ['forward through an alias', join(w.customers, 'B'), [w.ord, w.cust, w.customers]],
    ['reverse', join(w.ord, 'A'), [w.cust, w.ord]],
    ['JOIN OR plain', or(eq('A'), join(w.ord, 'A')), [w.cust, w.ord]],
    ['plain AND JOIN', and(eq('B'), join(w.cust, 'B')), [w.ord, w.cust]],
    ['plain A', eq('A'), [w.emp, w.cust, w.ord]],
    ['plain B', eq('B'), [w.emp, w.cust, w.ord]],
  ];
}

async function makeKeys(w) {
  const keys = [];
  for (const [what, filter, names] of keyShapes(w)) {
    const value = scopedKey(await storedKey(names), { filter_by: filterText(filter) });
    const views = [...new Set(names.map(w.resolve))];
    keys.push({ what, filter, names, views, value, joined: joinsOf(filter) });
  }
  return keys;
}

// The JOIN of `key`'s filter that names `coll` (resolved), if any.
const joinNaming = (w, key, coll) => key.joined.find((j) => w.resolve(j.coll) === coll);

test('the self-referencing JOIN key of tenant A writes nothing of its collection on any road, and reads as before', async () => {
  // e1..e3 have a boss in tenant A (e1): key A sees them; key B (tenant:=B) sees e3 and e5.
  const seed = {
    emp: [
      { id: 'e1', name: 'x', tenant: 'A', boss_id: 'e1' },
      { id: 'e2', name: 'x', tenant: 'A', boss_id: 'e1' },
      { id: 'e3', name: 'y', tenant: 'B', boss_id: 'e1' },
      { id: 'e5', name: 'y', tenant: 'B', boss_id: 'e5' },
    ],
  };
  for (const [prefix, mode] of [['s', 'batch'], ['rs', 'realtime']]) {
    const w = await makeWorld(prefix, mode, seed);
    const parent = await storedKey([w.emp, w.people]);
    const keyA = scopedKey(parent, { filter_by: `$${w.emp}(tenant:=A)` });
    const keyB = scopedKey(parent, { filter_by: 'tenant:=B' });
    const keyAlias = scopedKey(parent, { filter_by: `$${w.people}(tenant:=A)` });
    const viewA = ['e1', 'e2', 'e3'];
    const viewB = ['e3', 'e5'];
    assert.deepEqual(await found(keyA, w.emp), viewA);
    assert.deepEqual(await found(keyAlias, w.emp), viewA);
    assert.deepEqual(await found(keyB, w.emp), viewB);
    const stored = await exported(w.emp);
    const emp = w.emp;
    const fields = w.fields[emp];
    // [road, request(proto, key, written name)], each a write that the build before took.
    const roads = [
      ['PATCH by id', (p, k, n) => send(p, k, 'PATCH', `/collections/${n}/documents/e1`, { tenant: 'B' })],
      ['POST create', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents`, { id: 'e9', name: 'x', tenant: 'A', boss_id: 'e1' })],
      ['POST upsert', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents?action=upsert`, { id: 'e1', name: 'x', tenant: 'B', boss_id: 'e1' })],
      ['POST emplace', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents?action=emplace`, { id: 'e1', tenant: 'B' })],
      ['POST update', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents?action=update`, { id: 'e1', tenant: 'B' })],
      ['DELETE by id', (p, k, n) => send(p, k, 'DELETE', `/collections/${n}/documents/e1`)],
      ['DELETE by id of an absent document', (p, k, n) => send(p, k, 'DELETE', `/collections/${n}/documents/e7`)],
      ['PATCH by filter', (p, k, n) => send(p, k, 'PATCH', `/collections/${n}/documents?filter_by=name:=x`, { tenant: 'B' })],
      ['DELETE by filter', (p, k, n) => send(p, k, 'DELETE', `/collections/${n}/documents?filter_by=name:=x`)],
      ['DELETE truncate', (p, k, n) => send(p, k, 'DELETE', `/collections/${n}/documents?truncate=true`)],
      ['import upsert', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents/import?action=upsert`,
        [{ id: 'e1', name: 'x', tenant: 'B', boss_id: 'e1' }, { id: 'e2', name: 'x', tenant: 'B', boss_id: 'e1' }].map((d) => JSON.stringify(d)).join('\n'), 'text/plain')],
      ['import update', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents/import?action=update`, JSON.stringify({ id: 'e1', tenant: 'B' }), 'text/plain')],
      ['import-binary', (p, k, n) => send(p, k, 'POST', `/collections/${n}/documents/import-binary`,
        hvbf(fields, [{ id: 'e1', name: 'x', tenant: 'B', boss_id: 'e1' }]), 'application/octet-stream')],
    ];
    const refused = (r) => ({ status: r.status, message: r.body?.message });
    for (const [key, joined] of [[keyA, emp], [keyAlias, w.people]]) {
      for (const name of [emp, w.people]) {
        const want = { status: 403, message: joinRefusal(joined) };
        for (const [road, run] of roads) {
          for (const proto of ['h1', 'h2c']) {
            assert.deepEqual(refused(await run(proto, key, name)), want, `${mode} ${road} ${proto} on ${name} by $${joined}`);
          }
        }
        for (const [road, run] of [
          ['upsert_document', () => tool(key, 'upsert_document', { collection: name, document: { id: 'e1', name: 'x', tenant: 'B', boss_id: 'e1' } })],
          ['delete_document', () => tool(key, 'delete_document', { collection: name, id: 'e2' })],
        ]) {
          assert.deepEqual(await run(), { isError: true, text: want.message }, `${mode} MCP ${road} on ${name}`);
        }
      }
    }
    assert.deepEqual(await exported(emp), stored, mode);
    // Reads are unchanged: the search, by id and through MCP.
    assert.deepEqual(await found(keyA, emp), viewA);
    assert.deepEqual(await found(keyB, emp), viewB);
    for (const [id, status] of [['e1', 200], ['e3', 200], ['e5', 404]]) {
      assert.equal((await send('h2c', keyA, 'GET', `/collections/${emp}/documents/${id}`)).status, status, `${mode} ${id}`);
      assert.equal((await tool(keyA, 'get_document', { collection: emp, id })).isError, status !== 200, `${mode} MCP ${id}`);
    }
    // The plain key B still writes inside its filter, and nothing that leaves it.
    assert.equal((await send('h1', keyB, 'PATCH', `/collections/${emp}/documents/e5`, { name: 'z' })).status, 200);
    const out = await send('h2c', keyB, 'PATCH', `/collections/${emp}/documents/e5`, { tenant: 'A' });
    assert.deepEqual(refused(out), { status: 403, message: NOT_PERMITTED });
    assert.equal((await send('h1', keyB, 'PATCH', `/collections/${emp}/documents/e1`, { name: 'z' })).status, 404);
    assert.equal((await exported(emp)).e5.name, 'z');
  }
});

test('a key with tenant A OR a JOIN to its orders creates no order, and so never widens its view of the customers', async () => {
  for (const [prefix, mode] of [['o', 'batch'], ['ro', 'realtime']]) {
    const w = await makeWorld(prefix, mode, {
      cust: [{ id: 'c1', name: 'x', tenant: 'A' }, { id: 'c4', name: 'x', tenant: 'B' }],
      ord: [{ id: 'o1', name: 'x', tenant: 'A', cust_id: 'c1' }],
    });
    const key = scopedKey(await storedKey([w.cust, w.ord]), { filter_by: `tenant:=A || $${w.ord}(tenant:=A)` });
    const order = { id: 'o2', name: 'x', tenant: 'A', cust_id: 'c4' };
    assert.equal((await send('h1', key, 'GET', `/collections/${w.cust}/documents/c4`)).status, 404);
    for (const proto of ['h1', 'h2c']) {
      const r = await send(proto, key, 'POST', `/collections/${w.ord}/documents`, order);
      assert.deepEqual({ status: r.status, message: r.body.message }, { status: 403, message: joinRefusal(w.ord) }, `${mode} ${proto}`);
    }
    assert.deepEqual(await tool(key, 'upsert_document', { collection: w.ord, document: order }), { isError: true, text: joinRefusal(w.ord) });
    assert.equal((await send('h1', key, 'GET', `/collections/${w.cust}/documents/c4`)).status, 404);
    assert.equal((await send('h1', key, 'PATCH', `/collections/${w.cust}/documents/c4`, { name: 'y' })).status, 404);
    assert.deepEqual(Object.keys(await exported(w.ord)), ['o1']);
    // Its customers keep the check before and after the write.
    assert.equal((await send('h2c', key, 'PATCH', `/collections/${w.cust}/documents/c1`, { name: 'y' })).status, 200);
    assert.equal((await send('h1', key, 'POST', `/collections/${w.cust}/documents`, { id: 'c5', name: 'x', tenant: 'B' })).status, 403);
    assert.deepEqual(await found(key, w.cust), ['c1']);
  }
});

test('a JOIN key adds no analytics count to the collection its filter joins', async () => {
  for (const [coll, index_mode] of [['cemp', 'batch'], ['rcemp', 'realtime']]) {
    const fields = [
      { name: 'name', type: 'string' }, { name: 'tenant', type: 'string' },
      { name: 'boss_id', type: 'string', reference: `${coll}.id` }, { name: 'popularity', type: 'int32' },
    ];
    assert.equal((await admin('POST', '/collections', { name: coll, index_mode, fields })).status, 200);
    const docs = [{ id: 'e1', name: 'x', tenant: 'A', boss_id: 'e1', popularity: 0 }, { id: 'e2', name: 'x', tenant: 'A', boss_id: 'e1', popularity: 0 }];
    assert.equal((await admin('POST', `/collections/${coll}/documents/import?action=create`, docs.map((d) => JSON.stringify(d)).join('\n'), 'text/plain')).status, 200);
    const rule = `clicks_${coll}`;
    assert.equal((await admin('POST', '/analytics/rules', [
      { name: rule, type: 'counter', collection: coll, event_type: 'click', params: { counter_field: 'popularity' } },
    ])).status, 200);
    const parent = await storedKey([coll]);
    const key = scopedKey(parent, { filter_by: `$${coll}(tenant:=A)` });
    const plain = scopedKey(parent, { filter_by: 'tenant:=A' });
    for (const proto of ['h1', 'h2c']) {
      const r = await send(proto, key, 'POST', '/analytics/events', { name: rule, event_type: 'click', data: { doc_id: 'e2' } });
      assert.deepEqual([r.status, r.body], [403, { message: joinRefusal(coll) }], `${coll} ${proto}`);
    }
    assert.equal((await send('h1', plain, 'POST', '/analytics/events', { name: rule, event_type: 'click', data: { doc_id: 'e1' } })).status, 200);
    assert.equal((await admin('POST', '/analytics/flush')).status, 200);
    const counted = await exported(coll);
    assert.deepEqual([counted.e1.popularity, counted.e2.popularity], [1, 0], coll);
  }
});

// The write roads of the walk. make(r, w, coll) draws the request's arguments; run sends it;
// predict answers on the model (ctx: the writer's decisions on the collection as it stands):
// { status, lines (imports), changes: [[id, document or null]] }.
// Ids are drawn from small pools, so that writes meet stored documents and references dangle
// now and then.
const pools = { emp: ['e1', 'e2', 'e3', 'e4', 'e5', 'e6', 'e7'], cust: ['c1', 'c2', 'c3', 'c4', 'c5'], ord: ['o1', 'o2', 'o3', 'o4', 'o5', 'o6'] };
const poolOf = (w, coll) => pools[coll === w.emp ? 'emp' : coll === w.cust ? 'cust' : 'ord'];
function twoIds(r, pool) {
  const a = r.int(0, pool.length - 1);
  const b = (a + r.int(1, pool.length - 1)) % pool.length;
  return [pool[a], pool[b]];
}
function randomDoc(r, w, coll, id) {
  const doc = { id: id ?? r.pick(poolOf(w, coll)), name: r.pick(['x', 'y']), tenant: r.pick(['A', 'B']) };
  if (coll === w.emp) doc.boss_id = r.pick(pools.emp);
  if (coll === w.ord) doc.cust_id = r.pick(pools.cust);
  return doc;
}
function randomPatch(r, w, coll) {
  const full = randomDoc(r, w, coll);
  delete full.id;
  const names = Object.keys(full);
  const patch = {};
  for (const n of names) if (r.next() < 0.5) patch[n] = full[n];
  if (Object.keys(patch).length === 0) patch.tenant = full.tenant;
  return patch;
}
function compose(ctx, action, body) {
  const s = ctx.stored(body.id);
  if (s && !ctx.sees(s)) return { status: action === 'update' ? 404 : 403 };
  let doc;
  if (action === 'create') {
    if (s) return { status: 409 };
    doc = body;
  } else if (action === 'update') {
    if (!s) return { status: 404 };
    doc = { ...s, ...body };
  } else if (action === 'emplace') {
    doc = s ? { ...s, ...body } : body;
  } else {
    doc = body;
  }
  if (!ctx.sees(doc)) return { status: 403 };
  return { status: s ? 200 : 201, changes: [[doc.id, doc]] };
}
const byId = (ctx, id, patch) => {
  const s = ctx.stored(id);
  if (!s || !ctx.sees(s)) return { status: 404 };
  if (patch === null) return { status: 200, changes: [[id, null]] };
  const doc = { ...s, ...patch };
  return ctx.sees(doc) ? { status: 200, changes: [[id, doc]] } : { status: 403 };
};
const selected = (ctx, name) => ctx.all().filter((d) => d.name === name && ctx.sees(d));
const single = (action) => ({
  what: `POST ${action}`,
  make: (r, w, coll) => (action === 'update' ? { id: r.pick(poolOf(w, coll)), ...randomPatch(r, w, coll) } : randomDoc(r, w, coll)),
  run: (p, k, n, a) => send(p, k, 'POST', `/collections/${n}/documents${action === 'create' ? '' : `?action=${action}`}`, a),
  predict: (ctx, a) => compose(ctx, action, a),
});
const importRoad = (action) => ({
  what: `import ${action}`,
  make: (r, w, coll) => {
    const [a, b] = twoIds(r, poolOf(w, coll));
    // Every line is typed whole, whatever the mode.
    return [a, b].map((id) => randomDoc(r, w, coll, id));
  },
  run: (p, k, n, a) => send(p, k, 'POST', `/collections/${n}/documents/import?action=${action}`, a.map((d) => JSON.stringify(d)).join('\n'), 'text/plain'),
  predict: (ctx, a) => {
    const each = a.map((d) => compose(ctx, action, d));
    return { status: 200, lines: each.map((e) => e.status < 300), changes: each.flatMap((e) => e.changes ?? []) };
  },
});
const httpRoads = [
  single('create'), single('upsert'), single('emplace'), single('update'),
  importRoad('upsert'), importRoad('create'), importRoad('update'), importRoad('emplace'),
  {
    what: 'PATCH by id',
    make: (r, w, coll) => ({ id: r.pick(poolOf(w, coll)), patch: randomPatch(r, w, coll) }),
    run: (p, k, n, a) => send(p, k, 'PATCH', `/collections/${n}/documents/${a.id}`, a.patch),
    predict: (ctx, a) => byId(ctx, a.id, a.patch),
  },
  {
    what: 'DELETE by id',
    make: (r, w, coll) => ({ id: r.pick(poolOf(w, coll)) }),
    run: (p, k, n, a) => send(p, k, 'DELETE', `/collections/${n}/documents/${a.id}`),
    predict: (ctx, a) => byId(ctx, a.id, null),
  },
  {
    what: 'PATCH by filter',
    make: (r, w, coll) => ({ name: r.pick(['x', 'y']), patch: randomPatch(r, w, coll) }),
    run: (p, k, n, a) => send(p, k, 'PATCH', `/collections/${n}/documents?filter_by=name:=${a.name}`, a.patch),
    predict: (ctx, a) => {
      const docs = selected(ctx, a.name).map((d) => ({ ...d, ...a.patch }));
      if (!docs.every(ctx.sees)) return { status: 403 };
      return { status: 200, changes: docs.map((d) => [d.id, d]) };
    },
  },
  {
    what: 'DELETE by filter',
    make: (r) => ({ name: r.pick(['x', 'y']) }),
    run: (p, k, n, a) => send(p, k, 'DELETE', `/collections/${n}/documents?filter_by=name:=${a.name}`),
    predict: (ctx, a) => ({ status: 200, changes: selected(ctx, a.name).map((d) => [d.id, null]) }),
  },
  {
    what: 'import-binary',
    make: (r, w, coll) => {
      const [a, b] = twoIds(r, poolOf(w, coll));
      return { fields: w.fields[coll], docs: [randomDoc(r, w, coll, a), randomDoc(r, w, coll, b)] };
    },
    run: (p, k, n, a) => send(p, k, 'POST', `/collections/${n}/documents/import-binary`, hvbf(a.fields, a.docs), 'application/octet-stream'),
    predict: (ctx, a) => {
      // A batch import replaces the whole index: never a filtered key's.
      if (ctx.mode === 'batch') return { status: 403 };
      const inside = a.docs.every((d) => ctx.sees(d) && (!ctx.stored(d.id) || ctx.sees(ctx.stored(d.id))));
      return inside ? { status: 200, changes: a.docs.map((d) => [d.id, d]) } : { status: 403 };
    },
  },
];
const mcpRoads = [
  {
    what: 'MCP upsert_document',
    make: (r, w, coll) => randomDoc(r, w, coll),
    run: (p, k, n, a) => tool(k, 'upsert_document', { collection: n, document: a }),
    predict: (ctx, a) => compose(ctx, 'upsert', a),
  },
  {
    what: 'MCP delete_document',
    make: (r, w, coll) => ({ id: r.pick(poolOf(w, coll)) }),
    run: (p, k, n, a) => tool(k, 'delete_document', { collection: n, id: a.id }),
    predict: (ctx, a) => byId(ctx, a.id, null),
  },
];

// What an answer says, in the terms of a prediction.
function observed(road, r) {
  if (road.what.startsWith('MCP')) return { ok: !r.isError, message: r.text };
  const out = { status: r.status, message: r.body?.message };
  if (road.what.startsWith('import ') && r.status === 200) {
    out.lines = String(typeof r.body === 'string' ? r.body : JSON.stringify(r.body)).split('\n').map((l) => JSON.parse(l).success);
  }
  return out;
}

async function walk(prefix, mode, seed) {
  const w = await makeWorld(prefix, mode, {
    emp: [
      { id: 'e1', name: 'x', tenant: 'A', boss_id: 'e1' }, { id: 'e2', name: 'x', tenant: 'A', boss_id: 'e1' },
      { id: 'e3', name: 'y', tenant: 'B', boss_id: 'e1' }, { id: 'e4', name: 'y', tenant: 'A', boss_id: 'e5' },
      { id: 'e5', name: 'x', tenant: 'B', boss_id: 'e5' }, { id: 'e6', name: 'y', tenant: 'B', boss_id: 'e2' },
    ],
    cust: [
      { id: 'c1', name: 'x', tenant: 'A' }, { id: 'c2', name: 'y', tenant: 'A' },
      { id: 'c3', name: 'x', tenant: 'B' }, { id: 'c4', name: 'y', tenant: 'B' },
    ],
    ord: [
      { id: 'o1', name: 'x', tenant: 'A', cust_id: 'c1' }, { id: 'o2', name: 'y', tenant: 'A', cust_id: 'c4' },
      { id: 'o3', name: 'x', tenant: 'B', cust_id: 'c3' }, { id: 'o4', name: 'y', tenant: 'B', cust_id: 'c1' },
      { id: 'o5', name: 'x', tenant: 'A', cust_id: 'c2' },
    ],
  });
  const colls = [w.emp, w.cust, w.ord];
  const db = {};
  for (const c of colls) db[c] = new Map(Object.entries(await exported(c)));
  const keys = await makeKeys(w);
  const modelViews = () => keys.map((k) => k.views.map((c) => [...db[c].values()].filter((d) => matches(w, db, k.filter, c, d)).map((d) => d.id).sort()));
  const serverViews = () => Promise.all(keys.map((k) => Promise.all(k.views.map((c) => found(k.value, c)))));
  let views = await serverViews();
  assert.deepEqual(views, modelViews(), `${mode}: the views before the walk`);

  // Every key tries every road over every protocol, on a name of its drawn each time.
  const r = rng(seed);
  const steps = [];
  for (const key of keys) {
    for (const road of httpRoads) for (const proto of ['h1', 'h2c']) steps.push({ key, road, proto });
    for (const road of mcpRoads) steps.push({ key, road, proto: 'mcp' });
  }
  for (let i = steps.length - 1; i > 0; i--) {
    const j = r.int(0, i);
    [steps[i], steps[j]] = [steps[j], steps[i]];
  }
  const tally = { joins: 0, accepted: 0, refused: 0 };
  for (const [n, { key, road, proto }] of steps.entries()) {
    const name = r.pick(key.names);
    const coll = w.resolve(name);
    const args = road.make(r, w, coll);
    const where = `${mode} step ${n}: ${key.what} ${road.what} over ${proto} on ${name} ${JSON.stringify(args)}`;
    const ctx = {
      mode,
      stored: (id) => db[coll].get(id),
      all: () => [...db[coll].values()],
      sees: (d) => matches(w, db, key.filter, coll, d),
    };
    const joined = joinNaming(w, key, coll);
    let want;
    if (joined) {
      want = { status: 403, message: joinRefusal(joined.coll) };
    } else {
      want = road.predict(ctx, args);
    }
    const got = observed(road, await road.run(proto, key.value, name, args));
    if (road.what.startsWith('MCP')) {
      assert.equal(got.ok, want.status < 300, `${where}: ${got.message}`);
      if (joined) assert.equal(got.message, want.message, where);
    } else {
      assert.equal(got.status, want.status, `${where}: ${got.message}`);
      if (joined) assert.equal(got.message, want.message, where);
      if (want.lines) assert.deepEqual(got.lines, want.lines, where);
    }
    const changes = want.status < 300 ? want.changes ?? [] : [];
    tally[joined ? 'joins' : changes.length > 0 ? 'accepted' : 'refused']++;
    for (const [id, doc] of changes) {
      if (doc === null) db[coll].delete(id);
      else db[coll].set(id, doc);
    }
    const [next, stored] = await Promise.all([serverViews(), Promise.all(colls.map(exported))]);
    assert.deepEqual(next, modelViews(), `${where}: every key's view`);
    colls.forEach((c, i) => assert.deepEqual(stored[i], Object.fromEntries(db[c]), `${where}: ${c}`));
    // A written document lies in its writer's view; no other document enters or leaves the
    // view of the writer, nor of any key whose filter does not JOIN the written collection
    // (one whose filter does sees what its JOIN reads change, whoever the writer).
    const written = new Set(changes.map(([id]) => id));
    const at = key.views.indexOf(coll);
    for (const [id, doc] of changes) {
      if (doc !== null) assert.ok(next[keys.indexOf(key)][at].includes(id), `${where}: ${id} left its writer's view`);
    }
    keys.forEach((k, i) => {
      if (joinNaming(w, k, coll)) return;
      k.views.forEach((c, v) => {
        const moved = [...new Set([...views[i][v], ...next[i][v]])]
          .filter((id) => views[i][v].includes(id) !== next[i][v].includes(id));
        const others = moved.filter((id) => c !== coll || !written.has(id));
        assert.deepEqual(others, [], `${where}: moved in or out of the view of ${k.what} in ${c}`);
      });
    });
    views = next;
  }
  return tally;
}

test('a seeded walk of every key shape over every write road and protocol keeps every view to the model', async () => {
  for (const [prefix, mode, seed] of [['w', 'batch', 88], ['rw', 'realtime', 89]]) {
    const tally = await walk(prefix, mode, seed);
    // The walk reaches each kind of answer.
    for (const [kind, n] of Object.entries(tally)) assert.ok(n >= 20, `${mode}: ${kind} ${n}`);
  }
});
