// Raw HTTP/2 frames, for clients that send what node:http2 never would: a bare preface, a
// header block that never ends, a stream reset in the same write as its HEADERS. Header blocks
// use HPACK literals without indexing or Huffman coding, so every block stands alone.
import { connect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';

export const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 'latin1');
export const TYPE = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8 };
export const FLAG = { END_STREAM: 0x1, ACK: 0x1, END_HEADERS: 0x4 };
export const SETTING = { INITIAL_WINDOW_SIZE: 0x4 };
export const CANCEL = 0x8;

export function frame(type, flags, streamId, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(streamId & 0x7fffffff, 5);
  return Buffer.concat([head, payload]);
}

// An HPACK integer with a 7-bit prefix (string lengths, no Huffman bit).
function hpackLength(n) {
  if (n < 127) return [n];
  const out = [127];
  for (n -= 127; n >= 128; n >>= 7) out.push((n & 0x7f) | 0x80);
  out.push(n);
  return out;
}

function hpackString(text) {
  const bytes = Buffer.from(text, 'utf8');
  return Buffer.concat([Buffer.from(hpackLength(bytes.length)), bytes]);
}

export function headerBlock(fields) {
  return Buffer.concat(fields.flatMap(([name, value]) => [Buffer.from([0]), hpackString(name), hpackString(value)]));
}

export const headers = (streamId, fields, flags) => frame(TYPE.HEADERS, flags, streamId, headerBlock(fields));

export function rstStream(streamId, code = CANCEL) {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(code);
  return frame(TYPE.RST_STREAM, 0, streamId, payload);
}

// A PING whose 8 bytes carry `n`. The server answers it once it has read every frame before it,
// so its ACK says those frames were taken.
export const ping = (n) => {
  const payload = Buffer.alloc(8);
  payload.writeUInt32BE(n, 4);
  return frame(TYPE.PING, 0, 0, payload);
};
export const isPingAck = (n) => (f) => f.type === TYPE.PING && (f.flags & FLAG.ACK) && f.payload.readUInt32BE(4) === n;

export function settings(entries = []) {
  const payload = Buffer.alloc(6 * entries.length);
  entries.forEach(([id, value], i) => {
    payload.writeUInt16BE(id, 6 * i);
    payload.writeUInt32BE(value, 6 * i + 2);
  });
  return frame(TYPE.SETTINGS, 0, 0, payload);
}

export function windowUpdate(streamId, increment) {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(increment);
  return frame(TYPE.WINDOW_UPDATE, 0, streamId, payload);
}

// The request fields of a GET.
export const get = (path, key, scheme = 'http') => [
  [':method', 'GET'], [':scheme', scheme], [':authority', '127.0.0.1'], [':path', path], ['x-typesense-api-key', key],
];

// A raw connection (TLS with ALPN "h2" when `tls`) that parses the frames it receives:
// { socket, frames, closed (resolves once the server has closed it), waitFor(predicate),
// until(condition) }.
export function rawConnection(port, tls = false) {
  const socket = tls
    ? tlsConnect({ port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['h2'] })
    : connect(port, '127.0.0.1');
  socket.on('error', () => {});
  const frames = [];
  let pending = Buffer.alloc(0);
  const waiters = new Set();
  socket.on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    while (pending.length >= 9 && pending.length >= 9 + pending.readUIntBE(0, 3)) {
      const length = pending.readUIntBE(0, 3);
      frames.push({ type: pending[3], flags: pending[4], streamId: pending.readUInt32BE(5) & 0x7fffffff,
        payload: pending.subarray(9, 9 + length) });
      pending = pending.subarray(9 + length);
    }
    for (const w of waiters) w();
  });
  const closed = new Promise((resolve) => socket.on('close', resolve));
  // Resolves once condition(frames) holds; rejects if the connection closes first.
  const until = (condition) => new Promise((resolve, reject) => {
    const look = () => {
      if (condition(frames)) {
        waiters.delete(look);
        resolve();
      }
    };
    waiters.add(look);
    look();
    closed.then(() => {
      waiters.delete(look);
      reject(new Error('the connection closed first'));
    });
  });
  // Resolves the first received frame that matches.
  const waitFor = async (predicate) => {
    await until((all) => all.some(predicate));
    return frames.find(predicate);
  };
  return { socket, frames, closed, waitFor, until };
}

// Opens `conn` with stream windows of 0, so that no answer byte can be sent, and a small answer
// first (`healthHeaders`: the HEADERS of a `GET /health` on stream 1), so that the server
// expects small answers and makes the next ones side by side. Resolves once that answer's
// HEADERS have come.
export async function openStalled(conn, healthHeaders) {
  conn.socket.write(Buffer.concat([PREFACE, settings([[SETTING.INITIAL_WINDOW_SIZE, 0]]),
    windowUpdate(0, 2 ** 31 - 1 - 65535), healthHeaders]));
  await conn.waitFor((f) => f.type === TYPE.HEADERS && f.streamId === 1);
}
