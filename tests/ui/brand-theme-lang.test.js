// Brand, theme and language of the page.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { useBrowser, openPage, REPO, uiFile } = require('./harness');

const browser = useBrowser();

// brand.js as the build makes it from a brand record.
function brandJs(id) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brand-'));
  try {
    const out = path.join(dir, 'brand.js');
    execFileSync('/usr/bin/python3', [
      path.join(REPO, 'scripts', 'brand-js.py'),
      path.join(REPO, 'app', 'ui', 'brands', id + '.json'),
      out,
    ]);
    return fs.readFileSync(out, 'utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Every text the page can show, in every language, plus the document as drawn.
async function everyText(page) {
  return page.evaluate(() => {
    const texts = [document.title, document.documentElement.outerHTML];
    for (const lang of HUB_LANGS) {
      texts.push(...Object.values(HUB_I18N[lang]));
      setHubLang(lang);
      texts.push(document.documentElement.outerHTML);
    }
    return texts.join('\n');
  });
}

test('markup carries no product name that could show before the brand is applied', () => {
  const html = fs.readFileSync(uiFile('index.html'), 'utf8');
  assert.doesNotMatch(html, /Quillory|Corvane|Lodestry/);
});

test('a second brand renames every text before it is shown', async (t) => {
  const hub = await openPage(browser(), { assets: { 'brand.js': brandJs('tavrin') } });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await page.title(), 'Tavrin Lodestry');
  assert.equal(await hub.text('#productTitle'), 'Lodestry');
  assert.equal(await page.getAttribute('#brandLogo', 'alt'), 'Tavrin Lodestry');
  const vars = await page.evaluate(() => [
    document.documentElement.style.getPropertyValue('--teal'),
    document.documentElement.style.getPropertyValue('--teal-dark'),
  ]);
  assert.deepEqual(vars, ['#5cb531', '#478f24']);
  const all = await everyText(page);
  assert.doesNotMatch(all, /Quillory|Corvane/);
  assert.match(all, /Lodestry/);
  assert.equal(
    await page.evaluate(() => HUB_I18N.en['ws.takeoverDone']),
    'Taken over: the older Lodestry was closed and this version now runs the print service; printers and settings are kept.',
  );
});

test('a brand whose full name holds the short name is renamed once', async (t) => {
  const hub = await openPage(browser(), { assets: { 'brand.js': brandJs('quessel') } });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.page.title(), 'Quessel Corvane');
  const all = await everyText(hub.page);
  assert.doesNotMatch(all, /Quillory|Quessel Quessel/);
});

test('the default brand leaves the dictionary untouched', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.page.title(), 'Quillory Corvane');
  assert.equal(await hub.text('#productTitle'), 'Corvane');
  assert.match(await hub.page.evaluate(() => HUB_I18N.zh['ws.alreadyRunning']), /^Corvane 已经在运行了/);
});

test('a broken brand record leaves the default look', async (t) => {
  const hub = await openPage(browser(), { assets: { 'brand.js': 'window.__HUB_BRAND__ = 42;' } });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.text('#productTitle'), '');
  assert.deepEqual(hub.pageErrors, []);
});

async function theme(page) {
  return page.evaluate(() => [
    document.documentElement.getAttribute('data-theme'),
    document.getElementById('themeBtn').textContent,
  ]);
}

// Switches the emulated system scheme and waits until the page has heard of it.
async function systemScheme(hub, scheme) {
  await hub.page.evaluate(() => {
    if (window.__schemeChanges === undefined) {
      window.__schemeChanges = 0;
      matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => window.__schemeChanges++);
    }
  });
  const seen = await hub.page.evaluate(() => window.__schemeChanges);
  await hub.page.emulateMedia({ colorScheme: scheme });
  await hub.waitFor((n) => window.__schemeChanges > n, seen);
}

test('the theme follows the system until the button is pressed once', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  assert.deepEqual(await theme(page), [null, '☾']);
  await systemScheme(hub, 'dark');
  assert.deepEqual(await theme(page), ['dark', '☀']);
  await systemScheme(hub, 'light');
  assert.deepEqual(await theme(page), [null, '☾']);

  await page.click('#themeBtn');
  assert.deepEqual(await theme(page), ['dark', '☀']);
  assert.equal(await page.evaluate(() => localStorage.getItem('hub-theme')), 'dark');
  await systemScheme(hub, 'dark');
  await systemScheme(hub, 'light');
  assert.deepEqual(await theme(page), ['dark', '☀']);
  await page.click('#themeBtn');
  assert.deepEqual(await theme(page), [null, '☾']);
  assert.equal(await page.evaluate(() => localStorage.getItem('hub-theme')), 'light');
});

