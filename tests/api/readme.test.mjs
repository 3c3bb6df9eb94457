// Runs the README's quick start and bulk load, as written, against a fresh server and checks
// the parts of the answers the README shows, so the README never goes stale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runSteps, shellSteps } from './doc_examples.mjs';
import { freePort, spawnHalvex } from './harness.mjs';

const readme = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../README.md'), 'utf8');

// The sh blocks of the sections that are examples to paste, in order.
function examples() {
  return ['Quick start', 'Bulk loading through the ingest port', 'Realtime collections and their overlay'].flatMap((title) => {
    const section = readme.split(`\n## ${title}\n`)[1];
    assert.ok(section, `README has a ${title} section`);
    return shellSteps(section.split('\n## ')[0]);
  });
}

test('the quick start, the bulk load and the overlay example work as written', async () => {
  const steps = examples();
  assert.ok(steps.length >= 10, 'the quick start has its commands');
  const dir = mkdtempSync(join(tmpdir(), 'halvex-readme-'));
  const port = await freePort();
  const ingest = await freePort();
  const server = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
    '--data-dir', join(dir, 'data')]);
  try {
    await server.waitFor(/HTTP API listening/);
    await runSteps(steps, { cwd: dir, port, ingest });
  } finally {
    server.child.kill('SIGTERM');
    await server.closed;
    rmSync(dir, { recursive: true, force: true });
  }
});
