// Toasts, the confirm dialog, the error net, safe drawing, the page policy,
// collapsible blocks, views and polls.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useBrowser, openPage, ok, fail, hold, uiFile, ORIGIN } = require('./harness');

const browser = useBrowser();

// Raises an error that no page code catches: a throwing event listener is
// reported to the window like any uncaught script error.
function defineThrowUncaught() {
  window.throwUncaught = (err) => {
    const target = new EventTarget();
    target.addEventListener('raise', () => {
      throw err;
    });
    target.dispatchEvent(new Event('raise'));
  };
}

const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((el) => el.textContent));

test('toasts vanish after 3.5 s (success, info) or 6 s (error)', async (t) => {
  const hub = await openPage(browser(), { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.evaluate(() => {
    showToast('done', 'success');
    showToast('note', 'info');
    showToast('bad', 'error');
  });
  await page.clock.runFor(3499);
  assert.deepEqual(await toastTexts(page), ['done', 'note', 'bad']);
  await page.clock.runFor(1);
  assert.deepEqual(await toastTexts(page), ['bad']);
  await page.clock.runFor(2499);
  assert.deepEqual(await toastTexts(page), ['bad']);
  await page.clock.runFor(1);
  assert.deepEqual(await toastTexts(page), []);
});

test('a click removes a toast at once, and line breaks are kept', async (t) => {
  const hub = await openPage(browser(), { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  await page.evaluate(() => {
    showToast('first line\nsecond line', 'error');
    showToast('other', 'success');
  });
  const box = page.locator('.toast').first();
  assert.equal(await box.evaluate((el) => el.innerText), 'first line\nsecond line');
  const height = await box.evaluate((el) => el.getBoundingClientRect().height);
  const oneLine = await page
    .locator('.toast')
    .nth(1)
    .evaluate((el) => el.getBoundingClientRect().height);
  assert.ok(height > oneLine, 'the break makes two lines');
  await box.click();
  assert.deepEqual(await toastTexts(page), ['other']);
});

test('confirm answers OK, Cancel and the backdrop; each answer removes its own listeners', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  const ask = (message) =>
    page.evaluate((m) => {
      window.__answer = askConfirm(m);
    }, message);
  const answer = () => page.evaluate(() => window.__answer);

  await ask('删除「A」？\n第二行');
  assert.equal(await page.isVisible('#confirmDialog'), true);
  assert.equal(await hub.text('#confirmTitle'), '提示');
  assert.equal(await page.locator('#confirmMessage').evaluate((el) => el.innerText), '删除「A」？\n第二行');
  await page.click('#confirmOk');
  assert.equal(await answer(), true);
  assert.equal(await page.isVisible('#confirmDialog'), false);

  await ask('second');
  await page.click('#confirmCancel');
  assert.equal(await answer(), false);

  await ask('third');
  await page.mouse.click(5, 5); // the backdrop, outside the box
  assert.equal(await answer(), false);

  // Clicking inside the box is not the backdrop.
  await ask('fourth');
  await page.click('#confirmMessage');
  assert.equal(await page.isVisible('#confirmDialog'), true);
  await page.click('#confirmOk');
  assert.equal(await answer(), true);
  // No listener of an earlier question is left on the buttons.
  const listeners = await page.evaluate(() => {
    const counts = [];
    window.__answer = askConfirm('fifth');
    window.__answer.then((a) => counts.push(a));
    document.getElementById('confirmCancel').click();
    document.getElementById('confirmOk').click();
    return new Promise((r) => setTimeout(() => r(counts), 0));
  });
  assert.deepEqual(listeners, [false]);
});

test('a new question answers an unanswered one with no', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  const result = await page.evaluate(async () => {
    const first = askConfirm('one');
    const second = askConfirm('two');
    const firstAnswer = await first;
    const shown = document.getElementById('confirmMessage').textContent;
    document.getElementById('confirmOk').click();
    return [firstAnswer, shown, await second];
  });
  assert.deepEqual(result, [false, 'two', true]);
});

test('the error net shows one toast per error text within 3 s', async (t) => {
  const hub = await openPage(browser(), { clock: true, initScripts: [defineThrowUncaught] });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  const raise = () => page.evaluate(() => throwUncaught(new Error('boom')));
  await raise();
  await page.clock.runFor(2999);
  await raise();
  assert.deepEqual(await toastTexts(page), ['出错了：boom']);

  // Another text is not held back; rejections count too.
  await page.evaluate(() => {
    Promise.reject(new Error('lost'));
    Promise.reject({ code: 1 });
  });
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 3);
  assert.deepEqual(await toastTexts(page), ['出错了：boom', '出错了：lost', '出错了：unknown error']);

  // After 3 s the same error is shown again.
  await page.clock.runFor(1);
  await raise();
  assert.equal((await toastTexts(page)).filter((x) => x === '出错了：boom').length, 2);
});

test('outside texts are drawn as text, never as markup', async (t) => {
  const markup = '<img src=x onerror="window.__ran=1"><b>bold</b>';
  const hub = await openPage(browser(), {
    replies: { cmd_get_pairing_code: fail(markup) },
    initScripts: [defineThrowUncaught],
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await page.getAttribute('#pairingCode', 'title'), markup);
  assert.equal(await hub.text('#printerList'), '加载失败：' + markup);
  await page.evaluate((m) => {
    showToast(m, 'error');
    askConfirm(m);
    throwUncaught(new Error(m));
  }, markup);
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 2);
  assert.deepEqual(await toastTexts(page), [markup, '出错了：' + markup]);
  assert.equal(await hub.text('#confirmMessage'), markup);
  const found = await page.evaluate(() => ({
    images: [...document.images].map((i) => i.id),
    bold: document.querySelectorAll('b').length,
    ran: window.__ran === 1,
  }));
  assert.deepEqual(found, { images: ['brandLogo'], bold: 0, ran: false });
});

test('a full boot and use of the shell raise no policy violation', async (t) => {
  const hub = await openPage(browser(), {
    replies: { cmd_get_startup_mode: ok({ imported: true }) },
    initScripts: [
      () => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) =>
          window.__violations.push(e.violatedDirective + ' ' + e.blockedURI),
        );
      },
    ],
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.click('#themeBtn');
  await page.click('#printersBlock .block-toggle');
  await page.selectOption('#langSelect', 'fr');
  await hub.waitForCall('cmd_get_setup_done', 2);
  await page.evaluate(() => {
    showToast('x', 'info');
    askConfirm('y');
  });
  await page.click('#confirmOk');
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  // The policy is in force: an inline style is refused and reported.
  await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', '<div style="color:red">x</div>');
  });
  await hub.waitFor(() => window.__violations.length > 0);
  assert.deepEqual(hub.pageErrors, []);
  assert.ok(
    hub.requests.every((url) => url.startsWith(ORIGIN + '/')),
    hub.requests.join(),
  );
});

