// What clients that never read their answers hold of the server's memory, with answers of
// 25.7 MB (a search of per_page=250 over 250 documents of 100 KiB):
//
//   h1   BENCH_H1_CONNS HTTP/1.1 connections (20) each send that search and read nothing.
//        Reports the RSS before and after BENCH_HOLD_MS (15,000), then reads for 3 s what each
//        socket still gets: the connections the server has closed and the answers that came
//        whole; then the peak RSS growth and the RSS 3 s after the clients closed.
//   h2   BENCH_H2_CONNS h2c connections (4) each open 16 streams of that search with stream
//        windows of 0 (no answer byte can be sent). Reports the answers made, the RSS after
//        the hold, the peak growth and the RSS 3 s after the clients closed.
//
// The send-stall limit (the head time-out, 60 s) is shortened to BENCH_STALL_MS (10,000)
// through HALVEX_TEST_HEAD_TIMEOUT_MS, so that a run takes seconds; an older binary without the
// limit keeps every connection for as long as the client holds it.
//
//   node bench/http/unread_answers.mjs [halvex binary ...]    (BENCH_CASE=h1|h2 for one)
import { connect } from 'node:net';
import { rssKb, startBenchServer, BENCH_KEY } from '../bench_server.mjs';
import { FLAG, PREFACE, SETTING, TYPE, get, headers, rawConnection, settings, windowUpdate } from '../../tests/api/h2_frames.mjs';

const bins = process.argv.slice(2);
if (bins.length === 0) bins.push('build/release/src/app/halvex');
const only = process.env.BENCH_CASE;
const H1_CONNS = Number(process.env.BENCH_H1_CONNS ?? 20);
const H2_CONNS = Number(process.env.BENCH_H2_CONNS ?? 4);
const HOLD_MS = Number(process.env.BENCH_HOLD_MS ?? 15000);
const STALL_MS = Number(process.env.BENCH_STALL_MS ?? 10000);
const SEARCH = '/collections/big/documents/search?q=*&query_by=title&per_page=250';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => Math.round(kb / 1024);

async function prepare(srv) {
  const call = (path, init) => fetch(`${srv.base}${path}`, { ...init, headers: { ...srv.headers, ...(init?.headers ?? {}) } });
  let r = await call('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'big', fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
  if (!r.ok) throw new Error(await r.text());
  const lines = [];
  for (let i = 0; i < 250; i++) lines.push(JSON.stringify({ id: String(i), title: `item ${i}`, pad: 'x'.repeat(100 * 1024) }));
  r = await call('/collections/big/documents/import', { method: 'POST', body: lines.join('\n') });
  if (!r.ok) throw new Error(await r.text());
  r = await call(SEARCH);
  return { answerBytes: (await r.arrayBuffer()).byteLength, call };
}

async function h1(srv, answerBytes) {
  const before = rssKb(srv.child.pid).rss;
  const sockets = [];
  for (let c = 0; c < H1_CONNS; c++) {
    const socket = connect(srv.port, '127.0.0.1');
    socket.on('error', () => {});
    const conn = { socket, got: 0, ended: false };
    socket.on('end', () => { conn.ended = true; });
    // Paused: nothing is read until the hold ends.
    socket.write(`GET ${SEARCH} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${BENCH_KEY}\r\n\r\n`);
    sockets.push(conn);
  }
  await sleep(HOLD_MS);
  const held = rssKb(srv.child.pid).rss;
  // Read now: a connection the server gave up on ends after part of its answer; one it kept
  // delivers the whole answer and stays open.
  for (const conn of sockets) conn.socket.on('data', (d) => { conn.got += d.length; });
  await sleep(3000);
  const whole = sockets.filter((c) => c.got >= answerBytes).length;
  const ended = sockets.filter((c) => c.ended).length;
  for (const { socket } of sockets) socket.destroy();
  await sleep(3000);
  const after = rssKb(srv.child.pid);
  return { connections: H1_CONNS, rss_before_mb: mb(before), rss_held_mb: mb(held), closed_by_server: ended,
    whole_answers: whole, peak_growth_mb: mb(after.peak - before), rss_3s_after_close_mb: mb(after.rss) };
}

async function h2(srv, answerBytes) {
  const before = rssKb(srv.child.pid).rss;
  const conns = [];
  for (let c = 0; c < H2_CONNS; c++) {
    const conn = rawConnection(srv.port);
    const streams = [];
    for (let i = 0; i < 16; i++) streams.push(headers(2 * i + 1, get(SEARCH, BENCH_KEY), FLAG.END_HEADERS | FLAG.END_STREAM));
    conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]), windowUpdate(0, 2 ** 31 - 1 - 65535), ...streams]));
    conns.push(conn);
  }
  await sleep(HOLD_MS);
  const made = conns.reduce((n, c) => n + c.frames.filter((f) => f.type === TYPE.HEADERS).length, 0);
  const held = rssKb(srv.child.pid).rss;
  for (const c of conns) c.socket.destroy();
  await sleep(3000);
  const after = rssKb(srv.child.pid);
  return { connections: H2_CONNS, streams: H2_CONNS * 16, answers_made: made, rss_before_mb: mb(before),
    rss_held_mb: mb(held), peak_growth_mb: mb(after.peak - before), rss_3s_after_close_mb: mb(after.rss) };
}

process.env.HALVEX_TEST_HEAD_TIMEOUT_MS = String(STALL_MS);
for (const bin of bins) {
  for (const [name, run] of [['h1', h1], ['h2', h2]]) {
    if (only && only !== name) continue;
    // A fresh server per case, so that each peak is its own.
    const srv = await startBenchServer(bin);
    try {
      const { answerBytes } = await prepare(srv);
      console.log(JSON.stringify({ bin, case: name, answer_bytes: answerBytes, stall_ms: STALL_MS, ...(await run(srv, answerBytes)) }));
    } finally {
      await srv.stop();
    }
  }
}
