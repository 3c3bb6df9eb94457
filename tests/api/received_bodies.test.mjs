// Memory goes only to body bytes received, and no one key's body holds the queued-body budget
// against the others.
// 1. Many connections declare bodies they do not send (keyless GETs declaring 20 GB with one
//    byte sent; valid keys declaring just under the body cap and sending nothing) on HTTP/1.1
//    and h2c: the process's address space and resident memory stay near idle, /health answers
//    and an import beside them succeeds.
// 2. A search-only key sends all but the last bytes of the largest body it may send, on
//    HTTP/1.1 and then h2c: three other keys' writes and searches are admitted, the sender's own
//    next body is refused, and the refusal's log line names it by its first 4 characters.
// Each step waits for what the server has taken (its debug event of a head, a PING's ACK, the
// loopback queues of a connection emptied), never for a time; only outcomes and memory are
// asserted.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { connect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { readFileSync, rmSync } from 'node:fs';
import { FLAG, PREFACE, TYPE, frame, headers, isPingAck, ping, rawConnection, settings } from './h2_frames.mjs';
import { freePort, selfSignedCertificate, spawnHalvex, startOn, stopChild, tempDir, until } from './harness.mjs';

const BOUND_MS = 60000;
const json = { 'content-type': 'application/json' };

let server = null;
after(async () => {
  if (server) await stopChild(server.child);
});


// VmSize and VmRSS of `pid` in MiB.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { size: kb('VmSize') / 1024, rss: kb('VmRSS') / 1024 };
}

// The send queue of the client's end and the receive queue of the server's end of a loopback
// connection (bytes; /proc/net/tcp): both empty once the server has read all the client sent.
function loopbackQueues(serverPort, clientPort) {
  const rows = readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1).map((l) => l.trim().split(/\s+/));
  const port = (address) => parseInt(address.split(':')[1], 16);
  const find = (local, remote) => rows.find((r) => r.length > 4 && port(r[1]) === local && port(r[2]) === remote);
  const client = find(clientPort, serverPort);
  const server = find(serverPort, clientPort);
  if (!client || !server) return null;
  return { sending: parseInt(client[4].split(':')[0], 16), unread: parseInt(server[4].split(':')[1], 16) };
}

async function readByServer(serverPort, clientPort) {
  await until('the server to read every byte sent', () => {
    const q = loopbackQueues(serverPort, clientPort);
    return q !== null && q.sending === 0 && q.unread === 0;
  });
}

const begunCount = (s, method, path, version) =>
  (s.output().match(new RegExp(`started processing request method=${method} uri=${path} version=${version}`, 'g')) ?? []).length;

