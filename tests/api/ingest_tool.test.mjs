// halvex-ingest loads a JSON-lines file over the ingest protocol into batch and realtime
// collections; they then search like a JSON-lines import of the same file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

const TOOL = process.env.HALVEX_INGEST_BIN ?? 'build/release/tools/ingest_client/halvex-ingest';
const fields = [
  { name: 'name', type: 'string' },
  { name: 'section', type: 'string', facet: true },
  { name: 'size', type: 'int32', sort: true },
];
const json = { 'content-type': 'application/json' };
const lines = Array.from({ length: 12345 }, (_, i) =>
  JSON.stringify({ id: `p${i}`, name: `package ${i} ${i % 7 ? 'lib' : 'tool'}`, section: `s${i % 5}`, size: i }));

let srv;
let dir;
function run(args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(TOOL, args, { env: { ...process.env, ...env } });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.on('close', (code) => resolve({ code, out }));
  });
}
const base = () => ['--http-port', String(new URL(srv.base).port), '--ingest-port', String(srv.ingestPort)];

before(async () => {
  srv = await startServer();
  dir = mkdtempSync(join(tmpdir(), 'halvex-tool-'));
  writeFileSync(join(dir, 'docs.jsonl'), lines.join('\n') + '\n');
  for (const [name, mode] of [['viatool', 'batch'], ['live', 'realtime'], ['viajson', 'batch']]) {
    const r = await srv.fetch('/collections', { method: 'POST', headers: json, body: JSON.stringify({ name, index_mode: mode, fields }) });
    assert.equal(r.status, 200);
  }
  const r = await srv.fetch('/collections/viajson/documents/import', { method: 'POST', body: lines.join('\n') });
  assert.equal(r.status, 200);
});
after(async () => {
  await srv?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function waitForCount(name, n) {
  for (let i = 0; i < 2400; i++) {
    const d = await (await srv.fetch(`/collections/${name}`)).json();
    if (d.num_documents === n) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`${name} never reached ${n}`);
}

test('batch and realtime loads search like a JSON-lines import', async () => {
  const batch = await run([...base(), '--collection', 'viatool', '--file', join(dir, 'docs.jsonl')], { HALVEX_API_KEY: srv.apiKey });
  assert.equal(batch.code, 0, batch.out);
  assert.match(batch.out, /12345 documents/);
  const live = await run([...base(), '--collection', 'live', '--file', join(dir, 'docs.jsonl'), '--api-key', srv.apiKey]);
  assert.equal(live.code, 0, live.out);
  await waitForCount('viatool', 12345);
  await waitForCount('live', 12345);
  const q = 'q=tool&query_by=name&filter_by=size:<5000&facet_by=section&sort_by=size:desc&per_page=5';
  const strip = (r) => ({ found: r.found, ids: r.hits.map((h) => h.document.id), facets: r.facet_counts });
  const expected = strip(await (await srv.fetch(`/collections/viajson/documents/search?${q}`)).json());
  for (const name of ['viatool', 'live']) {
    const got = strip(await (await srv.fetch(`/collections/${name}/documents/search?${q}`)).json());
    assert.deepEqual(got, expected, name);
  }
});

test('a bad line stops the load, naming it; a schema from a file needs no key', async () => {
  writeFileSync(join(dir, 'bad.jsonl'), `${lines[0]}\n{"id":"x","name":5}\n`);
  writeFileSync(join(dir, 'schema.json'), JSON.stringify({ name: 'viatool', fields }));
  const r = await run([...base(), '--collection', 'viatool', '--file', join(dir, 'bad.jsonl'), '--schema', join(dir, 'schema.json')]);
  assert.equal(r.code, 1);
  assert.match(r.out, /line 2: /);
  const missing = await run([...base(), '--collection', 'nosuch', '--file', join(dir, 'docs.jsonl'), '--schema', join(dir, 'schema.json')]);
  assert.equal(missing.code, 1);
  assert.match(missing.out, /Collection `nosuch` not found\./);
});
