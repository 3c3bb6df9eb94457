// API keys: list, delete, create a search-only key (its value shown once), and derive a scoped
// key in the browser.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api.js';
import { deriveScopedKey } from './hmac.js';
import { Confirm, CopyField, ErrorText, html } from './ui.js';

export function KeysScreen() {
  const [keys, setKeys] = useState([]);
  const [collections, setCollections] = useState([]);
  const [error, setError] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const load = () => api('/keys').then((r) => setKeys(r.keys ?? []), setError);
  useEffect(() => {
    load();
    api('/collections').then(setCollections, () => {});
  }, []);
  const remove = (k) => api(`/keys/${k.id}`, { method: 'DELETE' }).then(load, setError);
  return html`<section>
    <h1>API keys</h1>
    <${ErrorText} error=${error} />
    <div class="scroll"><table><thead><tr><th scope="col">Id</th><th scope="col">Description</th><th scope="col">Prefix</th>
      <th scope="col">Actions</th><th scope="col">Collections</th><th scope="col"><span class="sr-only">Delete</span></th></tr></thead>
      <tbody>${keys.map((k) => html`<tr><td>${k.id}</td><td>${k.description}</td><td><code>${k.value_prefix}</code></td>
        <td>${(k.actions ?? []).join(', ')}</td><td>${(k.collections ?? []).join(', ')}</td>
        <td><button class="danger" aria-label=${`Delete key ${k.id}`} onClick=${() => setDeleting(k)}>Delete</button></td></tr>`)}
      </tbody></table></div>
    <${CreateSearchKey} collections=${collections} onCreated=${load} />
    <${ScopedKey} />
    ${deleting && html`<${Confirm} title="Delete key" text=${`Delete key ${deleting.id} (${deleting.description || 'no description'})?`}
      onYes=${() => remove(deleting)} onClose=${() => setDeleting(null)} />`}
  </section>`;
}

function CreateSearchKey({ collections, onCreated }) {
  const [description, setDescription] = useState('');
  const [chosen, setChosen] = useState([]);
  const [created, setCreated] = useState(null);
  const [error, setError] = useState(null);
  const submit = async (e) => {
    e.preventDefault();
    setError(null);
    try {
      const k = await api('/keys', { method: 'POST', body: {
        description, actions: ['documents:search'], collections: chosen.length ? chosen : ['*'] } });
      setCreated(k.value);
      onCreated();
    } catch (err) {
      setError(err);
    }
  };
  return html`<form class="card" onSubmit=${submit}>
    <h2>New search-only key</h2>
    <label for="key-description">Description</label>
    <input id="key-description" value=${description} onInput=${(e) => setDescription(e.target.value)} />
    <fieldset><legend>Collections (none chosen: all)</legend>
      ${collections.map((c) => html`<label class="check"><input type="checkbox" checked=${chosen.includes(c.name)}
        onChange=${(e) => setChosen(e.target.checked ? [...chosen, c.name] : chosen.filter((x) => x !== c.name))} />${c.name}</label>`)}
    </fieldset>
    <button type="submit">Create key</button>
    <${ErrorText} error=${error} />
    ${created && html`<div class="notice" role="status">
      <p>The key's value is shown only now: copy it.</p>
      <${CopyField} id="new-key-value" label="New key" value=${created} />
      <button type="button" onClick=${() => setCreated(null)}>Done</button>
    </div>`}
  </form>`;
}

function ScopedKey() {
  const [parent, setParent] = useState('');
  const [filter, setFilter] = useState('');
  const [limit, setLimit] = useState('');
  const [expires, setExpires] = useState('');
  const [exclude, setExclude] = useState('');
  const [derived, setDerived] = useState(null);
  const submit = (e) => {
    e.preventDefault();
    const params = {};
    if (filter) params.filter_by = filter;
    if (limit) params.limit_hits = Number(limit);
    if (expires) params.expires_at = Math.floor(new Date(expires).getTime() / 1000);
    if (exclude) params.exclude_fields = exclude;
    setDerived(deriveScopedKey(parent, params));
  };
  return html`<form class="card" onSubmit=${submit}>
    <h2>Scoped key</h2>
    <p class="muted">Derived here in the browser from a search key; the server never sees the parent key.</p>
    <label for="scoped-parent">Parent search key</label>
    <input id="scoped-parent" type="password" autocomplete="off" required value=${parent} onInput=${(e) => setParent(e.target.value)} />
    <div class="grid">
      <label>Filter by <input id="scoped-filter" value=${filter} onInput=${(e) => setFilter(e.target.value)} /></label>
      <label>Hit limit <input id="scoped-limit" type="number" min="1" value=${limit} onInput=${(e) => setLimit(e.target.value)} /></label>
      <label>Expires at <input id="scoped-expires" type="datetime-local" value=${expires} onInput=${(e) => setExpires(e.target.value)} /></label>
      <label>Exclude fields <input id="scoped-exclude" value=${exclude} onInput=${(e) => setExclude(e.target.value)} /></label>
    </div>
    <button type="submit">Derive key</button>
    ${derived && html`<${CopyField} id="scoped-value" label="Scoped key" value=${derived} />`}
  </form>`;
}
