// Aliases, synonym sets, stop words, presets and curation sets: list, form or JSON editing,
// delete. An editor whose endpoints answer 501 says so.
import { useEffect, useState } from 'preact/hooks';
import { api, enc } from './api.js';
import { Confirm, ErrorText, html, listOf, pretty } from './ui.js';

export const RESOURCES = [
  { path: 'aliases', label: 'Aliases', api: '/aliases', template: { collection_name: '' }, form: ['collection_name'] },
  { path: 'synonyms', label: 'Synonyms', api: '/synonym_sets', template: { items: [{ id: 'one', synonyms: ['a', 'b'] }] } },
  { path: 'stopwords', label: 'Stop words', api: '/stopwords', template: { stopwords: ['the', 'a'], locale: 'en' } },
  { path: 'presets', label: 'Presets', api: '/presets', template: { value: { q: '*' } } },
  { path: 'curation', label: 'Curation', api: '/curation_sets', template: { items: [] } },
];

const nameOf = (item) => item.name ?? item.id;

function bodyOf(item) {
  const { name, id, ...rest } = item;
  return rest;
}

export function ResourceScreen({ resource }) {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const load = () => api(resource.api).then((r) => setItems(listOf(r)), setError);
  useEffect(load, []);
  const remove = (item) => api(`${resource.api}/${enc(nameOf(item))}`, { method: 'DELETE' }).then(load, setError);
  if (error && error.notAvailable) {
    return html`<section><h1>${resource.label}</h1><p role="status">Not available on this server.</p></section>`;
  }
  return html`<section>
    <div class="row between"><h1>${resource.label}</h1>
      <button onClick=${() => setEditing({ isNew: true, name: '', text: pretty(resource.template) })}>New</button></div>
    <${ErrorText} error=${error} />
    ${items && items.length === 0 && html`<p>None yet.</p>`}
    ${items && html`<ul class="items">${items.map((item) => html`<li class="row between">
      <span><strong>${nameOf(item)}</strong> <span class="muted">${summary(item)}</span></span>
      <span class="row">
        <button aria-label=${`Edit ${nameOf(item)}`} onClick=${() => setEditing({ isNew: false, name: nameOf(item), text: pretty(bodyOf(item)) })}>Edit</button>
        <button class="danger" aria-label=${`Delete ${nameOf(item)}`} onClick=${() => setDeleting(item)}>Delete</button>
      </span></li>`)}</ul>`}
    ${editing && html`<${Editor} resource=${resource} start=${editing} onClose=${() => setEditing(null)} onSaved=${load} />`}
    ${deleting && html`<${Confirm} title=${`Delete ${nameOf(deleting)}`} text=${`Delete ${nameOf(deleting)}?`}
      onYes=${() => remove(deleting)} onClose=${() => setDeleting(null)} />`}
  </section>`;
}

function summary(item) {
  const text = JSON.stringify(bodyOf(item));
  return text.length > 90 ? `${text.slice(0, 90)}…` : text;
}

function Editor({ resource, start, onClose, onSaved }) {
  const [name, setName] = useState(start.name);
  const [text, setText] = useState(start.text);
  const [error, setError] = useState(null);
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // shown when saving
  }
  const setMember = (k, v) => setText(pretty({ ...(parsed ?? {}), [k]: v }));
  const save = async (e) => {
    e.preventDefault();
    try {
      await api(`${resource.api}/${enc(name)}`, { method: 'PUT', body: JSON.parse(text) });
      onSaved();
      onClose();
    } catch (err) {
      setError(err);
    }
  };
  return html`<div class="card editor">
    <form onSubmit=${save}>
      <h2>${start.isNew ? `New in ${resource.label}` : `Edit ${start.name}`}</h2>
      <label for="resource-name">Name</label>
      <input id="resource-name" required readonly=${!start.isNew} value=${name} onInput=${(e) => setName(e.target.value)} />
      ${(resource.form ?? []).map((k) => html`<label for=${`member-${k}`}>${k}</label>
        <input id=${`member-${k}`} value=${parsed?.[k] ?? ''} onInput=${(e) => setMember(k, e.target.value)} />`)}
      <label for="resource-json">JSON</label>
      <textarea id="resource-json" rows="12" value=${text} onInput=${(e) => setText(e.target.value)} />
      <${ErrorText} error=${error} />
      <div class="row"><button type="submit">Save</button><button type="button" onClick=${onClose}>Cancel</button></div>
    </form>
  </div>`;
}
