// A small client of the binary ingest protocol for the API tests: frames, messages and
// binary document records.
import { connect } from 'node:net';

const u16 = (n) => Buffer.from([(n >> 8) & 0xff, n & 0xff]);
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; };
const str32 = (s) => { const t = Buffer.from(s, 'utf8'); return Buffer.concat([u32(t.length), t]); };
const str16 = (s) => { const t = Buffer.from(s, 'utf8'); return Buffer.concat([u16(t.length), t]); };

export const msg = {
  start: (name) => Buffer.concat([Buffer.from([1]), str32(name), Buffer.from([0])]),
  docs: (records) => Buffer.concat([Buffer.from([2]), u32(records.length), ...records]),
  commit: () => Buffer.from([3]),
  abort: () => Buffer.from([4]),
  upsert: (name, records) => Buffer.concat([Buffer.from([5]), str32(name), Buffer.from([0]), u32(records.length), ...records]),
  remove: (name, ids) => Buffer.concat([Buffer.from([5]), str32(name), Buffer.from([1]), u32(ids.length), ...ids.map(str16)]),
};

// One record for a schema whose fields are [{name, type}] with types string, string[] and
// int32 only.
export function record(fields, doc) {
  const parts = [str16(String(doc.id)), Buffer.from([0]), u16(fields.length)];
  for (const f of fields) {
    const v = doc[f.name];
    if (v === undefined || v === null) { parts.push(Buffer.from([0])); continue; }
    parts.push(Buffer.from([1]));
    if (f.type === 'string') parts.push(str32(v));
    else if (f.type === 'int32') { const b = Buffer.alloc(4); b.writeInt32BE(v); parts.push(b); }
    else if (f.type === 'string[]') {
      parts.push(u16(v.length));
      for (const e of v) parts.push(...(e === null ? [Buffer.from([0])] : [Buffer.from([1]), str32(e)]));
    }
    else throw new Error(`unsupported type ${f.type}`);
  }
  return Buffer.concat(parts);
}

export const frame = (payload) => Buffer.concat([u32(payload.length), payload]);

// A connection that sends frames and reads answers one by one. `closed` resolves when the
// server closes the connection.
export async function ingestConnection(port, host = '127.0.0.1') {
  const sock = connect({ port, host });
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  let buf = Buffer.alloc(0);
  let waiter = null;
  let ended = false;
  const closed = new Promise((resolve) => sock.on('close', resolve));
  const pump = () => {
    if (!waiter) return;
    if (buf.length >= 4) {
      const n = buf.readUInt32BE(0);
      if (buf.length >= 4 + n) {
        const payload = buf.subarray(4, 4 + n);
        buf = buf.subarray(4 + n);
        const w = waiter; waiter = null; w.resolve(decode(payload));
        return;
      }
    }
    if (ended) { const w = waiter; waiter = null; w.resolve(null); }
  };
  sock.on('data', (d) => { buf = Buffer.concat([buf, d]); pump(); });
  sock.on('end', () => { ended = true; pump(); });
  sock.on('close', () => { ended = true; pump(); });
  sock.on('error', () => { ended = true; pump(); });
  return {
    sock,
    closed,
    // Resolves the next answer, or null when the connection closed first.
    next() { return new Promise((resolve) => { waiter = { resolve }; pump(); }); },
    async send(payload) { sock.write(frame(payload)); return this.next(); },
    writeRaw(bytes) { sock.write(bytes); },
    close() { sock.destroy(); },
  };
}

function decode(p) {
  if (p[0] === 0x10) return { type: 'ack', sequence: Number(p.readBigUInt64BE(1)), count: Number(p.readBigUInt64BE(9)), raw: p };
  if (p[0] === 0x12) return { type: 'error', code: p.readUInt16BE(1), message: p.subarray(7, 7 + p.readUInt32BE(3)).toString('utf8'), raw: p };
  if (p[0] === 0x13) return { type: 'backpressure', retryAfterMs: p.readUInt32BE(1), raw: p };
  return { type: 'unknown', raw: p };
}

// A binary document file: the HVBF header (version 2 adds the declared uncompressed size)
// followed by `payload`, as import-binary reads it.
export function hvbf({ version = 1, n, flags = 0, payload, declared }) {
  const h = Buffer.alloc(version === 2 ? 24 : 16);
  h.write('HVBF', 0, 'latin1');
  h.writeUInt32LE(version, 4);
  h.writeUInt32LE(n, 8);
  h.writeUInt32LE(flags, 12);
  if (version === 2) h.writeBigUInt64LE(BigInt(declared), 16);
  return Buffer.concat([h, payload]);
}

// A binary document file (version 1, uncompressed) of `docs`, as import-binary reads it.
export function binaryDocumentFile(fields, docs) {
  return hvbf({ n: docs.length, payload: Buffer.concat(docs.map((d) => record(fields, d))) });
}
