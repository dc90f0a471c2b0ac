// Station view: records, output channels and settings panels.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, ok, fail, loadDictionary } = require('./harness');
const {
  stationStatus,
  dispatchView,
  settings,
  historyRow,
  openStation,
  settled,
  pickPanel,
  callsOf,
  toasts,
} = require('./station-fixtures');

const browser = useBrowser();

const visible = (page, sel) => page.isVisible(sel);
const rowsOnPage = (n, extra) => Array.from({ length: n }, (_, i) => historyRow({ client_ref: 'c-' + i, ...extra }));
const cellTexts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#stRecRows tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
  );

async function clickAndSettle(hub, selector) {
  const before = (await hub.calls()).length;
  await hub.page.click(selector);
  await hub.waitFor((n) => window.__bridgeStandIn.log.length > n, before);
  await settled(hub);
}

test('records panel: loading, paging and filters', async (t) => {
  const hub = await openStation(browser(), {
    cmd_dimensioning_history_page: ok({ rows: rowsOnPage(20), matched: 45 }),
  });
  t.after(() => hub.close());
  const { page } = hub;
  const pageArgs = async () => (await callsOf(hub, 'cmd_dimensioning_history_page')).map((c) => c.args.params);

  await pickPanel(hub, 'records');
  assert.deepEqual(await pageArgs(), [{ page: 1, page_size: 20 }]);
  assert.equal(await hub.text('#stRecPageInfo'), '第 1/3 页 · 共 45 条');
  assert.equal(await page.isDisabled('#stRecPrev'), true);
  assert.equal(await page.isDisabled('#stRecNext'), false);
  assert.equal((await cellTexts(page)).length, 20);

  await clickAndSettle(hub, '#stRecNext');
  assert.equal(await hub.text('#stRecPageInfo'), '第 2/3 页 · 共 45 条');
  assert.equal(await page.isDisabled('#stRecPrev'), false);
  assert.equal(await page.isDisabled('#stRecNext'), false);
  await clickAndSettle(hub, '#stRecNext');
  assert.equal(await hub.text('#stRecPageInfo'), '第 3/3 页 · 共 45 条');
  assert.equal(await page.isDisabled('#stRecNext'), true);
  await clickAndSettle(hub, '#stRecPrev');
  assert.deepEqual(
    (await pageArgs()).map((p) => p.page),
    [1, 2, 3, 2],
  );

  // The page survives a trip to another panel.
  await pickPanel(hub, 'home');
  await pickPanel(hub, 'records');
  assert.equal((await pageArgs()).at(-1).page, 2);

  // Apply takes the filters (trimmed keyword, blanks dropped) and goes to page 1.
  await page.fill('#stRecFrom', '2025-03-01');
  await page.selectOption('#stRecState', 'rejected');
  await page.fill('#stRecKeyword', ' CTN-1 ');
  await clickAndSettle(hub, '#stRecApply');
  assert.deepEqual((await pageArgs()).at(-1), {
    from_date: '2025-03-01',
    state: 'rejected',
    keyword: 'CTN-1',
    page: 1,
    page_size: 20,
  });
  await clickAndSettle(hub, '#stRecNext');
  assert.deepEqual((await pageArgs()).at(-1), {
    from_date: '2025-03-01',
    state: 'rejected',
    keyword: 'CTN-1',
    page: 2,
    page_size: 20,
  });
  // Export takes the applied filters.
  await hub.reply('cmd_dimensioning_export_csv', ok({ rows: 45, path: '/home/u/export.csv' }));
  await clickAndSettle(hub, '#stRecExport');
  assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_export_csv'))[0].args.params, {
    from_date: '2025-03-01',
    state: 'rejected',
    keyword: 'CTN-1',
  });
  assert.equal(await hub.text('#stRecNote'), '已导出 45 行到 /home/u/export.csv');

  await clickAndSettle(hub, '#stRecReset');
  assert.deepEqual((await pageArgs()).at(-1), { page: 1, page_size: 20 });
  assert.deepEqual(
    await page.evaluate(() =>
      ['stRecFrom', 'stRecTo', 'stRecState', 'stRecKeyword'].map((id) => document.getElementById(id).value),
    ),
    ['', '', '', ''],
  );

  // A failed load shows the error and keeps the table.
  await hub.reply('cmd_dimensioning_history_page', fail('history unreadable'));
  await clickAndSettle(hub, '#stRecNext');
  assert.deepEqual(await toasts(page, 'error'), ['history unreadable']);
  assert.equal((await cellTexts(page)).length, 20);

  await hub.reply('cmd_dimensioning_history_page', ok({ rows: [], matched: 0 }));
  await clickAndSettle(hub, '#stRecApply');
  assert.equal(await hub.text('#stRecPageInfo'), '第 1/1 页 · 共 0 条');
  assert.equal(await visible(page, '#stRecEmpty'), true);
  assert.equal(await page.isDisabled('#stRecPrev'), true);
  assert.equal(await page.isDisabled('#stRecNext'), true);
  assert.deepEqual(hub.pageErrors, []);
});

