// Drives the real dashboard in headless Chromium against the real binary: sign-in, the search
// playground, import, keys, keyboard reach, labels and the phone layout. Screenshots of each
// screen at 1280x800 and 390x844 go to HALVEX_SCREENSHOT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { startServer } from '../../tests/api/harness.mjs';

const KEY = 'studio-browser-key';
const CHROMIUM = process.env.HALVEX_CHROMIUM ?? '/usr/bin/chromium';
const SHOTS = process.env.HALVEX_SCREENSHOT_DIR ?? join(tmpdir(), 'halvex-screenshots');
const GENRES = ['fantasy', 'history', 'poetry', 'science'];

let server;
let browser;
let page;
const scratch = mkdtempSync(join(tmpdir(), 'halvex-browser-'));
const requested = [];

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startServer({ apiKey: KEY });
  const books = { name: 'books', fields: [
    { name: 'title', type: 'string' }, { name: 'author', type: 'string', facet: true },
    { name: 'genre', type: 'string', facet: true }, { name: 'year', type: 'int32', facet: true }] };
  assert.ok((await server.fetch("/collections", { method: "POST", body: JSON.stringify(books),
    headers: { "content-type": "application/json" } })).ok);
  const docs = Array.from({ length: 80 }, (_, i) => JSON.stringify({ id: String(i), title: `Book ${i} of the sea`,
    author: `Author ${i % 7}`, genre: GENRES[i % GENRES.length], year: 1950 + i })).join('\n');
  const imported = await server.fetch('/collections/books/documents/import', { method: 'POST', body: docs });
  assert.equal(imported.status, 200);
  const imports = { name: 'imports', fields: [{ name: 'title', type: 'string' }, { name: 'n', type: 'int32' }] };
  await server.fetch('/collections', { method: 'POST', body: JSON.stringify(imports), headers: { 'content-type': 'application/json' } });

  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  page = await browser.newPage();
  page.setDefaultTimeout(20000);
  await page.setViewport({ width: 1280, height: 800 });
  page.on('request', (r) => requested.push(r.url()));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

// Screenshots of the screen shown now, at both sizes.
async function shoot(name) {
  await page.screenshot({ path: join(SHOTS, `${name}-1280x800.png`) });
  await page.setViewport({ width: 390, height: 844 });
  await page.screenshot({ path: join(SHOTS, `${name}-390x844.png`) });
  await page.setViewport({ width: 1280, height: 800 });
}

const text = (selector) => page.$eval(selector, (e) => e.textContent);

async function go(hash, ready) {
  await page.evaluate((h) => (location.hash = h), hash);
  await page.waitForSelector(ready);
}

test('sign-in: a wrong key shows the 401 message, the right one opens the collections', async () => {
  await page.goto(server.base, { waitUntil: 'load' });
  await page.waitForSelector('#api-key');
  await page.type('#api-key', 'wrong-key');
  await page.click('button[type="submit"]');
  await page.waitForSelector('.error');
  assert.match(await text('.error'), /api-key|API key|Forbidden|Unauthorized/i);
  await shoot('signin');

  await page.click('#api-key', { clickCount: 3 });
  await page.type('#api-key', KEY);
  await page.click('button[type="submit"]');
  await page.waitForSelector('a[href="#/collections/books"]');
  await shoot('collections');
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('a[href="#/collections/books"]');
  assert.equal(await page.evaluate(() => sessionStorage.length), 1);
});

test('search: a facet value narrows the hits and lands in the curl line; page 2 loads', async () => {
  await go('#/search/books', '#q');
  await page.click('#q', { clickCount: 3 });
  await page.type('#q', 'sea');
  await page.waitForFunction(() => document.querySelector('[data-found]')?.textContent === '80');
  await page.waitForSelector('button[data-facet="genre"]');
  const facet = await page.$$eval('button[data-facet="genre"]', (b) => b.map((x) => x.textContent));
  assert.ok(facet.some((t) => t.startsWith('poetry')), facet.join());
  const poetry = await page.evaluateHandle(() =>
    [...document.querySelectorAll('button[data-facet="genre"]')].find((b) => b.textContent.startsWith('poetry')));
  await poetry.click();
  await page.waitForFunction(() => document.querySelector('[data-found]')?.textContent === '20');
  const curl = await page.$eval('#curl-line', (e) => e.value);
  assert.ok(curl.includes('filter_by=genre%3A%3D%60poetry%60'), curl);
  assert.ok(curl.includes('$HALVEX_API_KEY') && !curl.includes(KEY), curl);
  await page.$$eval('.hits details', (ds) => ds.forEach((d) => (d.open = true)));
  await page.waitForFunction(() => document.querySelectorAll('.hits article pre').length === 10);
  const hits = await page.$$eval('.hits article pre', (p) => p.map((x) => JSON.parse(x.textContent).genre));
  assert.ok(hits.length > 0 && hits.every((g) => g === 'poetry'), hits.join());
  await shoot('search');
  const first = await page.$eval('.hits article', (a) => a.dataset.id);
  await page.click('.pager button:last-child');
  await page.waitForFunction(() => document.querySelector('.pager span')?.textContent === 'Page 2 of 2');
  await page.waitForFunction((f) => document.querySelector('.hits article')?.dataset.id !== f, {}, first);
});

