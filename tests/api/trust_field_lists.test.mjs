// A scoped key's field lists on every path that shows a value: a field the key may not see
// answers in facet, group, filter, sort, query and include parameters, JOIN forms and
// multi-search included, exactly as a field the collection does not have; its values never
// show, on batch and realtime collections.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, scopedKey, sendWithKey, startServer } from './harness.mjs';

let srv;
const keys = {};
const send = (key, method, path, body) => sendWithKey(srv.base, key, method, path, body);
const admin = (method, path, body) => send(srv.apiKey, method, path, body);

// Every value of a hidden field holds "zq7": none may show in an answer to a limited key.
const HIDDEN_VALUE = /zq7/;

const authorFields = [
  { name: 'name', type: 'string', facet: true },
  { name: 'ssn', type: 'string', facet: true },
  { name: 'pay', type: 'int32', sort: true },
];
const itemSchema = (name, authors, mode) => ({
  name,
  index_mode: mode,
  enable_nested_fields: true,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'tenant', type: 'string', facet: true },
    { name: 'secret', type: 'string', facet: true, sort: true },
    { name: 'rank', type: 'int32', sort: true },
    { name: 'info', type: 'object' },
    { name: 'info.code', type: 'string', facet: true },
    { name: 'author_id', type: 'string', reference: `${authors}.id` },
  ],
});
const items = [
  { id: 'i1', title: 'red book', tenant: 'A', secret: 'zq7one', rank: 3, info: { code: 'zq7n1' }, author_id: 'au1' },
  { id: 'i2', title: 'blue book', tenant: 'A', secret: 'zq7two', rank: 1, info: { code: 'zq7n2' }, author_id: 'au2' },
  { id: 'i3', title: 'green book', tenant: 'B', secret: 'zq7two', rank: 2, info: { code: 'zq7n2' }, author_id: 'au2' },
];
const authors = [
  { id: 'au1', name: 'Ann', ssn: 'zq7s1', pay: 300 },
  { id: 'au2', name: 'Bob', ssn: 'zq7s2', pay: 100 },
];
// A batch pair and a realtime pair (its documents in the overlay).
const pairs = [
  { items: 'items', authors: 'authors', mode: 'batch' },
  { items: 'ritems', authors: 'rauthors', mode: 'realtime' },
];

// Creates each pair's authors and items collections and loads their documents.
async function loadPairs(list, authorSchema, itemsSchema, authorDocs, itemDocs) {
  for (const p of list) {
    const a = await admin('POST', '/collections', authorSchema(p));
    assert.equal(a.status, 200, a.text);
    const i = await admin('POST', '/collections', itemsSchema(p.items, p.authors, p.mode));
    assert.equal(i.status, 200, i.text);
    await importLines(srv, p.authors, authorDocs);
    await importLines(srv, p.items, itemDocs);
  }
}

before(async () => {
  srv = await startServer();
  await loadPairs(pairs, (p) => ({ name: p.authors, index_mode: p.mode, fields: authorFields }), itemSchema,
    authors, items);
  const parent = await admin('POST', '/keys', {
    description: 'parent', actions: ['*'], collections: pairs.flatMap((p) => [p.items, p.authors]),
  });
  assert.equal(parent.status, 200, parent.text);
  keys.parent = parent.value.value;
  // X leaves fields out by name; I names the fields it keeps.
  keys.X = scopedKey(keys.parent, { exclude_fields: 'secret,ssn,pay,info' });
  keys.I = scopedKey(keys.parent, { include_fields: 'id,title,tenant,rank,author_id,authors,name' });
});

after(async () => {
  await srv?.stop();
});

// The answer with the search times taken out (they differ from run to run).
function comparable(r) {
  const value = r.value === undefined ? r.text : structuredClone(r.value);
  if (value && typeof value === 'object') {
    for (const one of [value, ...(value.results ?? [])]) {
      delete one.search_time_ms;
      delete one.search_time_us;
    }
  }
  return { status: r.status, value };
}

// The answer's text without the echo of the request, which repeats what the request wrote.
function shown(r) {
  if (r.value === undefined || typeof r.value !== 'object') return r.text;
  const value = structuredClone(r.value);
  delete value.request_params;
  delete value.union_request_params;
  for (const one of value.results ?? []) delete one.request_params;
  return JSON.stringify(value);
}

