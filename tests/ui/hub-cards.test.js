// Hub cards: service banner and takeover, pairing code, browser grant, identity,
// rename, the self-check card, support's requests for run records and the log dialog.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold, NORMAL_MODE, loadDictionary } = require('./harness');

const browser = useBrowser();

const hubInfo = (extra) => ({
  version: '0.2.33',
  paired: true,
  ws_state: 'running',
  port_owner: null,
  port_takeover: null,
  settle: null,
  ...extra,
});
const wsStatus = (state, owner, takeover) => ok({ state, port_owner: owner || null, port_takeover: takeover || null });
const visible = (page, sel) => page.isVisible(sel);
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((el) => el.textContent));
const dotClass = (page, sel) =>
  page.evaluate((s) => document.querySelector(s).className.match(/dot-(ok|err|warn|off)/)[0], sel);

test('service banner and status dot by state', async (t) => {
  const legacy = { kind: 'own_legacy', pid: 7, name: 'corvane-old', path: null };
  const cases = [
    [
      'own',
      'port_in_use_own',
      null,
      'Corvane 已经在运行了（开机时可能已自动启动）。重复打开不会更好用：关掉这个窗口，用正在运行的那个就行，网页打印由它处理。',
      false,
      false,
    ],
    [
      'legacy',
      'port_in_use_other',
      legacy,
      '网页打印没能启动：旧版 Corvane 还在运行，占着打印通道。点下方按钮关闭旧版并接管打印。',
      true,
      true,
    ],
    [
      'foreign named',
      'port_in_use_other',
      { kind: 'foreign_named', name: 'nginx.exe' },
      '网页打印没能启动：nginx.exe 占用了这台电脑的打印通道。先重启电脑再试；还不行，点下方按钮把诊断发给我们。',
      false,
      true,
    ],
    [
      'foreign unnamed',
      'port_in_use_other',
      { kind: 'foreign_named', name: null },
      '网页打印没能启动：这台电脑上有个程序挡着。先重启电脑再试；还不行，点下方按钮把诊断发给我们。',
      false,
      true,
    ],
    [
      'unknown owner',
      'port_in_use_other',
      null,
      '网页打印没能启动：这台电脑上有个程序挡着。先重启电脑再试；还不行，点下方按钮把诊断发给我们。',
      false,
      true,
    ],
    [
      'failed',
      'failed',
      null,
      '打印服务没有启动成功，网页打印暂时用不了。请从托盘菜单点「退出」完全退出 Corvane，再重新打开。',
      false,
      false,
    ],
    ['running', 'running', null, null, false, false],
  ];
  for (const [label, state, owner, text, takeoverRow, diagRow] of cases) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), {
        replies: {
          cmd_get_hub_info: ok(hubInfo({ ws_state: state, port_owner: owner })),
          cmd_get_ws_status: wsStatus(state, owner),
        },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitForCall('cmd_mark_app_ready');
      assert.equal(await visible(page, '#wsBanner'), text !== null);
      if (text !== null) assert.equal(await hub.text('#wsBannerText'), text);
      assert.equal(await dotClass(page, '#statusDot'), text !== null ? 'dot-err' : 'dot-ok');
      assert.equal(await visible(page, '#takeoverRow'), takeoverRow);
      assert.equal(await visible(page, '#diagRow'), diagRow);
    });
  }
});

test('the service status answer is drawn over the hub information', async (t) => {
  const hub = await openPage(browser(), {
    replies: { cmd_get_hub_info: ok(hubInfo({ ws_state: 'starting' })), cmd_get_ws_status: wsStatus('failed') },
  });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await hub.page.isVisible('#wsBanner'), true);
  assert.match(await hub.text('#wsBannerText'), /^打印服务没有启动成功/);
});

test('a successful takeover swaps the red banner for the green one', async (t) => {
  const legacy = { kind: 'own_legacy', pid: 7, name: 'corvane-old', path: null };
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_hub_info: ok(hubInfo({ ws_state: 'port_in_use_other', port_owner: legacy })),
      cmd_get_ws_status: wsStatus('port_in_use_other', legacy),
      cmd_force_takeover_port: hold(),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await visible(page, '#takeoverDoneBanner'), false);
  await page.click('#takeoverBtn');
  await hub.waitForCall('cmd_force_takeover_port');
  assert.equal(await page.isDisabled('#takeoverBtn'), true);
  await hub.reply('cmd_get_hub_info', ok(hubInfo({ ws_state: 'running', port_takeover: legacy })));
  await hub.reply('cmd_get_ws_status', wsStatus('running', null, legacy));
  await hub.release('cmd_force_takeover_port', ok({ ok: true }));
  await hub.waitFor(() => !document.getElementById('takeoverDoneBanner').hidden);
  assert.equal(await visible(page, '#wsBanner'), false);
  assert.equal(await visible(page, '#takeoverRow'), false);
  assert.equal(await dotClass(page, '#statusDot'), 'dot-ok');
  assert.equal(await page.isDisabled('#takeoverBtn'), false);
  assert.ok(
    (await toastTexts(page)).includes('已接管：旧版 Corvane 已关闭，打印服务由现在这个版本接管，打印机和设置都保留。'),
  );
});

