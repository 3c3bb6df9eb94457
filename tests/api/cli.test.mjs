import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve as resolvePath } from 'node:path';
import { BIN, runOnce, spawnTracked } from './harness.mjs';

// Runs the binary in a fresh working directory; the directory is removed afterwards.
async function runIn(args, env = {}) {
  const cwd = mkdtempSync(join(tmpdir(), 'halvex-cli-'));
  try {
    const r = await new Promise((resolve, reject) => {
      const child = spawnTracked(resolvePath(BIN), args, { cwd, env: { ...process.env, ...env } });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.stderr.on('data', (d) => (stderr += d));
      child.on('error', reject);
      child.on('close', (code) => resolve({ code, stdout, stderr }));
    });
    return { ...r, files: readdirSync(cwd) };
  } finally {
    rmSync(cwd, { recursive: true, force: true });
  }
}

test('--help prints every option in order, exits 0 and creates nothing', async () => {
  for (const flag of ['--help', '-h']) {
    const r = await runIn([flag], { HALVEX_LOG_DIR: 'logs' });
    assert.equal(r.code, 0);
    assert.equal(r.stderr, '');
    assert.deepEqual(r.files, [], 'no data, lock or log files');
    assert.match(r.stdout, /^Pellamor Halvex — in-memory search engine\n/);
    assert.match(r.stdout, /Usage: halvex \[OPTIONS\]/);
    const order = [
      '--api-key', '--api-addr', '--ingest-addr', '--data-dir', '--log-level', '--log-dir',
      '--cors-origins', '--max-http-body-bytes', '--max-memory-percent', '--max-memory-bytes',
      '--max-ingest-connections', '--query-timeout-ms', '--max-answer-bytes', '--max-unread-answer-bytes', '--config', '--api-base', '--studio-dir',
      '--tls-cert', '--tls-key', '--slow-query-ms', '--no-studio', '--allowed-ips',
      '--overlay-flush-interval-ms', '--compaction-interval-secs',
      '--compaction-memory-threshold-percent', '--help',
    ];
    const at = order.map((o) => r.stdout.indexOf(`${o} `) >= 0 ? r.stdout.indexOf(`${o} `) : r.stdout.indexOf(`${o}\n`));
    at.forEach((pos, i) => assert.ok(pos >= 0, `${order[i]} listed`));
    assert.deepEqual([...at].sort((a, b) => a - b), at, 'options in declaration order');
    assert.doesNotMatch(r.stdout, /--version/);
  }
});

test('a rejected command line exits 2 with usage and a --help hint on stderr only', async () => {
  const cases = [
    ['--bogus'],
    ['--api-addr', 'localhost:8108'],
    ['--query-timeout-ms', 'soon'],
    ['--data-dir'],
  ];
  for (const args of cases) {
    const r = await runIn(args);
    assert.equal(r.code, 2, args.join(' '));
    assert.equal(r.stdout, '', args.join(' '));
    assert.match(r.stderr, /Usage: halvex/, args.join(' '));
    assert.match(r.stderr, /--help/, args.join(' '));
    assert.deepEqual(r.files, [], args.join(' '));
  }
});

test('runOnce helper sees the same help', async () => {
  const r = await runOnce(['--help']);
  assert.equal(r.code, 0);
  assert.match(r.stdout, /Usage: halvex/);
});
