// Collections: the list with counts and memory, the create form, and one collection's schema
// and documents (paged browser, JSON view, edit, delete).
import { useEffect, useState } from 'preact/hooks';
import { api, enc } from './api.js';
import { Confirm, Dialog, ErrorText, bytes, html, pretty } from './ui.js';

const TYPES = ['string', 'string[]', 'int32', 'int32[]', 'int64', 'int64[]', 'float', 'float[]', 'bool', 'bool[]',
  'geopoint', 'object', 'object[]', 'auto', 'string*'];

function memoryOf(stat) {
  if (!stat || !stat.memory) return 0;
  return Object.values(stat.memory).reduce((a, b) => a + (Number(b) || 0), 0);
}

export function CollectionsScreen() {
  const [list, setList] = useState(null);
  const [stats, setStats] = useState({});
  const [error, setError] = useState(null);
  const [creating, setCreating] = useState(false);
  const load = () => {
    api('/collections').then(setList, setError);
    api('/stats.json').then((s) => {
      const by = {};
      for (const c of s?.collections ?? []) by[c.name] = c;
      setStats(by);
    }, () => {});
  };
  useEffect(load, []);
  return html`<section>
    <div class="row between"><h1>Collections</h1>
      <button onClick=${() => setCreating(true)}>New collection</button></div>
    <${ErrorText} error=${error} />
    ${list && html`<div class="scroll"><table>
      <thead><tr><th scope="col">Name</th><th scope="col">Documents</th><th scope="col">Fields</th><th scope="col">Memory</th></tr></thead>
      <tbody>${list.map((c) => html`<tr>
        <td><a href=${`#/collections/${enc(c.name)}`}>${c.name}</a></td>
        <td>${c.num_documents}</td><td>${(c.fields ?? []).length}</td><td>${bytes(memoryOf(stats[c.name]))}</td>
      </tr>`)}</tbody></table></div>`}
    ${list && list.length === 0 && html`<p>No collections yet.</p>`}
    ${creating && html`<${CreateCollection} onClose=${() => setCreating(false)} onCreated=${load} />`}
  </section>`;
}

function CreateCollection({ onClose, onCreated }) {
  const [name, setName] = useState('');
  const [fields, setFields] = useState([{ name: '', type: 'string', facet: false, sort: false, optional: false, index: true, locale: '' }]);
  const [error, setError] = useState(null);
  const set = (i, patch) => setFields(fields.map((f, j) => (j === i ? { ...f, ...patch } : f)));
  const submit = async (e) => {
    e.preventDefault();
    const schema = {
      name,
      fields: fields.filter((f) => f.name).map((f) => {
        const out = { name: f.name, type: f.type, facet: f.facet, optional: f.optional, index: f.index };
        if (f.sort) out.sort = true;
        if (f.locale) out.locale = f.locale;
        return out;
      }),
    };
    try {
      await api('/collections', { method: 'POST', body: schema });
      onCreated();
      onClose();
    } catch (err) {
      setError(err);
    }
  };
  return html`<${Dialog} title="New collection" onClose=${onClose}>
    <form onSubmit=${submit}>
      <label for="new-name">Name</label>
      <input id="new-name" required value=${name} onInput=${(e) => setName(e.target.value)} />
      <fieldset><legend>Fields</legend>
        ${fields.map((f, i) => html`<div class="field-row">
          <input aria-label=${`Field ${i + 1} name`} placeholder="name" value=${f.name} onInput=${(e) => set(i, { name: e.target.value })} />
          <select aria-label=${`Field ${i + 1} type`} value=${f.type} onChange=${(e) => set(i, { type: e.target.value })}>
            ${TYPES.map((t) => html`<option>${t}</option>`)}</select>
          ${['facet', 'sort', 'optional', 'index'].map((k) => html`<label class="check">
            <input type="checkbox" checked=${f[k]} onChange=${(e) => set(i, { [k]: e.target.checked })} />${k}</label>`)}
          <input aria-label=${`Field ${i + 1} locale`} placeholder="locale" size="4" value=${f.locale} onInput=${(e) => set(i, { locale: e.target.value })} />
          <button type="button" aria-label=${`Remove field ${i + 1}`} onClick=${() => setFields(fields.filter((_, j) => j !== i))}>×</button>
        </div>`)}
        <button type="button" onClick=${() => setFields([...fields, { name: '', type: 'string', facet: false, sort: false, optional: false, index: true, locale: '' }])}>Add field</button>
      </fieldset>
      <${ErrorText} error=${error} />
      <div class="row"><button type="submit">Create</button><button type="button" onClick=${onClose}>Cancel</button></div>
    </form>
  <//>`;
}

const PER_PAGE = 20;

export function CollectionScreen({ name }) {
  const [info, setInfo] = useState(null);
  const [page, setPage] = useState(1);
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [viewing, setViewing] = useState(null);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  // A wildcard search still names a field to search in: the first text field, else the first.
  const loadDocs = () => {
    if (!info) return;
    const field = info.fields.find((f) => f.type.startsWith('string') && !f.name.includes('.*')) ?? info.fields[0];
    const by = field ? `&query_by=${enc(field.name)}` : '';
    api(`/collections/${enc(name)}/documents/search?q=*${by}&page=${page}&per_page=${PER_PAGE}`).then(setResult, setError);
  };
  useEffect(() => {
    api(`/collections/${enc(name)}`).then(setInfo, setError);
  }, [name]);
  useEffect(loadDocs, [info, page]);
  const pages = result ? Math.max(1, Math.ceil(result.found / PER_PAGE)) : 1;
  const remove = async (doc) => {
    try {
      await api(`/collections/${enc(name)}/documents/${enc(doc.id)}`, { method: 'DELETE' });
      loadDocs();
    } catch (e) {
      setError(e);
    }
  };
  return html`<section>
    <h1>${name}</h1>
    <p class="row"><a href=${`#/search/${enc(name)}`}>Search</a> <a href=${`#/import/${enc(name)}`}>Import</a></p>
    <${ErrorText} error=${error} />
    ${info && html`<details><summary>Schema (${info.fields.length} fields, ${info.num_documents} documents)</summary>
      <div class="scroll"><table><thead><tr><th scope="col">Field</th><th scope="col">Type</th><th scope="col">Facet</th><th scope="col">Optional</th><th scope="col">Index</th></tr></thead>
      <tbody>${info.fields.map((f) => html`<tr><td>${f.name}</td><td>${f.type}</td><td>${f.facet ? 'yes' : ''}</td><td>${f.optional ? 'yes' : ''}</td><td>${f.index === false ? 'no' : 'yes'}</td></tr>`)}</tbody></table></div>
      <pre>${pretty(info)}</pre></details>`}
    <h2>Documents</h2>
    ${result && html`<ul class="docs">${result.hits.map(({ document: d }) => html`<li>
      <code>${d.id}</code> <span class="muted">${summary(d)}</span>
      <span class="row">
        <button onClick=${() => setViewing(d)} aria-label=${`View document ${d.id}`}>JSON</button>
        <button onClick=${() => setEditing(d)} aria-label=${`Edit document ${d.id}`}>Edit</button>
        <button class="danger" onClick=${() => setDeleting(d)} aria-label=${`Delete document ${d.id}`}>Delete</button>
      </span></li>`)}</ul>
      <${Pager} page=${page} pages=${pages} onPage=${setPage} />`}
    ${viewing && html`<${Dialog} title=${`Document ${viewing.id}`} onClose=${() => setViewing(null)}>
      <pre>${pretty(viewing)}</pre><button onClick=${() => setViewing(null)}>Close</button><//>`}
    ${editing && html`<${EditDocument} name=${name} doc=${editing} onClose=${() => setEditing(null)} onSaved=${loadDocs} />`}
    ${deleting && html`<${Confirm} title="Delete document" text=${`Delete document ${deleting.id}?`}
      onYes=${() => remove(deleting)} onClose=${() => setDeleting(null)} />`}
  </section>`;
}

function summary(doc) {
  const text = Object.entries(doc).filter(([k]) => k !== 'id').map(([k, v]) => `${k}: ${typeof v === 'object' ? JSON.stringify(v) : v}`).join(' · ');
  return text.length > 120 ? `${text.slice(0, 120)}…` : text;
}

export function Pager({ page, pages, onPage }) {
  return html`<nav class="row pager" aria-label="Pages">
    <button disabled=${page <= 1} onClick=${() => onPage(page - 1)}>Previous</button>
    <span>Page ${page} of ${pages}</span>
    <button disabled=${page >= pages} onClick=${() => onPage(page + 1)}>Next</button>
  </nav>`;
}

function EditDocument({ name, doc, onClose, onSaved }) {
  const [text, setText] = useState(pretty(doc));
  const [error, setError] = useState(null);
  const save = async (e) => {
    e.preventDefault();
    try {
      const body = JSON.parse(text);
      await api(`/collections/${enc(name)}/documents/${enc(doc.id)}`, { method: 'PATCH', body });
      onSaved();
      onClose();
    } catch (err) {
      setError(err);
    }
  };
  return html`<${Dialog} title=${`Edit document ${doc.id}`} onClose=${onClose}>
    <form onSubmit=${save}>
      <label for="doc-json">Document JSON</label>
      <textarea id="doc-json" rows="14" value=${text} onInput=${(e) => setText(e.target.value)} />
      <${ErrorText} error=${error} />
      <div class="row"><button type="submit">Save</button><button type="button" onClick=${onClose}>Cancel</button></div>
    </form>
  <//>`;
}
