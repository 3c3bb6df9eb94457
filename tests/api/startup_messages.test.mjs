// What start-up says about its input: a taken ingest port names its address, as the HTTP
// port's error does; each key of the configuration file that is no setting gets one warning,
// and the server starts on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { freePort, runOnce, startOn, stopChild, tempDir } from './harness.mjs';

test('a taken ingest port stops start-up with an error that names the address', async () => {
  const dir = tempDir('ingest-taken');
  const holder = createServer();
  const taken = await freePort();
  await new Promise((r) => holder.listen(taken, '127.0.0.1', r));
  try {
    const r = await runOnce(['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr', `127.0.0.1:${taken}`,
      '--data-dir', join(dir, 'data'), '--api-key', 'k'], { env: { NO_COLOR: '1' } });
    const out = r.stdout + r.stderr;
    assert.equal(r.code, 1, out);
    assert.match(out, new RegExp(`ERROR \\S+ Ingest server error: cannot bind 127\\.0\\.0\\.1:${taken}: Address already in use\\n`));
    assert.doesNotMatch(out, /Press Ctrl\+C to stop/);
  } finally {
    holder.close();
  }
});

test('each unknown key of the configuration file is warned of once, and start-up goes on', async () => {
  const dir = tempDir('unknown-keys');
  const file = join(dir, 'halvex.toml');
  // A misspelt setting, a known one, a table of an older release and a key inside it.
  writeFileSync(file, 'qurey_timeout_ms = 5\nslow_query_ms = 100\n\n[old_section]\nquery_timeout_ms = 7\n');
  const server = await startOn(join(dir, 'data'), { args: ['--config', file], env: { NO_COLOR: '1' } });
  try {
    assert.equal((await server.call('/health')).status, 200);
    const warnings = server.output().split('\n').filter((l) => l.includes('Unknown key in the configuration file'));
    assert.equal(warnings.length, 2, server.output());
    assert.match(warnings[0], /WARN .*key=qurey_timeout_ms file=\S*halvex\.toml line=1 column=1$/);
    assert.match(warnings[1], /WARN .*key=old_section file=\S*halvex\.toml line=4 /);
    assert.doesNotMatch(server.output(), /key=(slow_query_ms|query_timeout_ms)/);
  } finally {
    await stopChild(server.child);
  }
});
