// Runs the shell examples of a Markdown document against a fresh server and checks the parts of
// the answers the document shows, so the document never goes stale. An example block is a
// ```sh fence; each command (with its continuation lines: a line ending in "\" or "|") may be
// followed by "# → " and the JSON that every line of its output contains (see `contains`; a
// line of plain text is a JSON string, matched by a string whose "..." stand for any text).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

// The commands of every ```sh block of `markdown`, in order, each with its expectation.
export function shellSteps(markdown) {
  const steps = [];
  for (const block of markdown.split('```sh\n').slice(1)) {
    let current = null;
    for (const line of block.split('\n```')[0].split('\n')) {
      if (line.startsWith('# → ')) {
        assert.ok(current, `expectation without a command: ${line}`);
        current.expected = JSON.parse(line.slice(4));
        continue;
      }
      if (line.trim() === '' || line.startsWith('#')) continue;
      if (current && current.open) {
        current.text += '\n' + line;
      } else {
        current = { text: line };
        steps.push(current);
      }
      current.open = /[\\|]\s*$/.test(line);
    }
  }
  return steps;
}

// True when `part` is contained in `whole`: objects by their members, arrays element by
// element from the start, the string "..." as any value, "..." inside a string as any run of
// characters, everything else equal.
export function contains(whole, part) {
  if (part === '...') return whole !== undefined;
  if (typeof part === 'string' && part.includes('...')) return typeof whole === 'string' && matchesPattern(whole, part);
  if (Array.isArray(part)) {
    return Array.isArray(whole) && part.length <= whole.length && part.every((p, i) => contains(whole[i], p));
  }
  if (part !== null && typeof part === 'object') {
    return whole !== null && typeof whole === 'object' && !Array.isArray(whole) &&
      Object.entries(part).every(([k, v]) => k in whole && contains(whole[k], v));
  }
  return whole === part;
}

// `text` read as `pattern` with each "..." standing for any run of characters.
function matchesPattern(text, pattern) {
  const pieces = pattern.split('...');
  if (!text.startsWith(pieces[0])) return false;
  let at = pieces[0].length;
  for (const piece of pieces.slice(1, -1)) {
    const found = text.indexOf(piece, at);
    if (found < 0) return false;
    at = found + piece.length;
  }
  const last = pieces[pieces.length - 1];
  return text.length - last.length >= at && text.endsWith(last);
}

function runScript(script, cwd, env) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-c', script], { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out, err }));
  });
}

// Runs `steps` in one shell (variables carry over) in `cwd`, with the default addresses
// (`localhost:8108`, `--http-port 8108`, `--ingest-port 8109`) replaced by the server's and the
// ingest tool's build path by the one under test, and checks each step's exit status and
// expectation.
export async function runSteps(steps, { cwd, port, ingest, env = {} }) {
  const tool = process.env.HALVEX_INGEST_BIN ?? 'build/release/tools/ingest_client/halvex-ingest';
  let script = 'set -o pipefail\n';
  steps.forEach((s, i) => {
    const text = s.text.replaceAll('localhost:8108', `127.0.0.1:${port}`)
      .replaceAll('--http-port 8108', `--http-port ${port}`)
      .replaceAll('--ingest-port 8109', `--ingest-port ${ingest}`)
      .replaceAll('build/release/tools/ingest_client/halvex-ingest', tool);
    script += `${text}\nrc=$?; echo; echo "@@step ${i} $rc"\n`;
  });
  const { out, err } = await runScript(script, cwd, env);
  const parts = out.split(/^@@step (\d+) (\d+)$/m);
  for (let i = 0; i < steps.length; i++) {
    const output = (parts[i * 3] ?? '').trim();
    const rc = Number(parts[i * 3 + 2]);
    const where = `step ${i}: ${steps[i].text}\noutput: ${output}\nstderr: ${err}`;
    assert.equal(rc, 0, where);
    if (steps[i].expected === undefined) continue;
    const lines = output.split('\n').filter((l) => l.trim() !== '');
    assert.ok(lines.length > 0, where);
    for (const line of lines) {
      // A line that is not JSON (a plain-text answer) is compared as a string.
      let value = line;
      try {
        value = JSON.parse(line);
      } catch {}
      assert.ok(contains(value, steps[i].expected), where);
    }
  }
}
