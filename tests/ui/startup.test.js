// The start-up gate: yield view, normal start, the status refresh cycle and the
// migration notice.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold, NORMAL_MODE } = require('./harness');

const browser = useBrowser();

const REFRESH_ORDER = [
  'cmd_get_startup_mode',
  'cmd_get_pairing_code',
  'cmd_get_hub_info',
  'cmd_get_ws_status',
  'cmd_list_configured_printers',
  'cmd_list_scale_presets',
  'cmd_list_configured_scales',
  'cmd_discover_scales',
  'cmd_get_setup_done',
  'cmd_mark_app_ready',
];

// The refresh steps among everything the page calls up to the ready signal; the hub cards also
// load their optional views after the cycle, and the self-check card reads the hub information
// again after it.
const refreshCommands = async (hub) => {
  const calls = await hub.commands();
  const ready = calls.indexOf('cmd_mark_app_ready');
  return calls.slice(0, ready < 0 ? calls.length : ready + 1).filter((c) => REFRESH_ORDER.includes(c));
};

// Boot loads the camera card and the host figures once before the start-up mode is known; in a
// yielded page their polls then return at once.
const BOOT_LOADS = ['cmd_get_lumetra_state', 'cmd_get_host_info'];

const yielded = (extra) => ({ ...NORMAL_MODE, mode: 'yielded', ...extra });

async function visibleViews(page) {
  return page.evaluate(() =>
    ['statusView', 'stationView', 'yieldView'].filter((id) => !document.getElementById(id).hidden),
  );
}

test('yield view by class', async (t) => {
  const cases = [
    {
      mode: yielded({ class: 'family', peer_version: '0.3.1', probe_summary: 'hello ok' }),
      title: '已由新版 Corvane 接管',
      restart: false,
      peer: 'Corvane v0.3.1',
      diag: '诊断信息 — 新版实例 · hello ok',
    },
    {
      mode: yielded({ class: 'legacy', probe_summary: '' }),
      title: '检测到旧版 Corvane 正在运行',
      restart: true,
      peer: null,
      diag: '诊断信息 — 旧版实例',
    },
    {
      mode: yielded({ class: 'uncertain', probe_summary: '4 次无应答' }),
      title: '检测到另一身份的 Corvane 正在运行',
      restart: true,
      peer: null,
      diag: '诊断信息 — 无法确认 · 4 次无应答',
    },
    {
      // A class the dictionary has no label for shows the summary alone.
      mode: yielded({ class: 'martian', probe_summary: 'x' }),
      title: '检测到另一身份的 Corvane 正在运行',
      restart: true,
      peer: null,
      diag: '诊断信息 — x',
    },
    {
      mode: { mode: 'yielded' },
      title: '检测到另一身份的 Corvane 正在运行',
      restart: true,
      peer: null,
      diag: null,
    },
  ];
  for (const c of cases) {
    await t.test(String(c.mode.class), async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_startup_mode: ok(c.mode) } });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitFor(() => !document.getElementById('yieldView').hidden);
      assert.deepEqual(await visibleViews(page), ['yieldView']);
      assert.equal(await hub.text('#yieldTitle'), c.title);
      assert.ok((await hub.text('#yieldBody')).length > 0);
      assert.equal(await page.isVisible('#yieldRestart'), c.restart);
      assert.equal(await page.isVisible('#yieldPeer'), c.peer !== null);
      if (c.peer) assert.equal(await hub.text('#yieldPeer'), c.peer);
      assert.equal(await page.isVisible('#yieldDiag'), c.diag !== null);
      if (c.diag) assert.equal(await hub.text('#yieldDiag'), c.diag);
    });
  }
});

test('a yielded page runs only its own buttons, for minutes', async (t) => {
  const hub = await openPage(browser(), {
    clock: true,
    replies: {
      cmd_get_startup_mode: ok(yielded({ class: 'legacy' })),
      cmd_open_log_dir: fail('打不开'),
      cmd_exit_app: ok(null),
      cmd_restart_app: ok(null),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => !document.getElementById('yieldView').hidden);
  await page.click('#yieldViewLog');
  await page.click('#yieldExit');
  await page.click('#yieldRestart');
  await page.clock.runFor(10 * 60 * 1000);
  assert.deepEqual(await hub.commands(), [
    'cmd_get_startup_mode',
    ...BOOT_LOADS,
    'cmd_open_log_dir',
    'cmd_exit_app',
    'cmd_restart_app',
  ]);
  // A failure of these buttons is silent.
  assert.equal(await page.locator('.toast').count(), 0);
  // Neither the self-check, the support requests nor the log dialog belong to a yielded page.
  assert.equal(await page.isVisible('#logBtn'), false);
  // The status view cannot come back.
  await page.evaluate(() => showView('status'));
  assert.deepEqual(await visibleViews(page), ['yieldView']);
});

test('a language change redraws the yield view', async (t) => {
  const hub = await openPage(browser(), { replies: { cmd_get_startup_mode: ok(yielded({ class: 'family' })) } });
  t.after(() => hub.close());
  await hub.waitFor(() => !document.getElementById('yieldView').hidden);
  await hub.page.selectOption('#langSelect', 'en');
  assert.equal(await hub.text('#yieldTitle'), 'A newer Corvane has taken over');
  assert.equal(await hub.text('#yieldDiag'), 'Diagnostics — newer instance');
  assert.deepEqual(await hub.commands(), ['cmd_get_startup_mode', ...BOOT_LOADS]);
});

test('a failing or missing start-up mode gives a normal start', async (t) => {
  for (const [label, scripted] of [
    ['failing', fail('内部错误')],
    ['missing', undefined],
  ]) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_startup_mode: scripted } });
      st.after(() => hub.close());
      await hub.waitForCall('cmd_mark_app_ready');
      assert.deepEqual(await refreshCommands(hub), REFRESH_ORDER);
      assert.deepEqual(await visibleViews(hub.page), ['statusView']);
      assert.equal(await hub.page.isVisible('#migrationBanner'), false);
    });
  }
});