test('records panel: row texts', async (t) => {
  const rows = [
    historyRow(),
    historyRow({
      subject_code: null,
      subject_ref: null,
      length_mm: null,
      dim_volume_cm3: null,
      weight_g: null,
      confidence: null,
      dispatch: null,
    }),
    historyRow({
      state: 'rejected',
      reject_reason: 'hollow_footprint',
      dispatch: 'skipped_cloud_rejected',
      subject_code: '',
    }),
    historyRow({ state: 'queued', dispatch: 'pending', subject_code: null, subject_ref: null, subject_type: null }),
    historyRow({ state: 'cloud_rejected', dispatch: { csv: 'off', serial: 'off', wedge: 'off' } }),
    historyRow({ dispatch: { wedge: 'error: no focus', csv: 'ok' } }),
  ];
  const hub = await openStation(browser(), { cmd_dimensioning_history_page: ok({ rows, matched: rows.length }) });
  t.after(() => hub.close());
  await pickPanel(hub, 'records');
  const cells = await cellTexts(hub.page);
  const row = (time, subject, dims, vol, dimW, w, conf, state, dispatch) => [
    time,
    subject,
    dims,
    vol,
    dimW,
    w,
    conf,
    state,
    dispatch,
    '记录详情',
  ];
  assert.deepEqual(cells, [
    row(
      '2025-03-02 08:15:30',
      'CTN-1',
      '400×300×250',
      '30,000',
      '5,000',
      '1,200',
      '0.93',
      '已上传',
      'CSV 文件: 成功 · 键盘口: 成功',
    ),
    row('2025-03-02 08:15:30', 'carton', '—', '28,000', '5,000', '—', '—', '已上传', '—'),
    row(
      '2025-03-02 08:15:30',
      'SO-9',
      '400×300×250',
      '30,000',
      '5,000',
      '1,200',
      '0.93',
      '只测到边框、中间是空的——请确认物品本体已放进测量区。',
      '云端拒收，未输出',
    ),
    row('2025-03-02 08:15:30', '—', '400×300×250', '30,000', '5,000', '1,200', '0.93', '待补传', 'pending'),
    row('2025-03-02 08:15:30', 'CTN-1', '400×300×250', '30,000', '5,000', '1,200', '0.93', '云端拒收', '—'),
    row(
      '2025-03-02 08:15:30',
      'CTN-1',
      '400×300×250',
      '30,000',
      '5,000',
      '1,200',
      '0.93',
      '已上传',
      'CSV 文件: 成功 · 键盘口: error: no focus',
    ),
  ]);
});

