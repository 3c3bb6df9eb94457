// What start-up reads and what shutdown answers.
//
// A file start-up reads that exists but cannot be read (permissions, open files) stops
// start-up with one line naming it and status 1, before any port opens or the banner shows, and
// leaves it in place: starting without it would let the first change rewrite it short (or, for
// a realtime collection's overlay store, serve the collection without its overlay documents). The tests
// put a directory where the file belongs: opening it succeeds and reading it fails (EISDIR),
// which no permission bit can make deterministic for a test that may run as root.
//
// TLS files that do not load stop start-up the same way (certificates made by the openssl
// command). At shutdown, writes still waiting for their turn behind a held write
// (HALVEX_TEST_HOLD_WRITE_FILE) are answered 503 and never run; a shutdown that gives up on a
// running write says so without calling it an acknowledged write.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { BIN, freePort, spawnTracked, startOn, tempDir } from './harness.mjs';

const KEY = 'test-key';
const BOUND_MS = 60000;  // only turns a hang into a failure
const RUN_BOUND_MS = 30000;  // a start-up that should stop but serves instead
const fields = [{ name: 'title', type: 'string' }];

const closers = [];
after(async () => {
  for (const close of closers.splice(0).reverse()) await close();
});

async function start(dataDir, { args = [], env = {} } = {}) {
  const s = await startOn(dataDir, { args, env, apiKey: KEY });
  closers.push(async () => {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill('SIGKILL');
    await s.closed;
  });
  const send = (method, path, body) => s.call(path, {
    method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body), signal: AbortSignal.timeout(BOUND_MS),
  });
  const importDocs = (name, ids) => s.call(`/collections/${name}/documents/import`, {
    method: 'POST', body: ids.map((id) => JSON.stringify({ id, title: id })).join('\n'), signal: AbortSignal.timeout(BOUND_MS),
  });
  const waitForLog = async (pattern, times = 1) => {
    const until = Date.now() + BOUND_MS;
    while ((s.output().match(pattern) ?? []).length < times) {
      if (Date.now() > until) throw new Error(`never logged ${pattern} ${times} times:\n${s.output().slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const exited = async () => {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`did not exit:\n${s.output().slice(-4000)}`)), BOUND_MS);
    });
    try {
      return await Promise.race([s.closed, late]);
    } finally {
      clearTimeout(timer);
    }
  };
  return { ...s, send, importDocs, waitForLog, exited };
}

async function stopCleanly(s) {
  s.child.kill('SIGTERM');
  assert.equal(await s.exited(), 0, s.output());
  assert.match(s.output(), /INFO halvex_server: Halvex shut down cleanly\n/);
}

// Runs the binary with `args` until it ends by itself; one that is still running after
// RUN_BOUND_MS (it started instead of stopping) is killed and answers status null.
function runBounded(args) {
  return new Promise((resolve, reject) => {
    const child = spawnTracked(BIN, args, { env: { ...process.env, NO_COLOR: '1' } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_BOUND_MS);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

async function runOn(dataDir, args = []) {
  return runBounded(['--api-addr', `127.0.0.1:${await freePort()}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', dataDir, '--api-key', KEY, ...args]);
}

// A start-up stopped before serving: status 1, exactly one line on stderr matching `line`, no
// banner, no PANIC.
function assertStopped(r, line) {
  assert.equal(r.code, 1, r.stdout + r.stderr);
  assert.match(r.stderr, line);
  assert.equal(r.stderr.split('\n').length, 2, r.stderr);
  assert.doesNotMatch(r.stdout, /Press Ctrl\+C|listening on|PANIC/);
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

test('a collections.json that cannot be read stops start-up; mended, every collection is back', async () => {
  const dataDir = tempDir('startup-list');
  let s = await start(dataDir);
  for (const name of ['books', 'films']) {
    assert.equal((await s.send('POST', '/collections', { name, fields })).status, 200);
    const r = await s.importDocs(name, [`${name}-1`, `${name}-2`]);
    assert.equal(r.status, 200);
    await r.text();
  }
  await stopCleanly(s);

  const list = join(dataDir, 'collections.json');
  const kept = readFileSync(list);
  rmSync(list);
  mkdirSync(list);
  const r = await runOn(dataDir);
  assertStopped(r, new RegExp(`^Failed to load collections from disk: read ${escape(list)}: Is a directory\\n$`));
  assert.match(r.stdout, /ERROR halvex_server: Failed to load collections from disk: /);
  assert.ok(statSync(list).isDirectory(), 'left where it was');

  rmSync(list, { recursive: true });
  writeFileSync(list, kept);
  s = await start(dataDir);
  for (const name of ['books', 'films']) {
    assert.equal((await s.call(`/collections/${name}/documents/${name}-2`)).status, 200, name);
  }
  await stopCleanly(s);
});

// A list moved aside as unreadable, or lost, names no collection; the first change then writes
// a list of what the server serves. The files of every other collection are no drop's: they
// stay through the restarts, and the list put back serves each of them whole (the build before
// removed them at the second start as a dropped collection's).
for (const damage of ['unreadable', 'missing']) {
  test(`a collections.json ${damage} keeps every collection's files through later changes; put back, all is served`, async () => {
    const dataDir = tempDir('startup-unlisted');
    const list = join(dataDir, 'collections.json');
    const docs = { books: ['b-1', 'b-2', 'b-3'], films: ['f-1', 'f-2', 'f-3', 'f-4'] };
    let s = await start(dataDir);
    assert.equal((await s.send('POST', '/collections', { name: 'books', index_mode: 'batch', fields })).status, 200);
    assert.equal((await s.send('POST', '/collections', { name: 'films', index_mode: 'realtime', fields })).status, 200);
    for (const [name, ids] of Object.entries(docs)) {
      const half = Math.ceil(ids.length / 2);
      for (const part of [ids.slice(0, half), ids.slice(half)]) {
        const r = await s.importDocs(name, part);
        assert.equal(r.status, 200);
        assert.doesNotMatch(await r.text(), /"success":false/);
        // The realtime collection keeps its second half in the overlay store.
        if (name === 'films' && part[0] === ids[0]) {
          assert.equal((await s.send('POST', '/collections/films/documents/compact')).status, 200);
        }
      }
    }
    await stopCleanly(s);
    const kept = readFileSync(list);
    if (damage === 'unreadable') writeFileSync(list, '[{"name":');
    else rmSync(list);

    s = await start(dataDir);
    assert.deepEqual(await (await s.call('/collections')).json(), []);
    if (damage === 'unreadable') {
      assert.equal(readdirSync(dataDir).filter((f) => /^collections\.json\.corrupt-\d+$/.test(f)).length, 1);
    }
    assert.equal((await s.send('POST', '/collections', { name: 'other', fields })).status, 200);
    // A creation the schema checks refuse moves no file aside.
    for (const name of Object.keys(docs)) {
      assert.equal((await s.send('POST', '/collections', { name, fields: [...fields, ...fields] })).status, 400);
    }
    const r = await s.importDocs('other', ['o-1']);
    assert.equal(r.status, 200);
    await r.text();
    await stopCleanly(s);

    // The list now names `other` only: the others' files are kept, not removed as a drop's.
    s = await start(dataDir);
    assert.deepEqual((await (await s.call('/collections')).json()).map((c) => c.name), ['other']);
    assert.doesNotMatch(s.output(), /Removed the files of a dropped collection/);
    assert.match(s.output(), /WARN halvex::persistence: Kept the files of a collection collections\.json does not list.*books/);
    await stopCleanly(s);

    writeFileSync(list, kept);
    s = await start(dataDir);
    for (const [name, ids] of Object.entries(docs)) {
      const info = await (await s.call(`/collections/${name}`)).json();
      assert.equal(info.num_documents, ids.length, `${damage}: ${name} num_documents`);
      const found = await (await s.call(`/collections/${name}/documents/search?q=*&query_by=title&per_page=50`)).json();
      assert.deepEqual(found.hits.map((h) => h.document.id).sort(), ids, `${damage}: ${name} search`);
      for (const id of ids) {
        assert.equal((await s.call(`/collections/${name}/documents/${id}`)).status, 200, `${damage}: ${name}/${id}`);
      }
    }
    await stopCleanly(s);
  });
}

// A snapshot holds what the list it finds names: taken while collections.json is lost it holds
// none of the kept collections, and the old list put into it starts them empty. That start
// says so, naming each; a start whose listed collections all have their files (a collection
// created and never written among them) says nothing of the kind.
test('a start whose listed collections have no files names each in a WARN', async () => {
  const dataDir = tempDir('startup-no-files');
  const list = join(dataDir, 'collections.json');
  const missing = /WARN halvex::persistence: A collection collections\.json lists has no files; it starts empty collection=(\S+)/g;
  let s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', { name: 'books', index_mode: 'batch', fields })).status, 200);
  assert.equal((await s.send('POST', '/collections', { name: 'films', index_mode: 'realtime', fields })).status, 200);
  assert.equal((await s.send('POST', '/collections', { name: 'empty', index_mode: 'batch', fields })).status, 200);
  for (const name of ['books', 'films']) {
    const r = await s.importDocs(name, [`${name}-1`]);
    assert.equal(r.status, 200);
    assert.doesNotMatch(await r.text(), /"success":false/);
  }
  await stopCleanly(s);
  s = await start(dataDir);
  assert.deepEqual([...s.output().matchAll(missing)], []);
  await stopCleanly(s);

  const kept = readFileSync(list);
  rmSync(list);
  s = await start(dataDir);
  const snapshot = join(tempDir('startup-no-files-snapshot'), 'copy');
  const r = await s.send('POST', `/operations/snapshot?snapshot_path=${encodeURIComponent(snapshot)}`);
  assert.equal(await r.text(), '{"success":true}');
  await stopCleanly(s);
  assert.equal(existsSync(join(snapshot, 'indexes', 'books')), false);

  writeFileSync(join(snapshot, 'collections.json'), kept);
  s = await start(snapshot);
  assert.deepEqual([...s.output().matchAll(missing)].map((m) => m[1]).sort(), ['books', 'empty', 'films']);
  assert.equal((await (await s.call('/collections/books')).json()).num_documents, 0);
  await stopCleanly(s);
});

test('an index that cannot be read stops start-up instead of starting the collection empty', async () => {
  const dataDir = tempDir('startup-index');
  let s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', { name: 'books', fields })).status, 200);
  const r0 = await s.importDocs('books', ['a', 'b', 'c']);
  assert.equal(r0.status, 200);
  await r0.text();
  await stopCleanly(s);

  const manifest = join(dataDir, 'indexes', 'books', 'segments', 'manifest.bin');
  renameSync(manifest, `${manifest}.kept`);
  mkdirSync(manifest);
  const r = await runOn(dataDir);
  assertStopped(r, new RegExp(
    `^Failed to load the index of collection \`books\` from disk: read ${escape(manifest)}: Is a directory\\n$`));
  assert.ok(statSync(manifest).isDirectory(), 'nothing moved aside');

  rmSync(manifest, { recursive: true });
  renameSync(`${manifest}.kept`, manifest);
  s = await start(dataDir);
  for (const id of ['a', 'b', 'c']) assert.equal((await s.call(`/collections/books/documents/${id}`)).status, 200, id);
  await stopCleanly(s);
});

// Segments that the manifest names and that are not there (deleted, or pruned by a fault):
// start-up stops naming them and leaves every file as it is; saving the rest would make the
// loss permanent. Put back, every document is there.
test('an index whose manifest names a missing segment stops start-up and is left as it is', async () => {
  const dataDir = tempDir('startup-missing');
  let s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', { name: 'books', index_mode: 'batch', fields })).status, 200);
  const ids = ['a', 'b', 'c', 'd', 'e'];
  const r0 = await s.importDocs('books', ids);
  assert.equal(r0.status, 200);
  await r0.text();
  await stopCleanly(s);

  const segments = join(dataDir, 'indexes', 'books', 'segments');
  const generation = readdirSync(segments).find((f) => /^gen_\d+$/.test(f));
  const segment = join(segments, generation, 'seg_00000000');
  const aside = join(tempDir('startup-aside'), 'seg');
  renameSync(segment, aside);
  const tree = () => readdirSync(join(dataDir, 'indexes'), { recursive: true }).sort();
  const before = tree();
  const manifest = readFileSync(join(segments, 'manifest.bin'));
  const r = await runOn(dataDir);
  assertStopped(r, new RegExp(`^Failed to load the index of collection \`books\` from disk: index segments named by ${
    escape(join(segments, 'manifest.bin'))} are missing: ${escape(segment)}\n$`));
  assert.deepEqual(tree(), before);
  assert.deepEqual(readFileSync(join(segments, 'manifest.bin')), manifest);

  renameSync(aside, segment);
  s = await start(dataDir);
  for (const id of ids) assert.equal((await s.call(`/collections/books/documents/${id}`)).status, 200, id);
  await stopCleanly(s);
});

test('an overlay store that cannot be opened stops start-up instead of serving without it', async () => {
  const dataDir = tempDir('startup-overlay');
  let s = await start(dataDir);
  assert.equal((await s.send('POST', '/collections', { name: 'live', index_mode: 'realtime', fields })).status, 200);
  const ids = Array.from({ length: 40 }, (_, i) => `o${i}`);
  const r0 = await s.importDocs('live', ids);
  assert.equal(r0.status, 200);
  await r0.text();
  await stopCleanly(s);

  const store = join(dataDir, 'overlays', 'live.db');
  const moved = [store, `${store}-wal`].filter((f) => existsSync(f));
  for (const f of moved) renameSync(f, `${f}.kept`);
  mkdirSync(store);
  const r = await runOn(dataDir);
  assertStopped(r, new RegExp(
    `^Failed to recover the overlay of collection \`live\`: Failed to open overlay store ${escape(store)}: unable to open database file\\n$`));
  assert.match(r.stdout, /ERROR halvex::persistence: Failed to recover overlay collection=live/);
  assert.ok(statSync(store).isDirectory(), 'left where it was');

  rmSync(store, { recursive: true });
  for (const f of moved) renameSync(`${f}.kept`, f);
  s = await start(dataDir);
  assert.equal((await (await s.call('/collections/live')).json()).num_documents, ids.length);
  for (const id of ids) assert.equal((await s.call(`/collections/live/documents/${id}`)).status, 200, id);
  await stopCleanly(s);
});

test('every registry and settings file that cannot be read stops start-up and is left alone', async () => {
  const rows = [
    ['aliases.json', 'aliases'],
    ['synonyms.json', 'synonyms'],
    ['curation_sets.json', 'curation sets'],
    ['analytics_rules.json', 'analytics rules'],
    ['analytics_events.json', 'analytics events'],
    ['analytics_pending.json', 'analytics counts'],
    ['conversation_models.json', 'conversation models'],
    ['nl_search_models.json', 'NL search models'],
    ['stemming_dictionaries.json', 'stemming dictionaries'],
    ['presets.json', 'presets'],
    ['stopwords.json', 'stopwords'],
    ['keys.json', 'API keys'],
  ];
  for (const [file, what] of rows) {
    const dataDir = tempDir('startup-registry');
    const path = join(dataDir, file);
    mkdirSync(path, { recursive: true });
    const r = await runOn(dataDir);
    assertStopped(r, new RegExp(`^Failed to load ${escape(what)} from disk: read ${escape(path)}: Is a directory\\n$`));
    assert.ok(statSync(path).isDirectory(), file);
  }
  // The settings file.
  const dir = tempDir('startup-config');
  const config = join(dir, 'halvex.toml');
  mkdirSync(config);
  const r = await runOn(join(dir, 'data'), ['--config', config]);
  assertStopped(r, /^Error: Failed to read config file .+\n$/);
  assert.equal(existsSync(join(dir, 'data')), false);
});

// Two certificate and key pairs, or null without the openssl command.
function keyPairs(dir) {
  const pair = (name) => {
    const cert = join(dir, `${name}-cert.pem`);
    const key = join(dir, `${name}-key.pem`);
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost'], { stdio: 'ignore' });
    return { cert, key };
  };
  try {
    return [pair('a'), pair('b')];
  } catch {
    return null;
  }
}

test('TLS files that do not load: one error line, status 1, no port and no banner', async (t) => {
  const dir = tempDir('startup-tls');
  const pairs = keyPairs(dir);
  if (!pairs) {
    t.skip('openssl is not installed');
    return;
  }
  const [a, b] = pairs;
  const notPem = join(dir, 'not-pem.key');
  writeFileSync(notPem, 'this is not a key\n');
  const badBody = join(dir, 'bad-body.key');
  writeFileSync(badBody, '-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n');
  const missing = join(dir, 'missing.key');
  const cases = [
    ['a key of another certificate', a.cert, b.key, /^Error: TLS certificate and private key do not match: .+\n$/],
    ['a key file that is not PEM', a.cert, notPem, /^Error: No private key found in TLS key file\n$/],
    ['a key file holding only certificates', a.cert, a.cert, /^Error: No private key found in TLS key file\n$/],
    ['a key section that does not decode', a.cert, badBody,
      new RegExp(`^Error: Invalid private key in TLS key file ${escape(badBody)}: .+\\n$`)],
    ['a missing key file', a.cert, missing,
      new RegExp(`^Error: Failed to open TLS key ${escape(missing)}: No such file or directory\\n$`)],
  ];
  for (const [what, cert, key, line] of cases) {
    const port = await freePort();
    const r = await runBounded(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
      '--data-dir', join(dir, 'data'), '--api-key', KEY, '--tls-cert', cert, '--tls-key', key]);
    assert.equal(r.code, 1, `${what}: ${r.stdout}${r.stderr}`);
    assert.match(r.stderr, line, what);
    assert.equal(r.stderr.split('\n').length, 2, `${what}: ${r.stderr}`);
    assert.doesNotMatch(r.stdout, /Press Ctrl\+C|listening on|PANIC|TLS enabled/, what);
    assert.equal(existsSync(join(dir, 'data')), false, `${what}: checked with the configuration`);
  }

});

test('shutdown refuses writes waiting behind a running one; the running one is answered and kept', async () => {
  const dataDir = tempDir('shutdown-queued');
  const hold = join(tempDir('shutdown-hold'), 'hold');
  let s = await start(dataDir, { args: ['--log-level', 'debug'], env: { HALVEX_TEST_HOLD_WRITE_FILE: hold } });
  assert.equal((await s.send('POST', '/collections', { name: 'books', fields })).status, 200);
  writeFileSync(hold, '');
  const held = s.importDocs('books', ['held-1', 'held-2']);
  await s.waitForLog(/Write held collection=books/g);
  const started = /started processing request method=POST uri=\/collections\/books\/documents\/import/g;
  const queued = [s.importDocs('books', ['queued-a']), s.importDocs('books', ['queued-b'])];
  await s.waitForLog(started, 3);

  s.child.kill('SIGTERM');
  for (const answer of await Promise.all(queued)) {
    assert.equal(answer.status, 503);
    assert.deepEqual(await answer.json(), { message: 'Server is shutting down' });
  }
  rmSync(hold);
  const answer = await held;
  assert.equal(answer.status, 200);
  await answer.text();
  assert.equal(await s.exited(), 0, s.output());
  assert.match(s.output(), /INFO halvex_server: Refused writes waiting for their turn at shutdown writes=2\n/);
  assert.match(s.output(), /INFO halvex_server: Halvex shut down cleanly\n/);
  assert.doesNotMatch(s.output(), /Shutdown with acknowledged writes|Shutdown gave up/);

  s = await start(dataDir);
  for (const id of ['held-1', 'held-2']) assert.equal((await s.call(`/collections/books/documents/${id}`)).status, 200, id);
  for (const id of ['queued-a', 'queued-b']) assert.equal((await s.call(`/collections/books/documents/${id}`)).status, 404, id);
  await stopCleanly(s);
});

test('a shutdown that gives up on a running write names it, not an acknowledged write, and ends', async () => {
  const dataDir = tempDir('shutdown-gave-up');
  const hold = join(tempDir('shutdown-hold'), 'hold');
  // Requests time out after 3 x 200 ms, which bounds the HTTP server's drain (plus 5 s).
  let s = await start(dataDir, { args: ['--query-timeout-ms', '200'], env: { HALVEX_TEST_HOLD_WRITE_FILE: hold } });
  assert.equal((await s.send('POST', '/collections', { name: 'books', fields })).status, 200);
  writeFileSync(hold, '');
  // Answered 408, or its connection closed when the drain ends: never a success.
  const held = s.importDocs('books', ['never']).then((r) => r.status, () => 'closed');
  await s.waitForLog(/Write held collection=books/g);
  s.child.kill('SIGTERM');
  // The process ends with the write still held: nothing waits for it without end.
  assert.equal(await s.exited(), 1, s.output());
  assert.ok([408, 'closed'].includes(await held));
  assert.match(s.output(),
    /WARN halvex_server: Shutdown gave up waiting for writes and saves still running unanswered_writes=1 background_jobs=\d+\n/);
  assert.doesNotMatch(s.output(), /Shutdown with acknowledged writes not written to disk|Halvex shut down cleanly/);

  rmSync(hold);
  s = await start(dataDir);
  assert.equal((await s.call('/collections/books/documents/never')).status, 404);
  await stopCleanly(s);
});
