import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve as resolvePath } from 'node:path';
import { BIN, freePort, launch, selfSignedCertificate, startServer, spawnTracked } from './harness.mjs';

function tempDir() {
  return mkdtempSync(join(tmpdir(), 'halvex-proc-'));
}

// Runs the binary to completion in `cwd`; resolves { code, signal, stdout, stderr }. With
// `killAfterMs`, a run that has not ended by then is killed: a server that starts where it
// should refuse to then fails its test instead of hanging it.
function run(args, { env = {}, cwd, killAfterMs } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawnTracked(resolvePath(BIN), args, { cwd, env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    const timer = killAfterMs ? setTimeout(() => child.kill('SIGKILL'), killAfterMs) : null;
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

async function ports() {
  return ['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr', `127.0.0.1:${await freePort()}`];
}

// Starts the binary and resolves once it answers /health; the caller signals it.
async function spawnServer(args, env = {}) {
  const { child, port, closed, output } = await launch(resolvePath(BIN), args, { env });
  return { child, port, closed, output };
}

test('health, metrics and a second instance on the same data directory', async () => {
  const server = await startServer();
  try {
    const health = await fetch(`${server.base}/health`);
    assert.equal(health.status, 200);
    assert.deepEqual(await health.json(), { allow_drop_collection: true, ok: true,
      studio_enabled: true, update: null, version: '0.6.1' });

    const metrics = await fetch(`${server.base}/metrics`);
    assert.equal(metrics.status, 200);
    assert.equal(metrics.headers.get('content-type'),
      'application/openmetrics-text; version=1.0.0; charset=utf-8');
    const text = await metrics.text();
    // Every metric of the registry, in registration order, from the first scrape on.
    const types = [...text.matchAll(/^# TYPE (\S+) \S+$/gm)].map((m) => m[1]);
    assert.equal(types.length, 30, types.join(','));
    assert.equal(types[0], 'halvex_queries');
    assert.equal(types[29], 'halvex_persistence_load_duration_seconds');
    assert.match(text, /# TYPE halvex_http_requests counter/);
    assert.match(text, /halvex_http_requests_total\{method="GET",path="\/health"\} [1-9]/);
    assert.ok(text.endsWith('# EOF\n'));

    const second = await run([...(await ports()), '--data-dir', server.dataDir]);
    assert.equal(second.code, 1);
    assert.equal(second.stderr, `Another Halvex instance is using data directory: ${server.dataDir}\n`);
    // The first keeps serving.
    assert.equal((await fetch(`${server.base}/health`)).status, 200);
  } finally {
    await server.stop();
  }
});

test('start-up errors end with one line on stderr and status 1', async () => {
  const dir = tempDir();
  try {
    const file = join(dir, 'plain-file');
    writeFileSync(file, 'x');
    let r = await run([...(await ports()), '--data-dir', file]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, new RegExp(`^Failed to create data directory \`${file}\`: .+\\n$`));

    // A TOML value of the wrong type, found in the working directory.
    writeFileSync(join(dir, 'halvex.toml'), 'query_timeout_ms = "10"\n');
    const dataDir = join(dir, 'data');
    r = await run([...(await ports()), '--data-dir', dataDir], { cwd: dir });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: Failed to parse halvex\.toml: .+\n$/);
    assert.equal(existsSync(dataDir), false, 'no data directory before the configuration');

    // TLS with only one of its two files would serve plain HTTP unnoticed.
    r = await run([...(await ports()), '--data-dir', dataDir, '--tls-cert', join(dir, 'c.pem')], { cwd: tempDir() });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Error: TLS needs both tls_cert and tls_key; only tls_cert is set\n$/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a query time-out, answer or body limit of 0 stops start-up with one Error line, from every source', async () => {
  const timeout = 'Error: query_timeout_ms must be at least 1 (0 would time out every request)\n';
  const body = 'Error: max_http_body_bytes must be at least 1 (leave it unset for the most, 512 MiB)\n';
  const answer = 'Error: max_answer_bytes must be at least 1 (0 would refuse every search answer)\n';
  const unread = 'Error: max_unread_answer_bytes must be at least 1 (0 would hold one answer at a time, not turn the bound off)\n';
  // [what, arguments, environment, halvex.toml, the line]
  const cases = [
    ['option', ['--query-timeout-ms', '0'], {}, '', timeout],
    ['variable', [], { HALVEX_QUERY_TIMEOUT_MS: '0' }, '', timeout],
    ['file', [], {}, 'query_timeout_ms = 0\n', timeout],
    ['option', ['--max-http-body-bytes', '0'], {}, '', body],
    ['variable', [], { HALVEX_MAX_HTTP_BODY_BYTES: '0' }, '', body],
    ['file', [], {}, 'max_http_body_bytes = 0\n', body],
    ['option', ['--max-answer-bytes', '0'], {}, '', answer],
    ['variable', [], { HALVEX_MAX_ANSWER_BYTES: '0' }, '', answer],
    ['file', [], {}, 'max_answer_bytes = 0\n', answer],
    ['option', ['--max-unread-answer-bytes', '0'], {}, '', unread],
    ['variable', [], { HALVEX_MAX_UNREAD_ANSWER_BYTES: '0' }, '', unread],
    ['file', [], {}, 'max_unread_answer_bytes = 0\n', unread],
  ];
  for (const [what, args, env, toml, line] of cases) {
    const dir = tempDir();
    try {
      if (toml) writeFileSync(join(dir, 'halvex.toml'), toml);
      const r = await run([...(await ports()), '--data-dir', join(dir, 'data'), ...args],
        { env: { ...env, NO_COLOR: '1' }, cwd: dir, killAfterMs: 30000 });
      assert.equal(r.code, 1, `${what}: ${r.stdout}${r.stderr}`);
      assert.equal(r.stderr, line, what);
      assert.equal(existsSync(join(dir, 'data')), false, what);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  // The example file names the body limit's default as the line above and --help do.
  const example = readFileSync(new URL('../../halvex.example.toml', import.meta.url), 'utf8');
  const comment = example.slice(0, example.indexOf('# max_http_body_bytes =')).split('\n\n').pop();
  assert.match(comment, /default: 512 MiB/);
  assert.doesNotMatch(comment, /no limit/);
  const help = await run(['--help'], { cwd: tempDir(), killAfterMs: 30000 });
  assert.match(help.stdout, /max-http-body-bytes[^\n]*\n?[^\n]*512 MiB/);
});

test('an unread-answer bound below twice the answer limit stops start-up with what to set, from every source', async () => {
  const refused = (unread, answer) => `Error: max_unread_answer_bytes (${unread}) must be at least twice max_answer_bytes (${answer}), so that one answer fits in a key's half: set max_unread_answer_bytes to at least ${2 * answer}, or max_answer_bytes to at most ${Math.floor(unread / 2)}\n`;
  const MiB = 1 << 20;
  // [what, arguments, environment, halvex.toml, the line or null for a start]
  const cases = [
    ['option below the default answer limit', ['--max-unread-answer-bytes', String(16 * MiB)], {}, '', refused(16 * MiB, 64 * MiB)],
    ['one byte short', ['--max-unread-answer-bytes', '2097151', '--max-answer-bytes', '1048576'], {}, '', refused(2097151, 1048576)],
    ['variables', [], { HALVEX_MAX_UNREAD_ANSWER_BYTES: '1000', HALVEX_MAX_ANSWER_BYTES: '501' }, '', refused(1000, 501)],
    ['file', [], {}, 'max_unread_answer_bytes = 4000\nmax_answer_bytes = 3000\n', refused(4000, 3000)],
    ['answer limit raised past half the default bound', ['--max-answer-bytes', String(300 * MiB)], {}, '', refused(512 * MiB, 300 * MiB)],
    ['exactly twice starts', ['--max-unread-answer-bytes', '2097152', '--max-answer-bytes', '1048576'], {}, '', null],
  ];
  for (const [what, args, env, toml, line] of cases) {
    const dir = tempDir();
    try {
      if (toml) writeFileSync(join(dir, 'halvex.toml'), toml);
      if (line === null) {
        const s = await startServer({ args });
        try {
          assert.equal((await fetch(`${s.base}/health`)).status, 200, what);
        } finally {
          await s.stop();
        }
        continue;
      }
      const r = await run([...(await ports()), '--data-dir', join(dir, 'data'), ...args],
        { env: { ...env, NO_COLOR: '1' }, cwd: dir, killAfterMs: 30000 });
      assert.equal(r.code, 1, `${what}: ${r.stdout}${r.stderr}`);
      assert.equal(r.stderr, line, what);
      assert.equal(existsSync(join(dir, 'data')), false, what);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('a malformed HALVEX_ variable stops start-up with one Error line, as an option does', async () => {
  const cases = [
    ['HALVEX_API_ADDR', '0.0.0.0:abc'],
    ['HALVEX_INGEST_ADDR', '1.2.3.4'],
    ['HALVEX_QUERY_TIMEOUT_MS', 'abc'],
    ['HALVEX_MAX_HTTP_BODY_BYTES', '-1'],
    ['HALVEX_MAX_INGEST_CONNECTIONS', '18446744073709551616'],
  ];
  for (const [name, value] of cases) {
    const dir = tempDir();
    try {
      const r = await run([...(await ports()), '--data-dir', join(dir, 'data')], {
        env: { [name]: value, NO_COLOR: '1' },
        cwd: dir,
      });
      assert.equal(r.code, 1, `${name}: ${r.stdout}${r.stderr}`);
      assert.equal(r.stderr, `Error: invalid ${name}: ${value}\n`);
      assert.doesNotMatch(r.stdout, /PANIC/);
      assert.equal(existsSync(join(dir, 'data')), false);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('SIGTERM and SIGINT shut down cleanly with status 0', async () => {
  for (const [signal, message] of [['SIGTERM', 'Received SIGTERM'], ['SIGINT', 'Received SIGINT (ctrl+c)']]) {
    const dir = tempDir();
    try {
      const server = await spawnServer(['--data-dir', dir, '--api-key', 'secret-key-1234']);
      server.child.kill(signal);
      const { code } = await server.closed;
      const out = server.output();
      assert.equal(code, 0, out);
      const received = out.indexOf(`INFO halvex_server: ${message}\n`);
      const clean = out.indexOf('INFO halvex_server: Halvex shut down cleanly\n');
      assert.ok(received >= 0, out);
      assert.ok(clean > received, out);
      assert.equal(out.split(message).length, 2, 'one event per shutdown');
      // The compaction scheduler starts after the banner and stops before the clean end.
      const started = out.indexOf('INFO halvex::collection::compaction: Compaction scheduler started '
        + 'interval_secs=1800 mem_threshold_pct=80 tick_secs=30\n');
      const stopped = out.indexOf('INFO halvex::collection::compaction: Compaction scheduler shutting down\n');
      assert.ok(started > out.indexOf('Press Ctrl+C to stop'), out);
      assert.ok(stopped > received && stopped < clean, out);
      // The lock is released with the process: a new instance starts on the same directory.
      // Both compaction settings 0: the scheduler ends at once with its one event.
      const again = await spawnServer(['--data-dir', dir, '--api-key', 'secret-key-1234',
        '--compaction-interval-secs', '0', '--compaction-memory-threshold-percent', '0']);
      again.child.kill('SIGTERM');
      assert.equal((await again.closed).code, 0);
      const againOut = again.output();
      assert.equal(againOut.split('Compaction scheduler disabled (interval=0, memory_threshold=0)\n').length, 2,
        againOut);
      assert.doesNotMatch(againOut, /Compaction scheduler (started|shutting down)/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('a generated bootstrap key goes to bootstrap.key and the banner shows only its start', async () => {
  const dir = tempDir();
  try {
    const dataDir = join(dir, 'nested', 'data');
    const server = await spawnServer(['--data-dir', dataDir, '--api-key', '']);
    server.child.kill('SIGTERM');
    await server.closed;
    const keyFile = join(dataDir, 'bootstrap.key');
    const key = readFileSync(keyFile, 'utf8');
    assert.match(key, /^hv_[0-9a-f]{32}\n$/);
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    assert.equal(statSync(dataDir).mode & 0o777, 0o700);
    const out = server.output().replace(/\x1b\[[0-9]*m/g, '');
    assert.ok(!out.includes(key.trim().slice(0, 5)), 'no more than 4 characters of the key');
    assert.match(out, /\n {2}API key {6}hv_\S… \(generated\) full key in /);
    assert.ok(out.includes(keyFile));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('serving and TLS failures', async () => {
  const dir = tempDir();
  const server = await startServer();
  try {
    // The HTTP port is taken: the server error is an event and the status is 1.
    let r = await run(['--api-addr', `127.0.0.1:${server.port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
      '--data-dir', join(dir, 'a')], { env: { NO_COLOR: '1' } });
    assert.equal(r.code, 1, r.stdout + r.stderr);
    assert.match(r.stdout, /ERROR halvex_server: HTTP server error: .+/);
    assert.doesNotMatch(r.stdout, /shut down cleanly/);
    // The port is bound before the banner, which would say the server runs.
    assert.doesNotMatch(r.stdout, /Press Ctrl\+C to stop/);

    // Missing certificate and key files: only the certificate's error, one line with status 1,
    // before any port.
    const cert = join(dir, 'missing-cert.pem');
    r = await run([...(await ports()), '--data-dir', join(dir, 'b'), '--tls-cert', cert,
      '--tls-key', join(dir, 'missing-key.pem')], { env: { NO_COLOR: '1' } });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, `Error: Failed to open TLS cert ${cert}: No such file or directory\n`);
    assert.doesNotMatch(r.stdout + r.stderr, /missing-key|PANIC/);
    assert.doesNotMatch(r.stdout, /listening|Press Ctrl\+C/);
  } finally {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('API keys: authentication at the door, keys.json at start-up', async () => {
  const dir = tempDir();
  try {
    // A malformed keys.json is moved aside and the server starts with the bootstrap key only.
    writeFileSync(join(dir, 'keys.json'), 'not json');
    const server = await spawnServer(['--data-dir', dir, '--api-key', 'bootstrap-key-1']);
    const base = `http://127.0.0.1:${server.port}`;
    assert.equal((await fetch(`${base}/collections`)).status, 401);
    const wrong = await fetch(`${base}/collections`, { headers: { 'X-TYPESENSE-API-KEY': 'nope' } });
    assert.equal(wrong.status, 401);
    const admitted = await fetch(`${base}/collections`, { headers: { 'X-TYPESENSE-API-KEY': 'bootstrap-key-1' } });
    assert.notEqual(admitted.status, 401);
    assert.notEqual(admitted.status, 403);
    const metrics = await (await fetch(`${base}/metrics`)).text();
    assert.match(metrics, /\nhalvex_memory_resident_bytes [1-9]\d*\n/, 'sampled at start-up');
    server.child.kill('SIGTERM');
    assert.equal((await server.closed).code, 0);
    const files = readdirSync(dir);
    assert.ok(files.some((f) => /^keys\.json\.corrupt-\d+$/.test(f)), files.join(','));
    assert.ok(!server.output().includes('bootstrap-key-1'), 'the key is never logged');

    // keys.json that cannot be read at all stops start-up and is left alone.
    const other = join(dir, 'other');
    mkdirSync(join(other, 'keys.json'), { recursive: true });
    const r = await run([...(await ports()), '--data-dir', other]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Failed to load API keys from disk: .+\n$/);
    assert.ok(statSync(join(other, 'keys.json')).isDirectory());
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('log directory: events reach the daily file, flushed at a clean shutdown', async () => {
  const dir = tempDir();
  try {
    const logDir = join(dir, 'logs', 'halvex');
    const server = await spawnServer(['--data-dir', join(dir, 'data'), '--log-dir', logDir, '--api-key', 'k-123456789']);
    server.child.kill('SIGTERM');
    assert.equal((await server.closed).code, 0);
    const files = readdirSync(logDir);
    assert.equal(files.length, 1, files.join(','));
    const text = readFileSync(join(logDir, files[0]), 'utf8');
    assert.match(text, /INFO halvex_server: Received SIGTERM\n/);
    assert.match(text, /INFO halvex_server: Halvex shut down cleanly\n$/);
    assert.ok(!text.includes('\x1b['), 'no colour codes in the file');
    assert.ok(!text.includes('Collections'), 'the banner is not a log event');

    // A log directory that cannot be created: one line on stderr, status 1, nothing else made.
    const blocker = join(dir, 'file');
    writeFileSync(blocker, 'x');
    const r = await run([...(await ports()), '--data-dir', join(dir, 'data2'), '--log-dir', join(blocker, 'logs')]);
    assert.equal(r.code, 1);
    assert.match(r.stderr, new RegExp(`^Failed to create log directory \`${blocker}/logs\`: .+\\n$`));
    assert.equal(existsSync(join(dir, 'data2')), false);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});


test('TLS with both files: "TLS enabled" before the banner; a key file without a key stops start-up', async (t) => {
  const dir = tempDir();
  try {
    const files = selfSignedCertificate(dir);
    if (!files) {
      t.skip('openssl is not installed');
      return;
    }
    const port = await freePort();
    const child = spawnTracked(resolvePath(BIN), ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr',
      `127.0.0.1:${await freePort()}`, '--data-dir', join(dir, 'data'), '--api-key', 'k-123456789',
      '--tls-cert', files.cert, '--tls-key', files.key], { env: { ...process.env, NO_COLOR: '1' } });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    const closed = new Promise((r) => child.on('close', (code) => r(code)));
    const deadline = Date.now() + 15000;
    while (!/listening on/.test(output) && child.exitCode === null && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    child.kill('SIGTERM');
    assert.equal(await closed, 0, output);
    assert.match(output, new RegExp(`INFO \\S+: TLS enabled cert=${files.cert} key=${files.key}\n`));
    assert.ok(output.indexOf('TLS enabled') < output.indexOf('Collections'), 'before the banner');

    // A key file that holds only certificates: one line and status 1, before any port opens
    // (startup_files.test.mjs has the other cases).
    const r = await run([...(await ports()), '--data-dir', join(dir, 'data2'), '--tls-cert', files.cert,
      '--tls-key', files.cert], { env: { NO_COLOR: '1' } });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: No private key found in TLS key file\n');
    assert.doesNotMatch(r.stdout, /listening on|PANIC/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('every commented line of halvex.example.toml, uncommented alone, starts the server', async () => {
  const example = readFileSync(new URL('../../halvex.example.toml', import.meta.url), 'utf8');
  const lines = example.split('\n').filter((l) => /^# [a-z_]+ = /.test(l)).map((l) => l.slice(2));
  assert.ok(lines.length >= 20, 'the example keeps its settings');
  for (const line of lines) {
    // The example's certificate paths are placeholders; its comment says to use your own files.
    if (/^tls_(cert|key) = /.test(line)) continue;
    const dir = tempDir();
    let child;
    try {
      writeFileSync(join(dir, 'halvex.toml'), `${line}\n`);
      const port = await freePort();
      child = spawnTracked(resolvePath(BIN), ['--api-addr', `127.0.0.1:${port}`, '--ingest-addr',
        `127.0.0.1:${await freePort()}`, '--data-dir', join(dir, 'data'), '--config', join(dir, 'halvex.toml')],
      { cwd: dir, env: { ...process.env, NO_COLOR: '1' } });
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      // Up once /health answers at all: `allowed_ips` without 127.0.0.1 answers 403.
      for (;;) {
        assert.equal(child.exitCode, null, `${line}\n${output}`);
        const status = await fetch(`http://127.0.0.1:${port}/health`).then((r) => r.status, () => 0);
        if (status === 200 || status === 403) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      // A dashboard directory that is not there is named once, before the server answers.
      const studio = line.match(/^studio_dir = "([^"]+)"/);
      if (studio && !existsSync(studio[1])) {
        const warned = output.match(/WARN halvex::server: Studio directory does not exist.*/g) ?? [];
        assert.equal(warned.length, 1, output);
        assert.ok(warned[0].includes(`dir=${studio[1]}`), warned[0]);
      }
    } finally {
      if (child && child.exitCode === null) {
        child.kill('SIGKILL');
        await new Promise((r) => child.on('close', r));
      }
      rmSync(dir, { recursive: true, force: true });
    }
  }
});
