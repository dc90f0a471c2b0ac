// Device section and printer cards: presence, counts, order, paper, test print,
// detail dialog and the printer setup.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold, loadDictionary } = require('./harness');

const browser = useBrowser();

const zebra = {
  device_id: 'usb:0a5f:0166:Z1',
  name: 'Zebra ZD421',
  model: 'ZD421',
  connection: 'usb',
  address: 'Z1',
  kind: 'label',
  is_default: true,
  is_default_document: false,
  paper: { w_in: 4, h_in: 6 },
};
const laser = {
  device_id: 'cups:HP_M404',
  name: 'HP M404',
  model: null,
  connection: 'cups',
  address: 'HP_M404',
  kind: 'document',
  is_default: false,
  is_default_document: false,
  paper: null,
};
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((el) => el.textContent));
const count = async (hub, cmd) => (await hub.commands()).filter((c) => c === cmd).length;

async function open(replies, options = {}) {
  const hub = await openPage(browser(), { replies: { cmd_discover_printers: ok([]), ...replies }, ...options });
  await hub.waitForCall('cmd_mark_app_ready');
  return hub;
}

async function openBlock(hub, id = 'printersBlock') {
  await hub.page.click('#' + id + ' .block-toggle');
}

test('presence, counts and the overview line', async (t) => {
  const hub = await open({
    cmd_list_configured_printers: ok([zebra, laser]),
    cmd_discover_printers: ok([
      { device_id: zebra.device_id, state: 'ready' },
      { device_id: laser.device_id, state: 'offline' },
    ]),
    cmd_list_configured_scales: ok([
      { device_id: 'scale:1', name: 'Scale A', family: 'hid', port: '1', is_default: true },
    ]),
    cmd_discover_scales: ok([]),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.waitFor(() => document.getElementById('printersCount').textContent === '2 台 · 1 在线');
  assert.equal(await hub.text('#scalesCount'), '1 台 · 0 在线');
  assert.equal(await hub.text('#devicesSum'), '3 台 · 1 在线');
  assert.equal(await hub.text('#deviceOverview'), '1/2 台打印机在线 · 0/1 台电子秤在线');
  assert.equal(await hub.text('#printersSum'), '· Zebra ZD421');
  const dots = await page.evaluate(() =>
    [...document.querySelectorAll('[data-printer-dot]')].map((d) => [d.className, d.title]),
  );
  assert.deepEqual(dots, [
    ['dot dot-ok', '在线'],
    ['dot dot-off', '离线'],
  ]);
  await openBlock(hub);
  const groups = await page.evaluate(() =>
    [...document.querySelectorAll('#printerList .group-title')].map((g) => g.textContent),
  );
  assert.deepEqual(groups, ['标签打印机（1）', '普通打印机（1）']);
});

test('a failed discovery leaves the dots grey; no device hides the overview', async (t) => {
  const hub = await open({ cmd_list_configured_printers: ok([zebra]), cmd_discover_printers: fail('boom') });
  t.after(() => hub.close());
  await hub.waitForCall('cmd_discover_printers');
  assert.equal(await hub.text('#printersCount'), '1 台 · 0 在线');
  const empty = await open({});
  t.after(() => empty.close());
  assert.equal(await empty.text('#devicesSum'), '');
  assert.equal(await empty.page.isVisible('#deviceOverview'), false);
  assert.equal(await empty.text('#printersCount'), '');
});

test('blocks with devices come before empty ones', async (t) => {
  const scale = { device_id: 'scale:1', name: 'Scale A', family: 'hid', port: '1', is_default: true };
  // Without a camera state the camera card is hidden and counts no camera; the edge computer
  // always counts as having devices.
  const camera = { device: '', discoveredDevices: [{ id: '/dev/video1', label: 'Desk Cam', kind: 'uvc' }], status: {} };
  const cases = [
    [[], [], null, ['edgeBlock', 'printersBlock', 'scalesBlock', 'camerasBlock']],
    [[zebra], [], null, ['printersBlock', 'edgeBlock', 'scalesBlock', 'camerasBlock']],
    [[], [scale], null, ['scalesBlock', 'edgeBlock', 'printersBlock', 'camerasBlock']],
    [[zebra], [scale], null, ['printersBlock', 'scalesBlock', 'edgeBlock', 'camerasBlock']],
    [[], [], camera, ['camerasBlock', 'edgeBlock', 'printersBlock', 'scalesBlock']],
    [[zebra], [], camera, ['printersBlock', 'camerasBlock', 'edgeBlock', 'scalesBlock']],
  ];
  for (const [printers, scales, state, order] of cases) {
    const hub = await open({
      cmd_list_configured_printers: ok(printers),
      cmd_list_configured_scales: ok(scales),
      cmd_discover_scales: ok([]),
      cmd_get_lumetra_state: state ? ok(state) : undefined,
    });
    t.after(() => hub.close());
    const label = JSON.stringify([printers.length, scales.length, !!state]);
    await hub.waitFor(() => window.__bridgeStandIn.log.every((e) => e.settled !== null));
    const shown = await hub.page.evaluate(() =>
      [...document.querySelectorAll('#devicesSection > .block')].map((b) => b.id),
    );
    assert.deepEqual(shown, order, label);
  }
});

test('an empty block offers the add-device pane', async (t) => {
  const hub = await open({ cmd_list_configured_printers: ok([]) });
  t.after(() => hub.close());
  const { page } = hub;
  await openBlock(hub);
  assert.match(await hub.text('#printerList'), /^暂无设备添加设备$/);
  await page.click('#printerList button.primary');
  assert.equal(await page.isVisible('#addDeviceDialog'), true);
  assert.equal(await hub.text('#addDeviceTitle'), '打印机 · 添加设备');
  assert.equal(await page.isVisible('#panePrinters'), true);
  assert.equal(await page.isVisible('#paneScales'), false);
  await page.mouse.click(3, 3);
  assert.equal(await page.isVisible('#addDeviceDialog'), false);
});

test('setup not done opens the printer pane at start', async (t) => {
  const hub = await open({ cmd_get_setup_done: ok(false) });
  t.after(() => hub.close());
  assert.equal(await hub.page.isVisible('#panePrinters'), true);
});

async function choosePaper(hub, value, promptAnswer) {
  if (promptAnswer !== undefined) {
    hub.page.once('dialog', (d) => (promptAnswer === null ? d.dismiss() : d.accept(promptAnswer)));
  }
  await hub.page.selectOption('#printerList .paper-select', value);
}

test('custom paper: 4 × 6 becomes 4 by 6, 4x is refused, cancelling restores', async (t) => {
  const hub = await open({
    cmd_list_configured_printers: ok([{ ...zebra, paper: { w_in: 4, h_in: 3 } }]),
    cmd_get_paper_change_impact: ok({ cloudUnfit: 0, spoolPending: 0 }),
    cmd_set_printer_paper: ok([zebra]),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await openBlock(hub);
  assert.equal(await page.inputValue('#printerList .paper-select'), '4x3');

  await choosePaper(hub, 'custom', '4x');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toastTexts(page), ['尺寸格式不对，请按 宽x高 填写，如 4x6']);
  assert.equal(await page.inputValue('#printerList .paper-select'), '4x3');

  await choosePaper(hub, 'custom', null);
  assert.equal(await page.inputValue('#printerList .paper-select'), '4x3');
  assert.equal(await count(hub, 'cmd_get_paper_change_impact'), 0);

  await choosePaper(hub, 'custom', ' 4 × 6 ');
  await hub.waitFor(() => !document.getElementById('confirmDialog').hidden);
  assert.equal(
    await hub.text('#confirmMessage'),
    '把「Zebra ZD421」的当前装纸换成 4x6 吗？请先确认打印机里装的真是这种纸。\n' +
      '这台电脑上没有等着用这台打印机的任务。\n' +
      '云端待打任务都不需要更大的纸。',
  );
  await page.click('#confirmOk');
  await hub.waitForCall('cmd_set_printer_paper');
  const calls = await hub.calls();
  assert.deepEqual(calls.find((c) => c.cmd === 'cmd_get_paper_change_impact').args, {
    deviceId: zebra.device_id,
    wIn: 4,
    hIn: 6,
  });
  assert.deepEqual(calls.find((c) => c.cmd === 'cmd_set_printer_paper').args, {
    deviceId: zebra.device_id,
    wIn: 4,
    hIn: 6,
  });
  await hub.waitFor(() => document.querySelector('.toast-success'));
  assert.ok((await toastTexts(page)).includes('当前装纸已切换：4x6'));
  assert.equal(await page.inputValue('#printerList .paper-select'), '4x6');
});

test('the paper warning says what the hub found: counts, nulls and a failed check', async (t) => {
  const cloud = '还有 2 个云端待打任务需要更大的纸，换纸后它们将打不了（会在打印中心标出来）。';
  const spool = '系统打印队列里还有 3 个没打完的任务，换纸后请留意。';
  const none = '这台电脑上没有等着用这台打印机的任务。';
  const fits = '云端待打任务都不需要更大的纸。';
  const noCloud = '这台电脑还没有连接云端，没有云端任务在等。';
  const cloudUnknown = '暂时查不到云端待打任务是否需要更大的纸，换纸后请留意打印结果。';
  const spoolUnknown = '暂时查不到系统打印队列里有没有没打完的任务，换纸后请留意打印结果。';
  const unknown = '暂时查不到有没有待打任务受影响，换纸后请留意打印结果。';
  // [the hub's answer, whether the station is paired, the lines under the question]
  const cases = [
    [ok({ cloudUnfit: 0, spoolPending: 0 }), true, [none, fits]],
    [ok({ cloudUnfit: 2, spoolPending: 3 }), true, [spool, cloud]],
    [ok({ cloudUnfit: null, spoolPending: 3 }), true, [spool, cloudUnknown]],
    [ok({ cloudUnfit: null, spoolPending: 0 }), false, [none, noCloud]],
    [ok({ cloudUnfit: 2, spoolPending: null }), true, [spoolUnknown, cloud]],
    [fail('command cmd_get_paper_change_impact not found'), true, [unknown]],
  ];
  for (const [impact, paired, warning] of cases) {
    await t.test(`${JSON.stringify(impact)}, ${paired ? 'paired' : 'not paired'}`, async (st) => {
      const hub = await open({
        cmd_list_configured_printers: ok([zebra]),
        cmd_get_paper_change_impact: impact,
        cmd_get_hub_info: ok({ paired, ws_state: 'running', version: '0.2.33' }),
      });
      st.after(() => hub.close());
      await openBlock(hub);
      await choosePaper(hub, '3x2');
      await hub.waitFor(() => !document.getElementById('confirmDialog').hidden);
      const lines = (await hub.page.locator('#confirmMessage').evaluate((el) => el.innerText)).split('\n');
      assert.deepEqual(lines, ['把「Zebra ZD421」的当前装纸换成 3x2 吗？请先确认打印机里装的真是这种纸。', ...warning]);
      // Cancel restores the selection and changes nothing.
      await hub.page.click('#confirmCancel');
      assert.equal(await hub.page.inputValue('#printerList .paper-select'), '4x6');
      assert.equal(await count(hub, 'cmd_set_printer_paper'), 0);
    });
  }
});

test('one waiting job is named in the singular where the language has one', async (t) => {
  const { HUB_I18N } = loadDictionary();
  const singular = { zh: false, en: true, es: true, pt: true, fr: true, ja: false };
  for (const [lang, one] of Object.entries(singular)) {
    await t.test(lang, async (st) => {
      const hub = await open(
        {
          cmd_list_configured_printers: ok([zebra]),
          cmd_get_paper_change_impact: ok({ cloudUnfit: 1, spoolPending: 1 }),
          cmd_get_hub_info: ok({ paired: true, ws_state: 'running', version: '0.2.33' }),
        },
        { storage: { 'quillory-hub-lang': lang } },
      );
      st.after(() => hub.close());
      const d = HUB_I18N[lang];
      const form = (key) => d[one ? key + 'One' : key].replace('{n}', '1');
      await openBlock(hub);
      await choosePaper(hub, '3x2');
      await hub.waitFor(() => !document.getElementById('confirmDialog').hidden);
      const lines = (await hub.page.locator('#confirmMessage').evaluate((el) => el.innerText)).split('\n');
      assert.deepEqual(lines.slice(1), [form('status.paperWarnSpool'), form('status.paperWarnCloud')]);
      if (lang === 'en') assert.doesNotMatch(lines.join(' '), /\b1 (unfinished|waiting cloud) jobs\b/);
      await hub.page.click('#confirmCancel');
    });
  }
});

test('undeclared paper is set without a check; a failure restores the selection', async (t) => {
  const hub = await open({ cmd_list_configured_printers: ok([zebra]), cmd_set_printer_paper: fail('纸张尺寸不对') });
  t.after(() => hub.close());
  await openBlock(hub);
  await choosePaper(hub, '');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_set_printer_paper').args, {
    deviceId: zebra.device_id,
    wIn: null,
    hIn: null,
  });
  assert.equal(await count(hub, 'cmd_get_paper_change_impact'), 0);
  assert.deepEqual(await toastTexts(hub.page), ['切换装纸失败：纸张尺寸不对']);
  assert.equal(await hub.page.inputValue('#printerList .paper-select'), '4x6');
});

test('paper options: current value, presets of the kind, and rounding', async (t) => {
  const odd = { ...laser, paper: { w_in: 8.2666, h_in: 11 } };
  const hub = await open({ cmd_list_configured_printers: ok([odd]) });
  t.after(() => hub.close());
  await openBlock(hub);
  const options = await hub.page.evaluate(() =>
    [...document.querySelectorAll('#printerList .paper-select option')].map((o) => o.textContent),
  );
  assert.deepEqual(options, ['未声明', '8.27x11', '8.5x11', '8.27x11.69', '自定义…']);
});

test('the test print times out by kind', async (t) => {
  const cases = [
    [zebra, 30000, '给「Zebra ZD421」打一张测试标签？'],
    [laser, 125000, '给「HP M404」打一张测试页？'],
  ];
  for (const [printer, ms, question] of cases) {
    await t.test(printer.kind, async (st) => {
      const hub = await open({ cmd_list_configured_printers: ok([printer]), cmd_test_print: hold() }, { clock: true });
      st.after(() => hub.close());
      const { page } = hub;
      await openBlock(hub);
      await page.click('#printerList button:has-text("测试打印")');
      assert.equal(await hub.text('#confirmMessage'), question);
      await page.click('#confirmOk');
      await hub.waitForCall('cmd_test_print');
      const btn = page.locator('#printerList button:has-text("发送中…")');
      assert.equal(await btn.isDisabled(), true);
      await page.clock.runFor(ms - 1);
      assert.equal(await page.locator('.toast').count(), 0);
      await page.clock.runFor(1);
      await hub.waitFor(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(page), [
        '测试打印失败：打印机长时间没有回应，测试打印已超时。请检查打印机是否开机、已连接。',
      ]);
      assert.equal(await page.locator('#printerList button:has-text("测试打印")').isDisabled(), false);
    });
  }
});

test('a USB access refusal sets the hint flag and shows the Linux hint; success clears it', async (t) => {
  const hub = await open({
    cmd_list_configured_printers: ok([zebra]),
    cmd_test_print: fail('USB_DRIVER_WINUSB_REQUIRED'),
    cmd_open_binding_site: ok(null),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await openBlock(hub);
  assert.equal(await page.locator('#printerList .driver-hint').count(), 0);
  await page.click('#printerList button:has-text("测试打印")');
  await page.click('#confirmOk');
  await hub.waitFor(() => document.querySelector('#printerList .driver-hint'));
  assert.equal(
    await page.evaluate((id) => localStorage.getItem('quillory.hub.driverHint.' + id), zebra.device_id),
    '1',
  );
  const hint = await hub.text('#printerList .driver-hint');
  assert.match(hint, /^这台打印机需要开放 USB 访问权限才能打印。 查看 USB 权限设置指引 添加 udev 规则/);
  const toasts = await toastTexts(page);
  assert.deepEqual(toasts, ['测试打印失败：这台打印机需要开放 USB 访问权限才能打印。']);

  // The link leaves through the program and does not open the detail dialog.
  await page.click('#printerList .driver-hint a');
  await hub.waitForCall('cmd_open_binding_site');
  const url = (await hub.calls()).find((c) => c.cmd === 'cmd_open_binding_site').args.url;
  assert.match(url, /^https:\/\//);
  assert.equal(await page.isVisible('#printerDialog'), false);
  assert.equal(page.url(), 'https://hub.test/index.html');

  await hub.reply('cmd_test_print', ok(null));
  await page.click('#printerList button:has-text("测试打印")');
  await page.click('#confirmOk');
  await hub.waitFor(() => !document.querySelector('#printerList .driver-hint'));
  assert.equal(
    await page.evaluate((id) => localStorage.getItem('quillory.hub.driverHint.' + id), zebra.device_id),
    null,
  );
});

test('the driver hint needs a USB printer and the stored flag', async (t) => {
  const flagged = {
    ['quillory.hub.driverHint.' + zebra.device_id]: '1',
    ['quillory.hub.driverHint.' + laser.device_id]: '1',
  };
  const hub = await open({ cmd_list_configured_printers: ok([zebra, laser]) }, { storage: flagged });
  t.after(() => hub.close());
  await openBlock(hub);
  const hints = await hub.page.evaluate(() =>
    [...document.querySelectorAll('#printerList .printer-row')].map((r) => !!r.querySelector('.driver-hint')),
  );
  assert.deepEqual(hints, [true, false]);
});

test('set default, change kind and remove draw the returned list', async (t) => {
  const laserDefault = { ...laser, is_default_document: true };
  const hub = await open({
    cmd_list_configured_printers: ok([zebra, laser]),
    cmd_set_default_document_printer: ok([zebra, laserDefault]),
    cmd_set_printer_kind: ok([{ ...zebra, kind: 'document', is_default: false }, laserDefault]),
    cmd_remove_printer: ok([laserDefault]),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await openBlock(hub);
  await page.click('#printerList button:has-text("设为默认普通打印机")');
  await hub.waitFor(() => document.querySelector('.toast'));
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_set_default_document_printer').args, {
    deviceId: laser.device_id,
  });
  assert.deepEqual(await toastTexts(page), ['已设为默认普通打印机']);
  assert.equal(await page.locator('#printerList .tag-default').count(), 2);

  await page.click('.toast');
  await page.click('#printerList button:has-text("改为普通")');
  await hub.waitFor(() => document.querySelector('.toast'));
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_set_printer_kind').args, {
    deviceId: zebra.device_id,
    kind: 'document',
  });
  assert.deepEqual(await toastTexts(page), [
    '打印机类型已更新（它原来是该类型的默认打印机，默认已取消，需要的话请重新设置）',
  ]);

  await page.click('.toast');
  await page.locator('#printerList .printer-row').first().locator('button:has-text("移除")').click();
  assert.equal(await hub.text('#confirmMessage'), '确定要移除「Zebra ZD421」吗？移除后需要重新添加才能使用。');
  await page.click('#confirmOk');
  await hub.waitFor(() => document.querySelector('.toast'));
  assert.deepEqual(await toastTexts(page), ['已移除「Zebra ZD421」']);
  assert.equal(await hub.text('#printersCount'), '1 台 · 0 在线');
});

test('the detail dialog, and a printer gone from it', async (t) => {
  const hub = await open({ cmd_list_configured_printers: ok([zebra, laser]) });
  t.after(() => hub.close());
  const { page } = hub;
  await openBlock(hub);
  await page.locator('#printerList .printer-row .dev-name').nth(1).click();
  assert.equal(await page.isVisible('#printerDialog'), true);
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll('#printerDetail > div')].map((d) => d.textContent),
  );
  assert.deepEqual(rows, [
    '名称',
    'HP M404',
    '型号',
    '—',
    '连接方式',
    '系统打印队列',
    '地址',
    'HP_M404',
    '类型',
    '普通打印机',
    '默认普通打印机',
    '否',
    '状态',
    '已配置',
  ]);
  assert.equal(await hub.text('#printerDetailKind'), '改为标签');

  // The list changes under the open dialog.
  await hub.reply('cmd_list_configured_printers', ok([zebra]));
  await page.evaluate(() => refreshStatus());
  const refreshes = await count(hub, 'cmd_get_hub_info');
  await page.click('#printerDetailTest');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toastTexts(page), ['设备已不存在，请刷新列表后重试。']);
  assert.equal(await page.isVisible('#printerDialog'), false);
  await hub.waitForCall('cmd_get_hub_info', refreshes + 1);
  assert.equal(await count(hub, 'cmd_test_print'), 0);
});

