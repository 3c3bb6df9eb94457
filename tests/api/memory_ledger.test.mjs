// The memory ledger as a property: one key sends seeded random requests for a bounded time
// (HALVEX_LEDGER_SOAK_MS, 15 s a run by default; HALVEX_LEDGER_SEED replays a run) with every
// parameter at its cap: searches of 250 hits with reference includes of long lists, highlights
// and facets, multi-searches and unions of 50 searches, HTTP/1.1 and h2c connections that read
// slowly or not at all, heads and bodies that never end, keyless clients holding unfinished
// heads, and conversation streams from a stand-in model that goes on answering, read at full
// speed, slowly or never. The second run's key has write rights on its own collection: cached
// searches between rewrites of a large document, imports whose lines all fail (answers 20 to 46
// times their body, past the key's half of the unread answers) several at once, and reads of a
// document larger than that half. The third runs at the default connection limit, with
// thousands of connections that each send one small search and never read. Meanwhile a second
// key searches and writes on connections it opened first, and asks on an h2c connection for
// streams whose ordinary heads are never refused.
// The bounds are set small (answers being built, request heads, queued bodies, answers waiting
// for their readers, the import admission, the connection limit), and the property is: the
// server's resident memory never passes idle plus the sum of its process-wide bounds plus each
// connection's own state (and what the conversations add: their streams' own state, and each
// turn kept until the model and its history collection are dropped), the second key is never
// refused, /health answers throughout (within a generous 10 s), and once the clients close the
// memory comes back within 100 MB of idle. Figures are the kernel's (VmRSS), read by the test.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import http2 from 'node:http2';
import { connect } from 'node:net';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { agentCall, drained, rng, startOn, stopChild, tempDir } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, get, headerBlock, rawConnection, settings, windowUpdate } from './h2_frames.mjs';

const KiB = 1024;
const MiB = 1 << 20;
const SOAK_MS = Number(process.env.HALVEX_LEDGER_SOAK_MS ?? 15000);
const SEED = Number(process.env.HALVEX_LEDGER_SEED ?? Date.now() % 100000);
const LOWERED = 96;  // the connection limit of the first two runs (HALVEX_TEST_MAX_CONNECTIONS)
const ATTACK_CONNECTIONS = LOWERED - 8;  // raw connections of the attacking key's moves, at most
// The third run's connections that each send one small search and are never read.
const FLOOD = Number(process.env.HALVEX_LEDGER_FLOOD ?? 3000);
const WORKERS = 12;
const MAX_ANSWER = 8 * MiB;
// What the system reports available in the run with writes: the import admission is 70 % of it.
const AVAILABLE = 80 * MiB;
// A document larger than a key's half of the unread answers (16 MiB).
const LARGE_DOC = 17 * MiB;
// What a conversation stream keeps of its model's answer, at most.
const MODEL_CAP = 10 * MiB;
const CONVERSATIONS_AT_ONCE = 2;
const CONVERSATIONS_PER_RUN = 8;
// Outside the ledger, per conversation stream open: its last event in hand (the kept answer and
// the history holding it again), its thread, its connection and its call to the model.
const STREAM_OWN = 2 * MODEL_CAP + 6 * MiB;
// Per conversation started: its turn in the conversation store and in the model's history
// collection (data, kept until the store's sweep and the collection's drop).
const TURN_DATA = 2 * MODEL_CAP + 4 * MiB;
// Each connection's own state, the first 16 KiB of its heads and its first 64 KiB of answers
// waiting for their reader (docs/ARCHITECTURE.md's ledger: 44 KiB measured for an HTTP/1.1
// connection with a request, with room).
const CONNECTION_OWN = 44 * KiB + 16 * KiB + 64 * KiB;

// The process-wide bounds, small, and their sum: what the process may hold beyond idle, with
// each connection's own state for `connections` of them.
function bounds(run) {
  const b = {
    answersBuilt: 16 * MiB,
    requestHeads: 4 * MiB,
    bodies: 8 * MiB + 32 * MiB,  // one key's per queue, and in all: the whole is their sum
    unreadAnswers: 32 * MiB,
    resultCache: 256 * MiB,
    connections: run.connections * CONNECTION_OWN,
    ...(run.writes ? { importAdmission: 0.7 * AVAILABLE } : {}),
  };
  return { ...b, sum: Object.values(b).reduce((a, c) => a + c, 0) };
}

