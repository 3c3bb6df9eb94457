// One bound for what a search answer holds (--max-answer-bytes): a search whose hits, groups,
// facet counts or highlights pass it answers 400 with what to ask for instead, on every road
// (GET, h2c, the result cache, a multi-search's items together, union or not, the agent's
// search tools); one hit larger than the bound still answers, whatever the bound (1 byte
// included); at the default an ordinary search answers as before.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { startServer } from './harness.mjs';

const BOUND = 20000;
const TOO_LARGE = `The answer would hold more than ${BOUND} bytes (max_answer_bytes): ask for fewer hits `
  + 'per page, fewer facet values or fewer searches per request.';
const json = { 'content-type': 'application/json' };

// 120 documents of about 400 bytes, 600 distinct tags, and two documents of 30 KB.
const docs = Array.from({ length: 120 }, (_, i) => ({
  id: `d${i}`,
  title: `river book ${i}`,
  body: `a story by the river ${i} `.repeat(14),
  tags: Array.from({ length: 5 }, (_, t) => `tag-${i * 5 + t}`),
  cat: `c${i % 3}`,
}));
const big = { id: 'big', title: 'big one', body: 'lake '.repeat(6000), tags: ['big'], cat: 'big' };
const big2 = { ...big, id: 'big2', body: 'pond '.repeat(6000) };

async function setUp(s, name) {
  let r = await s.fetch('/collections', {
    method: 'POST', headers: json,
    body: JSON.stringify({
      name,
      fields: [
        { name: 'title', type: 'string' },
        { name: 'body', type: 'string' },
        { name: 'tags', type: 'string[]', facet: true },
        { name: 'cat', type: 'string', facet: true },
      ],
    }),
  });
  assert.equal(r.status, 200, await r.text());
  r = await s.fetch(`/collections/${name}/documents/import?action=create`, {
    method: 'POST', body: [...docs, big, big2].map((d) => JSON.stringify(d)).join('\n'),
  });
  assert.equal(r.status, 200);
  assert.ok((await r.text()).split('\n').every((l) => JSON.parse(l).success === true));
}

const search = (s, params) =>
  s.fetch(`/collections/books/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...params })}`);

// A multi-search item of search parameters: counts as numbers, flags as booleans.
const itemOf = (params) => Object.fromEntries(Object.entries({ collection: 'books', q: '*', query_by: 'title', ...params })
  .map(([k, v]) => [k, /^\d+$/.test(v) ? Number(v) : v === 'true' ? true : v]));

const multi = (s, searches, union = false) => s.fetch('/multi_search', {
  method: 'POST', headers: json, body: JSON.stringify({ union, searches: searches.map(itemOf) }),
});

async function mcpCall(s, name, args) {
  const r = await s.fetch('/api/mcp', {
    method: 'POST', headers: json,
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
  });
  assert.equal(r.status, 200);
  const { result } = await r.json();
  return { isError: result.isError === true, text: result.content[0].text };
}

function h2cGet(base, path, key) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(base);
    client.on('error', reject);
    const req = client.request({ ':method': 'GET', ':path': path, 'x-typesense-api-key': key });
    let text = '';
    req.setEncoding('utf8');
    req.on('response', (h) => {
      req.on('data', (d) => (text += d));
      req.on('end', () => {
        client.close();
        resolve({ status: h[':status'], text });
      });
    });
    req.on('error', reject);
    req.end();
  });
}

async function refused(r, what) {
  const text = await r.text();
  assert.equal(r.status, 400, `${what}: ${text.slice(0, 200)}`);
  assert.deepEqual(JSON.parse(text), { message: TOO_LARGE }, what);
}

let small;
let plain;
let tiny;
before(async () => {
  small = await startServer({ args: ['--max-answer-bytes', String(BOUND)] });
  await setUp(small, 'books');
});
after(async () => {
  await small?.stop();
  await plain?.stop();
  await tiny?.stop();
});

// Each of these passes the bound by one part of the answer; the search right after it, which
// asks for less of that part, fits.
const passing = [
  ['hits', { per_page: '100', filter_by: 'cat:!=big' }, { per_page: '20', filter_by: 'cat:!=big' }],
  ['facet values', { per_page: '1', facet_by: 'tags', max_facet_values: '1000' },
    { per_page: '1', facet_by: 'tags', max_facet_values: '50' }],
  ['highlights', { q: 'river', query_by: 'body', per_page: '40', include_fields: 'id', highlight_full_fields: 'body' },
    { q: 'river', query_by: 'body', per_page: '40', include_fields: 'id', highlight_fields: 'title' }],
  ['groups', { group_by: 'cat', group_limit: '99', per_page: '3', filter_by: 'cat:!=big' },
    { group_by: 'cat', group_limit: '10', per_page: '3', filter_by: 'cat:!=big' }],
  ['cached hits', { per_page: '100', filter_by: 'cat:!=big', use_cache: 'true' },
    { per_page: '20', filter_by: 'cat:!=big', use_cache: 'true' }],
];