test('a failed takeover shows its error and re-enables the button', async (t) => {
  const legacy = { kind: 'own_legacy', name: 'corvane-old' };
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_hub_info: ok(hubInfo({ ws_state: 'port_in_use_other', port_owner: legacy })),
      cmd_get_ws_status: wsStatus('port_in_use_other', legacy),
      cmd_force_takeover_port: fail('旧版进程结束失败'),
    },
  });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  const refreshes = (await hub.commands()).filter((c) => c === 'cmd_get_hub_info').length;
  await hub.page.click('#takeoverBtn');
  await hub.waitForCall('cmd_get_hub_info', refreshes + 1);
  assert.deepEqual(await toastTexts(hub.page), ['旧版进程结束失败']);
  assert.equal(await hub.page.isDisabled('#takeoverBtn'), false);
});

test('the takeover notice and diagnostics row show while starting and hide once running', async (t) => {
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_startup_mode: ok({ ...NORMAL_MODE, port_takeover: true }),
      cmd_get_hub_info: ok(hubInfo({ ws_state: 'starting' })),
      cmd_get_ws_status: wsStatus('starting'),
      cmd_send_diag_bundle: [hold(), fail('command cmd_send_diag_bundle not found')],
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  assert.equal(await visible(page, '#takeoverNotice'), true);
  assert.equal(await visible(page, '#diagRow'), true);
  assert.equal(await visible(page, '#wsBanner'), false);

  // Clicks while a send runs are ignored.
  await page.click('#diagSendBtn');
  await page.click('#diagSendBtn');
  await hub.waitForCall('cmd_send_diag_bundle');
  assert.equal((await hub.commands()).filter((c) => c === 'cmd_send_diag_bundle').length, 1);
  await hub.release('cmd_send_diag_bundle', ok(null));
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await toastTexts(page), ['诊断已发送，谢谢。']);
  await page.click('#diagSendBtn');
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 2);
  assert.equal((await toastTexts(page))[1], '处理失败：command cmd_send_diag_bundle not found');

  await hub.reply('cmd_get_hub_info', ok(hubInfo({ ws_state: 'running' })));
  await hub.reply('cmd_get_ws_status', wsStatus('running'));
  await page.evaluate(() => refreshStatus());
  assert.equal(await visible(page, '#takeoverNotice'), false);
  assert.equal(await visible(page, '#diagRow'), false);
});

test('a test print refused for the port shows the owner text, never the code', async (t) => {
  const owner = { kind: 'foreign_named', name: 'nginx.exe' };
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_hub_info: ok(hubInfo({ ws_state: 'port_in_use_other', port_owner: owner })),
      cmd_get_ws_status: wsStatus('port_in_use_other', owner),
      cmd_list_configured_printers: ok([{ device_id: 'usb:1', name: 'Zebra ZD421', connection: 'usb', kind: 'label' }]),
      cmd_discover_printers: ok([]),
      cmd_test_print: fail('WS_PORT_IN_USE_OTHER: 本机打印服务端口被占用'),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.click('#printersBlock .block-toggle');
  await page.click('#printerList .printer-row button:has-text("测试打印")');
  await page.click('#confirmOk');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  const texts = await toastTexts(page);
  assert.deepEqual(texts, [
    '测试打印失败：网页打印没能启动：nginx.exe 占用了这台电脑的打印通道。先重启电脑再试；还不行，点下方按钮把诊断发给我们。',
  ]);
  assert.ok(!texts[0].includes('WS_PORT_IN_USE_OTHER'));
});

test('pairing code grouping and copying', async (t) => {
  const cases = [
    ['23456', '23456', '23456'],
    ['234567', '234 567', '234567'],
    ['2345678', '2345678', '2345678'],
  ];
  for (const [code, shown, copied] of cases) {
    await t.test(code, async (st) => {
      const hub = await openPage(browser(), {
        replies: { cmd_get_pairing_code: ok(code) },
        permissions: ['clipboard-read', 'clipboard-write'],
      });
      st.after(() => hub.close());
      const { page } = hub;
      await page.bringToFront();
      await hub.waitForCall('cmd_mark_app_ready');
      assert.equal(await hub.text('#pairingCode'), shown);
      await page.click('#pairCopy');
      await hub.waitFor(() => document.querySelector('.toast'));
      assert.deepEqual(await toastTexts(page), ['配对码已复制']);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copied);
    });
  }
});

test('regenerate disables its button, then shows the new code or the failure', async (t) => {
  const hub = await openPage(browser(), { replies: { cmd_regenerate_pairing_code: hold() } });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  await page.click('#pairRegen');
  await hub.waitForCall('cmd_regenerate_pairing_code');
  assert.equal(await page.isDisabled('#pairRegen'), true);
  assert.equal(await hub.text('#pairRegen'), '生成中…');
  await hub.release('cmd_regenerate_pairing_code', ok('908172'));
  await hub.waitFor(() => !document.getElementById('pairRegen').disabled);
  assert.equal(await hub.text('#pairingCode'), '908 172');
  assert.equal(await hub.text('#pairRegen'), '重新生成');
  assert.deepEqual(await toastTexts(page), [
    '配对码已重新生成，旧码失效，需在网页端用新码重新配对；已配对的浏览器不受影响。',
  ]);

  await hub.reply('cmd_regenerate_pairing_code', fail('配置写入失败'));
  await page.click('.toast');
  await page.click('#pairRegen');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toastTexts(page), ['重新生成失败：配置写入失败']);
  assert.equal(await hub.text('#pairingCode'), '908 172');
  assert.equal(await page.isDisabled('#pairRegen'), false);
});