// An HTTP/1.1 head declaring `length` body bytes and `sent` of them. Resolves once the server
// has begun the request (its debug event).
async function http1Declaring(s, { method, path, key, length, sent }, tls = false) {
  const before = begunCount(s, method, path, 'HTTP/1.1');
  const socket = tls
    ? tlsConnect({ port: s.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
    : connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  const closed = new Promise((r) => socket.on('close', r));
  await new Promise((r) => socket.on(tls ? 'secureConnect' : 'connect', r));
  socket.write(`${method} ${path} HTTP/1.1\r\nhost: x\r\n${key ? `x-typesense-api-key: ${key}\r\n` : ''}` +
    `content-type: application/json\r\ncontent-length: ${length}\r\n\r\n${'{'.repeat(sent)}`);
  await until(`the head of ${method} ${path}`, () => begunCount(s, method, path, 'HTTP/1.1') > before);
  return { close: () => { socket.destroy(); return closed; } };
}

// The same over h2c, on a connection of its own: the PING after the HEADERS (and the DATA of
// the bytes sent) is answered once the server has taken them.
let pings = 0;
async function h2cDeclaring(s, { method, path, key, length, sent }, tls = false) {
  const conn = rawConnection(s.port, tls);
  await new Promise((r) => conn.socket.on(tls ? 'secureConnect' : 'connect', r));
  const fields = [[':method', method], [':scheme', tls ? 'https' : 'http'], [':authority', '127.0.0.1'], [':path', path],
    ...(key ? [['x-typesense-api-key', key]] : []), ['content-type', 'application/json'], ['content-length', length]];
  const n = ++pings;
  const data = sent > 0 ? [frame(TYPE.DATA, 0, 1, Buffer.from('{'.repeat(sent)))] : [];
  conn.socket.write(Buffer.concat([PREFACE, settings(), headers(1, fields, FLAG.END_HEADERS), ...data, ping(n)]));
  await conn.waitFor(isPingAck(n));
  return { close: () => { conn.socket.destroy(); return conn.closed; } };
}

// GET /health over TLS on a connection of its own: the answer's text.
function tlsHealth(port) {
  return new Promise((resolve) => {
    const socket = tlsConnect({ port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] });
    let text = '';
    socket.on('data', (d) => { text += d; });
    socket.on('error', () => resolve(text));
    socket.on('close', () => resolve(text));
    socket.on('secureConnect', () => socket.write('GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n'));
  });
}

async function newKey(s, actions, collections) {
  const r = await s.call('/keys', { method: 'POST', headers: json, body: JSON.stringify({ description: 'k', actions, collections }) });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return JSON.parse(text).value;
}

const as = (s, key, path, init) => fetch(`${s.base}${path}`, { ...init, headers: { ...init.headers, 'x-typesense-api-key': key } });

test('declared lengths not sent take no memory: keyless GETs of 20 GB and keyed bodies just under the cap, on HTTP/1.1 and h2c', async (t) => {
  const dir = tempDir('received-bodies-memory');
  server = await startOn(dir, { args: ['--log-level', 'debug'] });
  const s = server;
  const clients = [];
  try {
    const made = await s.call('/collections', { method: 'POST', headers: json,
      body: JSON.stringify({ name: 'w', fields: [{ name: 'title', type: 'string' }] }) });
    assert.equal(made.status, 200, await made.text());
    const searcher = await newKey(s, ['documents:search'], ['*']);
    const writer = await newKey(s, ['*'], ['w']);
    // 20 GB declared, one byte sent; just under the 512 MiB cap declared, nothing sent.
    const huge = '20000000000';
    const cap = String(512 * 1024 * 1024 - 1);
    const rows = [
      { what: 'keyless GET /health', method: 'GET', path: '/health', length: huge, sent: 1 },
      { what: 'keyless HEAD /health', method: 'HEAD', path: '/health', length: huge, sent: 1 },
      { what: 'GET /collections', method: 'GET', path: '/collections', key: writer, length: huge, sent: 1 },
      { what: 'DELETE of a document', method: 'DELETE', path: '/collections/w/documents/none', key: writer, length: huge, sent: 1 },
      { what: 'import just under the cap', method: 'POST', path: '/collections/w/documents/import', key: writer, length: cap, sent: 0 },
      { what: 'multi-search just under the cap', method: 'POST', path: '/multi_search', key: searcher, length: cap, sent: 0 },
      { what: 'MCP call just under the cap', method: 'POST', path: '/api/mcp', key: writer, length: cap, sent: 0 },
    ];
    const PER_ROW = 12;
    const idle = memory(s.child.pid);
    for (const row of rows) {
      for (const protocol of ['HTTP/1.1', 'h2c']) {
        for (let i = 0; i < PER_ROW; i++) {
          clients.push(await (protocol === 'h2c' ? h2cDeclaring(s, row) : http1Declaring(s, row)));
        }
      }
    }
    // Every head and byte sent has been taken (a head's event comes before its body is read:
    // one more answer on each protocol lets the reads of those bytes finish).
    assert.equal((await fetch(`${s.base}/health`)).status, 200);
    const held = memory(s.child.pid);
    const declaredGiB = (rows.filter((r) => r.length === huge).length * 20 + rows.filter((r) => r.length === cap).length * 0.5) * 2 * PER_ROW;
    const growth = `idle ${idle.size.toFixed(0)} MiB VmSize / ${idle.rss.toFixed(0)} MiB VmRSS, ` +
      `with ${clients.length} connections declaring ${declaredGiB} GiB: ${held.size.toFixed(0)} / ${held.rss.toFixed(0)} MiB`;
    t.diagnostic(growth);
    assert.ok(held.size - idle.size < 512, growth);
    assert.ok(held.rss - idle.rss < 256, growth);

    // /health answers and an import beside them succeeds.
    assert.equal((await fetch(`${s.base}/health`)).status, 200);
    const imported = await as(s, writer, '/collections/w/documents/import', { method: 'POST',
      body: Array.from({ length: 100 }, (_, i) => JSON.stringify({ id: `d${i}`, title: `title ${i}` })).join('\n') });
    const text = await imported.text();
    assert.equal(imported.status, 200, text);
    assert.ok(text.split('\n').every((l) => JSON.parse(l).success), text);
    assert.equal((await (await s.call('/collections/w')).json()).num_documents, 100);
  } finally {
    await Promise.all(clients.map((c) => c.close()));
    await stopChild(s.child);
    server = null;
    rmSync(dir, { recursive: true, force: true });
  }
});

test('declared lengths not sent take no memory over TLS, HTTP/1.1 and h2', async (t) => {
  const dir = tempDir('received-bodies-tls');
  const files = selfSignedCertificate(dir);
  if (!files) {
    t.skip('openssl is not installed');
    return;
  }
  const port = await freePort();
  const proc = spawnHalvex(['--api-addr', `127.0.0.1:${port}`, '--ingest-addr', `127.0.0.1:${await freePort()}`,
    '--data-dir', `${dir}/data`, '--api-key', 'test-key', '--tls-cert', files.cert, '--tls-key', files.key,
    '--log-level', 'debug']);
  const s = { port, output: proc.output };
  const clients = [];
  try {
    await proc.waitFor(/HTTPS \(TLS\) listening on/);
    const rows = [
      { method: 'GET', path: '/health', length: '20000000000', sent: 1 },
      { method: 'POST', path: '/collections', key: 'test-key', length: String(512 * 1024 * 1024 - 1), sent: 0 },
    ];
    // Idle once each worker has served TLS connections (their allocator arenas are made).
    await Promise.all(Array.from({ length: 32 }, () => tlsHealth(port)));
    const idle = memory(proc.child.pid);
    for (const row of rows) {
      for (let i = 0; i < 12; i++) {
        clients.push(await http1Declaring(s, row, true));
        clients.push(await h2cDeclaring(s, row, true));
      }
    }
    // A request answered on a connection of its own after them.
    assert.match(await tlsHealth(port), /^HTTP\/1.1 200/);
    const held = memory(proc.child.pid);
    const growth = `idle ${idle.size.toFixed(0)} MiB VmSize / ${idle.rss.toFixed(0)} MiB VmRSS, ` +
      `with ${clients.length} TLS connections: ${held.size.toFixed(0)} / ${held.rss.toFixed(0)} MiB`;
    t.diagnostic(growth);
    assert.ok(held.size - idle.size < 512, growth);
    assert.ok(held.rss - idle.rss < 256, growth);
    assert.equal(proc.child.exitCode, null);
  } finally {
    await Promise.all(clients.map((c) => c.close()));
    await stopChild(proc.child);
  }
});

test('one key\'s body withheld at its end holds back no other key\'s writes and searches, on HTTP/1.1 and h2c', async () => {
  const dir = tempDir('received-bodies-keys');
  // 300,000 bytes per queue, 400,000 for one key: the largest body a key may send.
  const TOTAL = 400000;
  server = await startOn(dir, { args: ['--log-level', 'debug'], env: { HALVEX_TEST_QUEUED_BODY_BYTES: `300000,${TOTAL}` } });
  const s = server;
  try {
    for (const name of ['w', 'b']) {
      const r = await s.call('/collections', { method: 'POST', headers: json,
        body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }] }) });
      assert.equal(r.status, 200, await r.text());
    }
    const attacker = await newKey(s, ['documents:search'], ['*']);
    const reader = await newKey(s, ['documents:search'], ['*']);
    const writer = await newKey(s, ['*'], ['w']);
    const loader = await newKey(s, ['*'], ['b']);
    const searches = JSON.stringify({ searches: [{ collection: 'w', q: '*', query_by: 'title' }, { collection: 'b', q: '*', query_by: 'title' }] });
    const attackerSearch = async () => {
      const r = await as(s, attacker, '/multi_search', { method: 'POST', headers: json, body: searches });
      return { status: r.status, retry: r.headers.get('retry-after'), text: await r.text() };
    };
    // All but the last 11 bytes of a multi-search of the largest size.
    const withheld = TOTAL - 11;
    const senders = {
      'HTTP/1.1': async () => {
        const socket = connect(s.port, '127.0.0.1');
        socket.on('error', () => {});
        const closed = new Promise((r) => socket.on('close', r));
        await new Promise((r) => socket.on('connect', r));
        await new Promise((r) => socket.write(`POST /multi_search HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${attacker}\r\n` +
          `content-type: application/json\r\ncontent-length: ${TOTAL}\r\n\r\n{"searches":[${' '.repeat(withheld - 13)}`, r));
        await readByServer(s.port, socket.localPort);
        return () => { socket.destroy(); return closed; };
      },
      h2c: async () => {
        const session = http2.connect(s.base);
        session.on('error', () => {});
        const req = session.request({ ':method': 'POST', ':path': '/multi_search', 'x-typesense-api-key': attacker,
          'content-type': 'application/json', 'content-length': String(TOTAL) }, { endStream: false });
        req.on('error', () => {});
        await new Promise((r) => req.write(`{"searches":[${' '.repeat(withheld - 13)}`, r));
        await readByServer(s.port, session.socket.localPort);
        return () => new Promise((r) => { session.destroy(); session.on('close', r); });
      },
    };
    let round = 0;
    for (const [protocol, send] of Object.entries(senders)) {
      const close = await send();
      try {
        // With its bytes counted, the sender's own next body is refused.
        const own = await attackerSearch();
        assert.equal(own.status, 503, `${protocol}: the sender's own next body: ${own.text}`);
        assert.equal(own.retry, '1');
        // Three other keys write and search meanwhile: none is refused.
        for (let i = 0; i < 3; i++) {
          round++;
          const answers = await Promise.all([
            as(s, writer, '/collections/w/documents', { method: 'POST', headers: json,
              body: JSON.stringify({ id: `w${round}`, title: `round ${round}` }) }),
            as(s, loader, '/collections/b/documents/import', { method: 'POST',
              body: `{"id":"b${round}a","title":"a"}\n{"id":"b${round}b","title":"b"}` }),
            as(s, reader, '/multi_search', { method: 'POST', headers: json, body: searches }),
            s.call('/multi_search', { method: 'POST', headers: json, body: searches }),
          ].map((p) => p.then(async (r) => ({ status: r.status, text: await r.text() }))));
          const [created, imported, searched, bootstrap] = answers;
          assert.equal(created.status, 201, `${protocol} round ${round}, write: ${created.text}`);
          assert.equal(imported.status, 200, `${protocol} round ${round}, import: ${imported.text}`);
          assert.deepEqual(imported.text.split('\n').map((l) => JSON.parse(l).success), [true, true]);
          assert.equal(searched.status, 200, `${protocol} round ${round}, multi-search: ${searched.text}`);
          assert.equal(bootstrap.status, 200, `${protocol} round ${round}, bootstrap multi-search: ${bootstrap.text}`);
        }
        assert.equal((await attackerSearch()).status, 503, `${protocol}: the sender's own next body`);
      } finally {
        await close();
      }
      // Its connection gone, the sender's share goes with it.
      await until(`${protocol}: the sender's share given back`, async () => (await attackerSearch()).status === 200);
    }
    // The refusal's line names the key that holds the budget by its first 4 characters, and its route.
    const warn = s.output().split('\n').find((l) => /Requests refused until bodies waiting for their turn leave room/.test(l));
    assert.ok(warn, s.output().slice(-2000));
    assert.match(warn, new RegExp(`largest_key=${attacker.slice(0, 4)}\\b`));
    assert.match(warn, /largest_route=\/multi_search\b/);
    assert.ok(!s.output().includes(attacker), 'the key is never logged whole');
    for (const [name, count] of [['w', round], ['b', 2 * round]]) {
      assert.equal((await (await s.call(`/collections/${name}`)).json()).num_documents, count, name);
    }
  } finally {
    await stopChild(s.child);
    server = null;
    rmSync(dir, { recursive: true, force: true });
  }
});
