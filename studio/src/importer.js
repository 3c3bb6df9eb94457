// Import: a JSON-lines file sent in slices of at most 1000 lines and 4 MiB, one after another,
// with progress, cancel and a summary of the failed lines.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, enc } from './api.js';
import { ErrorText, html } from './ui.js';

const SLICE_LINES = 1000;
const SLICE_BYTES = 4 * 1024 * 1024;

// Slices of { first: line number (1-based), lines: [...] } within both limits.
export function slices(text) {
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  const out = [];
  let cur = { first: 1, lines: [], bytes: 0 };
  lines.forEach((line, i) => {
    const size = new TextEncoder().encode(line).length + 1;
    if (cur.lines.length && (cur.lines.length >= SLICE_LINES || cur.bytes + size > SLICE_BYTES)) {
      out.push(cur);
      cur = { first: i + 1, lines: [], bytes: 0 };
    }
    cur.lines.push(line);
    cur.bytes += size;
  });
  if (cur.lines.length) out.push(cur);
  return { total: lines.length, slices: out };
}

export function ImportScreen({ name }) {
  const [collections, setCollections] = useState([]);
  const [target, setTarget] = useState(name ?? '');
  const [action, setAction] = useState('create');
  const [file, setFile] = useState(null);
  const [progress, setProgress] = useState(null);
  const [summary, setSummary] = useState(null);
  const [error, setError] = useState(null);
  const abort = useRef(null);
  useEffect(() => {
    api('/collections').then(setCollections, setError);
  }, []);
  // The address names the collection: another address, another target.
  useEffect(() => setTarget(name ?? ''), [name]);

  const run = async (e) => {
    e.preventDefault();
    setError(null);
    setSummary(null);
    const { total, slices: parts } = slices(await file.text());
    const controller = new AbortController();
    abort.current = controller;
    let done = 0;
    let ok = 0;
    const failed = [];
    setProgress({ done, total });
    try {
      for (const part of parts) {
        const answer = await api(`/collections/${enc(target)}/documents/import?action=${enc(action)}`,
          { method: 'POST', text: part.lines.join('\n'), signal: controller.signal });
        const results = typeof answer === 'string' ? answer.split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [answer];
        results.forEach((r, i) => {
          if (r.success) ok++;
          else failed.push({ line: part.first + i, message: r.error ?? 'failed' });
        });
        done += part.lines.length;
        setProgress({ done, total });
      }
      setSummary({ ok, failed, total, cancelled: false });
    } catch (err) {
      if (err.name === 'AbortError') setSummary({ ok, failed, total, cancelled: true });
      else setError(err);
    } finally {
      abort.current = null;
    }
  };

  return html`<section>
    <h1>Import</h1>
    <form onSubmit=${run} class="import-form">
      <label for="import-collection">Collection</label>
      <select id="import-collection" required value=${target} onChange=${(e) => setTarget(e.target.value)}>
        <option value="">Choose…</option>
        ${collections.map((c) => html`<option value=${c.name}>${c.name}</option>`)}
      </select>
      <label for="import-action">Action</label>
      <select id="import-action" value=${action} onChange=${(e) => setAction(e.target.value)}>
        ${['create', 'upsert', 'update', 'emplace'].map((a) => html`<option>${a}</option>`)}
      </select>
      <label for="import-file">JSON-lines file</label>
      <input id="import-file" type="file" accept=".jsonl,.json,.ndjson,text/plain" required onChange=${(e) => setFile(e.target.files[0])} />
      <div class="row">
        <button type="submit" disabled=${!file || !target || abort.current}>Import</button>
        <button type="button" disabled=${!abort.current} onClick=${() => abort.current?.abort()}>Cancel</button>
      </div>
    </form>
    ${progress && html`<div class="progress" role="progressbar" aria-label="Lines imported" aria-valuemin="0"
      aria-valuemax=${progress.total} aria-valuenow=${progress.done}>
      <div style=${`width:${progress.total ? (100 * progress.done) / progress.total : 100}%`}></div>
    </div><p>${progress.done} of ${progress.total} lines sent</p>`}
    <${ErrorText} error=${error} />
    ${summary && html`<div class="summary" role="status">
      <p>${summary.cancelled ? 'Cancelled. ' : ''}${summary.ok} imported, ${summary.failed.length} failed.</p>
      ${summary.failed.length > 0 && html`<table><thead><tr><th scope="col">Line</th><th scope="col">Message</th></tr></thead>
        <tbody>${summary.failed.slice(0, 500).map((f) => html`<tr><td>${f.line}</td><td>${f.message}</td></tr>`)}</tbody></table>`}
    </div>`}
  </section>`;
}
