// Station view: entry card, status bar, home, live measuring and calibration panels.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail, hold } = require('./harness');
const { identity, stationStatus, openStation, settled, pickPanel, callsOf, toasts } = require('./station-fixtures');

const browser = useBrowser();

const visible = (page, sel) => page.isVisible(sel);

test('the entry card follows the identity view and opens the station on its home panel', async (t) => {
  for (const [label, line, shown] of [
    ['with a dimensioning line', { station_code: 'ST-01' }, true],
    ['without one', null, false],
  ]) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), { replies: { cmd_get_identity_view: ok(identity(line)) } });
      st.after(() => hub.close());
      await hub.waitForCall('cmd_get_identity_view');
      await settled(hub);
      assert.equal(await visible(hub.page, '#stationEntry'), shown);
    });
  }

  await t.test("opening and the panels' loaders", async (st) => {
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    assert.equal(await visible(page, '#stationView'), true);
    assert.equal(await visible(page, '#statusView'), false);
    assert.equal(await visible(page, '#stPanelHome'), true);
    assert.match(await page.getAttribute('#stationNav [data-panel="home"]', 'class'), /primary/);
    const loaders = [
      ['live', 'stPanelLive', null],
      ['calibrate', 'stPanelCalibrate', 'cmd_dimensioning_status'],
      ['records', 'stPanelRecords', 'cmd_dimensioning_history_page'],
      ['output', 'stPanelOutput', 'cmd_dimensioning_dispatch_config'],
      ['settings', 'stPanelSettings', 'cmd_station_settings'],
      ['home', 'stPanelHome', 'cmd_dimensioning_status'],
    ];
    for (const [panel, id, cmd] of loaders) {
      const before = (await hub.calls()).length;
      await pickPanel(hub, panel);
      const made = (await hub.calls())
        .slice(before)
        .map((c) => c.cmd)
        .filter((c) => c.startsWith('cmd_dimensioning') || c.startsWith('cmd_station'));
      assert.deepEqual(made, cmd ? [cmd] : [], panel);
      assert.equal(await visible(page, '#' + id), true, panel);
      assert.match(await page.getAttribute(`#stationNav [data-panel="${panel}"]`, 'class'), /primary/, panel);
    }
    // Back and in again: the picked panel stays.
    await pickPanel(hub, 'output');
    await page.click('#stationBack');
    assert.equal(await visible(page, '#statusView'), true);
    await page.click('#stationOpen');
    await settled(hub);
    assert.equal(await visible(page, '#stPanelOutput'), true);
    assert.deepEqual(hub.pageErrors, []);
  });
});

test('status bar', async (t) => {
  const cases = [
    ['ready', stationStatus(), 'ready', '可用 · 一号工位 · ST-01 · 输出: CSV 文件/键盘口 · 待补传 2 条'],
    [
      'not enabled',
      stationStatus({ enabled: false, queued_uploads: 0, dispatch_enabled: {} }),
      'attention',
      '需处理 · 一号工位 · ST-01',
    ],
    [
      'due',
      stationStatus({ calibration_state: 'due', station_code: null }),
      'attention',
      '需处理 · 一号工位 · 输出: CSV 文件/键盘口 · 待补传 2 条',
    ],
  ];
  for (const [label, status, cls, text] of cases) {
    await t.test(label, async (st) => {
      const hub = await openStation(browser(), { cmd_dimensioning_status: ok(status) });
      st.after(() => hub.close());
      assert.equal(await hub.page.getAttribute('#stationBar', 'class'), 'station-bar ' + cls);
      assert.equal(await hub.text('#stationBar'), text);
      assert.equal(await hub.text('#stationOrg'), 'Org A');
      const colour = await hub.page.evaluate(() => getComputedStyle(document.getElementById('stationBar')).color);
      assert.equal(colour, cls === 'ready' ? 'rgb(22, 163, 74)' : 'rgb(217, 119, 6)');
    });
  }

  await t.test('a failed load leaves no status', async (st) => {
    const hub = await openStation(browser(), { cmd_dimensioning_status: fail('boom') });
    st.after(() => hub.close());
    assert.equal(await visible(hub.page, '#stationBar'), false);
    assert.equal(await hub.text('#stTodayMeasured'), '–');
    assert.equal(await hub.text('#stLastCal'), '–');
    // Without a status measuring stays blocked.
    assert.equal(await hub.page.isDisabled('#stMeasure'), true);
  });
});