// ---------------------------------------------------------------------------
// Printer setup

async function openSetup(replies) {
  const hub = await open(replies);
  await hub.page.click('#printersBlock .block-add');
  await hub.waitFor(() => document.querySelector('#wizList .wiz-row, #wizList .muted'));
  return hub;
}

test('manual address: accepted and refused', async (t) => {
  const refused = ['300.1.1.1', '10.0.0.5:0', '10.0.0.5:65536', '10.0.0', '10.0.0.5:abc', 'printer.local'];
  const hub = await openSetup({
    cmd_list_configured_printers: ok([]),
    cmd_register_printer: ok(null),
    cmd_prune_unselected_printers: ok([]),
    cmd_complete_setup: ok(null),
  });
  t.after(() => hub.close());
  const { page } = hub;
  for (const address of refused) {
    await page.fill('#wizManual', address);
    await page.click('#wizManualAdd');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toastTexts(page), ['IP 地址格式不对，请填写如 192.168.1.50 或 192.168.1.50:9100'], address);
    await page.click('.toast');
  }
  assert.equal(await hub.text('#wizSummary'), '还没有选择打印机');
  for (const [address, kind] of [
    ['10.0.0.5', 'label'],
    [' 192.168.1.50:65535 ', 'document'],
  ]) {
    // The manual kind picker chooses the kind of the printer added next.
    await page.check(`#wizManualKind input[value="${kind}"]`);
    await page.fill('#wizManual', address);
    await page.click('#wizManualAdd');
    assert.equal(await page.inputValue('#wizManual'), '');
  }
  assert.equal(
    await hub.text('#wizSummary'),
    '网络打印机 10.0.0.5 · 标签打印机网络打印机 192.168.1.50:65535 · 普通打印机',
  );
  await page.click('#wizDone');
  await hub.waitForCall('cmd_complete_setup');
  const registered = (await hub.calls()).filter((c) => c.cmd === 'cmd_register_printer').map((c) => c.args);
  assert.deepEqual(registered, [
    { deviceId: 'net:10.0.0.5:9100', name: '网络打印机 10.0.0.5', isDefault: false, kind: 'label' },
    { deviceId: 'net:192.168.1.50:65535', name: '网络打印机 192.168.1.50:65535', isDefault: false, kind: 'document' },
  ]);
});