test('the pairing fact line follows the settle record', async (t) => {
  const at = new Date(2026, 2, 2, 7, 5).getTime();
  const cases = [
    [{ state: 'active', orgName: '北仓', lastConfirmedMs: at }, '本机已绑定：北仓（云端确认 07:05）'],
    [{ state: 'stale', orgName: '北仓', lastConfirmedMs: null }, '本机已绑定：北仓（离线缓存，最后确认 ）'],
    [{ state: 'suspended', orgName: null }, '已挂起：——请在网页端恢复'],
    // Paired or not is the card's head, and "not bound" the identity card's: said once each.
    [{ state: 'something_new' }, ''],
    [{ state: 'unbound' }, ''],
    [null, ''],
  ];
  for (const [settle, text] of cases) {
    await t.test(JSON.stringify(settle), async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_hub_info: ok(hubInfo({ settle })) } });
      st.after(() => hub.close());
      await hub.waitForCall('cmd_mark_app_ready');
      assert.equal(await hub.text('#pairFact'), text);
    });
  }
});

const grant = (origin, org = '北仓', secs = 55) => ok({ origin, org_id: 'o1', org_name: org, expires_in_secs: secs });

test('the grant card raises the window once per new origin, polled every 2 s', async (t) => {
  const hub = await openPage(browser(), {
    clock: true,
    replies: { cmd_get_pending_browser_grant: ok(null), cmd_show_main_window: ok(null) },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitForCall('cmd_mark_app_ready');
  const count = async (cmd) => (await hub.commands()).filter((c) => c === cmd).length;
  assert.equal(await page.isVisible('#grantCard'), false);

  await hub.reply('cmd_get_pending_browser_grant', grant('https://a.example'));
  const polls = await count('cmd_get_pending_browser_grant');
  await page.clock.runFor(2000);
  await hub.waitForCall('cmd_get_pending_browser_grant', polls + 1);
  await hub.waitFor(() => !document.getElementById('grantCard').hidden);
  assert.equal(
    await hub.text('#grantBody'),
    'https://a.example 上的 北仓 页面请求启用这台 Hub 的本机设备（打印机、电子秤、摄像头）。只有你认识这个页面时才点允许。',
  );
  assert.equal(await hub.text('#grantExpires'), '55 秒后自动拒绝');
  await page.clock.runFor(4000);
  await hub.waitForCall('cmd_get_pending_browser_grant', polls + 3);
  assert.equal(await count('cmd_show_main_window'), 1);

  // Polls go on while the window is hidden.
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await hub.reply('cmd_get_pending_browser_grant', grant('https://b.example'));
  await page.clock.runFor(2000);
  await hub.waitFor(() => window.__bridgeStandIn.log.filter((e) => e.cmd === 'cmd_show_main_window').length === 2);
  assert.match(await hub.text('#grantBody'), /^https:\/\/b\.example /);

  // A failing look-up leaves the card as it is; none pending hides it.
  await hub.reply('cmd_get_pending_browser_grant', fail('boom'));
  await page.clock.runFor(2000);
  assert.equal(await page.isVisible('#grantCard'), true);
  await hub.reply('cmd_get_pending_browser_grant', ok(null));
  await page.clock.runFor(2000);
  await hub.waitFor(() => document.getElementById('grantCard').hidden);
});

test('allow and deny send the shown origin and hide the card even when the call fails', async (t) => {
  const cases = [
    ['#grantAllow', true, ok(null)],
    ['#grantDeny', false, ok(null)],
    ['#grantAllow', true, fail('没有待确认的请求（可能已超时或已处理）')],
    ['#grantDeny', false, fail('没有待确认的请求（可能已超时或已处理）')],
  ];
  for (const [sel, allow, reply] of cases) {
    await t.test(sel + ' ' + JSON.stringify(reply), async (st) => {
      const hub = await openPage(browser(), {
        clock: true,
        replies: {
          cmd_get_pending_browser_grant: grant('https://a.example'),
          cmd_show_main_window: ok(null),
          cmd_resolve_browser_grant: reply,
        },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitFor(() => !document.getElementById('grantCard').hidden);
      await hub.reply('cmd_get_pending_browser_grant', ok(null));
      await page.click(sel);
      await hub.waitFor(() => document.getElementById('grantCard').hidden);
      const call = (await hub.calls()).find((c) => c.cmd === 'cmd_resolve_browser_grant');
      assert.deepEqual(call.args, { origin: 'https://a.example', allow });
      assert.equal(await page.locator('.toast').count(), 0);
    });
  }
});

const identity = (extra) => ({
  label: '北仓 · 1 号机',
  shortId: 'hub-1a2b3c4d',
  shortIdIsLocal: false,
  state: 'connected',
  platform: 'Linux',
  version: '0.2.33',
  displayName: '1 号机',
  renameKey: 'bk-1',
  dimensioningLine: null,
  ...extra,
});

test('identity dot and meta line follow the state', async (t) => {
  const cases = [
    [{ state: 'connected' }, 'dot-ok', 'Linux · v0.2.33 · 已连接'],
    [{ state: 'error' }, 'dot-err', 'Linux · v0.2.33 · 异常'],
    [{ state: 'revoking' }, 'dot-off', 'Linux · v0.2.33 · 解绑中'],
    // Not bound is the pairing card's to say; a local short id is shown nowhere either.
    [{ state: 'unbound', shortIdIsLocal: true }, 'dot-off', 'Linux · v0.2.33'],
  ];
  for (const [extra, dot, meta] of cases) {
    await t.test(extra.state, async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_identity_view: ok(identity(extra)) } });
      st.after(() => hub.close());
      await hub.waitFor(() => document.getElementById('identityMeta').textContent !== '');
      assert.equal(await dotClass(hub.page, '#identityDot'), dot);
      assert.equal(await hub.text('#identityMeta'), meta);
      assert.equal(await hub.text('#identityLabel'), '北仓 · 1 号机');
    });
  }
});