test('records panel: details and re-dispatch', async (t) => {
  const rows = [
    historyRow(),
    historyRow({ state: 'queued', client_ref: 'c-q', simulated: true }),
    historyRow({ state: 'rejected', reject_reason: 'low_confidence', dispatch: null }),
    historyRow({ state: 'cloud_rejected' }),
    historyRow({ client_ref: null }),
  ];
  const hub = await openStation(browser(), {
    cmd_dimensioning_history_page: ok({ rows, matched: rows.length }),
    cmd_dimensioning_redispatch: ok({ results: { csv: 'ok', serial: 'off', wedge: 'ok' } }),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await pickPanel(hub, 'records');
  const evidence = [
    '证据图已上传云端，可以在网页端查看。',
    '证据图还在排队上传，传上去后可以在网页端查看。',
    '这条没有证据图可看（拒报或云端拒收的记录没有证据图）。',
    '这条没有证据图可看（拒报或云端拒收的记录没有证据图）。',
    '证据图已上传云端，可以在网页端查看。',
  ];
  const allowed = [true, true, false, false, false];
  for (let i = 0; i < rows.length; i++) {
    // The row opens the details, as does its button.
    await page.click(`#stRecRows tr:nth-child(${i + 1}) td:first-child`);
    assert.equal(await visible(page, '#stRecDetail'), true);
    assert.equal(await hub.text('#stRecEvidence'), evidence[i], String(i));
    assert.equal(await visible(page, '#stRecRedispatch'), allowed[i], String(i));
  }
  await page.click('#stRecRows tr:nth-child(2) button');
  const detail = await page.evaluate(() =>
    [...document.querySelectorAll('#stRecDetailBody > div')].map((d) => d.textContent),
  );
  assert.deepEqual(detail, [
    '时间',
    '2025-03-02 08:15:30',
    '对象',
    'CTN-1 · SO-9',
    '尺寸 (mm)',
    '400×300×250',
    '体积 (cm³)',
    '28,000 / 30,000',
    '体积重 (g)',
    '5,000',
    '重量 (g)',
    '1,200',
    '置信度',
    '0.93',
    '状态',
    '待补传',
    '标定状态',
    'valid · 模拟帧',
    '输出',
    'CSV 文件: 成功 · 键盘口: 成功',
  ]);
  // No evidence image in the drawer, only the sentence.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#stRecDetail img').length), 0);
  await clickAndSettle(hub, '#stRecRedispatch');
  assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_redispatch'))[0].args, {
    params: { client_ref: 'c-q', at: '2025-03-02T08:15:30+00:00' },
  });
  assert.equal(await hub.text('#stRecRedispatchNote'), '已重发：CSV 文件: 成功 · 键盘口: 成功');

  await page.click('#stRecRows tr:nth-child(3)');
  const rejected = await page.evaluate(() =>
    [...document.querySelectorAll('#stRecDetailBody > div')].map((d) => d.textContent),
  );
  assert.deepEqual(rejected.slice(16, 18), ['拒报原因', '这次没看清，请摆正物品、避开反光后重测。']);
});