test('finish registers in order, prunes, sets the label default, then completes setup', async (t) => {
  const discovered = [
    {
      device_id: 'usb:0a5f:00d1:Q9',
      name: 'Zebra ZT230',
      connection: 'usb',
      address: 'Q9',
      kind: null,
      state: 'ready',
    },
  ];
  const hub = await openSetup({
    cmd_list_configured_printers: ok([zebra, laser]),
    cmd_discover_printers: ok(discovered),
    cmd_register_printer: ok(null),
    cmd_prune_unselected_printers: ok(['HP M404']),
    cmd_set_default_label_printer: ok([]),
    cmd_complete_setup: ok(null),
  });
  t.after(() => hub.close());
  const { page } = hub;
  const rows = page.locator('#wizList .wiz-row');
  assert.equal(await rows.count(), 3);
  // Configured printers start ticked with their flags.
  assert.equal(await hub.text('#wizSummary'), 'Zebra ZD421（默认） · 标签打印机HP M404 · 普通打印机');
  assert.equal(await page.isVisible('#wizWinusb'), true);
  await rows.nth(1).locator('.wiz-tick').uncheck();
  assert.equal(
    await hub.text('#wizRemoveWarn'),
    '本次没有勾选下面这些打印机，点「完成」后会把它们从这台电脑移除：HP M404',
  );
  // The default radio on the unticked new printer ticks it and takes the default.
  await rows.nth(2).locator('input[name="wizDefault"]').check();
  assert.equal(await hub.text('#wizSummary'), 'Zebra ZD421 · 标签打印机Zebra ZT230（默认） · 标签打印机');

  const before = (await hub.calls()).length;
  await page.click('#wizDone');
  await hub.waitFor(() => document.getElementById('addDeviceDialog').hidden);
  const calls = (await hub.calls()).slice(before);
  const steps = calls.filter(
    (c) =>
      c.cmd !== 'cmd_get_pairing_code' &&
      !c.cmd.startsWith('cmd_get_') &&
      c.cmd.startsWith('cmd_') &&
      ![
        'cmd_list_configured_printers',
        'cmd_discover_printers',
        'cmd_list_scale_presets',
        'cmd_list_configured_scales',
        'cmd_discover_scales',
      ].includes(c.cmd),
  );
  assert.deepEqual(
    steps.map((c) => [c.cmd, c.args]),
    [
      ['cmd_register_printer', { deviceId: zebra.device_id, name: 'Zebra ZD421', isDefault: false, kind: 'label' }],
      ['cmd_register_printer', { deviceId: 'usb:0a5f:00d1:Q9', name: 'Zebra ZT230', isDefault: true, kind: 'label' }],
      ['cmd_prune_unselected_printers', { keepIds: [zebra.device_id, 'usb:0a5f:00d1:Q9'] }],
      ['cmd_set_default_label_printer', { deviceId: 'usb:0a5f:00d1:Q9' }],
      ['cmd_complete_setup', {}],
    ],
  );
  for (let i = 1; i < steps.length; i++) assert.ok(steps[i].started > steps[i - 1].settled, steps[i].cmd);
  // The refresh cycle runs after the dialog closes.
  await hub.waitFor(() => window.__bridgeStandIn.log.filter((e) => e.cmd === 'cmd_get_pairing_code').length >= 2);
});