test('home panel: figures, alerts in order, recent rows', async (t) => {
  const alerts = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#stAlerts [data-alert]')].map((a) => [
        a.getAttribute('data-alert'),
        a.textContent,
      ]),
    );

  await t.test('all alerts', async (st) => {
    const status = stationStatus({
      calibration_state: 'due',
      dead_letter_uploads: 3,
      dead_letter_first_reason: 'HTTP 401',
      config_warning: 'config.toml: unknown key x',
    });
    const hub = await openStation(browser(), { cmd_dimensioning_status: ok(status) });
    st.after(() => hub.close());
    const { page } = hub;
    assert.deepEqual(await alerts(page), [
      ['warning', '有 2 条测量还没传到云端（断网时会自动攒着），联网后点「补传待传记录」。'],
      ['error', '有 3 条测量多次补传失败：HTTP 401。请检查网络与工位绑定，处理不了请联系支持。'],
      ['warning', '标定快到期了，建议尽快重新标定。'],
      ['warning', 'config.toml: unknown key x'],
    ]);
    assert.deepEqual(
      [
        await hub.text('#stTodayMeasured'),
        await hub.text('#stTodayRejected'),
        await hub.text('#stLastCal'),
        await hub.text('#stTotal'),
      ],
      ['12', '1', '2025-03-01', '345'],
    );
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#stRecent .dev-row')].map((r) =>
        [...r.children].map((c) => [c.textContent, c.classList.contains('st-error')]),
      ),
    );
    assert.deepEqual(rows, [
      [
        ['03-02 08:15 · CTN-1 · 400×300×250 · 1,200g', false],
        ['已上传', false],
      ],
      [
        ['03-02 08:20 · R2', false],
        ['这次没看清，请摆正物品、避开反光后重测。', true],
      ],
    ]);
  });

  await t.test('invalid calibration, never calibrated, no rows', async (st) => {
    const status = stationStatus(
      { calibration_state: 'invalid', queued_uploads: 0, calibrated_at: null },
      { recent_history: [], today: {} },
    );
    const hub = await openStation(browser(), { cmd_dimensioning_status: ok(status) });
    st.after(() => hub.close());
    assert.deepEqual(await alerts(hub.page), [['error', '标定已失效，量方暂时不出数，请先完成标定。']]);
    assert.equal(await hub.text('#stLastCal'), '从未');
    assert.equal(await hub.text('#stTodayMeasured'), '–');
    assert.equal(await hub.text('#stRecent'), '还没有测量记录。');
  });

  await t.test('flush reloads the status even when it fails', async (st) => {
    const hub = await openStation(browser(), { cmd_dimensioning_flush_queue: fail('offline') });
    st.after(() => hub.close());
    await hub.reply('cmd_dimensioning_status', ok(stationStatus({ queued_uploads: 0 })));
    await hub.page.click('#stFlush');
    await hub.waitForCall('cmd_dimensioning_status', 2);
    await settled(hub);
    const calls = (await hub.commands()).filter((c) => c.startsWith('cmd_dimensioning'));
    assert.deepEqual(calls, ['cmd_dimensioning_status', 'cmd_dimensioning_flush_queue', 'cmd_dimensioning_status']);
    assert.equal(await hub.text('#stationBar'), '可用 · 一号工位 · ST-01 · 输出: CSV 文件/键盘口');
    assert.deepEqual(await toasts(hub.page, 'error'), []);
  });
});

