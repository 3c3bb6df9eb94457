// Shared pieces of the screens: htm bound to Preact, dialogs, messages, copying.
import { h } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import htm from 'htm';

export const html = htm.bind(h);

export function ErrorText({ error }) {
  if (!error) return null;
  const text = error.notAvailable ? 'Not available on this server.' : error.message;
  return html`<p class="error" role="alert">${text}</p>`;
}

// A modal dialog: focus moves into it, Escape closes it. The listener is bound
// before the browser paints, so an Escape pressed as soon as the dialog shows counts.
export function Dialog({ title, onClose, children }) {
  const ref = useRef(null);
  useLayoutEffect(() => {
    const previous = document.activeElement;
    ref.current?.querySelector('input, textarea, select, button')?.focus();
    const onKey = (e) => e.key === 'Escape' && onClose();
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      previous?.focus?.();
    };
  }, []);
  return html`<div class="backdrop" onClick=${(e) => e.target === e.currentTarget && onClose()}>
    <div class="dialog" role="dialog" aria-modal="true" aria-label=${title} ref=${ref}>
      <h2>${title}</h2>
      ${children}
    </div>
  </div>`;
}

export function Confirm({ title, text, onYes, onClose }) {
  return html`<${Dialog} title=${title} onClose=${onClose}>
    <p>${text}</p>
    <div class="row">
      <button class="danger" onClick=${() => { onYes(); onClose(); }}>Delete</button>
      <button onClick=${onClose}>Cancel</button>
    </div>
  <//>`;
}

// Copies text; falls back to a selected text area where the clipboard API is missing.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // plain-HTTP hosts have no clipboard API
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

export function CopyField({ label, value, id }) {
  return html`<div class="copy">
    <label for=${id}>${label}</label>
    <div class="row">
      <input id=${id} readonly value=${value} onFocus=${(e) => e.target.select()} />
      <button type="button" onClick=${() => copyText(value)} aria-label=${`Copy ${label}`}>Copy</button>
    </div>
  </div>`;
}

// A snippet whose matches are marked <mark>…</mark>: text nodes and <mark> elements, never HTML.
export function Marked({ text }) {
  const parts = [];
  let rest = String(text ?? '');
  for (;;) {
    const open = rest.indexOf('<mark>');
    const close = open < 0 ? -1 : rest.indexOf('</mark>', open);
    if (open < 0 || close < 0) break;
    parts.push(rest.slice(0, open), html`<mark>${rest.slice(open + 6, close)}</mark>`);
    rest = rest.slice(close + 7);
  }
  parts.push(rest);
  return html`<span>${parts}</span>`;
}

export const pretty = (v) => JSON.stringify(v, null, 2);

export function listOf(data) {
  if (Array.isArray(data)) return data;
  if (data && typeof data === 'object') {
    for (const v of Object.values(data)) if (Array.isArray(v)) return v;
  }
  return [];
}

export function bytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let x = v;
  let i = -1;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i++;
  }
  return `${x.toFixed(1)} ${units[i]}`;
}
