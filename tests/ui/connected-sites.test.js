// The connected brands and sites card.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, CLOCK_START } = require('./harness');

const browser = useBrowser();
const NOW = Date.parse(CLOCK_START);
const PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

const binding = (extra) => ({
  brand: 'quillory',
  brandShortName: 'Corvane',
  brandAccent: '#123456',
  brandLetter: 'C',
  brandIcon: null,
  orgName: '北仓',
  warehouseName: '一号库',
  openUrl: 'https://a.example',
  state: 'online',
  lastSeenMs: null,
  cloudMissingNote: null,
  unbindKey: 'lk-1',
  browserSlots: [],
  ...extra,
});

const view = (bindings, extra) => ok({ bindings, legacyOnly: false, ...extra });
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((el) => el.textContent));
const rowTexts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#connectedList .binding-text')].map((el) =>
      [...el.children].map((c) => c.textContent),
    ),
  );

async function open(options) {
  const hub = await openPage(browser(), options);
  await hub.waitForCall('cmd_get_bindings_view');
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.page.click('#connectedBlock .block-toggle');
  return hub;
}

test('summary counts, rows and their lines', async (t) => {
  const hub = await open({
    clock: true,
    replies: {
      cmd_get_bindings_view: view([
        binding(),
        binding({ orgName: '', warehouseName: null, state: 'offline', lastSeenMs: NOW - 5 * 60000, unbindKey: 'lk-2' }),
        binding({ state: 'cloud_missing', cloudMissingNote: 'cloud_missing_pending_cleanup', unbindKey: 'lk-3' }),
      ]),
    },
  });
  t.after(() => hub.close());
  assert.equal(await hub.text('#connectedSum'), '3 个站点 · 1 在线');
  assert.deepEqual(await rowTexts(hub.page), [
    ['Corvane', '北仓', '一号库 · https://a.example', '在线'],
    ['Corvane', 'Corvane', 'https://a.example', '离线 · 最后在线 5 分钟前'],
    ['Corvane', '北仓', '一号库 · https://a.example', '云端已移除 · 云端已找不到这个连接，可以从这台电脑移除'],
  ]);
});

test('no rows, and the legacy-only row', async (t) => {
  const cases = [
    [{ bindings: [], legacyOnly: false }, '还没有连接任何站点', 0],
    [
      {
        bindings: [],
        legacyOnly: true,
        legacyBrandShortName: 'Corvane',
        legacyBrandAccent: '#0f766e',
        legacyBrandLetter: 'C',
        legacyBrandIcon: null,
      },
      'C本机配对（旧版通道）',
      0,
    ],
  ];
  for (const [v, text, buttons] of cases) {
    const hub = await open({ replies: { cmd_get_bindings_view: ok(v) } });
    try {
      assert.equal(await hub.text('#connectedList'), text);
      assert.equal(await hub.text('#connectedSum'), '');
      assert.equal(await hub.page.locator('#connectedList button').count(), buttons);
    } finally {
      await hub.close();
    }
  }
});

test('badges: colour and letter, a data image, and a broken image falls back', async (t) => {
  const hub = await open({
    replies: {
      cmd_get_bindings_view: view([
        binding({ brandLetter: null, brandAccent: null }),
        binding({ brandIcon: PNG }),
        binding({ brandIcon: 'data:image/png;base64,broken' }),
        binding({ brandIcon: 'https://evil.example/logo.png' }),
      ]),
    },
  });
  t.after(() => hub.close());
  await hub.waitFor(() => document.querySelectorAll('#connectedList .badge img').length <= 1);
  const badges = await hub.page.evaluate(() =>
    [...document.querySelectorAll('#connectedList .badge')].map((b) => [
      b.textContent,
      getComputedStyle(b).backgroundColor,
      b.querySelectorAll('img').length,
      b.title,
    ]),
  );
  assert.deepEqual(badges, [
    ['?', 'rgb(15, 118, 110)', 0, 'Corvane'],
    ['', 'rgba(0, 0, 0, 0)', 1, 'Corvane'],
    ['C', 'rgb(18, 52, 86)', 0, 'Corvane'],
    ['C', 'rgb(18, 52, 86)', 0, 'Corvane'],
  ]);
  // Nothing but the page's own origin was asked for.
  assert.ok(!hub.requests.some((u) => u.includes('evil.example')));
});