test('a search whose hits, facet values, highlights or groups pass the bound answers 400 with what to ask instead', async () => {
  for (const [what, over, within] of passing) {
    await refused(await search(small, over), what);
    const r = await search(small, within);
    const text = await r.text();
    assert.equal(r.status, 200, `${what} within the bound: ${text.slice(0, 200)}`);
  }
  // Over HTTP/2 as over HTTP/1.1.
  const path = `/collections/books/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...passing[0][1] })}`;
  const h2 = await h2cGet(small.base, path, small.apiKey);
  assert.equal(h2.status, 400);
  assert.deepEqual(JSON.parse(h2.text), { message: TOO_LARGE });
  // The agent's search tool fails with the same message.
  const tool = await mcpCall(small, 'search', { collection: 'books', q: '*', query_by: 'title', per_page: 100, filter_by: 'cat:!=big' });
  assert.deepEqual(tool, { isError: true, text: TOO_LARGE });
});

test('a multi-search whose searches together pass the bound answers 400, union or not, and the agent tool fails', async () => {
  // Each search holds about 8 KB: one or two fit, three do not.
  const item = { per_page: '15', filter_by: 'cat:!=big' };
  for (const union of [false, true]) {
    const r = await multi(small, [item, item], union);
    assert.equal(r.status, 200, await r.text());
    await refused(await multi(small, [item, item, item], union), `three searches, union ${union}`);
  }
  const args = { collection: 'books', q: '*', query_by: 'title', per_page: 15, filter_by: 'cat:!=big' };
  const one = await mcpCall(small, 'multi_search', { searches: [args] });
  assert.equal(one.isError, false, one.text);
  assert.deepEqual(await mcpCall(small, 'multi_search', { searches: [args, args, args] }),
    { isError: true, text: TOO_LARGE });
});

test('one hit larger than the bound still answers, on every road', async () => {
  const one = { filter_by: 'cat:big', per_page: '1' };
  const isBig = (hit) => assert.ok(['big', 'big2'].includes(hit.document.id) && hit.document.body.length === 30000);
  const r = await search(small, one);
  const text = await r.text();
  assert.equal(r.status, 200, text.slice(0, 200));
  assert.ok(text.length > BOUND);
  isBig(JSON.parse(text).hits[0]);
  const h2 = await h2cGet(small.base, `/collections/books/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...one })}`, small.apiKey);
  assert.equal(h2.status, 200);
  isBig(JSON.parse(h2.text).hits[0]);
  const m = await multi(small, [one]);
  assert.equal(m.status, 200);
  isBig((await m.json()).results[0].hits[0]);
  const tool = await mcpCall(small, 'search', { collection: 'books', q: '*', query_by: 'title', filter_by: 'cat:big', per_page: 1 });
  assert.equal(tool.isError, false, tool.text.slice(0, 200));
  isBig(JSON.parse(tool.text).hits[0]);
  // Only the first hit is free: a second one as large is counted.
  await refused(await search(small, { filter_by: 'cat:big', per_page: '2' }), 'two large hits');
});

test('at the default bound the same searches answer as before', async () => {
  plain = await startServer();
  await setUp(plain, 'books');
  for (const [what, over] of passing) {
    const r = await search(plain, over);
    const text = await r.text();
    assert.equal(r.status, 200, `${what}: ${text.slice(0, 200)}`);
    assert.ok(text.length > BOUND, what);
  }
  const item = { per_page: '100', filter_by: 'cat:!=big' };
  const r = await multi(plain, [item, item, item]);
  assert.equal(r.status, 200);
  const { results } = await r.json();
  assert.deepEqual(results.map((x) => x.hits.length), [100, 100, 100]);
});

test('with a bound of 1 byte a search for one hit answers on every road, and a second hit passes it', async () => {
  tiny = await startServer({ args: ['--max-answer-bytes', '1'] });
  await setUp(tiny, 'books');
  const TINY = TOO_LARGE.replace(String(BOUND), '1');
  const one = { filter_by: 'cat:c1', per_page: '1' };
  const path = `/collections/books/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...one })}`;
  const r = await tiny.fetch(path);
  assert.equal(r.status, 200, await r.clone().text());
  assert.equal((await r.json()).hits.length, 1);
  const h2 = await h2cGet(tiny.base, path, tiny.apiKey);
  assert.equal(h2.status, 200, h2.text);
  for (const union of [false, true]) {
    const m = await multi(tiny, [one], union);
    const text = await m.text();
    assert.equal(m.status, 200, text);
    const body = JSON.parse(text);
    assert.equal((union ? body : body.results[0]).hits.length, 1, text);
  }
  const tool = await mcpCall(tiny, 'search', { collection: 'books', q: '*', query_by: 'title', filter_by: 'cat:c1', per_page: 1 });
  assert.equal(tool.isError, false, tool.text);
  const two = await tiny.fetch(path.replace('per_page=1', 'per_page=2'));
  assert.equal(two.status, 400);
  assert.deepEqual(await two.json(), { message: TINY });
});
