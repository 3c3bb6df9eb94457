// What the export tests share: a collection of padded documents, exports sent and never read,
// the server's anonymous resident memory and its log lines.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';

export const MiB = 1 << 20;
export const KEY = 'test-key';
export const json = { 'content-type': 'application/json' };

// Creates `name` (a title and an unindexed pad) and imports `docs`, `per` to a request.
export async function collection(s, name, docs, per = 50) {
  const r = await s.call('/collections', { method: 'POST', headers: json,
    body: JSON.stringify({ name, fields: [{ name: 'title', type: 'string' }, { name: 'pad', type: 'string', index: false }] }) });
  assert.equal(r.status, 200, await r.text());
  for (let at = 0; at < docs.length; at += per) {
    const lines = docs.slice(at, at + per).map((d) => JSON.stringify(d));
    const imported = await s.call(`/collections/${name}/documents/import?action=create`, { method: 'POST', body: lines.join('\n') });
    assert.equal(imported.status, 200);
    assert.doesNotMatch(await imported.text(), /"success":false/);
  }
}

// An export sent on a connection of its own and never read; the socket joins `sockets`, which
// the test's after-hook destroys.
export function unreadExport(s, name, sockets) {
  const socket = connect(s.port, '127.0.0.1');
  socket.on('error', () => {});
  socket.pause();
  sockets.push(socket);
  socket.write(`GET /collections/${name}/documents/export HTTP/1.1\r\nhost: 127.0.0.1\r\nx-typesense-api-key: ${KEY}\r\n\r\n`);
  return socket;
}

// The server's anonymous resident bytes (RssAnon).
export function anonBytes(s) {
  const line = readFileSync(`/proc/${s.child.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('RssAnon:'));
  return Number(/(\d+)/.exec(line)[1]) * 1024;
}

// Waits until the server's output holds `n` lines matching `re` (a global pattern); returns
// them. Fails, naming its guard, once a minute has passed without a new one.
export async function logLines(s, re, n) {
  const STILL_MS = 60000;
  let seen = -1;
  let until = 0;
  for (;;) {
    const found = s.output().match(re) ?? [];
    if (found.length >= n) return found;
    if (found.length > seen) {
      seen = found.length;
      until = Date.now() + STILL_MS;
    }
    if (Date.now() > until) {
      throw new Error(`no-progress guard: ${found.length} of ${n} lines ${re}, none new for ${STILL_MS / 1000} s`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}