test('the dimensioning line of the identity card', async (t) => {
  const cases = [
    [{ enabled: true, station_code: 'ST-01' }, '量方工位 · ST-01'],
    [{ enabled: false, station_code: null }, '量方工位 · 未启用'],
  ];
  for (const [line, text] of cases) {
    const hub = await openPage(browser(), {
      replies: { cmd_get_identity_view: ok(identity({ dimensioningLine: line })) },
    });
    t.after(() => hub.close());
    await hub.waitFor(() => !document.getElementById('identityDim').hidden);
    assert.equal(await hub.text('#identityDim'), text);
  }
});

test('the rename control is offered only where a rename can work', async (t) => {
  for (const [state, offered] of [
    ['unbound', false],
    ['error', false],
    ['revoking', true],
    ['connected', true],
  ]) {
    await t.test(state, async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_identity_view: ok(identity({ state })) } });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitForCall('cmd_get_identity_view');
      await hub.waitFor(() => document.getElementById('identityMeta').textContent !== '');
      assert.equal(await page.isVisible('#renameBtn'), offered);
      // The dialog does not open over a state it cannot save in, whatever calls it.
      await page.evaluate(() => document.getElementById('renameBtn').click());
      assert.equal(await page.isVisible('#renameDialog'), offered);
    });
  }
  // A state that changes after the page drew it takes the control away.
  const hub = await openPage(browser(), { replies: { cmd_get_identity_view: ok(identity()) } });
  t.after(() => hub.close());
  await hub.waitFor(() => !document.getElementById('renameBtn').hidden);
  await hub.reply('cmd_get_identity_view', ok(identity({ state: 'unbound' })));
  await hub.page.evaluate(() => window.refreshStatus());
  await hub.waitFor(() => document.getElementById('renameBtn').hidden);
});

test('rename sends the trimmed text or null with the rename key', async (t) => {
  const cases = [
    ['  2 号机  ', '2 号机'],
    ['   ', null],
  ];
  for (const [typed, sent] of cases) {
    await t.test(JSON.stringify(typed), async (st) => {
      const hub = await openPage(browser(), {
        replies: {
          cmd_get_identity_view: ok(identity()),
          cmd_get_bindings_view: ok({ bindings: [] }),
          cmd_rename_hub: ok({ ok: true }),
        },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitFor(() => document.getElementById('identityMeta').textContent !== '');
      await page.click('#renameBtn');
      assert.equal(await page.inputValue('#renameInput'), '1 号机');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'renameInput');
      const before = (await hub.commands()).filter((c) => c === 'cmd_get_identity_view').length;
      const bindingsBefore = (await hub.commands()).filter((c) => c === 'cmd_get_bindings_view').length;
      await page.fill('#renameInput', typed);
      await page.click('#renameSave');
      await hub.waitFor(() => document.getElementById('renameDialog').hidden);
      const call = (await hub.calls()).find((c) => c.cmd === 'cmd_rename_hub');
      assert.deepEqual(call.args, { bindingKey: 'bk-1', displayName: sent });
      await hub.waitForCall('cmd_get_identity_view', before + 1);
      await hub.waitForCall('cmd_get_bindings_view', bindingsBefore + 1);
      assert.deepEqual(await toastTexts(page), ['名字已更新']);
    });
  }
});

test('the rename input takes 40 characters and a failure stays inside the dialog', async (t) => {
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_identity_view: ok(identity({ renameKey: null })),
      cmd_rename_hub: fail('该条目尚未落册完成（无云端行/凭证），不能改名'),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => document.getElementById('identityMeta').textContent !== '');
  await page.click('#renameBtn');
  await page.fill('#renameInput', '');
  await page.type('#renameInput', 'x'.repeat(45));
  assert.equal(await page.inputValue('#renameInput'), 'x'.repeat(40));
  await page.click('#renameSave');
  await hub.waitFor(() => !document.getElementById('renameError').hidden);
  assert.equal(await hub.text('#renameError'), '该条目尚未落册完成（无云端行/凭证），不能改名');
  assert.equal(await page.isVisible('#renameDialog'), true);
  assert.equal(await page.locator('.toast').count(), 0);
  const call = (await hub.calls()).find((c) => c.cmd === 'cmd_rename_hub');
  assert.deepEqual(call.args, { bindingKey: null, displayName: 'x'.repeat(40) });
  // Cancel and the backdrop close it.
  await page.click('#renameCancel');
  assert.equal(await page.isVisible('#renameDialog'), false);
  await page.click('#renameBtn');
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#renameDialog'), false);
});

test('a language change redraws the cards in the new language', async (t) => {
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_ws_status: wsStatus('failed'),
      cmd_get_identity_view: ok(identity()),
      cmd_list_configured_printers: ok([{ device_id: 'usb:1', name: 'Zebra ZD421', kind: 'label' }]),
      cmd_discover_printers: ok([{ device_id: 'usb:1', state: 'ready' }]),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => document.getElementById('identityMeta').textContent !== '');
  await hub.waitFor(() => document.getElementById('printersCount').textContent === '1 台 · 1 在线');
  await page.selectOption('#langSelect', 'en');
  // One device, in the singular.
  await hub.waitFor(() => document.getElementById('printersCount').textContent === '1 device · 1 online');
  await hub.waitFor(() => document.getElementById('identityMeta').textContent === 'Linux · v0.2.33 · Connected');
  assert.match(await hub.text('#wsBannerText'), /^The print service did not start/);
  assert.equal(await hub.text('#deviceOverview'), '1/1 printers online');
});

