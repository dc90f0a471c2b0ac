// Scale block: readings, previews, the watchdog, presence, the add-scale pane and
// the serial form.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold } = require('./harness');

const browser = useBrowser();

const hidScale = {
  device_id: 'scale:0b67:555e',
  name: 'Bench HID',
  port: '0b67:555e',
  baud: 9600,
  protocol: 'hid',
  family: 'hid',
  data_bits: 8,
  parity: 'none',
  stop_bits: 1,
  is_default: true,
  unit_hint: null,
};
const serialScale = {
  device_id: 'scale-ser:1a86:7523:AB1',
  name: 'Floor',
  port: '/dev/ttyUSB0',
  baud: 9600,
  protocol: 'toledo_continuous',
  family: 'serial',
  data_bits: 7,
  parity: 'even',
  stop_bits: 1,
  is_default: false,
  unit_hint: null,
};
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((el) => el.textContent));
const count = async (hub, cmd) => (await hub.commands()).filter((c) => c === cmd).length;

async function open(replies, options = {}) {
  const hub = await openPage(browser(), {
    replies: {
      cmd_list_scale_presets: fail('command cmd_list_scale_presets not found'),
      cmd_list_configured_scales: ok([hidScale, serialScale]),
      cmd_discover_scales: ok([]),
      ...replies,
    },
    ...options,
  });
  await hub.waitForCall('cmd_mark_app_ready');
  await hub.page.click('#scalesBlock .block-toggle');
  return hub;
}

const row = (hub, i) => hub.page.locator('#scaleList .scale-row').nth(i);

test('configured rows', async (t) => {
  const hub = await open({});
  t.after(() => hub.close());
  const lines = await hub.page.evaluate(() =>
    [...document.querySelectorAll('#scaleList .scale-row')].map((r) => [
      r.querySelector('.dev-detail').textContent,
      [...r.querySelectorAll('button')].map((b) => b.textContent),
    ]),
  );
  assert.deepEqual(lines, [
    ['USB 秤 · 0b67:555e · 默认秤', ['测读', '实时预览', '移除']],
    ['串口秤 · Mettler Toledo 连续输出 · /dev/ttyUSB0', ['测读', '实时预览', '设为默认', '设置', '移除']],
  ]);
  assert.equal(await hub.text('#scalesSum'), '· Bench HID');
});

test('weights are shown in g below 1000 after rounding, else in kg', async (t) => {
  const cases = [
    [999.96, true, '1.00 kg（稳定）'],
    [999.94, false, '999.9 g（称重中…）'],
    [1234.5, true, '1.23 kg（稳定）'],
    [0, true, '0.0 g（稳定）'],
  ];
  const hub = await open({ cmd_scale_test_read: cases.map(([g, stable]) => ok({ weight_g: g, unit: 'g', stable })) });
  t.after(() => hub.close());
  const weight = row(hub, 0).locator('.scale-weight');
  assert.equal(await weight.textContent(), '—');
  for (const [g, , text] of cases) {
    const before = await count(hub, 'cmd_scale_test_read');
    await row(hub, 0).locator('button:has-text("测读")').click();
    await hub.waitForCall('cmd_scale_test_read', before + 1);
    await hub.waitFor(() => !document.querySelector('#scaleList button[disabled]'));
    assert.equal(await weight.textContent(), text, String(g));
  }
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_scale_test_read').args, {
    deviceId: hidScale.device_id,
  });
});