test('a normal start runs the refresh steps in order, each awaited, then marks the app ready', async (t) => {
  const hub = await openPage(browser());
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  const all = await hub.calls();
  const calls = all
    .slice(0, all.findIndex((c) => c.cmd === 'cmd_mark_app_ready') + 1)
    .filter((c) => REFRESH_ORDER.includes(c.cmd));
  assert.deepEqual(
    calls.map((c) => c.cmd),
    REFRESH_ORDER,
  );
  for (let i = 1; i < calls.length; i++) {
    // Configured and discovered scales are read together.
    if (calls[i].cmd === 'cmd_discover_scales') continue;
    assert.ok(calls[i].started > calls[i - 1].settled, `${calls[i].cmd} started before ${calls[i - 1].cmd} settled`);
  }
  assert.equal(await hub.text('#pairingCode'), '234 567');
  assert.equal(await hub.text('#versionLine'), 'v0.2.33');
  assert.equal(await hub.text('#pairState'), '已配对');
});

test('a held step holds the rest of the cycle', async (t) => {
  const hub = await openPage(browser(), { replies: { cmd_get_hub_info: hold() } });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_get_hub_info');
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await refreshCommands(hub), REFRESH_ORDER.slice(0, 3));
  await hub.release('cmd_get_hub_info', ok({ version: '1.0.0', paired: false }));
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.text('#versionLine'), 'v1.0.0');
  assert.equal(await hub.text('#pairState'), '未配对');
});

test('a failing step stops the cycle and is drawn into the pairing code and printer list', async (t) => {
  const err = '连接超时 <b>x</b>';
  const cases = [
    ['cmd_get_pairing_code', 2],
    ['cmd_get_hub_info', 3],
    ['cmd_list_configured_printers', 5],
    ['cmd_get_setup_done', 9],
  ];
  for (const [cmd, calledUpTo] of cases) {
    await t.test(cmd, async (st) => {
      const hub = await openPage(browser(), { replies: { [cmd]: fail(err) } });
      st.after(() => hub.close());
      await hub.waitForCall('cmd_mark_app_ready');
      assert.deepEqual(await refreshCommands(hub), [...REFRESH_ORDER.slice(0, calledUpTo), 'cmd_mark_app_ready']);
      assert.equal(await hub.text('#pairingCode'), '加载失败');
      assert.equal(await hub.page.getAttribute('#pairingCode', 'title'), err);
      assert.equal(await hub.text('#printerList'), '加载失败：' + err);
    });
  }
});

test('a failing service status is ignored', async (t) => {
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_ws_status: fail('boom'),
      cmd_list_configured_printers: ok([{ device_id: 'usb:1', name: 'Zebra ZD421' }]),
    },
  });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  assert.deepEqual(await refreshCommands(hub), REFRESH_ORDER);
  assert.equal(await hub.text('#pairingCode'), '234 567');
  assert.equal(await hub.text('#printerList .dev-name'), 'Zebra ZD421');
});

test('migration notice', async (t) => {
  const cases = [
    [{ import_failed: true }, 'banner-err', '旧连接导入失败，可手动重新配对。', false],
    [{ import_failed: true, imported: true }, 'banner-err', '旧连接导入失败，可手动重新配对。', false],
    [{ imported: true }, 'banner-ok', '旧连接已自动接管；请退出旧版程序。', true],
    [{}, null, null, null],
  ];
  for (const [flags, kind, text, closable] of cases) {
    await t.test(JSON.stringify(flags), async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_startup_mode: ok({ ...NORMAL_MODE, ...flags }) } });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitForCall('cmd_mark_app_ready');
      assert.equal(await page.isVisible('#migrationBanner'), kind !== null);
      if (kind === null) return;
      assert.ok(await page.evaluate((k) => document.getElementById('migrationBanner').classList.contains(k), kind));
      assert.equal(await hub.text('#migrationText'), text);
      assert.equal(await page.isVisible('#migrationClose'), closable);
      if (closable) {
        await page.click('#migrationClose');
        assert.equal(await page.isVisible('#migrationBanner'), false);
      }
    });
  }
});
