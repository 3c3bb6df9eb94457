// The memory ledger as a property: one key sends seeded random requests for a bounded time
// (HALVEX_LEDGER_SOAK_MS, 15 s a run by default; HALVEX_LEDGER_SEED replays a run) with every
// parameter at its cap: searches of 250 hits with reference includes of long lists, highlights
// and facets, multi-searches and unions of 50 searches, HTTP/1.1 and h2c connections that read
// slowly or not at all up to the connection limit, heads and bodies that never end, and, in the
// second run, with write rights on its own collection, cached searches between rewrites of a
// large document, and imports whose results come to more than the key's half of the unread
// answers. Meanwhile a second key searches and writes on connections it opened first.
// The bounds are set small (answers being built, request heads, queued bodies, answers waiting
// for their readers, the connection limit), and the property is: the server's resident memory
// never passes idle plus the sum of its process-wide bounds, the second key is never refused,
// /health answers throughout (within a generous 10 s), and once the clients close the memory
// comes back within 100 MB of idle. Figures are the kernel's (VmRSS), read by the test.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import { rng, startServer, agentCall } from './harness.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, get, headerBlock, rawConnection, settings, windowUpdate } from './h2_frames.mjs';

const KiB = 1024;
const MiB = 1 << 20;
const SOAK_MS = Number(process.env.HALVEX_LEDGER_SOAK_MS ?? 15000);
const SEED = Number(process.env.HALVEX_LEDGER_SEED ?? Date.now() % 100000);
const CONNECTIONS = 96;  // the server's connection limit (HALVEX_TEST_MAX_CONNECTIONS)
const ATTACK_CONNECTIONS = CONNECTIONS - 8;  // raw connections of the attacking key, at most
const WORKERS = 12;

// The bounds, small, and their sum: what the process may hold beyond idle.
const BOUNDS = {
  answersBuilt: 16 * MiB,
  requestHeads: 4 * MiB,
  bodies: 8 * MiB + 32 * MiB,  // one key's per queue, and in all: the whole is their sum
  unreadAnswers: 32 * MiB,
  resultCache: 256 * MiB,
  connections: CONNECTIONS * 44 * KiB + CONNECTIONS * 16 * KiB,  // own state and own heads
};
const SUM = Object.values(BOUNDS).reduce((a, b) => a + b, 0);
const MAX_ANSWER = 8 * MiB;

const residentBytes = (pid) =>
  Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const call = agentCall;

async function setUp(s, writes) {
  const admin = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const ok = async (method, path, body, want = [200, 201]) => {
    const r = await call(s, admin, s.apiKey, method, path, body);
    assert.ok(want.includes(r.status), `${method} ${path}: ${r.status} ${r.text.slice(0, 200)}`);
    return r;
  };
  await ok('POST', '/collections', { name: 'big', fields: [{ name: 'body', type: 'string', index: false }] });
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
  const key = async (actions, collections) =>
    JSON.parse((await ok('POST', '/keys', { description: 'k', actions, collections })).text).value;
  const attacker = await key(writes ? ['documents:search', 'documents:import'] : ['documents:search'],
    writes ? ['pages', 'big', 'mine'] : ['pages', 'big']);
  const other = await key(['documents:search', 'documents:import'], ['pages', 'theirs']);
  admin.destroy();
  return { attacker, other };
}

const searchPath = (params) => `/collections/pages/documents/search?${new URLSearchParams({ q: '*', query_by: 'title', ...params })}`;

// The attacking key's moves, each resolving once it has let go of what it opened.
function attacks(s, key, writes, random, open) {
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
        c.destroy();
        open.count -= 1;
      }
    })());
  };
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
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        sock.on('error', () => {});
        sock.write(`GET ${searchPath({ per_page: '250' })} HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\n\r\n`);
        sock.pause();
        const reads = random() < 0.5;
        for (const end = Date.now() + holdFor(); Date.now() < end;) {
          if (reads) sock.read(16 * KiB);
          await sleep(100);
        }
      });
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
    // A multi-search body of 8 MiB declared, half of it sent.
    async endlessBody() {
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        sock.on('error', () => {});
        sock.write(`POST /multi_search HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\ncontent-type: application/json\r\ncontent-length: ${8 * MiB}\r\n\r\n`);
        sock.write(Buffer.alloc(4 * MiB, 0x20));
        await sleep(holdFor());
      });
    },
  };
  if (writes) {
    // A rewrite of a 2 MiB document, then a small cached search of it.
    moves.cachedRewrite = async () => {
      await call(s, agent, key, 'POST', '/collections/mine/documents/import?action=upsert', JSON.stringify({ id: 'd', title: `round ${random()}`, text: 'x'.repeat(2 * MiB) }));
      await call(s, agent, key, 'GET', `/collections/mine/documents/search?q=*&query_by=title&use_cache=true&exclude_fields=text`);
    };
    // An import whose lines all fail: about 17 MB of results, past the key's half of the
    // unread answers (it goes out in pieces), read 16 KiB at a time or not at all; one at a
    // time, since what an import holds while it runs is not this test's bound.
    moves.failingImport = async () => {
      if (open.importing) return sleep(50);
      open.importing = true;
      let started = false;
      await raw(() => connect(s.port, '127.0.0.1'), async (sock) => {
        started = true;
        try {
          sock.on('error', () => {});
          const body = '{\n'.repeat(190000);
          sock.write(`POST /collections/mine/documents/import HTTP/1.1\r\nhost: x\r\nx-typesense-api-key: ${key}\r\ncontent-length: ${body.length}\r\n\r\n${body}`);
          sock.pause();
          const reads = random() < 0.5;
          for (const end = Date.now() + holdFor(); Date.now() < end;) {
            if (reads) sock.read(16 * KiB);
            await sleep(100);
          }
        } finally {
          open.importing = false;
        }
      });
      if (!started) open.importing = false;
    };
  }
  // HALVEX_LEDGER_MOVES="search,multi" narrows a run to some moves, to find what a failing one
  // holds.
  const only = process.env.HALVEX_LEDGER_MOVES?.split(',');
  const names = Object.keys(moves).filter((n) => !only || only.includes(n));
  return { next: () => moves[pick(names)](), close: () => agent.destroy() };
}