// Moves left out of a run unless HALVEX_LEDGER_MOVES names them, each for a fault it finds
// (none now: `largeRead` was, until a read counted its answer before making it).
const SKIPPED_MOVES = {};

const residentBytes = (pid) =>
  Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (bytes) => `${(bytes / MiB).toFixed(0)} MiB`;

const call = agentCall;

// The descriptors this process may open (Node raises its soft limit to the hard one at start,
// and the server inherits it).
function openFileLimit() {
  try {
    return Number(execFileSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).trim());
  } catch {
    return 0;
  }
}

// The stand-in model: a stream of 16 KiB pieces that goes on for 1 GiB (a question holding
// "brief" gets one piece), ended when the server ends the call.
let model;
before(async () => {
  const piece = `data: ${JSON.stringify({ choices: [{ delta: { content: 'm'.repeat(16 * KiB) } }] })}\n\n`;
  model = http.createServer((req, res) => {
    let asked = '';
    req.on('data', (d) => (asked += d));
    req.on('end', async () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const length = asked.includes('brief') ? 16 * KiB : 1024 * MiB;
      for (let sent = 0; sent < length && !res.destroyed; sent += 16 * KiB) {
        if (!res.write(piece)) await drained(res);
      }
      if (!res.destroyed) res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => model.listen(0, '127.0.0.1', r));
});
after(() => {
  model?.closeAllConnections();
  model?.close();
});

async function setUp(s, writes) {
  const admin = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const ok = async (method, path, body, want = [200, 201]) => {
    const r = await call(s, admin, s.apiKey, method, path, body);
    assert.ok(want.includes(r.status), `${method} ${path}: ${r.status} ${r.text.slice(0, 200)}`);
    return r;
  };
  // The run with writes made 'big' and its large document before the bounds were set small.
  await ok('POST', '/collections', { name: 'big', fields: [{ name: 'body', type: 'string', index: false }] }, [200, 201, 409]);
  await ok('POST', '/collections/big/documents/import?action=upsert',
    Array.from({ length: 20 }, (_, i) => JSON.stringify({ id: `c${i}`, body: 'b'.repeat(64 * KiB) })).join('\n'));
  await ok('POST', '/collections', {
    name: 'pages',
    fields: [
      { name: 'title', type: 'string' },
      { name: 'text', type: 'string' },
      { name: 'tags', type: 'string[]', facet: true },
      { name: 'cat', type: 'string', facet: true },
      { name: 'refs', type: 'string[]', reference: 'big.id' },
    ],
  });
  const words = ['river', 'stone', 'lamp', 'cloud', 'bread', 'salt', 'glass', 'rope'];
  const lines = Array.from({ length: 300 }, (_, i) => JSON.stringify({
    id: `p${i}`,
    title: `${words[i % 8]} page ${i}`,
    text: Array.from({ length: 3000 }, (_, w) => words[(i + w) % 8]).join(' '),
    tags: Array.from({ length: 20 }, (_, t) => `tag-${(i * 20 + t) % 2000}`),
    cat: `c${i % 7}`,
    refs: Array.from({ length: 400 }, (_, r) => `c${r % 3}`),
  }));
  await ok('POST', '/collections/pages/documents/import?action=upsert', lines.join('\n'));
  for (const name of ['mine', 'theirs']) {
    await ok('POST', '/collections', { name, fields: [{ name: 'title', type: 'string' }, { name: 'text', type: 'string', index: false }] });
  }
  // A conversation model answered by the stand-in; its turns expire after a second.
  const chat = JSON.parse((await ok('POST', '/conversations/models', {
    model_name: 'openai/gpt-4o', vllm_url: `http://127.0.0.1:${model.address().port}/v1/chat/completions`, max_bytes: 100000, ttl: 1,
  })).text);
  const key = async (actions, collections) =>
    JSON.parse((await ok('POST', '/keys', { description: 'k', actions, collections })).text).value;
  // With writes the key may do anything on its collections: reading a document by its id asks
  // for every right.
  const attacker = await key(writes ? ['*'] : ['documents:search'],
    [...(writes ? ['pages', 'big', 'mine'] : ['pages', 'big']), chat.history_collection]);
  const other = await key(['documents:search', 'documents:import'], ['pages', 'theirs']);
  admin.destroy();
  const conversation = (q) => searchPath({ q, conversation: 'true', conversation_stream: 'true', conversation_model_id: chat.id });
  return { attacker, other, chat, conversation };
}

const searchPath = (params) => `/collections/pages/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...params })}`;

// The attacking key's moves, each resolving once it has let go of what it opened.
function attacks(s, set, writes, random, open) {
  const { attacker: key } = set;
  const pick = (list) => list[Math.floor(random() * list.length)];
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const heavy = () => ({
    per_page: String(pick([10, 100, 250])),
    ...(random() < 0.5 ? { include_fields: pick(['$big(*)', '$big(id)', 'title,$big(body)']) } : {}),
    ...(random() < 0.4 ? { query_by: 'title,text', q: pick(['river', 'stone lamp', 'glass']), highlight_full_fields: 'text' } : {}),
    ...(random() < 0.4 ? { facet_by: 'tags,cat', max_facet_values: '10000' } : {}),
  });
  const holdFor = () => 2000 + Math.floor(random() * 6000);
  // A raw connection counted against the attacker's share of the connection limit, held in
  // the background (`open.held`) so that the attacker reaches the limit; at the limit the move
  // waits a little instead.
  const raw = async (make, use) => {
    if (open.count >= ATTACK_CONNECTIONS) return sleep(50);
    open.count += 1;
    const c = make();
    open.held.add((async () => {
      try {
        await use(c);
      } finally {
        (c.socket ?? c).destroy();
        open.count -= 1;
      }
    })());
  };
  // An HTTP/1.1 request whose answer is read 16 KiB at a time (`reads`) or not at all, for a
  // while.
  const unread = (name, request, reads) => raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
    sock.on('error', () => {});
    sock.write(request);
    sock.pause();
    await readFor(name, sock, reads);
  });
  // Reads 16 KiB at a time (`reads`) or nothing, for a while; tallies the status of what it read.
  const readFor = async (name, sock, reads) => {
    let first = true;
    for (const end = Date.now() + holdFor(); Date.now() < end;) {
      const got = reads ? sock.read(16 * KiB) : null;
      if (got && first) {
        first = false;
        tally(name, /^HTTP\/1\.1 (\d+)/.exec(got.toString('latin1'))?.[1] ?? '?');
      }
      await sleep(100);
    }
  };
  const tally = (name, status) => {
    open.seen[name] ??= {};
    open.seen[name][status] = (open.seen[name][status] ?? 0) + 1;
  };
  const get1 = (path) => `GET ${path} HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\n\r\n`;
  const moves = {
    async search() {
      await call(s, agent, key, 'GET', searchPath(heavy()));
    },
    async multi() {
      const searches = Array.from({ length: 50 }, () => ({ collection: 'pages', q: '*', query_by: 'title', ...heavy(), per_page: 250 }));
      await call(s, agent, key, 'POST', '/multi_search', { union: random() < 0.5, searches });
    },
    // HTTP/1.1: a large answer read 16 KiB at a time, or not at all.
    async slowReader() {
      await unread('slowReader', get1(searchPath({ per_page: '250' })), random() < 0.5);
    },
    // h2c: 16 large answers on streams whose windows are 0.
    async stalledStreams() {
      await raw(() => rawConnection(s.port).socket, async (sock) => {
        const parts = [PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]), windowUpdate(0, 2 ** 31 - 1 - 65535)];
        for (let i = 0; i < 16; i++) {
          parts.push(frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, 2 * i + 1,
            headerBlock(get(searchPath(heavy()), key))));
        }
        sock.write(Buffer.concat(parts));
        await sleep(holdFor());
      });
    },
    // A head of 200 KB that never ends, on HTTP/1.1, and a stream's head of ~200 KB decoded.
    async endlessHead() {
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        sock.on('error', () => {});
        sock.write(`GET /health HTTP/1.1\r\nhost: x\r\n${Array.from({ length: 25 }, (_, i) => `x-p${i}: ${'p'.repeat(8000)}\r\n`).join('')}`);
        await sleep(holdFor());
      });
      await raw(() => rawConnection(s.port).socket, async (sock) => {
        const indexed = Buffer.concat([Buffer.from([0x40]), headerBlock([['x-pad', 'p'.repeat(4000)]]).subarray(1)]);
        sock.write(Buffer.concat([PREFACE, settings(), frame(TYPE.HEADERS, FLAG.END_HEADERS, 1,
          Buffer.concat([headerBlock(get('/health', key)), indexed, ...Array.from({ length: 50 }, () => Buffer.from([0x80 | 62]))]))]));
        await sleep(holdFor());
      });
    },
    // Keyless clients: up to 8 unfinished HTTP/1.1 heads of 24 to 250 KiB each, side by side, so
    // that the request-heads account fills (past it a head answers 503 and its connection
    // closes) while the second key's HTTP/2 streams go on.
    async keylessHeads() {
      const heads = 1 + Math.floor(random() * 8);
      for (let i = 0; i < heads; i++) {
        const bytes = (24 + Math.floor(random() * 226)) * KiB;
        await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
          sock.on('error', () => {});
          const pad = Array.from({ length: Math.ceil(bytes / 8000) }, (_, j) => `x-pad-${j}: ${'p'.repeat(7980)}\r\n`).join('');
          sock.once('data', (d) => tally('keylessHeads', /^HTTP\/1\.1 (\d+)/.exec(d.toString('latin1'))?.[1] ?? '?'));
          sock.on('data', () => {});
          sock.write(`GET /health HTTP/1.1\r\nhost: x\r\n${pad}`);
          await Promise.race([sleep(holdFor()), new Promise((r) => sock.once('close', r))]);
        });
      }
    },
    // A multi-search body of 8 MiB declared, half of it sent.
    async endlessBody() {
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        sock.on('error', () => {});
        sock.write(`POST /multi_search HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\ncontent-type: application/json\r\ncontent-length: ${8 * MiB}\r\n\r\n`);
        sock.write(Buffer.alloc(4 * MiB, 0x20));
        await sleep(holdFor());
      });
    },
    // A conversation stream whose model goes on answering (its stream keeps 10 MiB at most),
    // read at full speed, 16 KiB at a time, or not at all; a few at a time and a few a run, as
    // each leaves a turn of up to 10 MiB in the store and the history collection.
    async conversation() {
      if (open.streaming >= CONVERSATIONS_AT_ONCE || open.conversations >= CONVERSATIONS_PER_RUN) return sleep(50);
      open.streaming += 1;
      open.conversations += 1;
      const path = set.conversation(pick(['river', 'stone lamp', 'glass']));
      const how = pick(['fast', 'slow', 'never']);
      if (how === 'fast') {
        try {
          tally('conversation', String((await call(s, agent, key, 'GET', path)).status));
        } finally {
          open.streaming -= 1;
        }
        return;
      }
      let started = false;
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        started = true;
        try {
          sock.on('error', () => {});
          sock.write(get1(path));
          sock.pause();
          await readFor('conversation', sock, how === 'slow');
        } finally {
          open.streaming -= 1;
        }
      });
      if (!started) {
        open.streaming -= 1;
        open.conversations -= 1;
      }
    },
  };
  if (writes) {
    // A rewrite of a 2 MiB document, then a small cached search of it.
    moves.cachedRewrite = async () => {
      await call(s, agent, key, 'POST', '/collections/mine/documents/import?action=upsert', JSON.stringify({ id: 'd', title: `round ${random()}`, text: 'x'.repeat(2 * MiB) }));
      await call(s, agent, key, 'GET', `/collections/mine/documents/search?q=*&query_by=title&use_cache=true&exclude_fields=text`);
    };
    // An import whose lines all fail, 380 to 420 KB of them: 17 to 19 MB of results (40 to 46
    // times the body, more than the key's half of the unread answers: they go out in pieces),
    // read 16 KiB at a time or not at all; up to four at a time, each holding its share of the
    // import admission while it runs.
    moves.failingImport = async () => {
      if (open.importing >= 4) return sleep(50);
      open.importing += 1;
      let started = false;
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        started = true;
        try {
          sock.on('error', () => {});
          const body = `${pick(['{', 'x', '"'])}\n`.repeat(Math.floor((380000 + random() * 40000) / 2));
          sock.write(`POST /collections/mine/documents/import HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\ncontent-length: ${body.length}\r\n\r\n${body}`);
          sock.pause();
          await readFor('failingImport', sock, random() < 0.5);
        } finally {
          open.importing -= 1;
        }
      });
      if (!started) open.importing -= 1;
    };
    // A document of 17 MiB, larger than the key's half of the unread answers: it goes out in
    // pieces, what has not gone out on the answers being built, or answers 503 when that account
    // has no room; on HTTP/1.1 read slowly or not at all, or on h2c streams whose windows are 0.
    moves.largeRead = async () => {
      const path = '/collections/big/documents/large';
      if (random() < 0.5) return unread('largeRead', get1(path), random() < 0.5);
      await raw(() => rawConnection(s.port), async (conn) => {
        conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]),
          ...[1, 3].map((id) => frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, id, headerBlock(get(path, key))))]));
        await sleep(holdFor());
        // :status 200 is the static table's entry 8; others are literals naming it.
        const f = conn.frames.find((f) => f.type === TYPE.HEADERS);
        if (f) tally('largeRead', f.payload[0] === 0x88 ? '200' : f.payload.subarray(2, 2 + f.payload[1]).toString('latin1'));
      });
    };
  }
  // HALVEX_LEDGER_MOVES="search,multi" narrows a run to some moves, to find what a failing one
  // holds; it also runs a move skipped for a known fault.
  const only = process.env.HALVEX_LEDGER_MOVES?.split(',');
  const names = Object.keys(moves).filter((n) => (only ? only.includes(n) : !(n in SKIPPED_MOVES)));
  return { next: () => moves[pick(names)](), close: () => agent.destroy() };
}