// `name` written as `other` everywhere in a request's parameters.
const renamed = (params, name, other) =>
  Object.fromEntries(Object.entries(params).map(([k, v]) => [k, v.split(name).join(other)]));

const searchPath = (coll, params) =>
  `/collections/${coll}/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...params })}`;

// Each case names one hidden field in one parameter; `field` is the name that the unknown-field
// baseline replaces with one the collections do not have.
const cases = [
  { params: { facet_by: 'secret' }, field: 'secret' },
  { params: { facet_by: 'tenant,info.code' }, field: 'info.code' },
  { params: { group_by: 'secret' }, field: 'secret' },
  { params: { filter_by: 'secret:=zq7two' }, field: 'secret' },
  { params: { filter_by: 'tenant:=A || secret:=zq7two' }, field: 'secret' },
  { params: { q: 'zq7two', query_by: 'secret' }, field: 'secret' },
  { params: { q: 'zq7two', query_by: 'title,secret', validate_field_names: 'false' }, field: 'secret' },
  { params: { sort_by: 'secret:asc' }, field: 'secret' },
  { params: { facet_by: 'tenant', facet_query: 'secret:zq7' }, field: 'secret' },
  { params: { include_fields: 'id,$AUTH(ssn)' }, field: 'ssn' },
  { params: { facet_by: '$AUTH(ssn)' }, field: 'ssn' },
  { params: { filter_by: '$AUTH(ssn:=zq7s2)' }, field: 'ssn' },
  { params: { sort_by: '$AUTH(pay):asc' }, field: 'pay' },
];

// The unknown field's answer to `send(params renamed)`, with its name written back.
async function unknownAnswer(sendOne, params, field) {
  const r = await sendOne(renamed(params, field, 'nosuch'));
  const text = r.text.split('nosuch').join(field);
  return { status: r.status, text, value: r.value === undefined ? undefined : JSON.parse(text) };
}

// One case's answer against the unknown field's: a mismatch or a shown value goes to `problems`.
async function check(problems, label, one, params, field) {
  const hidden = await one(params);
  const unknown = await unknownAnswer(one, params, field);
  try {
    assert.deepEqual(comparable(hidden), comparable(unknown));
  } catch {
    problems.push(`${label}: ${hidden.status} ${hidden.text.slice(0, 300)} | unknown: ${unknown.status} ${unknown.text.slice(0, 300)}`);
    return;
  }
  if (HIDDEN_VALUE.test(shown(hidden))) problems.push(`${label} shows a value: ${hidden.text.slice(0, 300)}`);
}

test('a hidden field answers every search parameter as an unknown field and shows no value', async () => {
  const problems = [];
  for (const p of pairs) {
    for (const c of cases) {
      const params = renamed(c.params, '$AUTH', `$${p.authors}`);
      // The parent key sees the field: each case reads a value the limited keys may not.
      const open = await send(keys.parent, 'GET', searchPath(p.items, params));
      assert.equal(open.status, 200, `${p.items} ${JSON.stringify(params)}: ${open.text}`);
      for (const k of ['X', 'I']) {
        const label = `${k} ${p.items} ${JSON.stringify(params)}`;
        await check(problems, label, (ps) => send(keys[k], 'GET', searchPath(p.items, ps)), params, c.field);
      }
    }
  }
  assert.deepEqual(problems, []);
});

test('multi-search items and unions answer a hidden field as an unknown one', async () => {
  const problems = [];
  const multi = (key, searches, union) =>
    send(key, 'POST', '/multi_search', union ? { union: true, searches } : { searches });
  for (const p of pairs) {
    for (const c of cases) {
      const params = renamed(c.params, '$AUTH', `$${p.authors}`);
      const item = (ps) => ({ collection: p.items, q: '*', query_by: 'title', ...ps });
      for (const union of [false, true]) {
        // A union sorts by what every item can sort on; group_by has no union form.
        if (union && (params.group_by || params.sort_by?.startsWith('$'))) continue;
        const label = `X ${union ? 'union' : 'multi'} ${p.items} ${JSON.stringify(params)}`;
        await check(problems, label, (ps) => multi(keys.X, [item(ps), item({ q: 'book' })], union), params, c.field);
      }
    }
  }
  assert.deepEqual(problems, []);
});

