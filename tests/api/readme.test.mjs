// Runs the README's quick start, as written, against a fresh server and checks the parts of
// the answers the README shows, so the README never goes stale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, spawnHalvex } from './harness.mjs';

const readme = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../README.md'), 'utf8');

// The quick start's sh block: commands (with their continuation lines) and, after each, the
// expected part of its answer from a "# → " line.
function quickStart() {
  const section = readme.split('\n## Quick start\n')[1];
  assert.ok(section, 'README has a Quick start section');
  const block = section.split('```sh\n')[1].split('\n```')[0];
  const steps = [];
  let current = null;
  for (const line of block.split('\n')) {
    if (line.startsWith('# → ')) {
      assert.ok(current, `expectation without a command: ${line}`);
      current.expected = JSON.parse(line.slice(4));
      continue;
    }
    if (line.trim() === '' || line.startsWith('#')) continue;
    if (current && current.open) {
      current.text += '\n' + line;
    } else {
      current = { text: line };
      steps.push(current);
    }
    // A line ending in "\" or "|" continues on the next one.
    current.open = /[\\|]\s*$/.test(line);
  }
  return steps;
}

// True when `part` is contained in `whole`: objects by their members, arrays element by
// element from the start, everything else equal.
function contains(whole, part) {
  if (Array.isArray(part)) {
    return Array.isArray(whole) && part.length <= whole.length && part.every((p, i) => contains(whole[i], p));
  }
  if (part !== null && typeof part === 'object') {
    return whole !== null && typeof whole === 'object' && !Array.isArray(whole) &&
      Object.entries(part).every(([k, v]) => k in whole && contains(whole[k], v));
  }
  return whole === part;
}

function runScript(script, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-c', script], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out, err }));
  });
}

test('the quick start works as written', async () => {
  const steps = quickStart();
  assert.ok(steps.length >= 10, 'the quick start has its commands');
  const dir = mkdtempSync(join(tmpdir(), 'halvex-readme-'));
  const port = await freePort();
  const ingest = await freePort();
  const server = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${ingest}`,
    '--data-dir', join(dir, 'data')]);
  try {
    await server.waitFor(/HTTP API listening/);
    // One shell runs every command in turn, so variables carry over; markers split the output.
    let script = 'set -o pipefail\n';
    steps.forEach((s, i) => {
      const text = s.text.replaceAll('localhost:8108', `127.0.0.1:${port}`);
      script += `${text}\nrc=$?; echo; echo "@@step ${i} $rc"\n`;
    });
    const { out, err } = await runScript(script, dir);
    const parts = out.split(/^@@step (\d+) (\d+)$/m);
    for (let i = 0; i < steps.length; i++) {
      const output = parts[i * 3].trim();
      const rc = Number(parts[i * 3 + 2]);
      const where = `step ${i}: ${steps[i].text}\noutput: ${output}\nstderr: ${err}`;
      assert.equal(rc, 0, where);
      if (steps[i].expected === undefined) continue;
      const lines = output.split('\n').filter((l) => l.trim() !== '');
      assert.ok(lines.length > 0, where);
      for (const line of lines) assert.ok(contains(JSON.parse(line), steps[i].expected), where);
    }
  } finally {
    server.child.kill('SIGTERM');
    await server.closed;
    rmSync(dir, { recursive: true, force: true });
  }
});