// The third run's clients: `count` connections opened one after another, each sending one small
// search (at most 3 hits, under an answer's own 64 KiB) and reading nothing, held until
// `closing` resolves.
async function flood(s, key, count, random, closing) {
  const sockets = [];
  try {
    for (let i = 0; i < count; i++) {
      const sock = connect(s.port, '127.0.0.1');
      sock.pause();
      sock.on('error', () => {});
      sockets.push(sock);
      await new Promise((resolve) => {
        sock.once('connect', resolve);
        sock.once('error', resolve);
      });
      const params = { per_page: String(1 + Math.floor(random() * 3)), include_fields: random() < 0.5 ? 'title' : 'title,text' };
      sock.write(`GET ${searchPath(params)} HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\n\r\n`);
    }
    await closing;
  } finally {
    for (const sock of sockets) sock.destroy();
  }
  return sockets.length;
}

// The second key on an h2c connection opened before the attack: ten streams at a time, each
// head with four 100-byte fields beside the request's own, none of them ever refused
// (REFUSED_STREAM) and each answered 200. Resolves what went wrong.
async function h2Bystander(s, key, end) {
  const wrong = [];
  const session = http2.connect(s.base);
  session.on('error', (e) => wrong.push(`session: ${e.message}`));
  const fields = Object.fromEntries(Array.from({ length: 4 }, (_, i) => [`x-field-${i}`, 'f'.repeat(100)]));
  const ask = (path) => new Promise((resolve) => {
    const req = session.request({ ':path': path, 'x-typesense-api-key': key, ...fields });
    let status = 0;
    req.on('response', (h) => (status = h[':status']));
    req.on('error', (e) => resolve(`${e.code}: ${e.message}`));
    req.on('close', () => resolve(status === 200 ? null : `status ${status}, code ${req.rstCode}`));
    req.resume();
    req.end();
  });
  try {
    while (Date.now() < end && !session.closed) {
      const answers = await Promise.all(Array.from({ length: 10 }, (_, i) => ask(i % 2 ? '/health' : searchPath({ per_page: '3' }))));
      wrong.push(...answers.filter((a) => a !== null));
      await sleep(100);
    }
  } finally {
    session.destroy();
  }
  return wrong;
}