test('a test read sets the dot: green with a weight, amber when none came, also over a found port', async (t) => {
  const hub = await open({
    cmd_discover_scales: ok([{ device_id: serialScale.device_id, family: 'serial', connection: 'serial' }]),
    cmd_scale_test_read: [
      fail(JSON.stringify({ code: 'scale_no_data', message: '秤没有发来读数' })),
      ok({ weight_g: 12, unit: 'g', stable: true }),
      ok({ weight_g: null, unit: 'g', stable: false }),
    ],
  });
  t.after(() => hub.close());
  const dot = row(hub, 1).locator('.dot');
  const weight = row(hub, 1).locator('.scale-weight');
  const steps = [
    ['dot-warn', '上次读取没有得到重量', '—'],
    ['dot-ok', '收到了重量', '12.0 g（稳定）'],
    ['dot-warn', '上次读取没有得到重量', '—'],
  ];
  assert.match(await dot.getAttribute('class'), /dot-off/);
  assert.equal(await dot.getAttribute('title'), '还没读到重量');
  for (const [i, [cls, title, shown]] of steps.entries()) {
    await row(hub, 1).locator('button:has-text("测读")').click();
    await hub.waitForCall('cmd_scale_test_read', i + 1);
    await hub.waitFor(() => !document.querySelector('#scaleList button[disabled]'));
    assert.match(await dot.getAttribute('class'), new RegExp(cls), String(i));
    assert.equal(await dot.getAttribute('title'), title, String(i));
    assert.equal(await weight.textContent(), shown, String(i));
  }
  assert.equal(await hub.text('#scalesCount'), '2 台 · 0 在线');
});

test('a command silent for 8 s shows the time-out text, never the code', async (t) => {
  const cases = [
    ['cmd_scale_test_read', '测读', '读取重量失败：电子秤没有响应，这次操作已取消。请确认秤还连着，再试一次。'],
    ['cmd_start_scale_preview', '实时预览', '电子秤没有响应，这次操作已取消。请确认秤还连着，再试一次。'],
  ];
  for (const [cmd, label, toast] of cases) {
    await t.test(cmd, async (st) => {
      const hub = await open({ [cmd]: hold() }, { clock: true });
      st.after(() => hub.close());
      const { page } = hub;
      await row(hub, 0).locator(`button:has-text("${label}")`).click();
      await hub.waitForCall(cmd);
      await page.clock.runFor(7999);
      assert.equal(await page.locator('.toast').count(), 0);
      await page.clock.runFor(1);
      await hub.waitFor(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(page), [toast]);
      assert.ok(!(await page.content()).includes('SCALE_CMD_TIMEOUT'));
    });
  }
});

test('other scale errors are shown as they came', async (t) => {
  const hub = await open({ cmd_scale_test_read: fail('找不到这台电子秤，请先添加这台秤') });
  t.after(() => hub.close());
  await row(hub, 0).locator('button:has-text("测读")').click();
  await hub.waitFor(() => document.querySelector('.toast-error'));
  assert.deepEqual(await toastTexts(hub.page), ['读取重量失败：找不到这台电子秤，请先添加这台秤']);
});

test('preview toggles and events update the row; only the default scale updates the header', async (t) => {
  const hub = await open({ cmd_start_scale_preview: ok(null), cmd_stop_scale_preview: ok(null) });
  t.after(() => hub.close());
  const { page } = hub;
  await row(hub, 1).locator('button:has-text("实时预览")').click();
  await hub.waitFor(() => [...document.querySelectorAll('#scaleList button')].some((b) => b.textContent === '关预览'));
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_start_scale_preview').args, {
    deviceId: serialScale.device_id,
  });

  await hub.emit('scale-preview', {
    device_id: serialScale.device_id,
    weight_g: 2500,
    unit: 'g',
    stable: true,
    state: 'ready',
  });
  assert.equal(await row(hub, 1).locator('.scale-weight').textContent(), '2.50 kg（稳定）');
  assert.equal(await hub.text('#scalesSum'), '· Bench HID');

  await hub.emit('scale-preview', {
    device_id: serialScale.device_id,
    weight_g: null,
    unit: null,
    stable: null,
    state: 'overload',
  });
  assert.equal(await row(hub, 1).locator('.scale-weight').textContent(), '2.50 kg（稳定）');
  assert.equal(await row(hub, 1).locator('.scale-state').textContent(), '超载了');

  await hub.emit('scale-preview', {
    device_id: hidScale.device_id,
    weight_g: 812.3,
    unit: 'g',
    stable: false,
    state: 'error',
  });
  assert.equal(await hub.text('#scalesSum'), '· Bench HID · 812.3 g（称重中…）');
  assert.equal(await row(hub, 0).locator('.scale-state').textContent(), '读不到数');

  await row(hub, 1).locator('button:has-text("关预览")').click();
  await hub.waitForCall('cmd_stop_scale_preview');
  await hub.waitFor(
    () => [...document.querySelectorAll('#scaleList button')].filter((b) => b.textContent === '实时预览').length === 2,
  );
});

