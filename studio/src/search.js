// The search playground: parameters, facets that filter when clicked, highlights, the request
// as a URL and a curl line, saved queries and sharing.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, enc, session } from './api.js';
import { CopyField, ErrorText, Marked, html } from './ui.js';
import { Pager } from './collections.js';

const TEXT_TYPES = new Set(['string', 'string[]', 'string*', 'auto']);

// A filter clause for one facet value; backquotes keep commas and spaces in the value.
export const facetClause = (field, value) => `${field}:=\`${String(value).replaceAll('`', '')}\``;

export function SearchScreen({ name }) {
  const [collections, setCollections] = useState([]);
  const [schema, setSchema] = useState(null);
  const [p, setP] = useState({ q: '*', query_by: [], filter_by: '', facet_by: '', sort_by: '', per_page: 10 });
  const [page, setPage] = useState(1);
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [withKey, setWithKey] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    api('/collections').then(setCollections, setError);
  }, []);
  useEffect(() => {
    if (!name) return;
    api(`/collections/${enc(name)}`).then((s) => {
      setSchema(s);
      const text = s.fields.filter((f) => TEXT_TYPES.has(f.type) && f.index !== false && !f.name.includes('.*'));
      const facets = s.fields.filter((f) => f.facet && !f.name.includes('.*'));
      setP((old) => ({ ...old, query_by: text.slice(0, 4).map((f) => f.name), facet_by: facets.map((f) => f.name).join(',') }));
    }, setError);
  }, [name]);

  const params = () => {
    const q = new URLSearchParams();
    q.set('q', p.q || '*');
    if (p.query_by.length) q.set('query_by', p.query_by.join(','));
    if (p.filter_by) q.set('filter_by', p.filter_by);
    if (p.facet_by) q.set('facet_by', p.facet_by);
    if (p.sort_by) q.set('sort_by', p.sort_by);
    q.set('page', String(page));
    q.set('per_page', String(p.per_page));
    return q.toString();
  };
  const path = name ? `/collections/${enc(name)}/documents/search?${params()}` : '';

  useEffect(() => {
    if (!schema || schema.name !== name) return undefined;
    const mine = ++seq.current;
    const timer = setTimeout(() => {
      api(path).then((r) => mine === seq.current && (setResult(r), setError(null)),
        (e) => mine === seq.current && setError(e));
    }, 120);
    return () => clearTimeout(timer);
  }, [path, schema]);

  const set = (patch) => {
    setPage(1);
    setP({ ...p, ...patch });
  };
  const addFilter = (field, value) => {
    const clause = facetClause(field, value);
    set({ filter_by: p.filter_by ? `${p.filter_by} && ${clause}` : clause });
  };
  const url = `${location.origin}${path}`;
  const curl = `curl -H "X-TYPESENSE-API-KEY: ${withKey ? session.key : '$HALVEX_API_KEY'}" '${url.replaceAll("'", "'\\''")}'`;
  const textFields = schema ? schema.fields.filter((f) => TEXT_TYPES.has(f.type) && !f.name.includes('.*')) : [];

  return html`<section>
    <h1>Search</h1>
    <div class="row">
      <label for="search-collection">Collection</label>
      <select id="search-collection" value=${name ?? ''} onChange=${(e) => (location.hash = `#/search/${enc(e.target.value)}`)}>
        <option value="">Choose…</option>
        ${collections.map((c) => html`<option value=${c.name}>${c.name}</option>`)}
      </select>
    </div>
    ${name && html`<form class="search-form" onSubmit=${(e) => e.preventDefault()}>
      <label for="q">Query</label>
      <input id="q" type="search" value=${p.q} onInput=${(e) => set({ q: e.target.value })} />
      <fieldset><legend>Search in</legend>
        ${textFields.map((f) => html`<label class="check"><input type="checkbox" checked=${p.query_by.includes(f.name)}
          onChange=${(e) => set({ query_by: e.target.checked ? [...p.query_by, f.name] : p.query_by.filter((x) => x !== f.name) })} />${f.name}</label>`)}
      </fieldset>
      <div class="grid">
        <label>Filter by <input id="filter_by" value=${p.filter_by} onInput=${(e) => set({ filter_by: e.target.value })} /></label>
        <label>Facet by <input id="facet_by" value=${p.facet_by} onInput=${(e) => set({ facet_by: e.target.value })} /></label>
        <label>Sort by <input id="sort_by" value=${p.sort_by} onInput=${(e) => set({ sort_by: e.target.value })} /></label>
        <label>Per page <input id="per_page" type="number" min="1" max="250" value=${p.per_page}
          onInput=${(e) => set({ per_page: Math.min(250, Math.max(1, Number(e.target.value) || 10)) })} /></label>
      </div>
    </form>`}
    <${ErrorText} error=${error} />
    ${name && result && html`<div class="results">
      <p class="stats" aria-live="polite"><span data-found>${result.found}</span> found in ${result.search_time_ms} ms</p>
      <div class="with-facets">
        <aside aria-label="Facets">${(result.facet_counts ?? []).map((fc) => html`<div class="facet">
          <h3>${fc.field_name}</h3>
          <ul>${fc.counts.map((c) => html`<li><button class="link" data-facet=${fc.field_name}
            onClick=${() => addFilter(fc.field_name, c.value)}>${c.value} <span class="count">${c.count}</span></button></li>`)}</ul>
        </div>`)}</aside>
        <ol class="hits" start=${(page - 1) * p.per_page + 1}>${result.hits.map((hit) => html`<li>
          <${Hit} hit=${hit} titleField=${p.query_by[0]} />
        </li>`)}</ol>
      </div>
      <${Pager} page=${page} pages=${Math.max(1, Math.ceil(Math.min(result.found, 10000) / p.per_page))} onPage=${setPage} />
      <${CopyField} id="request-url" label="Request URL" value=${url} />
      <${CopyField} id="curl-line" label="curl" value=${curl} />
      <label class="check"><input type="checkbox" checked=${withKey} onChange=${(e) => setWithKey(e.target.checked)} />Put my API key in the curl line</label>
      <${SavedQueries} current=${params()} onLoad=${(text) => {
        const q = new URLSearchParams(text);
        setPage(Number(q.get('page')) || 1);
        setP({ q: q.get('q') ?? '*', query_by: (q.get('query_by') ?? '').split(',').filter(Boolean),
          filter_by: q.get('filter_by') ?? '', facet_by: q.get('facet_by') ?? '', sort_by: q.get('sort_by') ?? '',
          per_page: Number(q.get('per_page')) || 10 });
      }} />
    </div>`}
  </section>`;
}

function Hit({ hit, titleField }) {
  const doc = hit.document;
  const marked = new Map((hit.highlights ?? []).map((h) => [h.field, h.snippet ?? (h.snippets ?? [])[0]]));
  const title = typeof doc[titleField] === 'string' ? titleField
    : Object.keys(doc).find((k) => k !== 'id' && typeof doc[k] === 'string');
  return html`<article data-id=${doc.id}>
    <h3>${title && marked.has(title) ? html`<${Marked} text=${marked.get(title)} />` : (title ? doc[title] : doc.id)}</h3>
    ${[...marked].filter(([f]) => f !== title).map(([f, s]) => html`<p><span class="muted">${f}: </span><${Marked} text=${s} /></p>`)}
    <${JsonDetails} doc=${doc} />
  </article>`;
}

// The document's JSON, written out only once opened: 250 hits stay cheap to render.
function JsonDetails({ doc }) {
  const [open, setOpen] = useState(false);
  return html`<details onToggle=${(e) => setOpen(e.target.open)}><summary>JSON</summary>
    ${open && html`<pre>${JSON.stringify(doc, null, 2)}</pre>`}</details>`;
}

function SavedQueries({ current, onLoad }) {
  const [list, setList] = useState([]);
  const [label, setLabel] = useState('');
  const [note, setNote] = useState('');
  const [error, setError] = useState(null);
  const load = () => api('/api/studio/queries').then(setList, setError);
  useEffect(load, []);
  const save = async (e) => {
    e.preventDefault();
    try {
      await api('/api/studio/queries', { method: 'POST', body: { name: label, query: current } });
      setNote(`Saved as ${label}.`);
      load();
    } catch (err) {
      setError(err);
    }
  };
  const remove = async (q) => {
    await api(`/api/studio/queries/${enc(q.name)}`, { method: 'DELETE' }).catch(setError);
    load();
  };
  const share = async () => {
    try {
      const r = await api('/api/share-query', { method: 'POST', body: { query: current, title: label } });
      setNote(r && r.url ? `Shared: ${r.url}` : 'Shared.');
    } catch (err) {
      setError(err);
    }
  };
  return html`<div class="saved">
    <h2>Saved queries</h2>
    <form class="row" onSubmit=${save}>
      <label for="saved-name">Name</label>
      <input id="saved-name" required value=${label} onInput=${(e) => setLabel(e.target.value)} />
      <button type="submit">Save query</button>
      <button type="button" onClick=${share}>Share</button>
    </form>
    <p aria-live="polite">${note}</p>
    <${ErrorText} error=${error} />
    <ul>${list.map((q) => html`<li class="row">
      <button class="link" onClick=${() => onLoad(q.query)}>${q.name}</button>
      <button class="danger" aria-label=${`Delete saved query ${q.name}`} onClick=${() => remove(q)}>Delete</button>
    </li>`)}</ul>
  </div>`;
}