test('joined documents, wildcards and exports keep to the key; its own filter still reads a hidden field', async () => {
  for (const p of pairs) {
    // Every member of a joined document, and the wildcard query, without the hidden ones.
    const whole = await send(keys.X, 'GET', searchPath(p.items, { include_fields: `id,$${p.authors}(*)`, sort_by: 'rank:asc' }));
    assert.equal(whole.status, 200, whole.text);
    assert.deepEqual(whole.value.hits.map((h) => h.document), [
      { id: 'i2', [p.authors]: { id: 'au2', name: 'Bob' } },
      { id: 'i3', [p.authors]: { id: 'au2', name: 'Bob' } },
      { id: 'i1', [p.authors]: { id: 'au1', name: 'Ann' } },
    ]);
    for (const k of ['X', 'I']) {
      const wild = await send(keys[k], 'GET', searchPath(p.items, { q: 'zq7two', query_by: '*' }));
      assert.deepEqual([wild.status, wild.value.found], [200, 0], `${k} ${p.items}: ${wild.text}`);
    }
    const seen = await send(keys.parent, 'GET', searchPath(p.items, { q: 'zq7two', query_by: '*' }));
    assert.equal(seen.value.found, 2, seen.text);

    // A JOIN from the referenced side reads the referring collection through the key's lists.
    const reverse = async (field) => send(keys.X, 'GET', `/collections/${p.authors}/documents/search?${new URLSearchParams({
      q: '*', query_by: 'name', filter_by: `$${p.items}(${field}:=zq7two)`,
    })}`);
    const [byHidden, byUnknown] = [await reverse('secret'), await reverse('nosuch')];
    assert.deepEqual([byHidden.status, byHidden.value.found], [byUnknown.status, byUnknown.value.found], byHidden.text);
    assert.equal((await send(keys.parent, 'GET', `/collections/${p.authors}/documents/search?${new URLSearchParams({
      q: '*', query_by: 'name', filter_by: `$${p.items}(secret:=zq7two)`,
    })}`)).value.found, 1);

    // A reference field the key hides leads nowhere: no include, no JOIN match.
    const noRef = scopedKey(keys.parent, { exclude_fields: 'author_id' });
    const inc = await send(noRef, 'GET', searchPath(p.items, { include_fields: `$${p.authors}(name)` }));
    assert.equal(inc.status, 200, inc.text);
    assert.ok(inc.value.hits.every((h) => !(p.authors in h.document) && !('author_id' in h.document)), inc.text);
    const join = await send(noRef, 'GET', searchPath(p.items, { filter_by: `$${p.authors}(name:=Bob)` }));
    assert.deepEqual([join.status, join.value.found], [200, 0], join.text);

    // The export's filter reads the key's view too.
    const exp = async (filter) => {
      const r = await fetch(`${srv.base}/collections/${p.items}/documents/export?filter_by=${encodeURIComponent(filter)}`, {
        headers: { 'X-TYPESENSE-API-KEY': keys.X },
      });
      return { status: r.status, text: await r.text() };
    };
    const hiddenExport = await exp('secret:=zq7two');
    const unknownExport = await exp('nosuch:=zq7two');
    assert.deepEqual(hiddenExport, { ...unknownExport, text: unknownExport.text.split('nosuch').join('secret') });
    assert.notEqual(hiddenExport.status, 200, hiddenExport.text);

    // A key may filter on a field it hides: its own filter is not a request parameter.
    const own = scopedKey(keys.parent, { filter_by: 'secret:=zq7two', exclude_fields: 'secret' });
    const mine = await send(own, 'GET', searchPath(p.items, { sort_by: 'rank:asc' }));
    assert.equal(mine.status, 200, mine.text);
    assert.deepEqual(mine.value.hits.map((h) => [h.document.id, 'secret' in h.document]), [['i2', false], ['i3', false]]);
    const asked = await send(own, 'GET', searchPath(p.items, { filter_by: 'secret:=zq7two' }));
    assert.equal(asked.status, 400, asked.text);
  }
});

test('a delete by a hidden field answers as by an unknown one and deletes nothing', async () => {
  const writer = scopedKey(keys.parent, { exclude_fields: 'secret' });
  for (const p of pairs) {
    const del = (field) => send(writer, 'DELETE', `/collections/${p.items}/documents?filter_by=${encodeURIComponent(`${field}:=zq7two`)}`);
    const hidden = await del('secret');
    const unknown = await del('nosuch');
    assert.deepEqual([hidden.status, hidden.text], [unknown.status, unknown.text.split('nosuch').join('secret')]);
    const all = await send(keys.parent, 'GET', searchPath(p.items, {}));
    assert.equal(all.value.found, 3, all.text);
  }
});