test('a dot is green while weights come and for a USB scale discovery finds; a bare serial port stays grey', async (t) => {
  const hub = await open(
    {
      cmd_discover_scales: ok([
        {
          device_id: serialScale.device_id,
          name: 'Floor',
          connection: 'serial',
          address: '/dev/ttyUSB0',
          state: 'ready',
          family: 'serial',
        },
      ]),
    },
    { clock: true },
  );
  t.after(() => hub.close());
  const { page } = hub;
  const dots = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#scaleList .scale-row .dot')].map((d) => d.className.split(' ')[1]),
    );
  // The serial port exists, but nothing behind it was weighed: no green dot for it.
  assert.deepEqual(await dots(), ['dot-off', 'dot-off']);
  assert.equal(await hub.text('#scalesCount'), '2 台 · 0 在线');
  await hub.emit('scale-preview', { device_id: hidScale.device_id, weight_g: 10, stable: true, state: 'ready' });
  await hub.emit('scale-preview', { device_id: serialScale.device_id, weight_g: 20, stable: true, state: 'ready' });
  assert.deepEqual(await dots(), ['dot-ok', 'dot-ok']);
  assert.equal(await hub.text('#scalesCount'), '2 台 · 2 在线');
  await page.clock.runFor(59000);
  assert.deepEqual(await dots(), ['dot-ok', 'dot-ok']);
  await page.clock.runFor(2000 + 20000);
  assert.deepEqual(await dots(), ['dot-off', 'dot-off']);
  assert.equal(await hub.text('#scalesCount'), '2 台 · 0 在线');
  // Recomputed from cached data: no command was needed.
  assert.equal(await count(hub, 'cmd_list_configured_scales'), 1);
  // A USB scale discovery finds is the device itself: present without a weight.
  await hub.reply('cmd_discover_scales', ok([{ device_id: hidScale.device_id, family: 'hid', connection: 'usb' }]));
  await page.evaluate(() => window.refreshStatus());
  await hub.waitFor(() => document.querySelector('#scaleList .scale-row .dot').className.includes('dot-ok'));
  assert.equal(await hub.text('#deviceOverview'), '1/2 台电子秤在线');
});

test('a scale load failure shows in the scale block only', async (t) => {
  const hub = await open({
    cmd_discover_scales: fail('枚举失败'),
    cmd_list_configured_printers: ok([{ device_id: 'usb:1', name: 'Zebra ZD421', kind: 'label' }]),
  });
  t.after(() => hub.close());
  assert.equal(await hub.text('#scaleList'), '加载失败：枚举失败');
  assert.equal(await hub.text('#printerList .dev-name'), 'Zebra ZD421');
  assert.equal(await hub.text('#scalesCount'), '');
});

test('set default and remove (stopping a running preview first)', async (t) => {
  const hub = await open({
    cmd_set_default_scale: ok(null),
    cmd_start_scale_preview: ok(null),
    cmd_stop_scale_preview: ok(null),
    cmd_remove_scale: ok(null),
  });
  t.after(() => hub.close());
  const { page } = hub;
  const loads = await count(hub, 'cmd_list_configured_scales');
  await row(hub, 1).locator('button:has-text("设为默认")').click();
  await hub.waitForCall('cmd_list_configured_scales', loads + 1);
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_set_default_scale').args, {
    deviceId: serialScale.device_id,
  });

  await row(hub, 1).locator('button:has-text("实时预览")').click();
  await hub.waitFor(() => [...document.querySelectorAll('#scaleList button')].some((b) => b.textContent === '关预览'));
  await row(hub, 1).locator('button:has-text("移除")').click();
  assert.equal(await hub.text('#confirmMessage'), '确定要移除「Floor」吗？');
  await page.click('#confirmOk');
  await hub.waitForCall('cmd_list_configured_scales', loads + 2);
  const cmds = (await hub.commands()).filter((c) => c === 'cmd_stop_scale_preview' || c === 'cmd_remove_scale');
  assert.deepEqual(cmds, ['cmd_stop_scale_preview', 'cmd_remove_scale']);
});