test('a stored theme wins over the system at load', async (t) => {
  const hub = await openPage(browser(), { storage: { 'hub-theme': 'dark' }, colorScheme: 'light' });
  t.after(() => hub.close());
  assert.deepEqual(await theme(hub.page), ['dark', '☀']);
  await systemScheme(hub, 'dark');
  await systemScheme(hub, 'light');
  assert.deepEqual(await theme(hub.page), ['dark', '☀']);
});

test('language from the browser, and a stored language only when supported', async (t) => {
  const cases = [
    [{ locale: 'pt-BR' }, 'pt', 'Idioma'],
    [{ locale: 'de-DE' }, 'en', 'Language'],
    [{ locale: 'zh-TW' }, 'zh', '语言'],
    [{ locale: 'ja-JP', storage: { 'quillory-hub-lang': 'de' } }, 'ja', '言語'],
    [{ locale: 'ja-JP', storage: { 'quillory-hub-lang': 'fr' } }, 'fr', 'Langue'],
  ];
  for (const [options, lang, label] of cases) {
    await t.test(JSON.stringify(options), async (st) => {
      const hub = await openPage(browser(), options);
      st.after(() => hub.close());
      const { page } = hub;
      assert.equal(await page.evaluate(() => hubLang), lang);
      assert.equal(await page.getAttribute('html', 'lang'), lang);
      assert.equal(await page.inputValue('#langSelect'), lang);
      assert.equal(await page.getAttribute('#langSelect', 'title'), label);
    });
  }
});

test('setHubLang ignores an unsupported language and fills every marked text for a supported one', async (t) => {
  const hub = await openPage(browser(), { locale: 'zh-CN' });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probeInput';
    input.setAttribute('data-i18n-ph', 'log.searchPh');
    document.body.appendChild(input);
  });
  const before = await page.evaluate(() => document.body.innerHTML);
  await page.evaluate(() => setHubLang('de'));
  assert.equal(await page.evaluate(() => document.body.innerHTML), before);
  assert.equal(await page.evaluate(() => [hubLang, localStorage.getItem('quillory-hub-lang')].join()), 'zh,');

  await page.evaluate(() => setHubLang('ja'));
  assert.equal(await page.getAttribute('html', 'lang'), 'ja');
  assert.equal(await hub.text('#pairingCard [data-i18n="status.pairingTitle"]'), 'ペアリングコード');
  assert.equal(await hub.text('#confirmOk'), 'OK');
  assert.equal(await hub.text('#confirmCancel'), 'キャンセル');
  assert.equal(await page.getAttribute('#probeInput', 'placeholder'), 'ログを検索…');
  assert.equal(await page.getAttribute('#themeBtn', 'title'), 'ダーク/ライト切り替え');
  assert.equal(await page.inputValue('#langSelect'), 'ja');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillory-hub-lang')), 'ja');
  // Every marked element now shows the Japanese text of its key.
  const mismatches = await page.evaluate(() =>
    [...document.querySelectorAll('[data-i18n]')]
      .filter((el) => el.textContent !== HUB_I18N.ja[el.getAttribute('data-i18n')])
      .map((el) => el.getAttribute('data-i18n')),
  );
  assert.deepEqual(mismatches, []);
});

test('the language selector lists the six languages and redraws after a choice', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  const options = await page.evaluate(() =>
    [...document.querySelectorAll('#langSelect option')].map((o) => [o.value, o.textContent]),
  );
  assert.deepEqual(options, [
    ['zh', '中文'],
    ['en', 'English'],
    ['es', 'Español'],
    ['pt', 'Português'],
    ['fr', 'Français'],
    ['ja', '日本語'],
  ]);
  await page.selectOption('#langSelect', 'en');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillory-hub-lang')), 'en');
  // The refresh cycle runs again and draws its texts in the new language.
  await hub.waitForCall('cmd_get_setup_done', 2);
  assert.equal(await hub.text('#pairState'), 'Paired');
});

test('the old scanner list is removed at load', async (t) => {
  const hub = await openPage(browser(), { storage: { 'hub-scanners-v1': '[1,2]', other: 'kept' } });
  t.after(() => hub.close());
  const stored = await hub.page.evaluate(() => [
    localStorage.getItem('hub-scanners-v1'),
    localStorage.getItem('other'),
  ]);
  assert.deepEqual(stored, [null, 'kept']);
});
