// Every source path docs/ARCHITECTURE.md names exists, so the map cannot drift from the code
// unnoticed. A path is a backquoted token with a file extension, or a module-relative stem such
// as `services/collection_access`; the map writes paths from the repository root, from `src/`,
// from a module folder (`routes/aliases.cpp` under `src/server/`) or, for fuzz regressions,
// from `tests/fuzz/regressions/`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
const modules = readdirSync(join(root, 'src'));
const bases = ['', 'src', 'src/server', 'tests/fuzz/regressions', ...modules.map((m) => `src/${m}`)];
const withExtension = /\.(cpp|hpp|h|mjs|js|fbs|sh|cmake|json|toml|txt|md|html)$/;
const stemHeads = new Set([...modules, 'routes', 'detail', 'mcp']);

export function namedPaths(text) {
  const paths = new Set();
  for (const [, raw] of text.matchAll(/`([^`\s]+)`/g)) {
    const t = raw.replace(/[),.:;]+$/, '');
    if (!t.includes('/') || /[{}<>*=#?]/.test(t) || t.startsWith('/') || t.startsWith('build/')) continue;
    if (withExtension.test(t)) paths.add(t);
    else if (/^[a-z_0-9]+(\/[a-z_0-9]+)+$/.test(t) && stemHeads.has(t.split('/')[0])) paths.add(t);
  }
  return [...paths];
}

function exists(path) {
  const forms = withExtension.test(path) ? [path] : [path, `${path}.cpp`, `${path}.hpp`, `${path}.mjs`];
  return bases.some((b) => forms.some((f) => existsSync(join(root, b, f))));
}

test('every source path the architecture map names exists', () => {
  const map = readFileSync(join(root, 'docs/ARCHITECTURE.md'), 'utf8');
  const paths = namedPaths(map);
  assert.ok(paths.length > 100, `the map names its files (${paths.length} found)`);
  const missing = paths.filter((p) => !exists(p));
  assert.deepEqual(missing, [], 'paths named in docs/ARCHITECTURE.md that do not exist');
});

test('a stale path is caught', () => {
  const paths = namedPaths('`routes/no_such_file.cpp` and `services/no_such_service` and `db/compact`');
  assert.deepEqual(paths.filter((p) => !exists(p)), ['routes/no_such_file.cpp', 'services/no_such_service']);
});