async function soak(s, run) {
  const set = await setUp(s, run.writes);
  const { attacker, other } = set;
  const B = bounds(run);
  const random = rng(SEED + run.index).next;
  // The second key and /health on connections opened before the attack.
  const otherAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const healthAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const quiet = new http.Agent({ keepAlive: true, maxSockets: 1 });
  assert.equal((await call(s, otherAgent, other, 'GET', searchPath({ per_page: '3' }))).status, 200);
  assert.equal((await call(s, healthAgent, s.apiKey, 'GET', '/health')).status, 200);
  // Idle: after every kind of read has run once, so the data they read is in.
  for (const p of [{ per_page: '250' }, { per_page: '250', include_fields: '$big(*)' }, { q: 'river', query_by: 'title,text', highlight_full_fields: 'text' }, { facet_by: 'tags,cat' }]) {
    await call(s, quiet, attacker, 'GET', searchPath(p));
  }
  assert.equal((await call(s, quiet, attacker, 'GET', set.conversation('brief'))).status, 200);
  if (run.writes) await call(s, quiet, attacker, 'GET', '/collections/big/documents/large');
  await sleep(2000);
  const idle = residentBytes(s.child.pid);

  const open = { count: 0, held: new Set(), importing: 0, streaming: 0, conversations: 0, seen: {} };
  // Beyond the bounds: what the conversations started so far keep (their turns), and their
  // streams' own state.
  const allowed = () => idle + B.sum + open.conversations * TURN_DATA + (open.conversations > 0 ? CONVERSATIONS_AT_ONCE * STREAM_OWN : 0);
  let peak = idle;
  let over = -Infinity;  // the most resident memory passed what was allowed at that moment
  let overLine = '';
  const sample = () => {
    const now = residentBytes(s.child.pid);
    peak = Math.max(peak, now);
    if (now - allowed() > over) {
      over = now - allowed();
      overLine = `${mib(now)} against ${mib(allowed())} allowed with ${open.conversations} conversations`;
    }
  };
  const sampler = setInterval(sample, 50);
  const refused = [];
  const slowHealth = [];
  const started = Date.now();
  const end = started + SOAK_MS;
  let release;
  const closing = new Promise((r) => (release = r));
  const flooded = run.flood ? flood(s, attacker, run.flood, rng(SEED + 7).next, closing) : Promise.resolve(0);
  const workers = Array.from({ length: WORKERS }, async () => {
    const moves = attacks(s, set, run.writes, rng(Math.floor(random() * 1e9)).next, open);
    try {
      while (Date.now() < end) await moves.next().catch(() => {});
    } finally {
      moves.close();
    }
  });
  const bystander = (async () => {
    for (let i = 0; Date.now() < end; i++) {
      const r = i % 2 === 0
        ? await call(s, otherAgent, other, 'GET', searchPath({ per_page: '3' }))
        : await call(s, otherAgent, other, 'POST', '/collections/theirs/documents/import?action=upsert', JSON.stringify({ id: `t${i % 50}`, title: `t ${i}`, text: 'y'.repeat(4 * KiB) }));
      if ((r.status !== 200 && r.status !== 201) || r.text.includes('"success":false')) refused.push(`${r.status} ${r.text.slice(0, 200)}`);
      await sleep(100);
    }
  })();
  const h2Wrong = h2Bystander(s, other, end);
  const health = (async () => {
    while (Date.now() < end) {
      const asked = Date.now();
      const r = await Promise.race([call(s, healthAgent, s.apiKey, 'GET', '/health'), sleep(10000).then(() => null)]);
      if (r === null || r.status !== 200) slowHealth.push(r === null ? 'no answer in 10 s' : `${r.status}`);
      else if (Date.now() - asked > 10000) slowHealth.push('late');
      await sleep(200);
    }
  })();
  await Promise.all([...workers, bystander, health]);
  await Promise.all(open.held);
  sample();
  release();
  const floodCount = await flooded;
  clearInterval(sampler);
  for (const a of [otherAgent, healthAgent, quiet]) a.destroy();
  const line = `seed ${SEED}, idle ${mib(idle)}, peak ${mib(peak)}, bounds ${mib(B.sum)}, `
    + `${open.conversations} conversations, ${floodCount} never read, ${((Date.now() - started) / 1000).toFixed(0)} s`;
  console.log(`# ${run.title}: ${line}; statuses read ${JSON.stringify(open.seen)}`);
  assert.deepEqual(refused, [], `the second key was refused (${line})`);
  assert.deepEqual(await h2Wrong, [], `the second key's h2c streams were refused (${line})`);
  assert.deepEqual(slowHealth, [], `/health did not answer (${line})`);
  assert.ok(over <= 0, `resident memory passed idle, the bounds and what the conversations keep: ${overLine} (${line})`);
  if (run.flood) assert.equal(floodCount, run.flood);
  // The conversations' turns: swept from the store (a turn past the model's 1 s sweeps it),
  // and dropped with the model's history collection.
  const admin = new http.Agent({ keepAlive: true, maxSockets: 1 });
  await sleep(2100);
  assert.equal((await call(s, admin, s.apiKey, 'GET', set.conversation('brief'))).status, 200);
  assert.equal((await call(s, admin, s.apiKey, 'DELETE', `/conversations/models/${set.chat.id}`)).status, 200);
  assert.equal((await call(s, admin, s.apiKey, 'DELETE', `/collections/${set.chat.history_collection}`)).status, 200);
  admin.destroy();
  // Once the clients have gone, memory comes back.
  let now = residentBytes(s.child.pid);
  for (const until = Date.now() + 60000; now > idle + 100 * MiB && Date.now() < until;) {
    await sleep(500);
    now = residentBytes(s.child.pid);
  }
  assert.ok(now <= idle + 100 * MiB, `${mib(now)} held after the clients closed (${line})`);
  assert.doesNotMatch(s.output().replace(/\x1b\[[0-9;]*m/g, ''), /ERROR halvex::server: response failed/);
}

const RUNS = [
  { title: 'a key that searches', writes: false, limit: LOWERED, connections: LOWERED },
  { title: 'a key that searches and writes its own collection', writes: true, limit: LOWERED, connections: LOWERED },
  // The default connection limit (10,000): the flood, the moves' connections and the others'.
  { title: `a key that searches on ${FLOOD} connections it never reads`, writes: false, flood: FLOOD, connections: FLOOD + LOWERED },
].map((run, index) => ({ ...run, index }));

for (const run of RUNS) {
  describe(run.title, () => {
    let s;
    before(async () => {
      const dir = tempDir('ledger');
      const seams = {
        HALVEX_TEST_MEMORY_LEDGER: `answers_built=${16 * MiB},request_heads=${4 * MiB}`,
        HALVEX_TEST_QUEUED_BODY_BYTES: `${8 * MiB},${32 * MiB}`,
        HALVEX_MAX_UNREAD_ANSWER_BYTES: String(32 * MiB),
        ...(run.limit ? { HALVEX_TEST_MAX_CONNECTIONS: String(run.limit) } : {}),
      };
      if (run.writes) {
        // The large document is written before the bounds are set small: its body is past one
        // key's share of the queued bodies there.
        const first = await startOn(dir);
        let r = await first.call('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ name: 'big', fields: [{ name: 'body', type: 'string', index: false }] }) });
        assert.equal(r.status, 200, await r.text());
        r = await first.call('/collections/big/documents/import', { method: 'POST', body: JSON.stringify({ id: 'large', body: 'l'.repeat(LARGE_DOC) }) });
        assert.equal(r.status, 200, await r.text());
        await stopChild(first.child);
        seams.HALVEX_TEST_AVAILABLE_MEMORY_BYTES = String(AVAILABLE);
      }
      s = { ...await startOn(dir, { args: ['--max-answer-bytes', String(MAX_ANSWER)], env: seams }), apiKey: 'test-key' };
    });
    after(() => s && stopChild(s.child));

    test('memory stays within idle and the ledger\'s bounds while the other key is served', { timeout: SOAK_MS + 240000 }, async (t) => {
      const limit = openFileLimit();
      if (run.flood && limit && limit < run.flood + 400) return t.skip(`ulimit -n is ${limit}: ${run.flood} connections need more`);
      if (!process.env.HALVEX_LEDGER_MOVES) {
        for (const [move, fault] of Object.entries(SKIPPED_MOVES)) t.diagnostic(`move ${move} skipped: ${fault}`);
      }
      await soak(s, run);
    });
  });
}