test('a vector query reads the key view: a hidden vector field is unknown, the key filter may name a hidden field', async () => {
  const made = await admin('POST', '/keys', { description: 'vecs', actions: ['*'], collections: ['vecs_batch', 'vecs_realtime'] });
  assert.equal(made.status, 200, made.text);
  const parent = made.value.value;
  for (const mode of ['batch', 'realtime']) {
    const c = `vecs_${mode}`;
    const created = await admin('POST', '/collections', {
      name: c, index_mode: mode,
      fields: [{ name: 'title', type: 'string' }, { name: 'secret', type: 'string' }, { name: 'emb', type: 'float[]', num_dim: 2 }],
    });
    assert.equal(created.status, 200, created.text);
    await importLines(srv, c, [
      { id: 'v1', title: 'one', secret: 'zq7a', emb: [1, 0] },
      { id: 'v2', title: 'two', secret: 'zq7b', emb: [0, 1] },
    ]);
    const search = (key, vq) => send(key, 'GET', `/collections/${c}/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', vector_query: vq })}`);
    // The key's own filter names the field it hides; its vector lookup by id still works.
    const own = scopedKey(parent, { filter_by: 'secret:=zq7a', exclude_fields: 'secret' });
    const byId = await search(own, 'emb:(id:v1, k:2)');
    assert.equal(byId.status, 200, byId.text);
    assert.deepEqual(byId.value.hits.map((h) => h.document), [{ id: 'v1', title: 'one', emb: [1, 0] }]);
    // A hidden vector field answers as an absent one.
    const noEmb = scopedKey(parent, { exclude_fields: 'emb' });
    const hidden = await search(noEmb, 'emb:([1, 0], k:2)');
    const unknown = await search(noEmb, 'nosuch:([1, 0], k:2)');
    assert.deepEqual([hidden.status, hidden.text], [unknown.status, unknown.text.split('nosuch').join('emb')]);
    assert.notEqual(hidden.status, 200, hidden.text);
  }
});

// Nested fields named in a key's lists by their full path: "meta.secret" hides that member of
// "meta" and nothing else, "meta.title" in an include list keeps only that member of "meta".
const nestedAuthorFields = [
  { name: 'name', type: 'string', facet: true },
  { name: 'bio', type: 'object' },
  { name: 'bio.ssn', type: 'string', facet: true },
  { name: 'bio.city', type: 'string' },
];
const nestedItemSchema = (name, authors, mode) => ({
  name,
  index_mode: mode,
  enable_nested_fields: true,
  fields: [
    { name: 'title', type: 'string' },
    { name: 'tenant', type: 'string', facet: true },
    { name: 'meta', type: 'object' },
    { name: 'meta.secret', type: 'string', facet: true, sort: true },
    { name: 'meta.title', type: 'string', facet: true },
    { name: 'parts', type: 'object[]' },
    { name: 'parts.name', type: 'string[]' },
    { name: 'parts.code', type: 'string[]', facet: true },
    { name: 'author_id', type: 'string', reference: `${authors}.id` },
  ],
});
const nestedItems = [
  {
    id: 'n1', title: 'red book', tenant: 'A', meta: { secret: 'zq7one', title: 'first' },
    parts: [{ name: 'p1', code: 'zq7c1' }, { code: 'zq7c2' }, { code: 'zq7c3' }], author_id: 'au1',
  },
  { id: 'n2', title: 'blue book', tenant: 'A', meta: { secret: 'zq7two', title: 'second' }, parts: [{ name: 'p2', code: 'zq7c4' }], author_id: 'au2' },
  { id: 'n3', title: 'green book', tenant: 'B', meta: { secret: 'zq7two', title: 'third' }, parts: [{ name: 'p3', code: 'zq7c5' }], author_id: 'au2' },
];
const nestedAuthors = [
  { id: 'au1', name: 'Ann', bio: { ssn: 'zq7s1', city: 'Oslo' } },
  { id: 'au2', name: 'Bob', bio: { ssn: 'zq7s2', city: 'Rome' } },
];
// What both limited keys see of each item.
const nestedSeen = {
  // Arrays of objects are stored one list per member, padded: parts.name is ['p1', null, null].
  n1: { id: 'n1', title: 'red book', tenant: 'A', meta: { title: 'first' }, parts: [{ name: 'p1' }, {}, {}], author_id: 'au1' },
  n2: { id: 'n2', title: 'blue book', tenant: 'A', meta: { title: 'second' }, parts: [{ name: 'p2' }], author_id: 'au2' },
  n3: { id: 'n3', title: 'green book', tenant: 'B', meta: { title: 'third' }, parts: [{ name: 'p3' }], author_id: 'au2' },
};
const nestedCases = [
  { params: {}, field: 'meta.secret' },
  { params: { facet_by: 'meta.secret' }, field: 'meta.secret' },
  { params: { facet_by: 'parts.code' }, field: 'parts.code' },
  { params: { facet_by: 'meta.title', facet_return_parent: 'meta.title' }, field: 'meta.secret' },
  { params: { group_by: 'meta.secret' }, field: 'meta.secret' },
  { params: { filter_by: 'meta.secret:=zq7two' }, field: 'meta.secret' },
  { params: { filter_by: 'parts.code:=zq7c4' }, field: 'parts.code' },
  { params: { q: 'zq7two', query_by: 'meta.secret' }, field: 'meta.secret' },
  { params: { q: 'zq7two', query_by: '*' }, field: 'meta.secret' },
  { params: { sort_by: 'meta.secret:asc' }, field: 'meta.secret' },
  { params: { facet_by: 'tenant', facet_query: 'meta.secret:zq7' }, field: 'meta.secret' },
  { params: { include_fields: 'id,$AUTH(*)' }, field: 'bio.ssn' },
  { params: { facet_by: '$AUTH(bio.ssn)' }, field: 'bio.ssn' },
  { params: { filter_by: '$AUTH(bio.ssn:=zq7s2)' }, field: 'bio.ssn' },
];

