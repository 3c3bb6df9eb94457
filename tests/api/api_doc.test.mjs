// Runs every example of docs/API.md, as written and in order, against a fresh server and checks
// the parts of the answers it shows; every JSON request example in its tables must be one of the
// examples and every JSON answer in them one of the checked answers, so the reference never
// drifts from the server. The maker's service the dashboard relays call is a local stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runSteps, shellSteps } from './doc_examples.mjs';
import { freePort, spawnHalvex } from './harness.mjs';

const doc = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../docs/API.md'), 'utf8');

// The Request and Answer cells of every route table: [method, path, action, request, answer].
function tableRows() {
  return doc.split('\n')
    .filter((l) => l.startsWith('| ') && !l.startsWith('| Method') && !l.startsWith('|---'))
    .map((l) => l.split(/(?<!\\)\|/).slice(1, -1).map((c) => c.trim()));
}

const quoted = (cell) => [...(cell ?? '').matchAll(/`([^`]+)`/g)].map((m) => m[1]);
const parsesAsJson = (text) => {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
};

test('every JSON and query example in the tables is run, every JSON answer checked', () => {
  const steps = shellSteps(doc);
  const commands = steps.map((s) => s.text).join('\n');
  const answers = steps.filter((s) => s.expected !== undefined).map((s) => JSON.stringify(s.expected));
  const rows = tableRows();
  assert.ok(rows.length > 60, `the tables have their routes (${rows.length})`);
  const unrun = [];
  const unchecked = [];
  for (const [method, path, , request, answer] of rows) {
    for (const q of quoted(request)) {
      // Forms with alternatives or elisions (`?action=create\|upsert`, `?filter_by=...`) are syntax.
      if (q.includes('\\|') || q.includes('...')) continue;
      if ((q.startsWith('{') || q.startsWith('?')) && !commands.includes(q)) unrun.push(`${method} ${path}: ${q}`);
    }
    for (const a of quoted(answer)) {
      if ((a.startsWith('{') || a.startsWith('[')) && !a.includes('...') && parsesAsJson(a) &&
          !answers.includes(JSON.stringify(JSON.parse(a)))) unchecked.push(`${method} ${path}: ${a}`);
    }
  }
  assert.deepEqual(unrun, [], 'request examples that no example command sends');
  assert.deepEqual(unchecked, [], 'answers that no example checks');
});

test('the examples of docs/API.md work as written', async () => {
  const steps = shellSteps(doc);
  const maker = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.url === '/api/ai/chat') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.end('data: {"text":"hello"}\n\n');
      } else if (req.url === '/api/feedback' || req.url === '/api/share') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"ok":true}');
      } else {
        res.writeHead(404).end();
      }
    });
  });
  await new Promise((r) => maker.listen(0, '127.0.0.1', r));
  const dir = mkdtempSync(join(tmpdir(), 'halvex-api-doc-'));
  const port = await freePort();
  const ingest = await freePort();
  const server = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
    '--data-dir', join(dir, 'data'), '--api-base', `http://127.0.0.1:${maker.address().port}`]);
  try {
    await server.waitFor(/HTTP API listening/);
    await runSteps(steps, { cwd: dir, port });
  } finally {
    server.child.kill('SIGTERM');
    await server.closed;
    maker.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
