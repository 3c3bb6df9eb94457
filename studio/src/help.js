// Help: the update notice of /health, a feedback form and the assistant chat read from the
// relay's event stream.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, session } from './api.js';
import { ErrorText, html } from './ui.js';

// Reads "data: " events until [DONE]; an event of type "error" fails with its message.
export async function readChatStream(response, onText) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, cut);
      buffer = buffer.slice(cut + 2);
      for (const line of event.split('\n')) {
        if (!line.startsWith('data: ')) continue;
        const data = line.slice(6);
        if (data === '[DONE]') return;
        let obj;
        try {
          obj = JSON.parse(data);
        } catch {
          continue;
        }
        if (obj.type === 'error') throw new Error(obj.error ?? 'The assistant failed.');
        const text = obj.content ?? obj.delta ?? obj.text ?? obj.choices?.[0]?.delta?.content;
        if (typeof text === 'string') onText(text);
      }
    }
  }
}

function UpdateNotice() {
  const [update, setUpdate] = useState(null);
  useEffect(() => {
    fetch('/health').then((r) => r.json()).then((h) => setUpdate(h.update), () => {});
  }, []);
  if (!update) return html`<p class="muted">No update is known.</p>`;
  return html`<div class="notice" role="status">
    <p>Version ${update.latest_version} is available.</p>
    ${update.release_notes && html`<p>${update.release_notes}</p>`}
    ${update.download_available && html`<a href="/api/update/download" download>Download the update</a>`}
  </div>`;
}

function Feedback() {
  const [message, setMessage] = useState('');
  const [note, setNote] = useState('');
  const [error, setError] = useState(null);
  const send = async (e) => {
    e.preventDefault();
    setError(null);
    try {
      await api('/api/feedback', { method: 'POST', body: { message } });
      setNote('Thank you: your feedback was sent.');
      setMessage('');
    } catch (err) {
      setError(err);
    }
  };
  return html`<form class="card" onSubmit=${send}>
    <h2>Feedback</h2>
    <label for="feedback-message">Message</label>
    <textarea id="feedback-message" rows="4" required value=${message} onInput=${(e) => setMessage(e.target.value)} />
    <button type="submit">Send feedback</button>
    <p aria-live="polite">${note}</p>
    <${ErrorText} error=${error} />
  </form>`;
}

function Chat() {
  const [messages, setMessages] = useState([]);
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const log = useRef(null);
  const ask = async (e) => {
    e.preventDefault();
    const asked = [...messages, { role: 'user', content: input }];
    setMessages([...asked, { role: 'assistant', content: '' }]);
    setInput('');
    setBusy(true);
    setError(null);
    try {
      const r = await fetch('/api/ai/chat', { method: 'POST',
        headers: { 'content-type': 'application/json', 'X-TYPESENSE-API-KEY': session.key ?? '' },
        body: JSON.stringify({ messages: asked }) });
      if (!r.ok) throw new Error((await r.json().catch(() => ({}))).message ?? `HTTP ${r.status}`);
      let text = '';
      await readChatStream(r, (piece) => {
        text += piece;
        setMessages([...asked, { role: 'assistant', content: text }]);
      });
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => log.current?.scrollTo(0, log.current.scrollHeight), [messages]);
  return html`<form class="card chat" onSubmit=${ask}>
    <h2>Assistant</h2>
    <div class="chat-log" ref=${log} aria-live="polite">
      ${messages.map((m) => html`<p class=${m.role}><strong>${m.role === 'user' ? 'You' : 'Assistant'}: </strong>${m.content}</p>`)}
    </div>
    <label for="chat-input">Question</label>
    <input id="chat-input" required value=${input} onInput=${(e) => setInput(e.target.value)} />
    <button type="submit" disabled=${busy}>Ask</button>
    <${ErrorText} error=${error} />
  </form>`;
}

export function HelpScreen() {
  return html`<section>
    <h1>Help</h1>
    <${UpdateNotice} />
    <div class="two"><${Feedback} /><${Chat} /></div>
  </section>`;
}