test('output panel: switches, saves and tests', async (t) => {
  const channelMsg = (page, c) =>
    page.evaluate((ch) => {
      const m = document.querySelector(`.st-channel[data-channel="${ch}"] .st-msg`);
      return m.hidden ? null : [m.textContent, m.classList.contains('st-ok') ? 'ok' : 'bad'];
    }, c);

  await t.test('drawn from the dispatch view', async (st) => {
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'output');
    assert.deepEqual(
      await page.evaluate(() =>
        ['stWedgeOn', 'stSerialOn', 'stCsvOn', 'stWedgeEnter'].map((id) => document.getElementById(id).checked),
      ),
      [false, false, true, true],
    );
    assert.equal(await page.inputValue('#stWedgeTpl'), '{length}x{width}x{height}');
    assert.equal(await page.getAttribute('#stSerialPath', 'placeholder'), '/dev/ttyUSB0 · /dev/ttyACM0');
    const columns = await page.evaluate(() =>
      [...document.querySelectorAll('#stCsvCols input')].map((b) => [b.value, b.checked]),
    );
    assert.deepEqual(columns, [
      ['weight_g', true],
      ['length_mm', true],
      ['at', false],
      ['width_mm', false],
      ['height_mm', false],
    ]);
    const api = await page.evaluate(() => [...document.querySelectorAll('#stApiRows > div')].map((d) => d.textContent));
    assert.deepEqual(api, [
      '上传地址',
      'https://api.example',
      '',
      '设备令牌已配置',
      '待补传',
      '2',
      '多次补传失败',
      '0',
      '待上传证据图',
      '1',
      '最近一次上传成功',
      '2025-03-02T08:00:00Z',
    ]);
  });

  await t.test('a switch sends only its flag and reverts on failure', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_set_dispatch: [
        ok(dispatchView({ wedge_enabled: true })),
        fail('dispatch_config_save_failed: disk full'),
      ],
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'output');
    await page.fill('#stWedgeTpl', 'unsaved');
    await clickAndSettle(hub, '#stWedgeOn + .slider');
    assert.equal(await page.isChecked('#stWedgeOn'), true);
    await clickAndSettle(hub, '#stCsvOn + .slider');
    assert.deepEqual(
      (await callsOf(hub, 'cmd_dimensioning_set_dispatch')).map((c) => c.args.params),
      [{ wedge_enabled: true }, { csv_enabled: false }],
    );
    assert.equal(await page.isChecked('#stCsvOn'), true);
    assert.deepEqual(await channelMsg(page, 'csv'), ['保存没成功，请稍后重试。', 'bad']);

    // Serial on without a stored path: refused in the page, even with a path typed in.
    await page.fill('#stSerialPath', '/dev/ttyUSB0');
    await page.click('#stSerialOn + .slider');
    await hub.waitFor(() => !document.querySelector('.st-channel[data-channel="serial"] .st-msg').hidden);
    assert.equal(await page.isChecked('#stSerialOn'), false);
    assert.deepEqual(await channelMsg(page, 'serial'), ['串口已启用，请先填串口设备路径。', 'bad']);
    assert.equal((await callsOf(hub, 'cmd_dimensioning_set_dispatch')).length, 2);
  });

  await t.test('save buttons', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_set_dispatch: ok(dispatchView({ serial_path: '/dev/ttyACM0' })),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'output');
    // Ticked columns go in their on-screen order.
    await page.click('#stCsvCols input[value="weight_g"]');
    await page.click('#stCsvCols input[value="height_mm"]');
    await page.click('#stCsvCols input[value="at"]');
    await page.fill('#stCsvDir', '  /srv/csv  ');
    await clickAndSettle(hub, '#stCsvSave');
    await page.fill('#stWedgeTpl', '{length}');
    await page.uncheck('#stWedgeEnter');
    await clickAndSettle(hub, '#stWedgeSave');
    await page.fill('#stSerialPath', ' /dev/ttyACM0 ');
    await clickAndSettle(hub, '#stSerialSave');
    assert.deepEqual(
      (await callsOf(hub, 'cmd_dimensioning_set_dispatch')).map((c) => c.args.params),
      [
        { csv_dir: '/srv/csv', csv_columns: ['length_mm', 'at', 'height_mm'] },
        { wedge_template: '{length}', wedge_enter: false },
        { serial_path: '/dev/ttyACM0', serial_template: '{weight}' },
      ],
    );
    for (const c of ['csv', 'wedge', 'serial']) assert.deepEqual(await channelMsg(page, c), ['已保存', 'ok'], c);
    // The result is the current dispatch view: the serial switch may now go on.
    await clickAndSettle(hub, '#stSerialOn + .slider');
    assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_set_dispatch')).at(-1).args.params, {
      serial_enabled: true,
    });

    // Checked in the page first.
    const refusedInPage = [
      ['#stWedgeTpl', ' ', '#stWedgeSave', 'wedge', '模板不能为空。'],
      ['#stSerialTpl', '', '#stSerialSave', 'serial', '模板不能为空。'],
    ];
    const sent = (await callsOf(hub, 'cmd_dimensioning_set_dispatch')).length;
    for (const [field, value, save, channel, text] of refusedInPage) {
      await page.fill(field, value);
      await page.click(save);
      assert.deepEqual(await channelMsg(page, channel), [text, 'bad'], channel);
    }
    for (const box of await page.$$('#stCsvCols input:checked')) await box.uncheck();
    await page.click('#stCsvSave');
    assert.deepEqual(await channelMsg(page, 'csv'), ['CSV 至少要选一列。', 'bad']);
    assert.equal((await callsOf(hub, 'cmd_dimensioning_set_dispatch')).length, sent);
  });

  await t.test('refusals of the program', async (st) => {
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'output');
    const cases = [
      ['dispatch_csv_unknown_column:x', 'CSV 列名不在已知清单里。'],
      ['dispatch_csv_columns_empty', 'CSV 至少要选一列。'],
      ['dispatch_template_empty: serial', '模板不能为空。'],
      ['dispatch_serial_path_required', '串口已启用，请先填串口设备路径。'],
      ['save failed: dispatch_csv_unknown_column:x', '保存没成功，请稍后重试。'],
      ['disk full', '保存没成功，请稍后重试。'],
    ];
    for (const [error, text] of cases) {
      await hub.reply('cmd_dimensioning_set_dispatch', fail(error));
      await clickAndSettle(hub, '#stCsvSave');
      assert.deepEqual(await channelMsg(page, 'csv'), [text, 'bad'], error);
    }
  });

  await t.test('channel tests', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_dispatch_test: [
        ok({ result: 'ok' }),
        ok({ result: 'error: serial_path not found: /dev/ttyUSB7' }),
        fail('no such channel'),
      ],
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'output');
    await clickAndSettle(hub, '#stWedgeTest');
    await clickAndSettle(hub, '#stSerialTest');
    await clickAndSettle(hub, '#stCsvTest');
    assert.deepEqual(
      (await callsOf(hub, 'cmd_dimensioning_dispatch_test')).map((c) => c.args.params.channel),
      ['wedge', 'serial', 'csv'],
    );
    assert.deepEqual(await channelMsg(page, 'wedge'), ['自检结果：成功', 'ok']);
    assert.deepEqual(await channelMsg(page, 'serial'), ['自检结果：找不到串口设备 /dev/ttyUSB7', 'bad']);
    assert.deepEqual(await channelMsg(page, 'csv'), ['no such channel', 'bad']);
  });

  await t.test('flush now', async (st) => {
    const cases = [
      [ok({ sent: 2, dead_lettered: 0, remaining: 0, first_error: null }), '已补传，队列数以刷新后为准', true],
      [
        ok({ sent: 1, dead_lettered: 0, remaining: 3, first_error: 'timeout' }),
        '还有 3 条没传上去，联网后会自动继续补传，请稍后再试。',
        false,
      ],
      [ok({ sent: 0, remaining: 0, first_error: 'HTTP 500' }), '这次没传上去，请检查网络后重试。', false],
      [ok({ remaining: '0' }), '这次没传上去，请检查网络后重试。', false],
      [ok(null), '这次没传上去，请检查网络后重试。', false],
      [fail('offline'), '这次没传上去，请检查网络后重试。', false],
    ];
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'output');
    let round = 0;
    for (const [reply, text, green] of cases) {
      round++;
      await hub.reply('cmd_dimensioning_flush_queue', reply);
      await page.click('#stApiFlush');
      // The output panel and the status reload afterwards.
      await hub.waitForCall('cmd_dimensioning_dispatch_config', 1 + round);
      await hub.waitForCall('cmd_dimensioning_status', 1 + round);
      await settled(hub);
      assert.equal(await hub.text('#stApiFlushMsg'), text);
      assert.equal(
        await page.evaluate(() => document.getElementById('stApiFlushMsg').classList.contains('st-ok')),
        green,
      );
    }
  });

  await t.test('a failed load shows the error', async (st) => {
    const hub = await openStation(browser(), { cmd_dimensioning_dispatch_config: fail('dispatch view unavailable') });
    st.after(() => hub.close());
    await pickPanel(hub, 'output');
    assert.equal(await hub.text('#stOutputError'), '加载失败：dispatch view unavailable');
    assert.equal(await visible(hub.page, '#stOutputError'), true);
  });
});