// ---- self-check card ----

const report = (items, extra) => ({
  ran_at: '2026-03-02T08:30:00+00:00',
  hub_version: '0.2.33',
  overall: 'warn',
  items,
  ...extra,
});
const item = (key, result, applicable = true, detail = null) => ({
  key,
  result,
  applicable,
  capability: 'global',
  detail,
});
const count = async (hub, cmd) => (await hub.commands()).filter((c) => c === cmd).length;
// Both hub information reads (the refresh cycle's and the card's) answered: the card has decided.
const cardDecided = (hub) =>
  hub.waitFor(() => window.__bridgeStandIn.log.filter((e) => e.cmd === 'cmd_get_hub_info' && e.settled).length >= 2);
const selfcheckRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#selfcheckItems .selfcheck-row')].map((row) => ({
      dot: row.querySelector('.dot').className.match(/dot-(ok|err|warn|off)/)[0],
      lines: [...row.children].map((c) => c.textContent),
    })),
  );

test('the self-check card runs at start only without a report of the running version', async (t) => {
  const cases = [
    ['no report', ok(null), 1],
    ['a failed read', fail('读不到'), 1],
    ['another version', ok(report([], { hub_version: '0.2.32' })), 1],
    ['the running version', ok(report([])), 0],
  ];
  for (const [label, stored, runs] of cases) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), {
        replies: {
          cmd_get_selfcheck_state: stored,
          // The refresh cycle's read answers; the card's waits.
          cmd_get_hub_info: [ok(hubInfo()), hold()],
          cmd_run_selfcheck: ok(report([item('clock', 'pass')])),
        },
      });
      st.after(() => hub.close());
      await hub.waitForCall('cmd_get_hub_info', 2);
      assert.equal(
        await hub.text('#selfcheckSum'),
        runs && label !== 'another version' ? '尚未自检' : '0 OK · 0 项待处理',
      );
      await hub.release('cmd_get_hub_info', ok(hubInfo()));
      await cardDecided(hub);
      if (runs) await hub.waitFor(() => document.getElementById('selfcheckSum').textContent === '1 OK · 0 项待处理');
      assert.equal(await count(hub, 'cmd_run_selfcheck'), runs);
    });
  }
});

test('the self-check card counts applicable items and explains each row', async (t) => {
  const items = [
    item('os_baseline', 'pass', true, '<b>Debian 12</b>'),
    item('printer:usb:p1', 'warn', true, 'not_found'),
    item('network', 'fail', false, 'unreachable'),
    item('clock', 'warn', true, 'offset=-1500ms'),
    item('clock', 'pass', true, '-2s'),
    item('storage', 'pass', true, '3221225472'),
    item('cloud_link', 'skipped_timeout'),
    item('pdfium', 'na', false),
    item('<img src=x onerror="window.__pwned=1">', 'fail', true, 'check_error'),
  ];
  const hub = await openPage(browser(), { replies: { cmd_get_selfcheck_state: ok(report(items)) } });
  t.after(() => hub.close());
  const { page } = hub;
  await cardDecided(hub);
  const fix = (base) => page.evaluate((b) => t('selfcheck.fix.' + b), base);
  assert.equal(await hub.text('#selfcheckSum'), '3 OK · 4 项待处理');
  assert.equal(await dotClass(page, '#selfcheckSum .selfcheck-ok-dot'), 'dot-ok');
  assert.equal(await dotClass(page, '#selfcheckSum .selfcheck-fix-dot'), 'dot-err');
  assert.match(await hub.text('#selfcheckLastRun'), /^上次自检：2026-03-02 \d\d:30$/);
  assert.deepEqual(await selfcheckRows(page), [
    { dot: 'dot-ok', lines: ['系统版本 — 正常', '<b>Debian 12</b>'] },
    { dot: 'dot-warn', lines: ['打印机 — 注意', '打印机不可用：没有找到这台设备', await fix('printer')] },
    { dot: 'dot-off', lines: ['自检项 — 不适用'] },
    { dot: 'dot-warn', lines: ['电脑时间 — 注意', '电脑时间不准：与标准时间相差约 1.5 秒', await fix('clock')] },
    { dot: 'dot-ok', lines: ['电脑时间 — 正常', '与标准时间相差约 2.0 秒'] },
    { dot: 'dot-ok', lines: ['录像磁盘空间 — 正常', '可用 3.00 GB'] },
    { dot: 'dot-warn', lines: ['云端连接 — 超时未完成', '检查超时，稍后重新自检试试'] },
    { dot: 'dot-off', lines: ['标签打印组件（poppler） — 不适用', '这台电脑不打印文档，用不到这个组件'] },
    { dot: 'dot-err', lines: ['自检项 — 异常', '检查没通过：检查时出错', await fix('generic')] },
  ]);
  // Outside texts stay text.
  assert.equal(await page.locator('#selfcheckBlock b, #selfcheckBlock img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the second dot of the self-check summary', async (t) => {
  const cases = [
    ['nothing left to fix', [item('clock', 'pass'), item('ffmpeg', 'fail', false)], '1 OK · 0 项待处理', 'dot-ok'],
    ['a warning only', [item('clock', 'pass'), item('ffmpeg', 'warn')], '1 OK · 1 项待处理', 'dot-warn'],
    ['a failure', [item('clock', 'warn'), item('ffmpeg', 'fail')], '0 OK · 2 项待处理', 'dot-err'],
  ];
  for (const [label, items, summary, dot] of cases) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_selfcheck_state: ok(report(items)) } });
      st.after(() => hub.close());
      await cardDecided(hub);
      assert.equal(await hub.text('#selfcheckSum'), summary);
      assert.equal(await dotClass(hub.page, '#selfcheckSum .selfcheck-fix-dot'), dot);
    });
  }
});

