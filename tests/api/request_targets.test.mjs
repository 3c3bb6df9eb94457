// Request targets: an HTTP/1.1 absolute-form target is routed by its path and query; a target
// that names no path (asterisk-form, authority-form, another scheme) is refused with 400, and
// so is an HTTP/2 :path that is not a path. Nothing answers another resource than it names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startServer } from './harness.mjs';
import { FLAG, PREFACE, TYPE, headers, rawConnection, settings } from './h2_frames.mjs';

const KEY = 'test-key';
let srv;
before(async () => {
  srv = await startServer({ apiKey: KEY });
  const made = await srv.fetch('/collections', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'items', fields: [{ name: 'title', type: 'string' }] }) });
  assert.equal(made.status, 200);
  const doc = await srv.fetch('/collections/items/documents', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ id: '1', title: 'red shoe' }) });
  assert.equal(doc.status, 201);
});
after(async () => {
  if (srv) await srv.stop();
});

// One HTTP/1.1 request as written: { status, headers, body }.
function raw(method, target, body = '') {
  return new Promise((resolve, reject) => {
    const socket = connect(srv.port, '127.0.0.1');
    let got = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => (got += d));
    socket.on('error', reject);
    socket.on('end', () => {
      const at = got.indexOf('\r\n\r\n');
      resolve({ status: Number(got.slice(9, 12)), head: got.slice(0, at), body: got.slice(at + 4) });
    });
    socket.write(`${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TYPESENSE-API-KEY: ${KEY}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
  });
}

test('HTTP/1.1 absolute-form targets are routed by their path and query; other forms are refused', async () => {
  const host = `127.0.0.1:${srv.port}`;
  const isList = (b) => Array.isArray(JSON.parse(b)) && JSON.parse(b).some((c) => c.name === 'items');
  const found = (n) => (b) => JSON.parse(b).found === n;
  const cases = [
    // method, target, body, status, check of the answer's body
    ['GET', `http://${host}/collections`, '', 200, isList],
    ['GET', `HTTP://example.com/collections/items/documents/search?q=red&query_by=title`, '', 200, found(1)],
    ['GET', `https://${host}/collections/items/documents/search?q=blue&query_by=title`, '', 200, found(0)],
    ['GET', `http://${host}?x=1`, '', 200, null],  // the dashboard's page, as for "/?x=1"
    ['POST', `http://${host}/collections/items/documents`, JSON.stringify({ id: '2', title: 'red hat' }), 201, (b) => JSON.parse(b).id === '2'],
    ['DELETE', `http://${host}/collections/items/documents/2`, '', 200, (b) => JSON.parse(b).id === '2'],
    ['GET', `http://${host}/collections/items/documents/2`, '', 404, null],
    ['GET', `ftp://${host}/collections`, '', 400, null],
    ['GET', `http://user@${host}/collections`, '', 400, null],
    ['GET', 'http:///collections', '', 400, null],
    // An authority that is no host and port is refused, as the forms above are.
    ['GET', 'http://[::1/health', '', 400, null],
    ['GET', 'http://h:99999999999999999999/health', '', 400, null],
    ['GET', 'http://h:65536/health', '', 400, null],
    ['GET', 'http://h:8o/health', '', 400, null],
    ['GET', 'http://%00/health', '', 400, null],
    ['GET', 'http://a%0Ab/health', '', 400, null],
    ['GET', 'http://[::1]:65535/health', '', 200, null],
    ['GET', 'http://127.0.0.1/health', '', 200, null],
    ['GET', 'http://www.example.com:8108/health', '', 200, null],
    ['GET', 'collections', '', 400, null],
    ['OPTIONS', '*', '', 400, null],
    ['CONNECT', host, '', 400, null],
  ];
  for (const [method, target, body, status, check] of cases) {
    const r = await raw(method, target, body);
    assert.equal(r.status, status, `${method} ${target}: ${r.head}\n${r.body.slice(0, 200)}`);
    if (check) assert.ok(check(r.body), `${method} ${target}: ${r.body.slice(0, 200)}`);
  }
  // The document posted in absolute form was written and deleted in absolute form.
  assert.equal((await srv.fetch('/collections/items')).status, 200);
  assert.equal(JSON.parse(await (await srv.fetch('/collections/items')).text()).num_documents, 1);
});

test('HTTP/2 :path must be a path', async () => {
  const base = [[':authority', '127.0.0.1'], ['x-typesense-api-key', KEY]];
  const cases = [
    ['an absolute :path with another scheme', [[':method', 'GET'], [':scheme', 'foo'], [':path', `http://127.0.0.1/collections`]]],
    ['an absolute :path', [[':method', 'GET'], [':scheme', 'http'], [':path', `http://127.0.0.1/collections`]]],
    ['the asterisk', [[':method', 'OPTIONS'], [':scheme', 'http'], [':path', '*']]],
    ['CONNECT', [[':method', 'CONNECT']]],
  ];
  const conn = rawConnection(srv.port);
  try {
    conn.socket.write(Buffer.concat([PREFACE, settings(),
      ...cases.map(([, fields], i) => headers(2 * i + 1, [...fields, ...base], FLAG.END_HEADERS | FLAG.END_STREAM))]));
    for (const [i, [what]] of cases.entries()) {
      const id = 2 * i + 1;
      const end = await conn.waitFor((f) => f.streamId === id && (f.type === TYPE.RST_STREAM || f.type === TYPE.HEADERS));
      // A 400 (":status: 400" is the static table's entry 12), or the stream reset as malformed.
      if (end.type === TYPE.HEADERS) assert.equal(end.payload[0], 0x80 | 12, what);
    }
  } finally {
    conn.socket.destroy();
  }
});
