// The server's peak memory under two HTTP/2 clients that hold what they can (raw h2c frames):
//
//   unread   BENCH_CONNS connections (30) each open 100 streams of a search whose answer is
//            ~376 KB (250 hits of 1.5 KB) with a stream window of 0, so no answer byte can be
//            sent; held BENCH_HOLD_MS (5000), then closed. Reports the answers begun and the
//            RSS at the end of the hold, the peak RSS growth (up to 3 s after the close) and the
//            RSS 3 s after the close.
//   reset    BENCH_RESET_CONNS connections (8) each send BENCH_RESETS (5,000) HEADERS of that
//            search, each followed at once by its RST_STREAM, then one search that is read;
//            BENCH_RESET_ROUNDS (1) such floods one after the other.
//            Reports the searches run (halvex_queries), the connections nghttp2 ended for
//            their resets (GOAWAY), the peak RSS growth, the time until every connection's
//            last search answered (or its end), the streams the server took (GOAWAY's last
//            stream id) and its CPU time per stream, and the slowest GET /health meanwhile
//            (probed every 20 ms from a worker thread; the frames are built before the clock
//            starts).
//
//   node bench/http/h2_memory.mjs [halvex binary ...]    (BENCH_CASE=unread|reset for one)
import { readFileSync } from 'node:fs';
import { Worker } from 'node:worker_threads';
import { rssKb, startBenchServer, prepareBigCollection, BENCH_KEY } from '../bench_server.mjs';
import { FLAG, PREFACE, SETTING, TYPE, get, headers, rawConnection, rstStream, settings, windowUpdate } from '../../tests/api/h2_frames.mjs';

const bins = process.argv.slice(2);
if (bins.length === 0) bins.push('build/release/src/app/halvex');
const only = process.env.BENCH_CASE;
const CONNS = Number(process.env.BENCH_CONNS ?? 30);
const HOLD_MS = Number(process.env.BENCH_HOLD_MS ?? 5000);
const RESET_CONNS = Number(process.env.BENCH_RESET_CONNS ?? 8);
const RESETS = Number(process.env.BENCH_RESETS ?? 5000);
const ROUNDS = Number(process.env.BENCH_RESET_ROUNDS ?? 1);
const SEARCH = '/collections/big/documents/search?q=*&query_by=title&per_page=250';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => Math.round(kb / 1024);

// The collection "big": 250 documents with a padding of 1,500 bytes.
const prepare = (srv) => prepareBigCollection(srv, SEARCH, 1500);

async function queries(call) {
  return Number(/^halvex_queries_total (\d+)/m.exec(await (await call('/metrics')).text())[1]);
}

async function unread(srv, call) {
  const before = rssKb(srv.child.pid).rss;
  const conns = [];
  for (let c = 0; c < CONNS; c++) {
    const conn = rawConnection(srv.port);
    const streams = [];
    for (let i = 0; i < 100; i++) streams.push(headers(2 * i + 1, get(SEARCH, BENCH_KEY), FLAG.END_HEADERS | FLAG.END_STREAM));
    conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]), ...streams]));
    conns.push(conn);
  }
  await sleep(HOLD_MS);
  const begun = conns.reduce((n, c) => n + c.frames.filter((f) => f.type === TYPE.HEADERS).length, 0);
  const held = rssKb(srv.child.pid).rss;
  for (const c of conns) c.socket.destroy();
  await sleep(3000);
  const health = await call('/health');
  const after = rssKb(srv.child.pid);
  return { connections: CONNS, streams: CONNS * 100, answers_begun: begun, rss_before_mb: mb(before),
    rss_held_mb: mb(held), peak_growth_mb: mb(after.peak - before), rss_3s_after_close_mb: mb(after.rss), health: health.status };
}