test('blocks start closed, open one at a time and report aria-expanded', async (t) => {
  // Even a block that the markup leaves open starts closed.
  const html = fs
    .readFileSync(uiFile('index.html'), 'utf8')
    .replace('id="printersBlock" class="card block"', 'id="printersBlock" class="card block open"');
  const hub = await openPage(browser(), { assets: { 'index.html': html } });
  t.after(() => hub.close());
  const { page } = hub;
  const state = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#printersBlock, #scalesBlock')].map((b) => [
        b.id,
        b.classList.contains('open'),
        b.querySelector('.block-toggle').getAttribute('aria-expanded'),
        !b.querySelector('.block-body').hidden,
      ]),
    );
  assert.deepEqual(await state(), [
    ['printersBlock', false, 'false', false],
    ['scalesBlock', false, 'false', false],
  ]);
  await page.evaluate(() => {
    window.__toggles = [];
    document
      .querySelectorAll('[data-block]')
      .forEach((b) => b.addEventListener('blocktoggle', (e) => window.__toggles.push(b.id + ':' + e.detail.open)));
  });
  await page.click('#printersBlock .block-toggle');
  assert.deepEqual(await state(), [
    ['printersBlock', true, 'true', true],
    ['scalesBlock', false, 'false', false],
  ]);
  await page.click('#scalesBlock .block-toggle');
  assert.deepEqual(await state(), [
    ['printersBlock', false, 'false', false],
    ['scalesBlock', true, 'true', true],
  ]);
  await page.click('#scalesBlock .block-toggle');
  assert.deepEqual(await state(), [
    ['printersBlock', false, 'false', false],
    ['scalesBlock', false, 'false', false],
  ]);
  assert.deepEqual(await page.evaluate(() => window.__toggles), [
    'printersBlock:true',
    'printersBlock:false',
    'scalesBlock:true',
    'scalesBlock:false',
  ]);
});

test('status and station views are exclusive; the back button returns', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.evaluate(() => showView('station'));
  assert.deepEqual([await page.isVisible('#statusView'), await page.isVisible('#stationView')], [false, true]);
  await page.click('#stationBack');
  assert.deepEqual([await page.isVisible('#statusView'), await page.isVisible('#stationView')], [true, false]);
});

test('the poll helper keeps its period and its pauses', async (t) => {
  const hub = await openPage(browser(), { clock: true, replies: { cmd_slow: hold(), cmd_fast: ok(1) } });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.evaluate(() => {
    window.__hidden = false;
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
    startPoll(() => hubCall('cmd_fast'), 5000, { pauseWhenYielded: true, pauseWhenHidden: true });
    startPoll(() => hubCall('cmd_slow'), 5000, { oneAtATime: true, immediate: true });
  });
  const count = async (cmd) => (await hub.commands()).filter((c) => c === cmd).length;

  assert.deepEqual([await count('cmd_fast'), await count('cmd_slow')], [0, 1]);
  await page.clock.runFor(15000);
  // The slow call never returned, so no second one was started.
  assert.deepEqual([await count('cmd_fast'), await count('cmd_slow')], [3, 1]);
  await hub.release('cmd_slow', ok(null));
  await page.clock.runFor(5000);
  assert.equal(await count('cmd_slow'), 2);

  await page.evaluate(() => (window.__hidden = true));
  await page.clock.runFor(10000);
  assert.equal(await count('cmd_fast'), 4);
  await page.evaluate(() => {
    window.__hidden = false;
    pageState.yielded = true;
  });
  await page.clock.runFor(10000);
  assert.equal(await count('cmd_fast'), 4);
  await page.evaluate(() => (pageState.yielded = false));
  await page.clock.runFor(5000);
  assert.equal(await count('cmd_fast'), 5);
});

test('copying uses the clipboard, and the copy command when the clipboard refuses', async (t) => {
  const hub = await openPage(browser(), { permissions: ['clipboard-read', 'clipboard-write'] });
  t.after(() => hub.close());
  const { page } = hub;
  await page.bringToFront();
  const direct = await page.evaluate(async () => [await copyText('234567'), await navigator.clipboard.readText()]);
  assert.deepEqual(direct, [true, '234567']);
  const fallback = await page.evaluate(async () => {
    const write = navigator.clipboard.writeText;
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    const copied = await copyText('line one\nline two');
    navigator.clipboard.writeText = write;
    return [copied, await navigator.clipboard.readText(), document.querySelectorAll('textarea').length];
  });
  assert.deepEqual(fallback, [true, 'line one\nline two', 0]);
});