test('live panel: the gate', async (t) => {
  const cases = [
    ['invalid', { calibration_state: 'invalid' }, '标定已失效，现在测不出可信的数。请先完成标定再回来测量。', true],
    [
      'unknown state',
      { calibration_state: 'weird_new_state' },
      '标定已失效，现在测不出可信的数。请先完成标定再回来测量。',
      true,
    ],
    [
      'pad without height',
      { support: { mode: 'pad', pad_height_mm: null } },
      '垫置物高度还没校准，现在不能量测。请先完成「垫置物高度校准」。',
      true,
    ],
    [
      'pad blocked by the program',
      { support: { mode: 'pad', pad_height_mm: 40, measure_gate_blocked: true } },
      '垫置物高度还没校准，现在不能量测。请先完成「垫置物高度校准」。',
      true,
    ],
    ['due', { calibration_state: 'due' }, '提醒：标定快到期了，这次还能测，建议尽快重新标定。', false],
    [
      'pad with height',
      { support: { mode: 'pad', pad_height_mm: 42.5 } },
      '垫置物模式：本次量测将减去垫高 42.5 mm',
      false,
    ],
    ['valid', {}, null, false],
  ];
  for (const [label, snap, banner, blocked] of cases) {
    await t.test(label, async (st) => {
      const hub = await openStation(browser(), { cmd_dimensioning_status: ok(stationStatus(snap)) });
      st.after(() => hub.close());
      const { page } = hub;
      await pickPanel(hub, 'live');
      assert.equal(await visible(page, '#stLiveBanner'), banner !== null);
      if (banner) assert.equal(await hub.text('#stLiveBanner'), banner);
      assert.equal(await page.isDisabled('#stMeasure'), blocked);
      assert.equal(await visible(page, '#stGotoCal'), blocked);
      if (blocked) {
        await page.click('#stGotoCal');
        await settled(hub);
        assert.equal(await visible(page, '#stPanelCalibrate'), true);
      }
    });
  }
});