async function soak(s, writes) {
  const { attacker, other } = await setUp(s, writes);
  const random = rng(SEED + (writes ? 1 : 0)).next;
  // The second key and /health on connections opened before the attack.
  const otherAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const healthAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const quiet = new http.Agent({ keepAlive: true, maxSockets: 1 });
  assert.equal((await call(s, otherAgent, other, 'GET', searchPath({ per_page: '3' }))).status, 200);
  assert.equal((await call(s, healthAgent, s.apiKey, 'GET', '/health')).status, 200);
  // Idle: after every kind of search has run once, so the data they read is in.
  const warm = attacks(s, attacker, writes, rng(SEED).next, { count: 0, held: new Set() });
  for (const p of [{ per_page: '250' }, { per_page: '250', include_fields: '$big(*)' }, { q: 'river', query_by: 'title,text', highlight_full_fields: 'text' }, { facet_by: 'tags,cat' }]) {
    await call(s, quiet, attacker, 'GET', searchPath(p));
  }
  warm.close();
  await sleep(2000);
  const idle = residentBytes(s.child.pid);

  let peak = idle;
  const sampler = setInterval(() => { peak = Math.max(peak, residentBytes(s.child.pid)); }, 50);
  const refused = [];
  const slowHealth = [];
  const end = Date.now() + SOAK_MS;
  const open = { count: 0, held: new Set() };
  const workers = Array.from({ length: WORKERS }, async () => {
    const moves = attacks(s, attacker, writes, rng(Math.floor(random() * 1e9)).next, open);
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
  const health = (async () => {
    while (Date.now() < end) {
      const started = Date.now();
      const r = await Promise.race([call(s, healthAgent, s.apiKey, 'GET', '/health'), sleep(10000).then(() => null)]);
      if (r === null || r.status !== 200) slowHealth.push(r === null ? 'no answer in 10 s' : `${r.status}`);
      else if (Date.now() - started > 10000) slowHealth.push('late');
      await sleep(200);
    }
  })();
  await Promise.all([...workers, bystander, health]);
  await Promise.all(open.held);
  clearInterval(sampler);
  for (const a of [otherAgent, healthAgent, quiet]) a.destroy();
  const line = `seed ${SEED}, idle ${(idle / MiB).toFixed(0)} MiB, peak ${(peak / MiB).toFixed(0)} MiB, bounds ${(SUM / MiB).toFixed(0)} MiB`;
  console.log(`# ${writes ? 'with writes' : 'searches only'}: ${line}`);
  assert.deepEqual(refused, [], `the second key was refused (${line})`);
  assert.deepEqual(slowHealth, [], `/health did not answer (${line})`);
  assert.ok(peak <= idle + SUM, `resident memory passed idle and the bounds: ${line}`);
  // Once the clients have gone, memory comes back.
  let now = residentBytes(s.child.pid);
  for (const until = Date.now() + 60000; now > idle + 100 * MiB && Date.now() < until;) {
    await sleep(500);
    now = residentBytes(s.child.pid);
  }
  assert.ok(now <= idle + 100 * MiB, `${(now / MiB).toFixed(0)} MiB held after the clients closed (${line})`);
  assert.doesNotMatch(s.output().replace(/\x1b\[[0-9;]*m/g, ''), /ERROR halvex::server: response failed/);
}

for (const writes of [false, true]) {
  describe(writes ? 'a key that searches and writes its own collection' : 'a key that searches', () => {
    let s;
    before(async () => {
      s = await startServer({
        args: ['--max-answer-bytes', String(MAX_ANSWER)],
        env: {
          HALVEX_TEST_MEMORY_LEDGER: `answers_built=${BOUNDS.answersBuilt},request_heads=${BOUNDS.requestHeads}`,
          HALVEX_TEST_QUEUED_BODY_BYTES: `${8 * MiB},${32 * MiB}`,
          HALVEX_MAX_UNREAD_ANSWER_BYTES: String(BOUNDS.unreadAnswers),
          HALVEX_TEST_MAX_CONNECTIONS: String(CONNECTIONS),
        },
      });
    });
    after(() => s?.stop());

    test('memory stays within idle and the ledger\'s bounds while the other key is served', { timeout: SOAK_MS + 240000 }, async () => {
      await soak(s, writes);
    });
  });
}
