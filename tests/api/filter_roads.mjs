// Every road a filter takes, over the collection `products` (its text field `title`), as
// `key` sends it: { status, message, found }. `base` gives the server's address when called.
import assert from 'node:assert/strict';
import { importLines, sendWithKey } from './harness.mjs';

const enc = encodeURIComponent;
let rpcId = 1;

export function filterRoads(base) {
  return {
    search: async (key, f) => {
      const r = await sendWithKey(base(), key, 'GET', `/collections/products/documents/search?q=*&query_by=title${f ? `&filter_by=${enc(f)}` : ''}`);
      return { status: r.status, message: r.value?.message, found: r.value?.found };
    },
    'multi-search': async (key, f) => {
      const r = await sendWithKey(base(), key, 'POST', '/multi_search', { searches: [{ collection: 'products', q: '*', query_by: 'title', filter_by: f }] });
      const one = r.value?.results?.[0];
      return { status: one?.code ?? r.status, message: one?.error ?? r.value?.message, found: one?.found };
    },
    export: async (key, f) => {
      const r = await sendWithKey(base(), key, 'GET', `/collections/products/documents/export?filter_by=${enc(f)}`);
      return { status: r.status, message: r.value?.message };
    },
    'update by filter': async (key, f) => {
      const r = await sendWithKey(base(), key, 'PATCH', `/collections/products/documents?filter_by=${enc(f)}`, { title: 'changed' });
      return { status: r.status, message: r.value?.message };
    },
    'delete by filter': async (key, f) => {
      const r = await sendWithKey(base(), key, 'DELETE', `/collections/products/documents?filter_by=${enc(f)}`);
      return { status: r.status, message: r.value?.message };
    },
    'MCP search': async (key, f) => {
      const r = await sendWithKey(base(), key, 'POST', '/api/mcp', {
        jsonrpc: '2.0', id: rpcId++, method: 'tools/call',
        params: { name: 'search', arguments: { collection: 'products', q: '*', query_by: 'title', filter_by: f } },
      });
      assert.equal(r.status, 200, r.text);
      const { isError, content } = r.value.result;
      return isError ? { status: 400, message: content[0].text } : { status: 200, found: JSON.parse(content[0].text).found };
    },
  };
}

// The JOIN tests' collections: `brands` (country, score) and `products` (title, price,
// brand_id referencing brands), two documents each, and two stored keys with every action:
// one on both collections, one on `products` only. `extra` adds to the products schema.
export async function joinFixture(srv, extra = {}) {
  const admin = (method, path, body) => sendWithKey(srv.base, srv.apiKey, method, path, body);
  assert.equal((await admin('POST', '/collections', {
    name: 'brands', fields: [{ name: 'country', type: 'string' }, { name: 'score', type: 'int32' }],
  })).status, 200);
  assert.equal((await admin('POST', '/collections', {
    name: 'products', ...extra,
    fields: [{ name: 'title', type: 'string' }, { name: 'price', type: 'int32' }, { name: 'brand_id', type: 'string', reference: 'brands.id' }],
  })).status, 200);
  await importLines(srv, 'brands', [{ id: 'b1', country: 'se', score: 5 }, { id: 'b2', country: 'no', score: 1 }]);
  await importLines(srv, 'products', [
    { id: 'p1', title: 'one', price: 10, brand_id: 'b1' },
    { id: 'p2', title: 'two', price: 20, brand_id: 'b2' },
  ]);
  const stored = async (collections) =>
    (await admin('POST', '/keys', { description: 'k', actions: ['*'], collections })).value.value;
  return { allKey: await stored(['products', 'brands']), productsOnlyKey: await stored(['products']) };
}
