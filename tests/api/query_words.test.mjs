// A word given more than once in `q` counts once: a request answers as the same request with
// each word at its first place only (the same hits, order, scores, `found` and facets), in one
// segment, in several, and over a realtime overlay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { importLines, searchOk, sendJson, startServer } from './harness.mjs';

const fields = [
  { name: 'title', type: 'string' },
  { name: 'body', type: 'string' },
  { name: 'tag', type: 'string', facet: true },
];
// No document holds both "shoe" and "red", so the two-word queries drop a word.
const texts = [
  ['apple pie', 'apple'], ['apple apple tart', 'pie'], ['red apple', 'tart'], ['applesauce', 'pie'],
  ['shoe', 'apples'], ['red', 'reddish'], ['shoe lace', 'apple'], ['blue shoe', 'shoe'],
  ['reddish cap', 'apple'], ['red red red', 'cap'], ['shoe box', 'box'], ['red scarf', 'scarf'],
];
const docs = texts.map(([title, body], i) => ({ id: `d${i}`, title, body, tag: `t${i % 3}` }));

let srv;
const admin = (method, path, body) => sendJson(srv, method, path, body);
const search = (name, params) => searchOk(srv, name, params);

// `one` holds one segment, `many` three, `mixed` two and the last third in its overlay.
before(async () => {
  srv = await startServer();
  assert.equal((await admin('POST', '/collections', { name: 'one', fields })).status, 200);
  await importLines(srv, 'one', docs);
  for (const name of ['many', 'mixed']) {
    assert.equal((await admin('POST', '/collections', { name, index_mode: 'realtime', fields })).status, 200);
    for (let part = 0; part < 3; part++) {
      await importLines(srv, name, docs.slice(part * 4, part * 4 + 4));
      if (name === 'many' || part < 2) {
        assert.equal((await admin('POST', `/collections/${name}/documents/compact`)).status, 200);
      }
    }
  }
});
after(async () => { await srv?.stop(); });

const view = (b) => ({
  found: b.found,
  hits: b.hits.map((h) => [h.document.id, h.text_match, h.text_match_info]),
  facets: b.facet_counts,
});

test('a word repeated in q answers as the word once, in every layout', async () => {
  const base = { query_by: 'title,body', facet_by: 'tag', per_page: 20 };
  // [q with repeats, q without them, more parameters]
  const rows = [
    ['apple apple', 'apple', {}],
    ['Apple APPLE apple', 'apple', { text_match_type: 'sum_score' }],
    ['apple apple', 'apple', { text_match_type: 'max_weight', query_by_weights: '1,3' }],
    ['shoe red red', 'shoe red', { drop_tokens_mode: 'both_sides' }],
    ['shoe red red', 'shoe red', { drop_tokens_mode: 'left_to_right' }],
    ['shoe red shoe red', 'shoe red', {}],
    ['red shoe red', 'red shoe', { drop_tokens_mode: 'both_sides', prefix: false }],
    ['appel appel', 'appel', { num_typos: 1 }],
    ['app app', 'app', {}],
    ['"red scarf" red', 'red scarf', { prefix: false }],
    ['-shoe shoe', 'shoe', {}],
    ['apple apples', 'apple', { prefix: false }],
  ];
  for (const [repeated, once, more] of rows) {
    for (const name of ['one', 'many', 'mixed']) {
      const want = view(await search(name, { ...base, ...more, q: once }));
      const got = view(await search(name, { ...base, ...more, q: repeated }));
      assert.ok(want.found > 0, `${name}: ${once}`);
      assert.deepEqual(got, want, `${name}: ${repeated} ${JSON.stringify(more)}`);
    }
    // The segments hold the same documents however many there are.
    const ids = async (name) => (await search(name, { ...base, ...more, q: repeated })).hits.map((h) => h.document.id).sort();
    assert.deepEqual(await ids('many'), await ids('one'), `many: ${repeated}`);
  }
  // Counted once: twice the word is not twice the score.
  const single = (await search('one', { ...base, q: 'apple' })).hits[0].text_match;
  assert.equal((await search('one', { ...base, q: 'apple apple' })).hits[0].text_match, single);
});

test('the last word, given before too, is completed where it first stands', async () => {
  // "red" last: its completions (reddish) count, as they do for "shoe red".
  for (const name of ['one', 'many', 'mixed']) {
    const hits = (await search(name, { q: 'red shoe red', query_by: 'title', per_page: 20 })).hits.map((h) => h.document.id);
    assert.ok(hits.includes('d8'), `${name}: ${hits}`);
  }
});