test('settings panel', async (t) => {
  await t.test('drawn from the settings', async (st) => {
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'settings');
    const kv = (sel) =>
      page.evaluate((s) => [...document.querySelectorAll(s + ' > div')].map((d) => d.textContent), sel);
    assert.deepEqual(await kv('#stProfile'), ['工位资料', '一号工位', '所属组织', 'Org A', '工位编码', 'ST-01']);
    assert.equal(await page.inputValue('#stSceneType'), 'dock');
    assert.equal(await page.inputValue('#stRetention'), '180');
    assert.deepEqual(await kv('#stStorage'), ['history', '2.0 kB', 'calibration', '500 B', '合计', '2.5 kB']);
    assert.deepEqual(await kv('#stDeviceSummary'), [
      '摄像头模式',
      'single',
      '',
      '采集序列号已设置',
      '标定状态',
      'valid',
      '电子秤',
      '1',
      '打印机',
      '2',
      '量方组件',
      '正常',
    ]);
    assert.equal(await page.isChecked('input[name="stSupportMode"][value="plane"]'), true);
    assert.equal(await hub.text('#stSupportInfo'), '纯平面（物品直接放在台面上）');
    assert.equal(await visible(page, '#stSupportCal'), false);
    await page.click('#stGotoDevices');
    assert.equal(await visible(page, '#statusView'), true);
  });

  await t.test('pad mode lines', async (st) => {
    const cases = [
      [{ mode: 'pad', pad_height_mm: 41.5, pad_label: 'Scale A' }, '垫置物高度：41.5 mmScale A', '重新校准'],
      [{ mode: 'pad', pad_height_mm: null }, '垫置物高度还没校准，校准前不能量测。', '去校准'],
    ];
    for (const [support, info, button] of cases) {
      const hub = await openStation(browser(), {
        cmd_station_settings: ok(settings({ support, station_code: null, retention_days: null })),
      });
      try {
        const { page } = hub;
        await pickPanel(hub, 'settings');
        assert.equal(await hub.text('#stSupportInfo'), info);
        assert.equal(await hub.text('#stSupportCal'), button);
        assert.equal(await page.inputValue('#stRetention'), '90');
        assert.match(await hub.text('#stProfile'), /工位编码未设置$/);
        await page.click('#stSupportCal');
        await settled(hub);
        assert.equal(await visible(page, '#stPanelCalibrate'), true);
      } finally {
        await hub.close();
      }
    }
  });

  await t.test('saves', async (st) => {
    const hub = await openStation(browser(), {
      cmd_station_set_scene_type: ok(null),
      cmd_station_set_support_mode: ok(null),
      cmd_station_set_retention: ok({ removed_history: 7, removed_calibration: 2 }),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'settings');
    await page.selectOption('#stSceneType', '');
    await clickAndSettle(hub, '#stSceneSave');
    await page.selectOption('#stSceneType', 'wrapping');
    await clickAndSettle(hub, '#stSceneSave');
    assert.deepEqual(
      (await callsOf(hub, 'cmd_station_set_scene_type')).map((c) => c.args.params),
      [{ scene_type: null }, { scene_type: 'wrapping' }],
    );
    assert.deepEqual(await toasts(page, 'success'), [
      '场景已保存，下一次状态同步会带到云端。',
      '场景已保存，下一次状态同步会带到云端。',
    ]);

    const settingsLoads = (await callsOf(hub, 'cmd_station_settings')).length;
    const statusLoads = (await callsOf(hub, 'cmd_dimensioning_status')).length;
    await page.check('input[name="stSupportMode"][value="pad"]');
    await page.click('#stSupportSave');
    await hub.waitForCall('cmd_station_settings', settingsLoads + 1);
    await hub.waitForCall('cmd_dimensioning_status', statusLoads + 1);
    await settled(hub);
    assert.deepEqual((await callsOf(hub, 'cmd_station_set_support_mode'))[0].args.params, { mode: 'pad' });

    await page.selectOption('#stRetention', '30');
    await page.click('#stRetentionSave');
    await hub.waitForCall('cmd_station_settings', settingsLoads + 2);
    await settled(hub);
    assert.deepEqual((await callsOf(hub, 'cmd_station_set_retention'))[0].args.params, { days: 30 });
    assert.ok((await toasts(page, 'success')).includes('保留期已保存，清掉过期记录 9 条。'));

    // Failures show one sentence, never the program's code.
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    for (const [cmd, button] of [
      ['cmd_station_set_scene_type', '#stSceneSave'],
      ['cmd_station_set_support_mode', '#stSupportSave'],
      ['cmd_station_set_retention', '#stRetentionSave'],
    ]) {
      await hub.reply(cmd, fail('scene_type_invalid'));
      await clickAndSettle(hub, button);
    }
    assert.deepEqual(await toasts(page, 'error'), Array(3).fill('保存没成功，请稍后重试。'));
  });

  await t.test('export all and language', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_export_csv: [
        ok({ rows: 10, path: '/home/u/history.csv' }),
        ok({ rows: 2, path: '/home/u/calibration.csv' }),
      ],
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'settings');
    await page.click('#stExportAll');
    await hub.waitFor(() => !document.getElementById('stDataNote').hidden);
    assert.deepEqual(
      (await callsOf(hub, 'cmd_dimensioning_export_csv')).map((c) => c.args.params),
      [{}, { kind: 'calibration' }],
    );
    assert.equal(await hub.text('#stDataNote'), '已导出到 /home/u/history.csv');

    const settingsLoads = (await callsOf(hub, 'cmd_station_settings')).length;
    const statusLoads = (await callsOf(hub, 'cmd_dimensioning_status')).length;
    await page.selectOption('#stLang', 'en');
    await hub.waitForCall('cmd_station_settings', settingsLoads + 1);
    await hub.waitForCall('cmd_dimensioning_status', statusLoads + 1);
    await settled(hub);
    assert.equal(await page.inputValue('#langSelect'), 'en');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillory-hub-lang')), 'en');
    assert.equal(await hub.text('#stationNav [data-panel="settings"]'), 'Settings');
    assert.match(await hub.text('#stationBar'), /^Ready · /);
    assert.equal(await visible(page, '#stationView'), true);
  });

  await t.test('factory reset', async (st) => {
    const cases = [
      // label, typed, ticked, reply, toast kind, toast, done
      ['一号工位', '', false, null, 'error', null, false],
      [null, '', false, null, 'error', null, false],
      ['一号工位', '一号工位', false, ok({ cloud_revoked: true }), 'success', '已恢复出厂，云端绑定已解除。', true],
      [null, '', true, ok({ cloud_revoked: false }), 'info', '已在本机解除，云端撤销将在联网后自动完成。', true],
      ['一号工位', '二号', false, fail('factory_reset_label_mismatch'), 'error', '输入的工位名对不上，已取消。', false],
      [
        '一号工位',
        'x',
        false,
        fail('refused: factory_reset_not_confirmed'),
        'error',
        '还没确认：请输入工位名，或勾选确认后再执行。',
        false,
      ],
      ['一号工位', 'x', false, fail('station_unbind_failed'), 'error', '保存没成功，请稍后重试。', false],
    ];
    for (const [label, typed, ticked, reply, kind, toast, done] of cases) {
      const hub = await openStation(browser(), {
        cmd_station_settings: ok(settings({ station_label: label })),
        ...(reply ? { cmd_station_factory_reset: reply } : {}),
      });
      try {
        const { page } = hub;
        await pickPanel(hub, 'settings');
        assert.equal(await visible(page, '#stResetArea'), false);
        await page.click('#stResetOpen');
        await hub.waitForCall('cmd_station_settings', 2);
        await settled(hub);
        assert.equal(await visible(page, '#stResetLabel'), label !== null);
        assert.equal(await visible(page, '#stResetCheck'), label === null);
        if (label !== null) await page.fill('#stResetLabel', typed);
        else if (ticked) await page.check('#stResetCheck');
        const statusLoads = (await callsOf(hub, 'cmd_dimensioning_status')).length;
        await page.click('#stResetConfirm');
        if (!reply) {
          assert.equal(await hub.text('#stResetError'), '还没确认：请输入工位名，或勾选确认后再执行。');
          assert.equal((await callsOf(hub, 'cmd_station_factory_reset')).length, 0);
          await page.click('#stResetCancel');
          assert.equal(await visible(page, '#stResetArea'), false);
          continue;
        }
        await hub.waitFor(() => document.querySelector('.toast'));
        await settled(hub);
        assert.deepEqual((await callsOf(hub, 'cmd_station_factory_reset'))[0].args.params, {
          confirm_label: typed,
          confirm_checked: ticked,
        });
        assert.deepEqual(await toasts(page, kind), [toast]);
        assert.equal(await visible(page, '#stResetDone'), done);
        assert.equal(await visible(page, '#stResetArea'), !done);
        if (done) {
          assert.equal(await hub.text('#stResetDone'), '已恢复出厂，云端绑定已解除。');
          await hub.waitForCall('cmd_dimensioning_status', statusLoads + 1);
        }
      } finally {
        await hub.close();
      }
    }
  });

  await t.test('a failed load shows the error', async (st) => {
    const hub = await openStation(browser(), { cmd_station_settings: fail('settings unreadable') });
    st.after(() => hub.close());
    await pickPanel(hub, 'settings');
    assert.equal(await hub.text('#stSettingsError'), '加载失败：settings unreadable');
  });
});