test('relative times', async (t) => {
  const cases = [
    [59 * 1000, '刚刚'],
    [59 * 60000 + 59000, '59 分钟前'],
    [23 * 3600000 + 59 * 60000, '23 小时前'],
  ];
  const bindings = cases.map(([ago], i) => binding({ state: 'offline', lastSeenMs: NOW - ago, unbindKey: 'k' + i }));
  bindings.push(binding({ state: 'offline', lastSeenMs: NOW - 86400000, unbindKey: 'kd' }));
  const hub = await open({ clock: true, replies: { cmd_get_bindings_view: view(bindings) } });
  t.after(() => hub.close());
  const dayText = await hub.page.evaluate((ms) => new Date(ms).toLocaleDateString(), NOW - 86400000);
  const states = (await rowTexts(hub.page)).map((r) => r[3]);
  assert.deepEqual(states, [...cases.map(([, text]) => '离线 · 最后在线 ' + text), '离线 · 最后在线 ' + dayText]);
});

test('force remove shows only for revoking and cloud_missing', async (t) => {
  const states = ['online', 'offline', 'pending', 'revoking', 'cloud_missing'];
  const hub = await open({
    replies: { cmd_get_bindings_view: view(states.map((state) => binding({ state, unbindKey: state }))) },
  });
  t.after(() => hub.close());
  const shown = await hub.page.evaluate(() =>
    [...document.querySelectorAll('#connectedList .binding-row')].map((r) =>
      [...r.querySelectorAll('button')].some((b) => b.textContent === '从本机移除'),
    ),
  );
  assert.deepEqual(shown, [false, false, false, true, true]);
});

test('force remove confirms, sends the key and reloads', async (t) => {
  const hub = await open({
    replies: {
      cmd_get_bindings_view: view([binding({ state: 'revoking', unbindKey: 'lk-9' })]),
      cmd_force_remove_binding: ok(null),
    },
  });
  t.after(() => hub.close());
  const loads = (await hub.commands()).filter((c) => c === 'cmd_get_bindings_view').length;
  await hub.page.click('#connectedList button:has-text("从本机移除")');
  assert.equal(await hub.text('#confirmMessage'), '确定要从这台电脑移除这个连接吗？这只清理本机的记录。');
  await hub.page.click('#confirmOk');
  await hub.waitForCall('cmd_get_bindings_view', loads + 1);
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_force_remove_binding').args, { unbindKey: 'lk-9' });
  assert.deepEqual(await toastTexts(hub.page), ['已从这台电脑移除']);
});