test('a nested field in a key\'s lists is hidden on every path, its siblings shown', async () => {
  const nestedPairs = pairs.map((p) => ({ items: `n${p.items}`, authors: `n${p.authors}`, mode: p.mode }));
  await loadPairs(nestedPairs,
    (p) => ({ name: p.authors, index_mode: p.mode, enable_nested_fields: true, fields: nestedAuthorFields }),
    nestedItemSchema, nestedAuthors, nestedItems);
  const made = await admin('POST', '/keys', {
    description: 'nested', actions: ['*'], collections: nestedPairs.flatMap((p) => [p.items, p.authors]),
  });
  assert.equal(made.status, 200, made.text);
  const parent = made.value.value;
  const nkeys = {
    X: scopedKey(parent, { exclude_fields: 'meta.secret,parts.code,bio.ssn' }),
    I: scopedKey(parent, {
      include_fields: `id,title,tenant,meta.title,parts.name,author_id,${nestedPairs.map((p) => p.authors).join(',')},name,bio.city`,
    }),
  };
  const byId = (docs) => [...docs].sort((x, y) => x.id.localeCompare(y.id));
  const mcp = async (key, name, args) => {
    const r = await send(key, 'POST', '/api/mcp', { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } });
    assert.equal(r.status, 200, r.text);
    return JSON.parse(r.value.result.content[0].text);
  };

  const problems = [];
  for (const p of nestedPairs) {
    for (const c of nestedCases) {
      const params = renamed(c.params, '$AUTH', `$${p.authors}`);
      const open = await send(parent, 'GET', searchPath(p.items, params));
      assert.equal(open.status, 200, `${p.items} ${JSON.stringify(params)}: ${open.text}`);
      for (const k of ['X', 'I']) {
        const label = `${k} ${p.items} ${JSON.stringify(params)}`;
        await check(problems, label, (ps) => send(nkeys[k], 'GET', searchPath(p.items, ps)), params, c.field);
      }
    }
    for (const k of ['X', 'I']) {
      const label = `${k} ${p.items}`;
      const want = Object.values(nestedSeen);
      const hits = await send(nkeys[k], 'GET', searchPath(p.items, {}));
      const read = await send(nkeys[k], 'GET', `/collections/${p.items}/documents/n1`);
      const exported = await fetch(`${srv.base}/collections/${p.items}/documents/export`, { headers: { 'X-TYPESENSE-API-KEY': nkeys[k] } });
      const lines = (await exported.text()).split('\n').map((l) => JSON.parse(l));
      const tool = await mcp(nkeys[k], 'get_document', { collection: p.items, id: 'n1' });
      const toolSearch = await mcp(nkeys[k], 'search', { collection: p.items, q: '*', query_by: 'title' });
      const seen = {
        search: byId(hits.value.hits.map((h) => h.document)), read: read.value, export: byId(lines),
        mcp_get: tool, mcp_search: byId(toolSearch.hits.map((h) => h.document)),
      };
      const expected = { search: want, read: nestedSeen.n1, export: want, mcp_get: nestedSeen.n1, mcp_search: want };
      for (const path of Object.keys(expected)) {
        try {
          assert.deepEqual(seen[path], expected[path]);
        } catch {
          problems.push(`${label} ${path}: ${JSON.stringify(seen[path])}`);
        }
      }
      // The member a key keeps answers its parameters; the joined document keeps its visible members.
      // Its highlights are the parent key's, whose search reads the same field.
      const keptParams = { q: 'second', query_by: 'meta.title', include_fields: `id,$${p.authors}(*)` };
      const highlighted = (r) => r.value.hits.map((h) => [h.highlights, h.highlight]);
      const kept = await send(nkeys[k], 'GET', searchPath(p.items, keptParams));
      const keptShown = kept.status === 200 && { docs: kept.value.hits.map((h) => h.document), highlighted: highlighted(kept) };
      const keptWant = {
        docs: [{ id: 'n2', [p.authors]: { id: 'au2', name: 'Bob', bio: { city: 'Rome' } } }],
        highlighted: highlighted(await send(parent, 'GET', searchPath(p.items, keptParams))),
      };
      try {
        assert.deepEqual(keptShown, keptWant);
      } catch {
        problems.push(`${label} kept member: ${kept.status} ${kept.text.slice(0, 300)}`);
      }
    }
    // The export's filter and a delete by filter answer a hidden nested field as an unknown one.
    const exp = async (field) => {
      const r = await fetch(`${srv.base}/collections/${p.items}/documents/export?filter_by=${encodeURIComponent(`${field}:=zq7two`)}`, {
        headers: { 'X-TYPESENSE-API-KEY': nkeys.X },
      });
      return [r.status, (await r.text()).split('nosuch').join('meta.secret')];
    };
    const [hiddenExport, unknownExport] = [await exp('meta.secret'), await exp('nosuch')];
    if (JSON.stringify(hiddenExport) !== JSON.stringify(unknownExport)) {
      problems.push(`X ${p.items} export filter: ${hiddenExport.join(' ').slice(0, 300)}`);
    }
    // A write's answer shows the stored document merged with the change as the key sees it.
    const patched = await send(nkeys.X, 'PATCH', `/collections/${p.items}/documents/n1`, { tenant: 'A' });
    try {
      assert.deepEqual([patched.status, patched.value], [200, nestedSeen.n1]);
    } catch {
      problems.push(`X ${p.items} update answer: ${patched.status} ${patched.text.slice(0, 300)}`);
    }
    // A key's own filter still reads the field its lists hide.
    const own = scopedKey(parent, { filter_by: 'meta.secret:=zq7two', exclude_fields: 'meta.secret' });
    const mine = await send(own, 'GET', searchPath(p.items, {}));
    assert.equal(mine.status, 200, mine.text);
    const mineSeen = JSON.stringify(byId(mine.value.hits.map((h) => h.document)).map((d) => [d.id, d.meta]));
    if (mineSeen !== JSON.stringify([['n2', { title: 'second' }], ['n3', { title: 'third' }]])) {
      problems.push(`own filter ${p.items}: ${mineSeen}`);
    }
    const del = async (field) => {
      const r = await send(nkeys.X, 'DELETE', `/collections/${p.items}/documents?filter_by=${encodeURIComponent(`${field}:=zq7two`)}`);
      return [r.status, r.text.split('nosuch').join('meta.secret')];
    };
    const [hiddenDelete, unknownDelete] = [await del('meta.secret'), await del('nosuch')];
    if (JSON.stringify(hiddenDelete) !== JSON.stringify(unknownDelete)) {
      problems.push(`X ${p.items} delete by filter: ${hiddenDelete.join(' ').slice(0, 300)}`);
    }
    const left = (await send(parent, 'GET', searchPath(p.items, {}))).value.found;
    if (left !== 3) problems.push(`X ${p.items} delete by filter left ${left} of 3 documents`);
  }
  assert.deepEqual(problems, []);
});