// A 2×2 JPEG.
const TINY_JPEG =
  '/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgEBAQEBAUFBQUFBQYGBgYGBgYGBgYGBgYHBwcICAgHBwcGBgcHCAgICAkJCQgICAgJCQoKCgwMCwsODg4RERT/xABMAAEBAAAAAAAAAAAAAAAAAAAABgEBAQAAAAAAAAAAAAAAAAAABgcQAQAAAAAAAAAAAAAAAAAAAAARAQAAAAAAAAAAAAAAAAAAAAD/wAARCAACAAIDASIAAhEAAxEA/9oADAMBAAIRAxEAPwCLAFF/f//Z';

test('a tour of all six panels raises no policy violation', async (t) => {
  const hub = await openStation(
    browser(),
    {
      cmd_dimensioning_history_page: ok({ rows: [historyRow()], matched: 1 }),
      cmd_dimensioning_preview: ok({ jpeg_b64: TINY_JPEG }),
      cmd_dimensioning_measure_live: ok({
        measured: true,
        record: { length_mm: 1, width_mm: 2, height_mm: 3, weight_g: 4 },
      }),
    },
    {
      initScripts: [
        () => {
          window.__violations = [];
          document.addEventListener('securitypolicyviolation', (e) =>
            window.__violations.push(e.violatedDirective + ' ' + e.blockedURI),
          );
        },
      ],
    },
  );
  t.after(() => hub.close());
  const { page } = hub;
  await pickPanel(hub, 'live');
  await clickAndSettle(hub, '#stPreviewBtn');
  await clickAndSettle(hub, '#stMeasure');
  await pickPanel(hub, 'calibrate');
  await page.click('#stCalFileMode summary');
  await pickPanel(hub, 'records');
  await page.click('#stRecRows tr:first-child');
  await pickPanel(hub, 'output');
  await pickPanel(hub, 'settings');
  await page.click('#stResetOpen');
  await pickPanel(hub, 'home');
  // The preview is drawn under the page's policy.
  await hub.waitFor(() => document.getElementById('stPreviewImg').complete);
  assert.equal(await page.evaluate(() => document.getElementById('stPreviewImg').naturalWidth), 2);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.equal(page.url(), 'https://hub.test/index.html');
  assert.deepEqual(hub.pageErrors, []);
});