test('live panel: measuring', async (t) => {
  await t.test('inputs as sent', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_measure_live: ok({ measured: true, record: { length_mm: 1, width_mm: 2, height_mm: 3 } }),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'live');
    const rows = [
      ['250', 250, ' CTN-9 ', 'CTN-9', 'carton', 'scene-a'],
      ['12.5', null, '', null, 'pallet', ''],
      ['0', null, '  ', null, 'item', ' '],
      ['', null, 'x', 'x', 'item', ''],
      ['-3', null, 'x', 'x', 'item', ''],
    ];
    let n = 0;
    for (const [weight, sentWeight, code, sentCode, type, scene] of rows) {
      await page.selectOption('#stSubjectType', type);
      await page.fill('#stSubjectCode', code);
      await page.fill('#stWeight', weight);
      await page.fill('#stScene', scene);
      await page.click('#stMeasure');
      await hub.waitForCall('cmd_dimensioning_measure_live', ++n);
      await settled(hub);
      const sent = (await callsOf(hub, 'cmd_dimensioning_measure_live'))[n - 1].args;
      assert.deepEqual(
        sent,
        {
          params: {
            subject_type: type,
            subject_code: sentCode,
            weight_g: sentWeight,
            capture_scene: scene.trim() || null,
          },
        },
        weight,
      );
    }
    // Each measurement reloads the status afterwards.
    assert.equal((await callsOf(hub, 'cmd_dimensioning_status')).length, 1 + rows.length);
  });

  await t.test('result cards', async (st) => {
    const cases = [
      [{ measured: true, queued: true }, 'ok', '— × — × — mm · 体积 — cm³ · 已出数，网络恢复后自动补传'],
      [
        {
          measured: true,
          record: { length_mm: 400, width_mm: 300, height_mm: 250, dim_volume_cm3: 29999.6, weight_g: 1200 },
          pad_height_mm: 40,
        },
        'ok',
        '400 × 300 × 250 mm · 体积 30,000 cm³ · 1,200 g · 垫置物高度：40 mm',
      ],
      [
        { measured: true, cloud_rejected: true, payload: { length_mm: 10, width_mm: 20, true_volume_cm3: 5.4 } },
        'ok',
        '10 × 20 × — mm · 体积 5 cm³ · 已出数（本地输出照常），云端拒收了这条记录',
      ],
      [{ measured: false, reject_reason: 'no_object_above_plane' }, 'bad', '没拍到东西，请确认物品已放进测量区再测。'],
      [{ measured: false, reject_reason: 'too_small' }, 'bad', '这次没测出来，请摆正物品后重测。'],
      [null, 'bad', '这次没测出来，请摆正物品后重测。'],
    ];
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'live');
    for (const [result, kind, text] of cases) {
      await hub.reply('cmd_dimensioning_measure_live', ok(result));
      const before = (await callsOf(hub, 'cmd_dimensioning_measure_live')).length;
      await page.click('#stMeasure');
      await hub.waitForCall('cmd_dimensioning_measure_live', before + 1);
      await settled(hub);
      assert.equal(await page.getAttribute('#stMeasureResult .result-card', 'class'), 'result-card ' + kind, text);
      assert.equal(await hub.text('#stMeasureResult'), text);
    }
  });

  await t.test('a calibration refusal blocks the gate; other failures show their text', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_measure_live: fail('measure refused: STATION_CALIBRATION_BLOCKED'),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'live');
    assert.equal(await page.isDisabled('#stMeasure'), false);
    await page.click('#stMeasure');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toasts(page, 'error'), ['标定已失效，现在测不出可信的数。请先完成标定再回来测量。']);
    assert.equal(await hub.text('#stLiveBanner'), '标定已失效，现在测不出可信的数。请先完成标定再回来测量。');
    assert.equal(await page.isDisabled('#stMeasure'), true);
    assert.equal(await visible(page, '#stGotoCal'), true);
    assert.equal((await callsOf(hub, 'cmd_dimensioning_status')).length, 1);

    await hub.reply('cmd_dimensioning_measure_live', fail('helper crashed'));
    await page.click('#stationNav [data-panel="home"]');
    await hub.waitForCall('cmd_dimensioning_status', 2);
    await pickPanel(hub, 'live');
    assert.equal(await page.isDisabled('#stMeasure'), false);
    await page.click('#stMeasure');
    await hub.waitFor(() =>
      [...document.querySelectorAll('.toast-error')].some((e) => e.textContent === 'helper crashed'),
    );
    assert.equal(await page.isDisabled('#stMeasure'), false);
  });

  await t.test('preview: pure base64 only', async (st) => {
    const jpeg = '/9j/4AAQSkZJRgABAQ==';
    const hub = await openStation(browser(), { cmd_dimensioning_preview: ok({ jpeg_b64: jpeg }) });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'live');
    assert.equal(await visible(page, '#stPreviewEmpty'), true);
    await page.click('#stPreviewBtn');
    const previewSrc = () => page.evaluate(() => document.getElementById('stPreviewImg')?.getAttribute('src') ?? null);
    await hub.waitFor(() => document.getElementById('stPreviewImg'));
    assert.equal(await previewSrc(), 'data:image/jpeg;base64,' + jpeg);
    assert.equal(await visible(page, '#stPreviewEmpty'), false);

    for (const bad of ['"><img src=x onerror="window.__ran=1">', 'abc', 'AAAA\nAAAA', 42]) {
      await hub.reply('cmd_dimensioning_preview', ok({ jpeg_b64: bad }));
      const before = (await callsOf(hub, 'cmd_dimensioning_preview')).length;
      await page.click('#stPreviewBtn');
      await hub.waitForCall('cmd_dimensioning_preview', before + 1);
      await settled(hub);
      assert.equal(await previewSrc(), null, String(bad));
      assert.equal(await visible(page, '#stPreviewEmpty'), true);
    }
    assert.equal(
      await page.evaluate(() => window.__ran === 1 || document.querySelectorAll('img[src="x"]').length > 0),
      false,
    );

    await hub.reply('cmd_dimensioning_preview', fail('no camera'));
    await page.click('#stPreviewBtn');
    await hub.waitFor(() => [...document.querySelectorAll('.toast-error')].some((e) => e.textContent === 'no camera'));
  });
});