// User and system CPU time of a process so far, in ms (clock ticks of 10 ms).
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// Probes GET /health every 20 ms from a thread of its own, so that the client's own work on
// the main thread (parsing the server's frames) never counts as the server's latency.
// stop() resolves the slowest answer in ms and the probes made.
function healthProber(base) {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    let probing = true;
    let slowest = 0;
    let probes = 0;
    parentPort.on('message', () => { probing = false; });
    (async () => {
      // The first answers (the worker's fetch and its connection warming up) are not counted.
      for (let i = 0; i < 5; i++) await (await fetch(workerData + '/health')).arrayBuffer();
      parentPort.postMessage('ready');
      while (probing) {
        const t = performance.now();
        await (await fetch(workerData + '/health')).arrayBuffer();
        slowest = Math.max(slowest, performance.now() - t);
        probes++;
        await new Promise((r) => setTimeout(r, 20));
      }
      parentPort.postMessage({ slowest, probes });
    })();`, { eval: true, workerData: base });
  const message = () => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const ready = message();
  return {
    ready,
    stop: async () => {
      const done = message();
      worker.postMessage('stop');
      const r = await done;
      await worker.terminate();
      return r;
    },
  };
}

async function reset(srv, call) {
  const before = rssKb(srv.child.pid).rss;
  const ran = await queries(call);
  let goaways = 0;
  let taken = 0;
  // Every connection's bytes are made before the clock starts: building 10,000 frames costs
  // the client about 90 ms per connection.
  const last = 2 * RESETS + 1;
  const floods = Array.from({ length: RESET_CONNS }, () => {
    // Windows wide open: the last search's answer comes whole.
    const frames = [PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 2 ** 31 - 1]]), windowUpdate(0, 2 ** 31 - 1 - 65535)];
    for (let i = 0; i < RESETS; i++) {
      frames.push(headers(2 * i + 1, get(`${SEARCH}&page=1`, BENCH_KEY), FLAG.END_HEADERS | FLAG.END_STREAM), rstStream(2 * i + 1));
    }
    frames.push(headers(last, get(SEARCH, BENCH_KEY), FLAG.END_HEADERS | FLAG.END_STREAM));
    return Buffer.concat(frames);
  });
  const prober = healthProber(srv.base);
  await prober.ready;
  const cpuBefore = cpuMs(srv.child.pid);
  const start = performance.now();
  for (let round = 0; round < ROUNDS; round++) {
    await Promise.all(floods.map(async (bytes) => {
      const conn = rawConnection(srv.port);
      conn.socket.write(bytes);
      // nghttp2 itself ends a connection that resets too many streams (GOAWAY): that ends its run.
      await conn.waitFor((f) => f.streamId === last && f.type === TYPE.DATA && (f.flags & FLAG.END_STREAM)).catch(() => {});
      const goaway = conn.frames.find((f) => f.type === TYPE.GOAWAY);
      if (goaway) goaways++;
      // The streams the server took before it ended the connection (GOAWAY's last stream id).
      taken += goaway ? (goaway.payload.readUInt32BE(0) & 0x7fffffff) / 2 + 0.5 : RESETS + 1;
      conn.socket.destroy();
    }));
  }
  const seconds = (performance.now() - start) / 1000;
  const cpu = cpuMs(srv.child.pid) - cpuBefore;
  await sleep(200);
  const health = await prober.stop();
  const peak = rssKb(srv.child.pid).peak;
  return { connections: RESET_CONNS * ROUNDS, reset_streams: RESET_CONNS * RESETS * ROUNDS, ended_by_goaway: goaways, searches_run: (await queries(call)) - ran,
    streams_taken: taken, server_cpu_ms: cpu, cpu_us_per_stream: Number((1000 * cpu / taken).toFixed(2)),
    seconds: Number(seconds.toFixed(2)), slowest_health_ms: Math.round(health.slowest), health_probes: health.probes,
    rss_before_mb: mb(before), peak_growth_mb: mb(peak - before) };
}

for (const bin of bins) {
  for (const name of ['unread', 'reset']) {
    if (only && only !== name) continue;
    // A fresh server per case, so that each peak is its own.
    const srv = await startBenchServer(bin);
    try {
      const { answerBytes, call } = await prepare(srv);
      const result = name === 'unread' ? await unread(srv, call) : await reset(srv, call);
      console.log(JSON.stringify({ bin, case: name, answer_bytes: answerBytes, ...result }));
    } finally {
      await srv.stop();
    }
  }
}