// One failure per panel, each worded by the hub in its own Chinese: the panel, how a user sets it
// off, where the page says it and whether it is a load (said after the load's own words).
const PANEL_FAILURES = [
  {
    panel: 'records',
    cmd: 'cmd_dimensioning_export_csv',
    sentence: '导出失败：目录不可写',
    act: (hub) => clickAndSettle(hub, '#stRecExport'),
    where: '.toast-error',
  },
  {
    panel: 'records',
    cmd: 'cmd_dimensioning_history_page',
    sentence: '历史记录库读不出来：磁盘错误',
    act: (hub) => clickAndSettle(hub, '#stRecNext'),
    where: '.toast-error',
  },
  {
    panel: 'output',
    cmd: 'cmd_dimensioning_dispatch_config',
    sentence: '输出配置读不出来',
    where: '#stOutputError',
    load: true,
  },
  {
    panel: 'output',
    cmd: 'cmd_dimensioning_dispatch_test',
    sentence: '没有这个输出通道',
    act: (hub) => clickAndSettle(hub, '#stWedgeTest'),
    where: '.st-channel[data-channel="wedge"] .st-msg',
  },
  {
    panel: 'settings',
    cmd: 'cmd_station_settings',
    sentence: '工位设置读不出来',
    where: '#stSettingsError',
    load: true,
  },
  {
    panel: 'live',
    cmd: 'cmd_dimensioning_preview',
    sentence: '相机没有出图',
    act: (hub) => clickAndSettle(hub, '#stPreviewBtn'),
    where: '.toast-error',
  },
];

