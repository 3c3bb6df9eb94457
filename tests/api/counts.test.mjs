// Found counts of a realtime collection whose overlay replaces, deletes and adds documents
// held by its segment, alone and while writes run beside the searches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';

const json = { 'content-type': 'application/json' };
const PER_CATEGORY = 600;

let srv;
before(async () => {
  srv = await startServer();
});
after(async () => {
  await srv?.stop();
});

async function found(q, filter) {
  const params = new URLSearchParams({ q, query_by: 'title', num_typos: '0', prefix: 'false' });
  if (filter) params.set('filter_by', filter);
  const r = await srv.fetch(`/collections/items/documents/search?${params}`);
  assert.equal(r.status, 200);
  return (await r.json()).found;
}

async function upsert(doc) {
  const r = await srv.fetch('/collections/items/documents?action=upsert', {
    method: 'POST', headers: json, body: JSON.stringify(doc),
  });
  assert.ok(r.status === 200 || r.status === 201, `upsert ${doc.id}: ${r.status}`);
}

test('overlay writes change only the counts they match, also while searches run', async () => {
  let r = await srv.fetch('/collections', {
    method: 'POST', headers: json,
    body: JSON.stringify({
      name: 'items', index_mode: 'realtime',
      fields: [{ name: 'title', type: 'string' }, { name: 'cat', type: 'string', facet: true }],
    }),
  });
  assert.ok(r.status === 200 || r.status === 201);
  const lines = [];
  for (let i = 0; i < PER_CATEGORY; i++) {
    lines.push(JSON.stringify({ id: `a${i}`, title: 'apple pie', cat: 'a' }));
    lines.push(JSON.stringify({ id: `b${i}`, title: 'banana split', cat: 'b' }));
  }
  // More than a thousand documents: the import folds the overlay into a segment.
  r = await srv.fetch('/collections/items/documents/import?action=upsert', {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body: lines.join('\n'),
  });
  assert.equal(r.status, 200);
  for (let i = 0; ; i++) {
    const c = await (await srv.fetch('/collections/items')).json();
    if (c.overlay.num_documents === 0 && c.overlay.last_compaction_at > 0) break;
    assert.ok(i < 600, 'the import compaction did not finish');
    await new Promise((res) => setTimeout(res, 50));
  }

  // Segment documents replaced in their own category, deleted, moved; a new one; a tombstone
  // for an id never held.
  for (let i = 0; i < 5; i++) await upsert({ id: `b${i}`, title: 'banana bread', cat: 'b' });
  for (let i = 5; i < 8; i++) {
    assert.equal((await srv.fetch(`/collections/items/documents/b${i}`, { method: 'DELETE' })).status, 200);
  }
  assert.equal((await srv.fetch('/collections/items/documents/never', { method: 'DELETE' })).status, 404);
  await upsert({ id: 'n1', title: 'banana cake', cat: 'b' });
  await upsert({ id: 'a0', title: 'banana apple', cat: 'b' });

  const cases = [
    ['*', 'cat:=a', PER_CATEGORY - 1],
    ['*', 'cat:=b', PER_CATEGORY - 3 + 1 + 1],
    ['*', undefined, 2 * PER_CATEGORY - 3 + 1],
    ['apple', undefined, PER_CATEGORY],
    ['pie', undefined, PER_CATEGORY - 1],
    ['banana', undefined, PER_CATEGORY - 3 + 1 + 1],
    ['split', 'cat:=b', PER_CATEGORY - 8],
  ];
  for (const [q, filter, want] of cases) {
    assert.equal(await found(q, filter), want, `q=${q} filter_by=${filter}`);
  }

  // Writers replace category b documents while searchers count category a and its word.
  const wrong = [];
  const writer = async (w) => {
    for (let n = 0; n < 60; n++) {
      await upsert({ id: `b${100 + w * 60 + n}`, title: `banana ${n}`, cat: 'b' });
    }
  };
  const searcher = async (s) => {
    for (let n = 0; n < 40; n++) {
      const [q, filter, want] = (s + n) % 2 ? ['*', 'cat:=a', PER_CATEGORY - 1] : ['pie', undefined, PER_CATEGORY - 1];
      const got = await found(q, filter);
      if (got !== want) wrong.push(`q=${q} filter_by=${filter}: ${got}`);
    }
  };
  await Promise.all([0, 1, 2, 3].flatMap((k) => [writer(k), searcher(k)]));
  assert.deepEqual(wrong, []);
  assert.equal(await found('*', 'cat:=b'), PER_CATEGORY - 3 + 1 + 1);
  const c = await (await srv.fetch('/collections/items')).json();
  assert.equal(c.num_documents, 2 * PER_CATEGORY - 3 + 1);
});