test('a rerun disables its button, and a failure is written into the summary', async (t) => {
  const hub = await openPage(browser(), {
    replies: { cmd_get_selfcheck_state: ok(report([item('clock', 'pass')])), cmd_run_selfcheck: hold() },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await cardDecided(hub);
  const open = await page.evaluate(() => document.getElementById('selfcheckBlock').classList.contains('open'));
  await page.click('#selfcheckRerun');
  await hub.waitForCall('cmd_run_selfcheck');
  assert.equal(await hub.text('#selfcheckSum'), '正在自检…');
  assert.equal(await page.isDisabled('#selfcheckRerun'), true);
  await hub.release('cmd_run_selfcheck', fail('自检没跑完：超时'));
  await hub.waitFor(() => !document.getElementById('selfcheckRerun').disabled);
  assert.equal(await hub.text('#selfcheckSum'), '自检没跑完：超时');
  assert.equal((await selfcheckRows(page)).length, 1); // the last report stays listed

  await page.click('#selfcheckRerun');
  await hub.waitForCall('cmd_run_selfcheck', 2);
  await hub.release('cmd_run_selfcheck', ok(report([item('clock', 'fail'), item('ffmpeg', 'pass')])));
  await hub.waitFor(() => document.getElementById('selfcheckSum').textContent === '1 OK · 1 项待处理');
  assert.equal((await selfcheckRows(page)).length, 2);
  // Results never open or close the card.
  assert.equal(await page.evaluate(() => document.getElementById('selfcheckBlock').classList.contains('open')), open);
});

// ---- support's requests for run records ----

const requestCards = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#diagRequests .diag-card')].map((card) => ({
      id: card.getAttribute('data-request'),
      text: [...card.querySelectorAll('.card-title, p')].map((p) => p.textContent),
    })),
  );
const NOTE = '<img src=x onerror="window.__pwned=1">打印机老是卡纸';

test('pending requests become cards polled every 15 s that never answer by themselves', async (t) => {
  const hub = await openPage(browser(), {
    clock: true,
    replies: {
      cmd_get_diag_bundle_pending: ok([
        { id: 'r1', hours: 6, note: NOTE },
        { id: 'r2', requested_at: '2026-03-02T08:00:00Z' },
      ]),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => document.querySelectorAll('#diagRequests .diag-card').length === 2);
  assert.equal(await page.isVisible('#diagRequests'), true);
  assert.deepEqual(await requestCards(page), [
    {
      id: 'r1',
      text: [
        '客服想看看这台电脑的运行记录',
        '客服想看这台电脑最近 6 小时的运行记录，帮你排查打印问题。只包含设备运行记录，不包含标签内容和地址信息。',
        '客服留言：' + NOTE,
      ],
    },
    {
      id: 'r2',
      text: [
        '客服想看看这台电脑的运行记录',
        '客服想看这台电脑最近 24 小时的运行记录，帮你排查打印问题。只包含设备运行记录，不包含标签内容和地址信息。',
      ],
    },
  ]);
  assert.equal(await page.locator('#diagRequests img').count(), 0);
  const polls = await count(hub, 'cmd_get_diag_bundle_pending');
  await page.clock.runFor(3 * 15000);
  await hub.waitForCall('cmd_get_diag_bundle_pending', polls + 3);
  assert.equal(await count(hub, 'cmd_respond_diag_bundle'), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The last request answered elsewhere: the cards go.
  await hub.reply('cmd_get_diag_bundle_pending', ok([]));
  await page.clock.runFor(15000);
  await hub.waitFor(() => document.getElementById('diagRequests').hidden);
});

test('a request for one hour of run records says the hour in the singular where the language has one', async (t) => {
  const { HUB_I18N } = loadDictionary();
  const wants = {
    zh: '客服想看这台电脑最近 1 小时的运行记录',
    en: 'the last hour',
    es: 'la última hora',
    pt: 'da última hora',
    fr: 'de la dernière heure',
    ja: '直近 1 時間',
  };
  for (const [lang, want] of Object.entries(wants)) {
    await t.test(lang, async (st) => {
      const hub = await openPage(browser(), {
        storage: { 'quillory-hub-lang': lang },
        replies: {
          cmd_get_diag_bundle_pending: ok([
            { id: 'r1', hours: 1 },
            { id: 'r2', hours: 1200 },
          ]),
        },
      });
      st.after(() => hub.close());
      await hub.waitFor(() => document.querySelectorAll('#diagRequests .diag-card').length === 2);
      const [one, many] = (await requestCards(hub.page)).map((card) => card.text[1]);
      assert.ok(one.includes(want), one);
      assert.doesNotMatch(one, /\b1 (hours|horas|heures)\b/);
      const thousands = new Intl.NumberFormat(lang).format(1200);
      assert.equal(many, HUB_I18N[lang]['diag.desc'].replace('{hours}', thousands));
    });
  }
});

test('approving or declining answers the request and polls the list again', async (t) => {
  const cases = [
    ['approve', '.diag-approve', true, '已上传运行记录，谢谢配合。'],
    ['decline', '.diag-decline', false, '已拒绝，这次不会上传任何内容。'],
  ];
  for (const [label, selector, approved, toast] of cases) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), {
        replies: {
          cmd_get_diag_bundle_pending: ok([
            { id: 'r1', hours: 12 },
            { id: 'r2', hours: 24 },
          ]),
          cmd_respond_diag_bundle: hold(),
        },
      });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitFor(() => document.querySelectorAll('#diagRequests .diag-card').length === 2);
      await page.click(`#diagRequests [data-request="r1"] ${selector}`);
      await hub.waitForCall('cmd_respond_diag_bundle');
      assert.equal(await page.isDisabled(`#diagRequests [data-request="r1"] ${selector}`), true);
      assert.equal(await page.isDisabled('#diagRequests [data-request="r2"] .diag-approve'), false);
      const polls = await count(hub, 'cmd_get_diag_bundle_pending');
      // The request stays listed until the list no longer returns it.
      assert.deepEqual(
        (await requestCards(page)).map((c) => c.id),
        ['r1', 'r2'],
      );
      await hub.reply('cmd_get_diag_bundle_pending', ok([{ id: 'r2', hours: 24 }]));
      await hub.release('cmd_respond_diag_bundle', ok(null));
      await hub.waitForCall('cmd_get_diag_bundle_pending', polls + 1);
      await hub.waitFor(() => document.querySelectorAll('#diagRequests .diag-card').length === 1);
      assert.deepEqual(
        (await requestCards(page)).map((c) => c.id),
        ['r2'],
      );
      const call = (await hub.calls()).find((c) => c.cmd === 'cmd_respond_diag_bundle');
      assert.deepEqual(call.args, { requestId: 'r1', approved });
      assert.deepEqual(await toastTexts(page), [toast]);
    });
  }
});

