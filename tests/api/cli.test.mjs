import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runOnce } from './harness.mjs';

test('--help prints usage and exits 0', async () => {
  const r = await runOnce(['--help']);
  assert.equal(r.code, 0);
  assert.match(r.stdout, /Usage: halvex/);
});

test('an unknown option is rejected with status 2', async () => {
  const r = await runOnce(['--no-such-option']);
  assert.equal(r.code, 2);
});