test('a kind picked in the setup is what gets registered', async (t) => {
  const discovered = [
    { device_id: 'cups:Brother', name: 'Brother HL', connection: 'cups', address: 'Brother', state: 'ready' },
  ];
  const hub = await openSetup({
    cmd_list_configured_printers: ok([]),
    cmd_discover_printers: ok(discovered),
    cmd_register_printer: hold(),
  });
  t.after(() => hub.close());
  const { page } = hub;
  const row = page.locator('#wizList .wiz-row').first();
  // Guessed from the name: not a label printer.
  assert.equal(await row.locator('input[value="document"]').isChecked(), true);
  await row.locator('.wiz-tick').check();
  await row.locator('input[value="label"]').check();
  assert.equal(await hub.text('#wizSummary'), 'Brother HL · 标签打印机');
  await page.click('#wizDone');
  await hub.waitForCall('cmd_register_printer');
  assert.equal(await hub.text('#wizDone'), '正在完成…');
  assert.equal((await hub.calls()).find((c) => c.cmd === 'cmd_register_printer').args.kind, 'label');
});

test('a missing kind stops the finish; a failed step stays in the pane', async (t) => {
  const hub = await openSetup({
    cmd_list_configured_printers: ok([zebra]),
    cmd_register_printer: fail('device_id 格式须为 usb:…'),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await page.evaluate(() => {
    wiz.selection.forEach((entry) => (entry.kind = null));
  });
  await page.click('#wizDone');
  assert.equal(await hub.text('#wizFinishError'), '请为每台勾选的打印机选好类型（标签打印机或普通打印机）。');
  assert.equal(await count(hub, 'cmd_register_printer'), 0);

  await page.evaluate(() => {
    wiz.selection.forEach((entry) => (entry.kind = 'label'));
  });
  await page.click('.toast');
  await page.click('#wizDone');
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.equal(await hub.text('#wizFinishError'), '完成设置失败：device_id 格式须为 usb:…');
  assert.equal(
    (await toastTexts(page))[0],
    '完成设置失败：device_id 格式须为 usb:…\n请检查打印机后重试；仍不行可以先关掉这个窗口，稍后从「添加设备」重新设置。',
  );
  assert.equal(await page.isVisible('#addDeviceDialog'), true);
  assert.equal(await count(hub, 'cmd_prune_unselected_printers'), 0);
  assert.equal(await page.isDisabled('#wizDone'), false);
});

test('search failures in the setup', async (t) => {
  const hub = await openSetup({ cmd_list_configured_printers: ok([]), cmd_discover_printers: fail('lpstat 不可用') });
  t.after(() => hub.close());
  assert.equal(await hub.text('#wizMessage'), '搜索失败：lpstat 不可用');
  assert.equal(await hub.text('#wizList'), '没有找到打印机');
});

test('a rescan ticks an unticked configured printer again, without taking a default chosen meanwhile', async (t) => {
  const discovered = [
    {
      device_id: 'net:10.0.0.9:9100',
      name: 'Label net',
      connection: 'net',
      address: '10.0.0.9:9100',
      kind: 'label',
      state: 'ready',
    },
  ];
  const hub = await openSetup({ cmd_list_configured_printers: ok([zebra]), cmd_discover_printers: ok(discovered) });
  t.after(() => hub.close());
  const { page } = hub;
  const rows = page.locator('#wizList .wiz-row');
  await rows.nth(0).locator('.wiz-tick').uncheck();
  await rows.nth(1).locator('input[name="wizDefault"]').check();
  assert.equal(await hub.text('#wizSummary'), 'Label net（默认） · 标签打印机');
  const searches = await count(hub, 'cmd_discover_printers');
  await page.click('#wizRescan');
  await hub.waitForCall('cmd_discover_printers', searches + 1);
  await hub.waitFor(() => document.getElementById('wizRescan').textContent === '重新搜索');
  assert.equal(await hub.text('#wizSummary'), 'Label net（默认） · 标签打印机Zebra ZD421 · 标签打印机');
  assert.equal(await page.isVisible('#wizRemoveWarn'), false);
});

test('the manual address field carries its placeholder', async (t) => {
  const hub = await openSetup({ cmd_list_configured_printers: ok([]) });
  t.after(() => hub.close());
  assert.equal(
    await hub.page.getAttribute('#wizManual', 'placeholder'),
    '网络打印机 IP，如 192.168.1.50 或 192.168.1.50:9100',
  );
});