const discovered = [
  {
    device_id: 'scale:0b67:7777',
    name: 'New HID',
    connection: 'usb',
    address: '0b67:7777',
    state: 'ready',
    family: 'hid',
  },
  {
    device_id: 'scale-ser:COM3',
    name: 'Port scale',
    connection: 'serial',
    address: 'COM3',
    state: 'ready',
    family: 'serial',
  },
  {
    device_id: 'scale-ser:1a86:7523',
    name: 'Adapter scale',
    connection: 'serial',
    address: '/dev/ttyUSB1',
    state: 'ready',
    family: 'serial',
  },
  {
    device_id: hidScale.device_id,
    name: 'Bench HID',
    connection: 'usb',
    address: '0b67:555e',
    state: 'ready',
    family: 'hid',
  },
];

async function openPane(replies, options) {
  const hub = await open({ cmd_discover_scales: ok(discovered), ...replies }, options);
  await hub.page.click('#scalesBlock .block-add');
  await hub.waitFor(() => document.querySelector('#addScaleList .scale-row, #addScaleList .muted'));
  return hub;
}

test('the add-scale pane lists new scales with the port-drift note for one colon only', async (t) => {
  const hub = await openPane({});
  t.after(() => hub.close());
  assert.equal(await hub.text('#addDeviceTitle'), '电子秤 · 添加设备');
  const rows = await hub.page.evaluate(() =>
    [...document.querySelectorAll('#addScaleList .scale-row')].map((r) => [
      r.querySelector('.dev-name').textContent,
      r.querySelector('.dev-detail').textContent,
      !!r.textContent.includes('按插口认的'),
    ]),
  );
  assert.deepEqual(rows, [
    ['New HID', 'USB 秤 · 0b67:7777', false],
    ['Port scale', '串口秤 · COM3', true],
    ['Adapter scale', '串口秤 · /dev/ttyUSB1', false],
  ]);
});

test('adding an HID scale registers its entry at once, and the pane closes once it is listed', async (t) => {
  const hub = await openPane({ cmd_register_scale: ok(null), cmd_list_configured_scales: ok([]) }, { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  await hub.reply('cmd_list_configured_scales', ok([{ ...hidScale, device_id: 'scale:0b67:7777' }]));
  await page.locator('#addScaleList .scale-row').first().locator('button').click();
  await hub.waitForCall('cmd_register_scale');
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_register_scale').args, {
    entry: {
      device_id: 'scale:0b67:7777',
      name: 'New HID',
      port: '0b67:7777',
      baud: 9600,
      protocol: 'hid',
      family: 'hid',
      data_bits: 8,
      parity: 'none',
      stop_bits: 1,
      is_default: true,
      unit_hint: null,
    },
  });
  await hub.waitFor(() => document.querySelectorAll('#scaleList .scale-row').length === 1);
  assert.equal(await page.isVisible('#addDeviceDialog'), true);
  await page.clock.runFor(600);
  assert.equal(await page.isVisible('#addDeviceDialog'), false);
});

test('the add-scale watch stops after 20 s', async (t) => {
  const hub = await openPane({}, { clock: true });
  t.after(() => hub.close());
  const { page } = hub;
  await page.clock.runFor(20400);
  await hub.reply('cmd_list_configured_scales', ok([hidScale, serialScale, { ...hidScale, device_id: 'scale:x' }]));
  await page.evaluate(() => reloadScales());
  await page.clock.runFor(1200);
  assert.equal(await page.isVisible('#addDeviceDialog'), true);
});