test('unbind reloads at once, then again with the identity view 4 s later', async (t) => {
  const hub = await open({
    clock: true,
    replies: {
      cmd_get_bindings_view: view([binding({ orgName: '' })]),
      cmd_unbind_binding: ok(null),
      cmd_get_identity_view: ok(null),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  const count = async (cmd) => (await hub.commands()).filter((c) => c === cmd).length;
  const bindings0 = await count('cmd_get_bindings_view');
  const identity0 = await count('cmd_get_identity_view');
  await page.click('#connectedList button:has-text("解除连接")');
  assert.equal(
    await hub.text('#confirmMessage'),
    '确定要解除与「Corvane」的连接吗？解除后这台电脑将不再为它工作，网站里的记录会保留。',
  );
  await page.click('#confirmOk');
  await hub.waitForCall('cmd_get_bindings_view', bindings0 + 1);
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_unbind_binding').args, { unbindKey: 'lk-1' });
  assert.deepEqual(await toastTexts(page), ['已开始解绑，云端确认后会从列表里移除']);
  await page.clock.runFor(3900);
  assert.equal(await count('cmd_get_identity_view'), identity0);
  await page.clock.runFor(100);
  await hub.waitForCall('cmd_get_bindings_view', bindings0 + 2);
  await hub.waitForCall('cmd_get_identity_view', identity0 + 1);
});

test('cancelling the unbind calls nothing; a failure shows its error', async (t) => {
  const hub = await open({
    replies: { cmd_get_bindings_view: view([binding()]), cmd_unbind_binding: fail('绑定条目不存在') },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await page.click('#connectedList button:has-text("解除连接")');
  await page.click('#confirmCancel');
  assert.ok(!(await hub.commands()).includes('cmd_unbind_binding'));
  await page.click('#connectedList button:has-text("解除连接")');
  await page.click('#confirmOk');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toastTexts(page), ['绑定条目不存在']);
});

test('browser slots: lines, and revoke sends the unbind key and slot id', async (t) => {
  const slots = [
    { slotId: 's-1', label: '前台电脑', issuedAtMs: NOW - 2 * 3600000, lastUsedMs: NOW - 10 * 60000 },
    { slotId: 's-2', label: '', issuedAtMs: null, lastUsedMs: null },
  ];
  const hub = await open({
    clock: true,
    replies: {
      cmd_get_bindings_view: view([binding({ unbindKey: 'lk-7', browserSlots: slots })]),
      cmd_revoke_browser_slot: ok(null),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  const lines = await page.evaluate(() =>
    [...document.querySelectorAll('#connectedList .slot-row')].map((r) => [
      r.querySelector('.dev-name').textContent,
      r.querySelector('.dev-detail').textContent,
    ]),
  );
  assert.deepEqual(lines, [
    ['前台电脑', '签发于 2 小时前 · 最近使用 10 分钟前'],
    ['未命名浏览器', '尚未使用'],
  ]);
  assert.match(await hub.text('#connectedList .slot-list'), /^已授权浏览器.*最近使用时间为约数（约 5 分钟精度）$/);
  const loads = (await hub.commands()).filter((c) => c === 'cmd_get_bindings_view').length;
  await page.click('#connectedList .slot-row:nth-of-type(3) button');
  assert.equal(await hub.text('#confirmMessage'), '确定要撤销「未命名浏览器」的授权吗？撤销后这个浏览器需要重新授权。');
  await page.click('#confirmOk');
  await hub.waitForCall('cmd_get_bindings_view', loads + 1);
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_revoke_browser_slot').args, {
    unbindKey: 'lk-7',
    slotId: 's-2',
  });
  assert.deepEqual(await toastTexts(page), ['已撤销授权']);
});

test('open site goes through the program, and is disabled without an address', async (t) => {
  const hub = await open({
    replies: {
      cmd_get_bindings_view: view([binding(), binding({ openUrl: '', unbindKey: 'k2' })]),
      cmd_open_binding_site: fail('只能打开 http/https 地址'),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  const buttons = page.locator('#connectedList button:has-text("打开网站")');
  assert.equal(await buttons.nth(1).isDisabled(), true);
  assert.equal(await buttons.nth(1).getAttribute('title'), '这个站点没有网站地址');
  await buttons.nth(0).click();
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_open_binding_site').args, {
    url: 'https://a.example',
  });
  assert.deepEqual(await toastTexts(page), ['只能打开 http/https 地址']);
  assert.equal(page.url(), 'https://hub.test/index.html');
});

test('the bindings view reloads every 30 s while the page is visible', async (t) => {
  const hub = await open({ clock: true, replies: { cmd_get_bindings_view: view([]) } });
  t.after(() => hub.close());
  const { page } = hub;
  const count = async () => (await hub.commands()).filter((c) => c === 'cmd_get_bindings_view').length;
  const first = await count();
  await page.clock.runFor(30000);
  await hub.waitForCall('cmd_get_bindings_view', first + 1);
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await page.clock.runFor(60000);
  assert.equal(await count(), first + 1);
});
