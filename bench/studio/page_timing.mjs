// Dashboard figures, measured in Debian's headless Chromium (never asserted in a test):
// the gzipped size of the page's JS and CSS, the size of the embedded tree, the time from
// loading / until the sign-in form answers, and the time from a playground keystroke on the
// Debian package catalogue (250 hits per page, facets) until the hits are rendered.
//   node bench/studio/page_timing.mjs [build/release/src/app/halvex] [ROUNDS]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import puppeteer from '../../studio/node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js';
import { BENCH_KEY, DEBIAN_IMPORT_SCHEMA, debianImportLines, startBenchServer } from '../bench_server.mjs';

const bin = process.argv[2] ?? 'build/release/src/app/halvex';
const rounds = Number(process.argv[3] ?? 20);
const dist = join(bin, '../../../studio');

function treeBytes(dir) {
  return readdirSync(dir).reduce((n, name) => {
    const p = join(dir, name);
    return n + (statSync(p).isDirectory() ? treeBytes(p) : statSync(p).size);
  }, 0);
}
const assets = readdirSync(join(dist, 'assets'));
const gz = (ext) => assets.filter((a) => a.endsWith(ext))
  .reduce((n, a) => n + gzipSync(readFileSync(join(dist, 'assets', a))).length, 0);
console.log(`JS gzipped ${gz('.js')} B, CSS gzipped ${gz('.css')} B, embedded tree ${treeBytes(dist)} B`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const server = await startBenchServer(bin);
const browser = await puppeteer.launch({ executablePath: process.env.HALVEX_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
try {
  const headers = { 'x-typesense-api-key': BENCH_KEY, 'content-type': 'application/json' };
  await fetch(`${server.base}/collections`, { method: 'POST', headers, body: JSON.stringify(DEBIAN_IMPORT_SCHEMA) });
  const lines = debianImportLines();
  for (let i = 0; i < lines.length; i += 5000) {
    await fetch(`${server.base}/collections/packages/documents/import`, { method: 'POST', headers,
      body: lines.slice(i, i + 5000).join('\n') });
  }
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });

  const signIn = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = Date.now();
    await page.goto(server.base, { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('#api-key:not([disabled])');
    signIn.push(Date.now() - t0);
  }
  await page.type('#api-key', BENCH_KEY);
  await page.click('button[type="submit"]');
  await page.waitForSelector('nav');
  await page.evaluate(() => (location.hash = '#/search/packages'));
  await page.waitForSelector('#per_page');
  await page.click('#per_page', { clickCount: 3 });
  await page.type('#per_page', '250');
  await page.waitForFunction(() => document.querySelectorAll('.hits > li').length === 250);

  const keystroke = [];
  const words = ['lib', 'py', 'gnu', 'x', 'data', 'dev', 'perl', 'font', 'doc', 'net'];
  await page.click('#q', { clickCount: 3 });
  for (let i = 0; i < rounds; i++) {
    const word = words[i % words.length];
    const t = await page.evaluate(async (w) => {
      const input = document.querySelector('#q');
      const before = document.querySelector('[data-found]')?.textContent;
      const t0 = performance.now();
      input.value = w;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const found = () => document.querySelector('[data-found]')?.textContent;
      // The playground waits 120 ms after a keystroke before it asks; that wait is left out.
      await new Promise((r) => {
        const obs = new MutationObserver(() => found() !== before && (obs.disconnect(), r()));
        obs.observe(document.body, { subtree: true, childList: true, characterData: true });
        setTimeout(() => (obs.disconnect(), r()), 3000);
      });
      return performance.now() - t0 - 120;
    }, word);
    keystroke.push(t);
  }
  // The server's share: the same searches straight from Node.
  const server_ms = [];
  for (let i = 0; i < rounds; i++) {
    const url = await page.evaluate(() => document.querySelector('#request-url').value);
    const q = new URL(url);
    q.searchParams.set('q', words[i % words.length]);
    const t0 = performance.now();
    await (await fetch(q, { headers })).text();
    server_ms.push(performance.now() - t0);
  }
  console.log(`the same search from Node (server and transfer only): median ${median(server_ms).toFixed(1)} ms`);
  console.log(`sign-in interactive after load: median ${median(signIn)} ms over ${rounds}`);
  console.log(`playground keystroke to 250 rendered hits with facets (debounce excluded): median ${median(keystroke).toFixed(1)} ms over ${rounds}`);
} finally {
  await browser.close();
  await server.stop();
}
