#!/usr/bin/env node
// Searches in flight on one HTTP/2 connection against as many HTTP/1.1 keep-alive connections:
// the Debian catalogue in a batch collection and the Debian mix's 1 000 queries
// (bench/search/debian_mix_queries.mjs, per_page=10), BENCH_STREAMS (16) searches always in
// flight, each sending the next one when its answer has come, for BENCH_SECONDS (8) each way,
// in alternated slices of BENCH_SLICE_SECONDS (2).
//
//   node bench/http/h2_streams.mjs [path/to/halvex ...]
//
// Several binaries are run in turn (A/B/A/B...) ROUNDS times (2), each against its own server
// loaded with the same documents, so a loaded machine disturbs them alike. Prints one JSON line
// per run: searches/s and mean latency for h1 (BENCH_STREAMS connections) and h2c (one
// connection, BENCH_STREAMS streams), the server's CPU time per search (user + system from
// /proc) and the share of a core this client used for each, and h2c's rate over h1's.
// BENCH_FACETS=1 adds facet_by=section,priority to every query (a costlier search).
import { connect } from 'node:net';
import { loadavg } from 'node:os';

import { cpuSeconds, debianPackages, startLoadedServer } from '../bench_server.mjs';
import { DEBIAN_SEARCH_SCHEMA } from '../search/query_mix.mjs';
import { queryMix } from '../search/debian_mix_queries.mjs';
import { FLAG, PREFACE, SETTING, TYPE, frame, get, headers, settings, windowUpdate } from '../../tests/api/h2_frames.mjs';

const BINS = process.argv.length > 2 ? process.argv.slice(2) : ['build/release/src/app/halvex'];
const SECONDS = Number(process.env.BENCH_SECONDS ?? 8);
const STREAMS = Number(process.env.BENCH_STREAMS ?? 16);
const ROUNDS = Number(process.env.ROUNDS ?? 2);
const SLICE = Number(process.env.BENCH_SLICE_SECONDS ?? 2);
const FACETS = process.env.BENCH_FACETS === '1' ? '&facet_by=section,priority' : '';
const SCHEMA = DEBIAN_SEARCH_SCHEMA;

const searchPath = (q) => `/collections/${SCHEMA.name}/documents/search?q=${encodeURIComponent(q)}` +
  `&query_by=name,description,tags&per_page=10${FACETS}`;

// Runs `send(path)` (resolving the status once the whole answer has come) from STREAMS loops
// for `seconds`; { searches, per_s, mean_ms, cpu_us_per_search, failed }.
async function drive(server, paths, send, seconds) {
  const cpuBefore = cpuSeconds(server.child.pid);
  const clientBefore = process.cpuUsage();
  const start = performance.now();
  const end = start + seconds * 1000;
  let done = 0;
  let failed = 0;
  let latency = 0;
  let next = 0;
  const loop = async () => {
    while (performance.now() < end) {
      const path = paths[next++ % paths.length];
      const t = performance.now();
      const status = await send(path);
      latency += performance.now() - t;
      if (status === 200) done++;
      else failed++;
    }
  };
  await Promise.all(Array.from({ length: STREAMS }, loop));
  const elapsed = (performance.now() - start) / 1000;
  const cpu = cpuSeconds(server.child.pid) - cpuBefore;
  const client = process.cpuUsage(clientBefore);
  const count = done + failed;
  return {
    searches: done,
    seconds: elapsed,
    per_s: Math.round(done / elapsed),
    mean_ms: Number((latency / Math.max(1, count)).toFixed(2)),
    cpu_us_per_search: Number(((cpu * 1e6) / Math.max(1, count)).toFixed(1)),
    client_cpu_share: Number(((client.user + client.system) / 1e6 / elapsed).toFixed(2)),
    failed,
  };
}

// The sum of slices of drive(): searches, and the means weighted by searches.
function total(parts) {
  const searches = parts.reduce((n, p) => n + p.searches, 0);
  const seconds = parts.reduce((n, p) => n + p.seconds, 0);
  const weighted = (key) => parts.reduce((n, p) => n + p[key] * p.searches, 0) / Math.max(1, searches);
  return {
    searches,
    per_s: Math.round(searches / seconds),
    mean_ms: Number(weighted('mean_ms').toFixed(2)),
    cpu_us_per_search: Number(weighted('cpu_us_per_search').toFixed(1)),
    client_cpu_share: Number((parts.reduce((n, p) => n + p.client_cpu_share, 0) / parts.length).toFixed(2)),
    failed: parts.reduce((n, p) => n + p.failed, 0),
  };
}

// Both clients are raw sockets that parse no more than they need (Node's own HTTP/2 client
// spends about 3x the CPU of its HTTP/1.1 client per request, which would bound the h2c side).

