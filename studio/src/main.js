// The dashboard: sign-in, the navigation and the screens, each at a hash address.
import './style.css';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, session } from './api.js';
import { ErrorText, html } from './ui.js';
import { CollectionScreen, CollectionsScreen } from './collections.js';
import { SearchScreen } from './search.js';
import { ImportScreen } from './importer.js';
import { KeysScreen } from './keys.js';
import { ResourceScreen, RESOURCES } from './resources.js';
import { MetricsScreen } from './metrics.js';
import { HelpScreen } from './help.js';

const SCREENS = [
  { path: 'collections', label: 'Collections', probe: '/collections' },
  { path: 'search', label: 'Search', probe: '/collections' },
  { path: 'import', label: 'Import', probe: '/collections' },
  { path: 'keys', label: 'Keys', probe: '/keys' },
  ...RESOURCES.map((r) => ({ path: r.path, label: r.label, probe: r.api })),
  { path: 'metrics', label: 'Metrics', probe: '/stats.json' },
  { path: 'help', label: 'Help', probe: null },
];

function useHash() {
  const [hash, setHash] = useState(location.hash);
  useEffect(() => {
    const on = () => setHash(location.hash);
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  return hash.replace(/^#\/?/, '').split('/').map(decodeURIComponent);
}

function SignIn({ onSignedIn }) {
  const [key, setKey] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await api('/collections', { key });
      session.set(key);
      onSignedIn();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return html`<main class="signin">
    <form onSubmit=${submit} class="card">
      <h1>Halvex Studio</h1>
      <label for="api-key">API key</label>
      <input id="api-key" type="password" autocomplete="off" value=${key} required
        onInput=${(e) => setKey(e.target.value)} />
      <button type="submit" disabled=${busy}>Sign in</button>
      <${ErrorText} error=${error} />
    </form>
  </main>`;
}

function Shell({ onSignOut }) {
  const [route, ...rest] = useHash();
  const [allowed, setAllowed] = useState(null);
  useEffect(() => {
    // Hide what this key may not use: a list answered 401 or 403.
    Promise.all(SCREENS.map(async (s) => {
      if (!s.probe) return true;
      try {
        await api(s.probe);
        return true;
      } catch (e) {
        return e.status !== 401 && e.status !== 403;
      }
    })).then((ok) => setAllowed(new Set(SCREENS.filter((_, i) => ok[i]).map((s) => s.path))));
  }, []);
  const current = route || 'collections';
  const visible = SCREENS.filter((s) => !allowed || allowed.has(s.path));
  let screen;
  if (current === 'collections' && rest[0]) screen = html`<${CollectionScreen} name=${rest[0]} />`;
  else if (current === 'collections') screen = html`<${CollectionsScreen} />`;
  else if (current === 'search') screen = html`<${SearchScreen} name=${rest[0]} />`;
  else if (current === 'import') screen = html`<${ImportScreen} name=${rest[0]} />`;
  else if (current === 'keys') screen = html`<${KeysScreen} />`;
  else if (current === 'metrics') screen = html`<${MetricsScreen} />`;
  else if (current === 'help') screen = html`<${HelpScreen} />`;
  else {
    const resource = RESOURCES.find((r) => r.path === current);
    screen = resource ? html`<${ResourceScreen} resource=${resource} key=${resource.path} />`
      : html`<p>Nothing here. <a href="#/collections">Collections</a></p>`;
  }
  return html`<div class="shell">
    <header>
      <a class="brand" href="#/collections">Halvex Studio</a>
      <nav aria-label="Screens">
        ${visible.map((s) => html`<a href=${`#/${s.path}`} aria-current=${s.path === current ? 'page' : undefined}>${s.label}</a>`)}
      </nav>
      <button class="signout" onClick=${onSignOut}>Sign out</button>
    </header>
    <main id="main">${screen}</main>
  </div>`;
}

function App() {
  const [signedIn, setSignedIn] = useState(Boolean(session.key));
  const signOut = () => {
    session.clear();
    setSignedIn(false);
  };
  return signedIn ? html`<${Shell} onSignOut=${signOut} />` : html`<${SignIn} onSignedIn=${() => setSignedIn(true)} />`;
}

render(html`<${App} />`, document.getElementById('app'));