test('import: 5000 lines in slices, the bar moves through, one bad line is listed', async () => {
  const lines = Array.from({ length: 5000 }, (_, i) => (i === 2499 ? '{"id": "bad", "title": "broken", "n": "not a number"}'
    : JSON.stringify({ id: `d${i}`, title: `t${i}`, n: i })));
  const file = join(scratch, 'docs.jsonl');
  writeFileSync(file, `${lines.join('\n')}\n`);
  await go('#/import/imports', '#import-file');
  await page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const bar = document.querySelector('[role="progressbar"]');
      if (bar) window.__progress.push(Number(bar.getAttribute('aria-valuenow')));
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  const input = await page.$('#import-file');
  await input.uploadFile(file);
  await page.select('#import-collection', 'imports');
  await page.click('.import-form button[type="submit"]');
  await page.waitForSelector('.summary');
  const values = await page.evaluate(() => window.__progress);
  assert.equal(values.at(-1), 5000);
  assert.ok(values.some((v) => v > 0 && v < 5000), values.join());
  assert.match(await text('.summary'), /4999 imported, 1 failed/);
  assert.match(await text('.summary table'), /2500/);
  await shoot('import');
  const info = await (await server.fetch('/collections/imports')).json();
  assert.equal(info.num_documents, 4999);
});

test('import: the collection follows the address', async () => {
  await go('#/import/imports', '#import-file');
  await page.waitForFunction(() => document.querySelector('#import-collection').value === 'imports');
  await go('#/import/books', '#import-file');
  await page.waitForFunction(() => document.querySelector('#import-collection').value === 'books', { timeout: 5000 });
  await go('#/import', '#import-file');
  await page.waitForFunction(() => document.querySelector('#import-collection').value === '', { timeout: 5000 });
});

test('keys: a search-only key is shown once; a scoped key with filter_by limits what fetch returns', async () => {
  await go('#/keys', '#key-description');
  await page.type('#key-description', 'browser search key');
  const books = await page.evaluateHandle(() =>
    [...document.querySelectorAll('label.check')].find((l) => l.textContent === 'books').querySelector('input'));
  await books.click();
  await page.click('form.card button[type="submit"]');
  await page.waitForSelector('#new-key-value');
  const value = await page.$eval('#new-key-value', (e) => e.value);
  assert.ok(value.length > 20);
  await shoot('keys');
  await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Done').click());
  await page.waitForFunction(() => !document.querySelector('#new-key-value'));
  assert.equal(await page.evaluate((v) => document.body.innerHTML.includes(v), value), false);

  await page.type('#scoped-parent', value);
  await page.type('#scoped-filter', 'genre:=history');
  await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Derive key').click());
  await page.waitForSelector('#scoped-value');
  const scoped = await page.$eval('#scoped-value', (e) => e.value);
  const genres = await page.evaluate(async (k) => {
    const r = await fetch('/collections/books/documents/search?q=*&query_by=title&per_page=100', { headers: { 'X-TYPESENSE-API-KEY': k } });
    return (await r.json()).hits.map((h) => h.document.genre);
  }, scoped);
  assert.equal(genres.length, 20);
  assert.ok(genres.every((g) => g === 'history'));
});

const SCREENS = [
  ['Collections', '#/collections'], ['Search', '#/search'], ['Import', '#/import'], ['Keys', '#/keys'],
  ['Aliases', '#/aliases'], ['Synonyms', '#/synonyms'], ['Stop words', '#/stopwords'], ['Presets', '#/presets'],
  ['Curation', '#/curation'], ['Metrics', '#/metrics'], ['Help', '#/help'],
];

test('keyboard, labels and the phone layout on every screen', async () => {
  await go('#/collections', 'nav[aria-label="Screens"]');
  for (const [label, hash] of SCREENS) {
    await page.evaluate(() => document.activeElement?.blur());
    await page.evaluate(() => window.scrollTo(0, 0));
    let reached = false;
    for (let i = 0; i < 40 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate((l) => document.activeElement?.textContent === l
        && document.activeElement.closest('nav') !== null, label);
    }
    assert.ok(reached, `Tab reaches ${label}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((h) => location.hash === h, {}, hash);
    await page.waitForSelector('main h1');
    await new Promise((r) => setTimeout(r, 150));
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('input, select, textarea, button')]
      .filter((e) => e.type !== 'hidden' && !e.getAttribute('aria-hidden'))
      .filter((e) => {
        if (e.getAttribute('aria-label') || e.getAttribute('aria-labelledby')) return false;
        if (e.tagName === 'BUTTON') return !e.textContent.trim();
        return !(e.labels && e.labels.length);
      }).map((e) => e.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, [], `${label}: controls without a name`);
    await page.setViewport({ width: 390, height: 844 });
    const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(scrollWidth <= innerWidth, `${label}: ${scrollWidth} > ${innerWidth} at 390 px`);
    await page.setViewport({ width: 1280, height: 800 });
    await shoot(`screen-${hash.slice(2)}`);
  }
  // Escape closes a dialog.
  await go('#/collections', 'main h1');
  await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'New collection').click());
  await page.waitForSelector('[role="dialog"]');
  await page.waitForFunction(() => document.activeElement?.closest('[role="dialog"]') !== null);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
});

test('sign-out clears the session, and no address ever held the key', async () => {
  await page.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Sign out').click());
  await page.waitForSelector('#api-key');
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  assert.ok(requested.length > 10);
  const leaked = requested.filter((u) => u.includes(KEY) || u.includes(encodeURIComponent(KEY)));
  assert.deepEqual(leaked, []);
});