test("each panel says the hub's failure in the page's language", async (t) => {
  const { HUB_I18N } = loadDictionary();
  for (const lang of ['zh', 'en', 'es', 'pt', 'fr', 'ja']) {
    const d = HUB_I18N[lang];
    await t.test(lang, async (st) => {
      const replies = { cmd_dimensioning_history_page: ok({ rows: rowsOnPage(20), matched: 45 }) };
      for (const f of PANEL_FAILURES) if (f.load) replies[f.cmd] = fail(f.sentence);
      const hub = await openStation(browser(), replies, { storage: { 'quillory-hub-lang': lang } });
      st.after(() => hub.close());
      const { page } = hub;
      for (const f of PANEL_FAILURES) {
        await page.evaluate(() => document.querySelectorAll('.toast').forEach((e) => e.remove()));
        await pickPanel(hub, f.panel);
        if (!f.load) {
          await hub.reply(f.cmd, fail(f.sentence));
          await f.act(hub);
        }
        await hub.waitFor(
          (sel) => document.querySelector(sel) && document.querySelector(sel).offsetParent !== null,
          f.where,
        );
        const said = await hub.text(f.where);
        // The Chinese page keeps the hub's sentence; the others say where its details are.
        const why = lang === 'zh' ? f.sentence : f.load ? d['sys.detailsInLog'] : d['sys.failedSeeLog'];
        assert.equal(said, (f.load ? d['status.loadFailPrefix'] : '') + why, `${lang} ${f.cmd}`);
      }
      assert.deepEqual(hub.pageErrors, []);
    });
  }
});