test('calibration panel', async (t) => {
  await t.test('block calibration: sizes, check mode, file mode', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_calibrate_live: ok({ calibrated: true }),
      cmd_dimensioning_calibrate: ok({ calibrated: true }),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'calibrate');
    assert.equal(await hub.text('#stCalSteps'), '① 放标定块  →  ② 采集解算  →  ③ 看结果');
    await page.click('#stCalRun');
    await hub.waitForCall('cmd_dimensioning_calibrate_live');
    await page.fill('#stCalH', '');
    await page.fill('#stCalW', '310.5');
    await page.fill('#stCalScene', 'block-a');
    await page.click('#stCalCheck');
    await hub.waitForCall('cmd_dimensioning_calibrate_live', 2);
    await settled(hub);
    assert.deepEqual(
      (await callsOf(hub, 'cmd_dimensioning_calibrate_live')).map((c) => c.args.params),
      [
        { known_mm: [400, 300, 250], check_only: false, capture_scene: null },
        { known_mm: [400, 310.5, 0], check_only: true, capture_scene: 'block-a' },
      ],
    );
    // Each calibration reloads the status.
    assert.equal((await callsOf(hub, 'cmd_dimensioning_status')).length, 4);

    await page.click('#stCalFileMode summary');
    await page.click('#stCalRunFile');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.deepEqual(await toasts(page, 'error'), ['标定块点云 .npy 路径']);
    assert.equal((await callsOf(hub, 'cmd_dimensioning_calibrate')).length, 0);
    await page.fill('#stCalCloud', ' /data/block.npy ');
    await page.click('#stCalRunFile');
    await hub.waitForCall('cmd_dimensioning_calibrate');
    assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_calibrate'))[0].args, {
      params: { cloud_path: '/data/block.npy', known_mm: [400, 310.5, 0], check_only: false },
    });
  });

  await t.test('dual alignment inputs', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_calibrate_dual: ok({ alignment: { aligned: true, residual_mm: 1.8 } }),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'calibrate');
    await page.click('#stCalFileMode summary');
    const refused = [
      ['0,0;1,0', 'a,b,c', 'd,e,f'],
      ['0,0;1,x;0,1', 'a,b,c', 'd,e,f'],
      ['0,0;1,0;0,1,2', 'a,b,c', 'd,e,f'],
      ['0,0;1,0;,1', 'a,b,c', 'd,e,f'],
      ['0,0;1,0;0,1', 'a,b', 'd,e,f'],
      ['0,0;1,0;0,1', 'a,b,c', 'd, ,f'],
    ];
    for (const [marks, a, b] of refused) {
      await page.evaluate(() => document.getElementById('toasts').replaceChildren());
      await page.fill('#stDualMarks', marks);
      await page.fill('#stDualA', a);
      await page.fill('#stDualB', b);
      await page.click('#stDualRun');
      await hub.waitFor(() => document.querySelector('.toast-error'));
      assert.deepEqual(
        await toasts(page, 'error'),
        ['请填齐三个标记点（每个写成 x,y）和每台摄像头的三个点云路径。'],
        marks + ' ' + a + ' ' + b,
      );
    }
    assert.equal((await callsOf(hub, 'cmd_dimensioning_calibrate_dual')).length, 0);

    await page.fill('#stDualMarks', '0,0;1,0; 0 , 1.5 ');
    await page.fill('#stDualA', ' /a/1.npy, /a/2.npy ,/a/3.npy');
    await page.fill('#stDualB', '/b/1.npy,/b/2.npy,/b/3.npy');
    await page.click('#stDualRun');
    await hub.waitForCall('cmd_dimensioning_calibrate_dual');
    await settled(hub);
    assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_calibrate_dual'))[0].args.params, {
      marks: [
        [0, 0],
        [1, 0],
        [0, 1.5],
      ],
      clouds_a: ['/a/1.npy', '/a/2.npy', '/a/3.npy'],
      clouds_b: ['/b/1.npy', '/b/2.npy', '/b/3.npy'],
      known_mm: [400, 300, 250],
    });
    assert.equal(await hub.text('#stCalResult'), '双机对位通过，残差 1.8 mm');
    assert.equal(await page.getAttribute('#stCalResult .result-card', 'class'), 'result-card ok');

    await hub.reply('cmd_dimensioning_calibrate_dual', ok({ alignment: { aligned: false } }));
    await page.click('#stDualRun');
    await hub.waitForCall('cmd_dimensioning_calibrate_dual', 2);
    await settled(hub);
    assert.equal(await hub.text('#stCalResult'), '双机对位没通过，请检查标记点和点云后重试。');
    assert.equal(await page.getAttribute('#stCalResult .result-card', 'class'), 'result-card bad');
  });

  await t.test('result cards', async (st) => {
    const cases = [
      [
        { calibrated: true, max_err_after_mm: 1.2, err_after_by_side_mm: [1.2, 0.8, 0.3], known_mm: [250, 400, 300] },
        'ok',
        '标定通过 · 最大误差 1.2 mm · L 400mm ±1.2mm · W 300mm ±0.8mm · H 250mm ±0.3mm',
      ],
      [
        { calibrated: false, check_only: true, drift_within_tolerance: true, err_after_by_side_mm: [0.5] },
        'ok',
        '标定通过 · L ±0.5mm',
      ],
      [
        { calibrated: false, check_only: true, drift_within_tolerance: false, reject_reason: 'board_not_found' },
        'bad',
        '标定没通过，旧标定没动：画面里没找到标定板——请把标定板放正、对准摄像头再试。',
      ],
      [{ calibrated: false, drift_within_tolerance: true }, 'bad', '标定没通过，旧标定没动'],
    ];
    const hub = await openStation(browser(), {});
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'calibrate');
    for (const [result, kind, text] of cases) {
      await hub.reply('cmd_dimensioning_calibrate_live', ok(result));
      const before = (await callsOf(hub, 'cmd_dimensioning_calibrate_live')).length;
      await page.click('#stCalRun');
      await hub.waitForCall('cmd_dimensioning_calibrate_live', before + 1);
      await settled(hub);
      assert.equal(await hub.text('#stCalResult'), text);
      assert.equal(await page.getAttribute('#stCalResult .result-card', 'class'), 'result-card ' + kind);
    }
    await hub.reply('cmd_dimensioning_calibrate_live', fail('helper missing'));
    await page.click('#stCalRun');
    await hub.waitFor(() =>
      [...document.querySelectorAll('.toast-error')].some((e) => e.textContent === 'helper missing'),
    );
  });

  await t.test('pad calibration and history', async (st) => {
    const hub = await openStation(browser(), {
      cmd_dimensioning_pad_calibrate_live: ok({ calibrated: true, pad_height_mm: 41.5, note: 'scale top' }),
    });
    st.after(() => hub.close());
    const { page } = hub;
    await pickPanel(hub, 'calibrate');
    const history = await page.evaluate(() =>
      [...document.querySelectorAll('#stCalHistory .dev-row')].map((r) => [...r.children].map((c) => c.textContent)),
    );
    assert.deepEqual(history, [
      ['2025-03-01 07:00 · 双机', '最大误差 1.5 mm'],
      ['2025-02-28 06:30 · 单机', '画面里没找到标定板——请把标定板放正、对准摄像头再试。'],
    ]);

    await page.fill('#stPadLabel', ' Scale A ');
    await page.click('#stPadRun');
    await hub.waitForCall('cmd_dimensioning_pad_calibrate_live');
    await hub.waitForCall('cmd_station_settings');
    await hub.waitForCall('cmd_dimensioning_status', 3);
    await settled(hub);
    assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_pad_calibrate_live'))[0].args.params, {
      pad_label: 'Scale A',
      capture_scene: null,
    });
    assert.equal(
      await hub.text('#stPadResult'),
      '垫置物高度已校准：41.5 mm（倾角 –°），已保存。量测时将从总高减去这个高度。 · scale top',
    );
    assert.equal(await page.getAttribute('#stPadResult .result-card', 'class'), 'result-card ok');

    await hub.reply('cmd_dimensioning_pad_calibrate', ok({ calibrated: false, reject_reason: 'support_not_level' }));
    await page.click('#stCalFileMode summary');
    await page.click('#stPadRunFile');
    await hub.waitFor(() => document.querySelector('.toast-error'));
    assert.equal((await callsOf(hub, 'cmd_dimensioning_pad_calibrate')).length, 0);
    await page.fill('#stPadCloud', '/data/pad.npy');
    await page.click('#stPadRunFile');
    await hub.waitForCall('cmd_dimensioning_pad_calibrate');
    await settled(hub);
    assert.deepEqual((await callsOf(hub, 'cmd_dimensioning_pad_calibrate'))[0].args.params, {
      cloud_path: '/data/pad.npy',
      pad_label: 'Scale A',
    });
    assert.match(await hub.text('#stPadResult'), /^垫置物高度校准没通过：垫置物顶面不平/);
    assert.equal(await page.getAttribute('#stPadResult .result-card', 'class'), 'result-card bad');
  });
});