test('a failed answer shows the error and keeps the request', async (t) => {
  const hub = await openPage(browser(), {
    replies: {
      cmd_get_diag_bundle_pending: ok([{ id: 'r1', hours: 12 }]),
      cmd_respond_diag_bundle: fail('诊断包上传失败: 网络不通'),
    },
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => document.querySelectorAll('#diagRequests .diag-card').length === 1);
  const polls = await count(hub, 'cmd_get_diag_bundle_pending');
  await page.click('#diagRequests .diag-approve');
  await hub.waitForCall('cmd_get_diag_bundle_pending', polls + 1);
  await hub.waitFor(() => !document.querySelector('#diagRequests .diag-approve').disabled);
  assert.deepEqual(await toastTexts(page), ['处理失败：诊断包上传失败: 网络不通']);
  assert.deepEqual(
    (await requestCards(page)).map((c) => c.id),
    ['r1'],
  );
});

// ---- log dialog ----

const LOG_LINES = [
  '2026-03-02 09:00:00.000 INFO  quillory_corvane: Corvane 启动',
  '2026-03-02 09:00:01.000 DEBUG quillory_corvane::printer: 打印机 p1 就绪',
  '2026-03-02 09:00:02.000 WARN  quillory_corvane::printer: Printer p1 slow',
  '2026-03-02 09:00:03.000 ERROR quillory_corvane::ws: <b>boom</b> printer gone',
];
const logReplies = (extra) => ({
  cmd_get_log_tail: ok(LOG_LINES),
  cmd_get_log_path: ok('/home/desk/.quillory-hub/hub.log'),
  ...extra,
});
// A page after a normal start with the log dialog opened and its tail read.
async function openLog(t, options) {
  const hub = await openPage(browser(), options);
  t.after(() => hub.close());
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.page.click('#logBtn');
  await hub.waitForCall('cmd_get_log_tail');
  return hub;
}
const logText = (page) =>
  page.evaluate(() => ({
    text: document.getElementById('logArea').textContent,
    marks: [...document.querySelectorAll('#logArea mark')].map((m) => m.textContent),
    count: document.getElementById('logCount').textContent,
  }));

test('the log dialog loads the tail and the path and filters by word and level', async (t) => {
  const hub = await openLog(t, { replies: logReplies() });
  const { page } = hub;
  await hub.waitFor(() => document.getElementById('logCount').textContent === '命中 4 / 共 4 行');
  assert.equal(await page.isVisible('#logDialog'), true);
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_get_log_tail').args, { lines: 200 });
  assert.equal(await hub.text('#logPath'), '日志文件：/home/desk/.quillory-hub/hub.log');
  assert.equal((await logText(page)).text, LOG_LINES.join('\n'));
  assert.equal(await page.locator('#logArea b').count(), 0); // markup in a line stays text

  const cases = [
    ['information keeps DEBUG lines', '', 'info', [0, 1], [], '命中 2 / 共 4 行'],
    ['warnings', '', 'warning', [2], [], '命中 1 / 共 4 行'],
    ['errors', '', 'error', [3], [], '命中 1 / 共 4 行'],
    [
      'a trimmed word in any case',
      '  PRINTER ',
      'all',
      [1, 2, 3],
      ['printer', 'printer', 'Printer', 'printer'],
      '命中 3 / 共 4 行',
    ],
    ['word and level together', 'printer', 'error', [3], ['printer'], '命中 1 / 共 4 行'],
    ['markup as a search word', '<b>', 'all', [3], ['<b>'], '命中 1 / 共 4 行'],
  ];
  for (const [label, word, level, lines, marks, countLine] of cases) {
    await t.test(label, async () => {
      await page.fill('#logSearch', word);
      await page.selectOption('#logLevel', level);
      assert.deepEqual(await logText(page), {
        text: lines.map((i) => LOG_LINES[i]).join('\n'),
        marks,
        count: countLine,
      });
      assert.equal(await page.locator('#logArea b').count(), 0);
    });
  }
  await page.fill('#logSearch', 'nothing like this');
  await page.selectOption('#logLevel', 'all');
  assert.deepEqual(await logText(page), { text: '没有符合条件的日志行', marks: [], count: '命中 0 / 共 4 行' });

  await page.click('#logClose');
  assert.equal(await page.isVisible('#logDialog'), false);
});

test('an empty or unreadable log says so in the text area', async (t) => {
  const cases = [
    ['empty', ok([]), '（日志为空）'],
    ['unreadable', fail('hub.log: 权限不够'), '读取日志失败：hub.log: 权限不够'],
  ];
  for (const [label, tail, shown] of cases) {
    await t.test(label, async (st) => {
      const hub = await openLog(st, { replies: logReplies({ cmd_get_log_tail: tail }) });
      await hub.waitFor(() => document.getElementById('logCount').textContent !== '');
      assert.deepEqual(await logText(hub.page), { text: shown, marks: [], count: '命中 0 / 共 0 行' });
    });
  }
});

test('one matching line is counted in the singular where the language has one', async (t) => {
  const { HUB_I18N } = loadDictionary();
  const singular = { zh: false, en: true, es: true, pt: true, fr: true, ja: false };
  for (const [lang, one] of Object.entries(singular)) {
    await t.test(lang, async (st) => {
      const hub = await openLog(st, { replies: logReplies(), storage: { 'quillory-hub-lang': lang } });
      const d = HUB_I18N[lang];
      await hub.waitFor(() => document.getElementById('logCount').textContent !== '');
      await hub.page.selectOption('#logLevel', 'error');
      const want = d[one ? 'log.matchCountOne' : 'log.matchCount'].replace('{hit}', '1').replace('{total}', '4');
      await hub.waitFor((w) => document.getElementById('logCount').textContent === w, want);
      if (lang === 'en') assert.equal(await hub.text('#logCount'), '1 of 4 lines matches');
    });
  }
});

test('copy takes every loaded line and refresh reloads them', async (t) => {
  const hub = await openLog(t, { replies: logReplies(), permissions: ['clipboard-read', 'clipboard-write'] });
  const { page } = hub;
  await hub.waitFor(() => document.getElementById('logCount').textContent === '命中 4 / 共 4 行');
  await page.selectOption('#logLevel', 'error');
  await page.click('#logCopy');
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await toastTexts(page), ['日志已复制']);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LOG_LINES.join('\n'));

  await hub.reply('cmd_get_log_tail', ok(LOG_LINES.slice(0, 1)));
  await page.click('#logRefresh');
  await hub.waitFor(() => document.getElementById('logCount').textContent === '命中 0 / 共 1 行');
  assert.equal(await count(hub, 'cmd_get_log_tail'), 2);
});