test('the serial form collects the entry', async (t) => {
  const cases = [
    [
      '  Bench 2  ',
      'toledo_continuous',
      '',
      {
        name: 'Bench 2',
        protocol: 'toledo_continuous',
        baud: 9600,
        data_bits: 7,
        parity: 'even',
        stop_bits: 1,
        unit_hint: null,
      },
    ],
    [
      '   ',
      'nci',
      'kg',
      { name: 'Port scale', protocol: 'nci', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1, unit_hint: 'kg' },
    ],
  ];
  for (const [typed, protocol, unit, expected] of cases) {
    await t.test(protocol, async (st) => {
      const hub = await openPane({
        cmd_register_scale: ok(null),
        cmd_scale_probe_read: ok({ weight_g: 1500, unit: 'g', stable: true }),
      });
      st.after(() => hub.close());
      const { page } = hub;
      const paneRow = page.locator('#addScaleList .scale-row').nth(1);
      await paneRow.locator('button:has-text("添加")').click();
      const form = paneRow.locator('.serial-form');
      const selects = form.locator('select');
      assert.equal(await selects.nth(0).inputValue(), 'generic_ascii');
      await form.locator('input').fill(typed);
      await selects.nth(0).selectOption(protocol);
      await selects.nth(5).selectOption(unit);
      await form.locator('button:has-text("测读")').click();
      await hub.waitForCall('cmd_scale_probe_read');
      await hub.waitFor(() => document.querySelector('.probe-weight').textContent !== '');
      assert.equal(await form.locator('.probe-weight').textContent(), '1.50 kg（稳定）');
      await form.locator('button:has-text("保存")').click();
      await hub.waitForCall('cmd_register_scale');
      const entry = { device_id: 'scale-ser:COM3', port: 'COM3', family: 'serial', is_default: false, ...expected };
      const calls = await hub.calls();
      const sent = calls.find((c) => c.cmd === 'cmd_register_scale').args.entry;
      assert.deepEqual(sent, entry);
      assert.deepEqual(calls.find((c) => c.cmd === 'cmd_scale_probe_read').args.entry, sent);
    });
  }
});

test('presets: the program table with its name keys, or the fallback when listing fails', async (t) => {
  const programPresets = ok([
    { code: 'generic_ascii', name_key: 'scale.proto.cas', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
    { code: 'weird', baud: 2400, data_bits: 7, parity: 'odd', stop_bits: 2 },
  ]);
  const cases = [
    [
      fail('command cmd_list_scale_presets not found'),
      [
        '通用 ASCII（连续输出）',
        'Mettler Toledo 连续输出',
        'NCI（Brecknell/Avery）',
        'CAS 连续输出',
        'A&D 连续输出',
        '自定义 ASCII',
      ],
    ],
    [
      ok([]),
      [
        '通用 ASCII（连续输出）',
        'Mettler Toledo 连续输出',
        'NCI（Brecknell/Avery）',
        'CAS 连续输出',
        'A&D 连续输出',
        '自定义 ASCII',
      ],
    ],
    [programPresets, ['CAS 连续输出', 'weird']],
  ];
  for (const [reply, names] of cases) {
    await t.test(JSON.stringify(reply).slice(0, 40), async (st) => {
      const hub = await open({ cmd_list_scale_presets: reply });
      st.after(() => hub.close());
      await row(hub, 1).locator('button:has-text("设置")').click();
      const options = await hub.page.evaluate(() =>
        [...document.querySelectorAll('#scaleList .serial-form select')[0].options].map((o) => o.textContent),
      );
      assert.deepEqual(options, names);
    });
  }
});

test('the settings form of a configured serial scale saves and reloads', async (t) => {
  const hub = await open({ cmd_register_scale: ok(null) });
  t.after(() => hub.close());
  const { page } = hub;
  await row(hub, 1).locator('button:has-text("设置")').click();
  const form = row(hub, 1).locator('.serial-form');
  const values = await form.evaluate((f) => [...f.querySelectorAll('select')].map((s) => s.value));
  assert.deepEqual(values, ['toledo_continuous', '9600', '7', 'even', '1', '']);
  const loads = await count(hub, 'cmd_list_configured_scales');
  await form.locator('button:has-text("保存")').click();
  await hub.waitForCall('cmd_list_configured_scales', loads + 1);
  assert.deepEqual((await hub.calls()).find((c) => c.cmd === 'cmd_register_scale').args.entry, {
    device_id: serialScale.device_id,
    name: 'Floor',
    port: '/dev/ttyUSB0',
    baud: 9600,
    protocol: 'toledo_continuous',
    family: 'serial',
    data_bits: 7,
    parity: 'even',
    stop_bits: 1,
    is_default: false,
    unit_hint: null,
  });
  assert.deepEqual(await toastTexts(page), ['已保存']);
});