// BENCH_STREAMS keep-alive HTTP/1.1 connections; answers are read by their Content-Length.
async function h1(server, paths, seconds = SECONDS) {
  const sockets = await Promise.all(Array.from({ length: STREAMS }, () => new Promise((resolve, reject) => {
    const socket = connect(server.port, '127.0.0.1', () => resolve(socket));
    socket.setNoDelay(true);
    socket.on('error', reject);
  })));
  const free = [...sockets];
  for (const socket of sockets) {
    let buf = Buffer.alloc(0);
    socket.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (buf.length < end + 4 + length) return;
        buf = buf.subarray(end + 4 + length);
        socket.done(Number(head.slice(9, 12)));
      }
    });
  }
  const key = server.headers['X-TYPESENSE-API-KEY'];
  const send = (path) => new Promise((resolve) => {
    const socket = free.pop();
    socket.done = (status) => {
      free.push(socket);
      resolve(status);
    };
    socket.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${key}\r\n\r\n`);
  });
  try {
    return await drive(server, paths, send, seconds);
  } finally {
    for (const socket of sockets) socket.destroy();
  }
}

// One h2c connection with stream and connection windows of 2^31 - 1. An answer's status is
// 200 when its header block starts with the static table's ":status: 200" (0x88), as
// nghttp2 encodes it.
async function h2c(server, paths, seconds = SECONDS) {
  const socket = await new Promise((resolve, reject) => {
    const s = connect(server.port, '127.0.0.1', () => resolve(s));
    s.setNoDelay(true);
    s.on('error', reject);
  });
  const open = new Map();  // stream id -> { status, resolve }
  let buf = Buffer.alloc(0);
  let taken = 0;
  socket.on('data', (d) => {
    buf = buf.length ? Buffer.concat([buf, d]) : d;
    while (buf.length >= 9 && buf.length >= 9 + buf.readUIntBE(0, 3)) {
      const length = buf.readUIntBE(0, 3);
      const type = buf[3];
      const flags = buf[4];
      const id = buf.readUInt32BE(5) & 0x7fffffff;
      if (type === TYPE.SETTINGS && !(flags & FLAG.ACK)) socket.write(frame(TYPE.SETTINGS, FLAG.ACK, 0));
      const stream = open.get(id);
      if (stream && type === TYPE.HEADERS) stream.status = buf[9] === 0x88 ? 200 : 0;
      if (type === TYPE.DATA) {
        taken += length;
        if (taken > 2 ** 30) {
          socket.write(windowUpdate(0, taken));
          taken = 0;
        }
      }
      if (stream && (type === TYPE.DATA || type === TYPE.HEADERS) && (flags & FLAG.END_STREAM)) {
        open.delete(id);
        stream.resolve(stream.status);
      }
      buf = buf.subarray(9 + length);
    }
  });
  socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 2 ** 31 - 1]]),
    windowUpdate(0, 2 ** 31 - 1 - 65535)]));
  const key = server.headers['X-TYPESENSE-API-KEY'];
  let next = 1;
  const send = (path) => new Promise((resolve) => {
    const id = next;
    next += 2;
    open.set(id, { status: 0, resolve });
    socket.write(headers(id, get(path, key), FLAG.END_HEADERS | FLAG.END_STREAM));
  });
  try {
    return await drive(server, paths, send, seconds);
  } finally {
    socket.destroy();
  }
}

const docs = debianPackages();
const paths = queryMix(docs).map(({ q }) => searchPath(q));
const servers = [];
try {
  for (const bin of BINS) servers.push(await startLoadedServer(bin, SCHEMA, docs));
  // A short run each way first: the first searches fill caches.
  for (const s of servers) {
    await h1(s, paths, 1);
    await h2c(s, paths, 1);
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const [k, s] of servers.entries()) {
      const load = loadavg()[0];
      // Slices of a second or two, alternated, so that the load of other processes falls on
      // both ways alike.
      const slices = Math.max(1, Math.round(SECONDS / SLICE));
      const parts = { h1: [], h2c: [] };
      for (let i = 0; i < slices; i++) {
        parts.h1.push(await h1(s, paths, SECONDS / slices));
        parts.h2c.push(await h2c(s, paths, SECONDS / slices));
      }
      const one = total(parts.h1);
      const two = total(parts.h2c);
      console.log(JSON.stringify({
        binary: BINS[k], round, streams: STREAMS, h1: one, h2c: two,
        h2c_over_h1: Number((two.per_s / Math.max(1, one.per_s)).toFixed(2)),
        load_average: [load, loadavg()[0]].map((x) => Number(x.toFixed(1))),
      }));
    }
  }
} finally {
  for (const s of servers) await s.stop();
}