test('download saves the whole log under a dated name, and a failed read saves nothing', async (t) => {
  const countUrls = () => {
    const made = URL.createObjectURL.bind(URL);
    window.__blobUrls = 0;
    URL.createObjectURL = (blob) => {
      window.__blobUrls += 1;
      return made(blob);
    };
  };
  const full = LOG_LINES.join('\n') + '\n更早的一行 ✓\n';
  const hub = await openLog(t, {
    clock: true,
    replies: logReplies({ cmd_get_full_log_text: [fail('hub.log: 读不到'), ok(full)] }),
    initScripts: [countUrls],
  });
  const { page } = hub;

  await page.click('#logDownload');
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await toastTexts(page), ['读取日志失败：hub.log: 读不到']);
  assert.equal(await page.evaluate(() => window.__blobUrls), 0);

  await page.fill('#logSearch', 'no line has this'); // filters do not touch the download
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#logDownload')]);
  const now = await page.evaluate(() => {
    const d = new Date();
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
  });
  assert.equal(download.suggestedFilename(), `corvane-log-${now}.log`);
  assert.match(download.url(), /^blob:/);
  const saved = require('node:fs').readFileSync(await download.path(), 'utf8');
  assert.equal(saved, full);
  await hub.waitFor(() => [...document.querySelectorAll('.toast')].some((el) => el.textContent === '日志文件已下载'));
  assert.deepEqual((await hub.calls()).filter((c) => c.cmd === 'cmd_get_full_log_text').length, 2);
});

test('when the file cannot be saved the whole log goes to the clipboard', async (t) => {
  const refuseBlobs = () => {
    URL.createObjectURL = () => {
      throw new Error('blob URLs are off');
    };
  };
  const full = LOG_LINES.join('\n') + '\n';
  const hub = await openLog(t, {
    replies: logReplies({ cmd_get_full_log_text: ok(full) }),
    initScripts: [refuseBlobs],
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const { page } = hub;
  await page.click('#logDownload');
  await hub.waitFor(() => document.querySelectorAll('.toast').length === 1);
  assert.deepEqual(await toastTexts(page), ['日志已复制']);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), full);
});
