// The station panels against the replies the program really gives (recorded by the station_replies
// program before these tests run): the fields the page reads are there under their names, and the
// page draws them.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { REPO, useBrowser, ok, loadDictionary } = require('./harness');
const { historyRow, openStation, pickPanel, settled, toasts } = require('./station-fixtures');

const browser = useBrowser();
const REPLIES_DIR = process.env.CORVANE_STATION_REPLIES || path.join(REPO, 'build', 'tests', 'ui-replies');
const recorded = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'station-replies.json'), 'utf8'));
const LANGS = ['zh', 'en', 'es', 'pt', 'fr', 'ja'];

// How each language writes the numbers the cases meet, as its readers expect them.
const WRITTEN = {
  zh: { 30000: '30,000', 2000: '2,000', 1200: '1,200', 0.93: '0.93', 1.2: '1.2', 0.8: '0.8', 0.2: '0.2' },
  en: { 30000: '30,000', 2000: '2,000', 1200: '1,200', 0.93: '0.93', 1.2: '1.2', 0.8: '0.8', 0.2: '0.2' },
  es: { 30000: '30.000', 2000: '2000', 1200: '1200', 0.93: '0,93', 1.2: '1,2', 0.8: '0,8', 0.2: '0,2' },
  pt: { 30000: '30.000', 2000: '2.000', 1200: '1.200', 0.93: '0,93', 1.2: '1,2', 0.8: '0,8', 0.2: '0,2' },
  fr: {
    30000: '30\u202f000',
    2000: '2\u202f000',
    1200: '1\u202f200',
    0.93: '0,93',
    1.2: '1,2',
    0.8: '0,8',
    0.2: '0,2',
  },
  ja: { 30000: '30,000', 2000: '2,000', 1200: '1,200', 0.93: '0.93', 1.2: '1.2', 0.8: '0.8', 0.2: '0.2' },
};
// The languages whose count of one takes a form of its own ("1 measurement", "1 mesure").
const SINGULAR = new Set(['en', 'es', 'pt', 'fr']);
const fill = (text, values) => Object.entries(values).reduce((s, [k, v]) => s.replace('{' + k + '}', v), text);
// The dictionary's text for a count of one in `lang`.
const forOne = (d, lang, key, values) => {
  const text = SINGULAR.has(lang) ? d[key + 'One'] : d[key];
  assert.equal(typeof text, 'string', `${lang} ${key}One`);
  return fill(text, { n: '1', ...values });
};

// Dotted paths; "rows[]" checks every element.
function missingKeys(value, paths) {
  const missing = [];
  for (const p of paths) {
    const walk = (v, parts, where) => {
      if (!parts.length) return;
      const [head, ...rest] = parts;
      if (head.endsWith('[]')) {
        const key = head.slice(0, -2);
        if (!v || !Array.isArray(v[key])) return missing.push(where + key + '[]');
        v[key].forEach((item, i) => walk(item, rest, `${where}${key}[${i}].`));
        return;
      }
      if (!v || typeof v !== 'object' || !Object.prototype.hasOwnProperty.call(v, head))
        return missing.push(where + head);
      walk(v[head], rest, where + head + '.');
    };
    walk(value, p.split('.'), '');
  }
  return missing;
}

// What the page reads of a history row. `dim_weight_g` is left out: the program's rows do not carry
// it yet, and the page shows "—" without it.
const ROW_KEYS = [
  'at',
  'client_ref',
  'subject_code',
  'subject_ref',
  'subject_type',
  'length_mm',
  'width_mm',
  'height_mm',
  'dim_volume_cm3',
  'true_volume_cm3',
  'weight_g',
  'confidence',
  'state',
  'reject_reason',
  'calibration_state',
  'simulated',
  'dispatch',
];
const READ = {
  cmd_dimensioning_status: [
    'station_label',
    'organization_name',
    'today.measured',
    'today.rejected',
    'total_count',
    ...ROW_KEYS.map((k) => 'recent_history[].' + k),
    'calibration_log_recent[].at',
    'calibration_log_recent[].route',
    'snapshot.calibration_state',
    'snapshot.enabled',
    'snapshot.calibrated_at',
    'snapshot.station_code',
    'snapshot.dispatch_enabled.csv',
    'snapshot.dispatch_enabled.serial',
    'snapshot.dispatch_enabled.wedge',
    'snapshot.queued_uploads',
    'snapshot.dead_letter_uploads',
    'snapshot.dead_letter_first_reason',
    'snapshot.config_warning',
    'snapshot.support.mode',
    'snapshot.support.pad_height_mm',
    'snapshot.support.measure_gate_blocked',
  ],
  cmd_station_settings: [
    'station_label',
    'organization_name',
    'station_code',
    'scene_type',
    'retention_days',
    'support.mode',
    'support.pad_height_mm',
    'support.pad_label',
    'camera_mode',
    'capture_serial_set',
    'calibration_state',
    'scales_count',
    'printers_count',
    'sidecar_found',
    'storage[].name',
    'storage[].bytes',
    'storage_total',
  ],
  cmd_dimensioning_dispatch_config: [
    ...[
      'wedge_enabled',
      'wedge_template',
      'wedge_enter',
      'serial_enabled',
      'serial_path',
      'serial_template',
      'csv_enabled',
      'csv_dir',
      'csv_columns',
    ].map((k) => 'dispatch.' + k),
    'csv_columns_known',
    ...[
      'api_base',
      'device_token_set',
      'queued_uploads',
      'dead_letter_uploads',
      'evidence_pending_uploads',
      'last_upload_success_at',
    ].map((k) => 'api.' + k),
  ],
  cmd_dimensioning_history_page: ['matched', ...ROW_KEYS.map((k) => 'rows[].' + k)],
};

// Commands whose bodies the program does not route yet are recorded as null.
function replyOf(t, cmd) {
  const reply = recorded[cmd];
  if (reply === null) {
    t.skip(cmd + ' is not routed by the program yet');
    return null;
  }
  assert.ok(reply && typeof reply === 'object' && !('error' in reply), cmd + ': ' + JSON.stringify(reply));
  return reply;
}

test('the recorded replies carry every field the page reads', async (t) => {
  for (const [cmd, paths] of Object.entries(READ)) {
    await t.test(cmd, (st) => {
      const reply = replyOf(st, cmd);
      if (reply) assert.deepEqual(missingKeys(reply, paths), []);
    });
  }
});

test('status and settings as the program gives them', async (t) => {
  const status = replyOf(t, 'cmd_dimensioning_status');
  const settings = replyOf(t, 'cmd_station_settings');
  const hub = await openStation(browser(), { cmd_dimensioning_status: ok(status), cmd_station_settings: ok(settings) });
  t.after(() => hub.close());
  const { page } = hub;
  // The fixture: a station "ST-01" of "Desk 3" at "Org A", never calibrated, one measured and one
  // rejected row today, one calibration log row.
  assert.equal(await hub.text('#stationBar'), '需处理 · Desk 3 · ST-01');
  assert.equal(await hub.text('#stationOrg'), 'Org A');
  assert.deepEqual(
    [
      await hub.text('#stTodayMeasured'),
      await hub.text('#stTodayRejected'),
      await hub.text('#stLastCal'),
      await hub.text('#stTotal'),
    ],
    ['1', '1', '从未', '2'],
  );
  assert.equal(await hub.text('#stAlerts'), '标定已失效，量方暂时不出数，请先完成标定。');
  const recent = await page.evaluate(() =>
    [...document.querySelectorAll('#stRecent .dev-row')].map((r) => r.textContent),
  );
  const today = status.recent_history[0].at.slice(5, 16).replace('T', ' ');
  assert.deepEqual(recent, [
    today + ' · item这次没看清，请摆正物品、避开反光后重测。',
    today + ' · CTN-1 · 400×300×250 · 1,200g已上传',
  ]);
  await pickPanel(hub, 'calibrate');
  assert.equal(await hub.text('#stCalHistory'), '2025-03-01 07:00 · 单机最大误差 1.2 mm');
  await pickPanel(hub, 'live');
  assert.equal(await page.isDisabled('#stMeasure'), true);

  await pickPanel(hub, 'settings');
  const kv = (sel) => page.evaluate((s) => [...document.querySelectorAll(s + ' > div')].map((d) => d.textContent), sel);
  assert.deepEqual(await kv('#stProfile'), ['工位资料', 'Desk 3', '所属组织', 'Org A', '工位编码', 'ST-01']);
  assert.equal(await page.inputValue('#stSceneType'), 'dock');
  assert.equal(await page.inputValue('#stRetention'), '90');
  assert.equal(await page.isChecked('input[name="stSupportMode"][value="plane"]'), true);
  const storage = await kv('#stStorage');
  assert.deepEqual(storage.slice(-2), ['合计', settings.storage_total + ' B']);
  assert.ok(storage.includes('dimensioning-history.jsonl'), storage.join(' '));
  assert.deepEqual(await kv('#stDeviceSummary'), [
    '摄像头模式',
    'single',
    '',
    '采集序列号未设置',
    '标定状态',
    'invalid',
    '电子秤',
    '0',
    '打印机',
    '0',
    '量方组件',
    '未找到',
  ]);
  assert.deepEqual(hub.pageErrors, []);
});

test('dispatch view and history page as the program gives them', async (t) => {
  const view = replyOf(t, 'cmd_dimensioning_dispatch_config');
  const history = replyOf(t, 'cmd_dimensioning_history_page');
  if (!view || !history) return;
  const hub = await openStation(browser(), {
    cmd_dimensioning_dispatch_config: ok(view),
    cmd_dimensioning_history_page: ok(history),
  });
  t.after(() => hub.close());
  const { page } = hub;
  await pickPanel(hub, 'output');
  const known = await page.evaluate(() => [...document.querySelectorAll('#stCsvCols input')].map((b) => b.value));
  assert.deepEqual([...known].sort(), [...view.csv_columns_known].sort());
  assert.equal(await page.isChecked('#stCsvOn'), view.dispatch.csv_enabled === true);
  await pickPanel(hub, 'records');
  assert.equal(await page.locator('#stRecRows tr').count(), history.rows.length);
  assert.match(await hub.text('#stRecPageInfo'), new RegExp(`共 ${history.matched} 条$`));
  assert.match(await hub.text('#stRecRows'), /CTN-1/);
  assert.deepEqual(hub.pageErrors, []);
});

// The channel test's answers of the real drivers (recorded over broken set-ups): the panel's
// result line and the records' channel column say each in the page's language, with the count,
// path or code the program gave, and only the Chinese page keeps an unworded system error.
const channelReplies = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'channel-test-replies.json'), 'utf8'));
const CHANNEL_CASES = [
  // recorded name, channel, dictionary word, its values, a success
  ['csv_written', 'csv', 'ok', {}, true],
  ['csv_unknown_column', 'csv', 'okSkipped', { n: '2', detail: 'box_colour, shelf' }, true],
  ['csv_folder_under_file', 'csv', 'failed', {}, false],
  ['serial_nobody_reads', 'serial', 'deviceError', {}, false],
  ['serial_missing', 'serial', 'serialNotFound', { path: /\/ttyUSB7$/ }, false],
  ['wedge_no_xdotool', 'wedge', 'wedgeStart', {}, false],
];

test("the output channels' outcomes in the page's language", async (t) => {
  const { HUB_I18N } = loadDictionary();
  const results = CHANNEL_CASES.map(([name]) => {
    const reply = channelReplies[name];
    assert.ok(reply && typeof reply.result === 'string', name + ': ' + JSON.stringify(reply));
    return reply.result;
  });
  // What the page must say for each, from the program's own words for what it keeps.
  const said = (lang, i) => {
    const [, , word, values] = CHANNEL_CASES[i];
    if (word === 'failed' && lang === 'zh') return results[i];
    let text = HUB_I18N[lang]['station.outcome.' + word];
    for (const [k, v] of Object.entries(values)) {
      const value = v instanceof RegExp ? results[i].slice(results[i].lastIndexOf(': ') + 2) : v;
      if (v instanceof RegExp) assert.match(value, v);
      text = text.replace('{' + k + '}', value);
    }
    return text;
  };
  for (const lang of LANGS) {
    await t.test(lang, async (st) => {
      const d = HUB_I18N[lang];
      const rows = CHANNEL_CASES.map(([name, channel], i) =>
        historyRow({ client_ref: name, dispatch: { [channel]: results[i] } }),
      );
      const hub = await openStation(
        browser(),
        {
          cmd_dimensioning_dispatch_test: CHANNEL_CASES.map(([name]) => ok(channelReplies[name])),
          cmd_dimensioning_history_page: ok({ rows, matched: rows.length }),
        },
        { storage: { 'quillory-hub-lang': lang } },
      );
      st.after(() => hub.close());
      const { page } = hub;
      await pickPanel(hub, 'output');
      const buttons = { csv: '#stCsvTest', serial: '#stSerialTest', wedge: '#stWedgeTest' };
      for (let i = 0; i < CHANNEL_CASES.length; i++) {
        const [name, channel, , , success] = CHANNEL_CASES[i];
        const before = (await hub.calls()).length;
        await page.click(buttons[channel]);
        await hub.waitFor((n) => window.__bridgeStandIn.log.length > n, before);
        await settled(hub);
        const line = await page.evaluate((ch) => {
          const m = document.querySelector(`.st-channel[data-channel="${ch}"] .st-msg`);
          return [m.textContent, m.classList.contains('st-ok')];
        }, channel);
        assert.deepEqual(line, [d['station.output.testResult'].replace('{r}', said(lang, i)), success], name);
      }
      await pickPanel(hub, 'records');
      const column = await page.evaluate(() =>
        [...document.querySelectorAll('#stRecRows tr')].map((tr) => tr.children[8].textContent),
      );
      assert.deepEqual(
        column,
        CHANNEL_CASES.map(([, channel], i) => d['station.dispatch.' + channel] + ': ' + said(lang, i)),
      );
      // None of the program's own words is left in a page of another language.
      if (lang !== 'zh') for (const text of column) assert.doesNotMatch(text, /error:|: ok\b|spawn failed|serial_path/);
      assert.deepEqual(hub.pageErrors, []);
    });
  }
});

// The home panel's problems as the program reports them (a queue past its cap, refused settings)
// and the results of a calibration from simulated frames: each in the page's language, with the
// program's counts, statuses and keys; only the Chinese page keeps a sentence of no known form.
const problemReplies = JSON.parse(fs.readFileSync(path.join(REPLIES_DIR, 'status-problem-replies.json'), 'utf8'));
// The refusal's text as the upload writes it for a 401 without the cloud's error.
const CLOUD_REFUSAL = '云端拒收（HTTP 401 Unauthorized，unknown）';
test("the station's problems and simulated calibrations in the page's language", async (t) => {
  const { HUB_I18N } = loadDictionary();
  const alertsOf = (page) =>
    page.evaluate(() => [...document.querySelectorAll('#stAlerts [data-alert]')].map((a) => a.textContent));
  for (const name of ['queue_full', 'no_pallet_size', 'unknown_hiprec_adapter']) {
    assert.ok(
      problemReplies[name] && problemReplies[name].snapshot,
      name + ': ' + JSON.stringify(problemReplies[name]),
    );
  }
  const full = problemReplies.queue_full.snapshot;
  assert.equal(full.dead_letter_uploads, 1);
  assert.equal(full.queued_uploads, 2000);
  assert.equal(full.config_warning, null);
  for (const lang of LANGS) {
    await t.test(lang, async (st) => {
      const d = HUB_I18N[lang];
      const w = WRITTEN[lang];
      // One measurement was given up on: the alert says it in the singular.
      const dead = (reason) => forOne(d, lang, 'station.home.deadAlert', { reason });
      const queueFull = dead(fill(d['station.home.deadReason.queueFull'], { n: w[2000] }));
      const refused = dead(fill(d['station.home.deadReason.cloudRefused'], { status: '401', code: 'unknown' }));
      // The Chinese page keeps the program's sentence, which also says what the value must be.
      const settingsWrong = (reply, keys, section) =>
        lang === 'zh' ? reply.snapshot.config_warning : fill(d['station.home.configWarning'], { keys, section });
      const cases = [
        // status reply, the alerts the panel shows besides the queue's and the calibration's
        [problemReplies.queue_full, [queueFull]],
        [
          problemReplies.no_pallet_size,
          [
            queueFull,
            settingsWrong(problemReplies.no_pallet_size, 'pallet_length_mm, pallet_width_mm', 'dimensioning'),
          ],
        ],
        [
          problemReplies.unknown_hiprec_adapter,
          [queueFull, settingsWrong(problemReplies.unknown_hiprec_adapter, 'hiprec.adapter', 'dimensioning.hiprec')],
        ],
        [{ ...problemReplies.queue_full, snapshot: { ...full, dead_letter_first_reason: CLOUD_REFUSAL } }, [refused]],
        [
          {
            ...problemReplies.queue_full,
            snapshot: { ...full, dead_letter_first_reason: '补传异常', config_warning: '配置文件读不出' },
          },
          lang === 'zh'
            ? [dead('补传异常'), '配置文件读不出']
            : [dead(d['station.home.deadReason.unknown']), d['station.home.configWarningUnknown']],
        ],
      ];
      for (const [reply, expected] of cases) {
        const status = { ...reply, recent_history: [{ at: '2025-03-02T08:15:30+00:00', state: 'held_back' }] };
        const hub = await openStation(
          browser(),
          { cmd_dimensioning_status: ok(status) },
          { storage: { 'quillory-hub-lang': lang } },
        );
        try {
          const alerts = await alertsOf(hub.page);
          const others = [d['station.home.calDue'], d['station.home.calInvalid']];
          const queued = fill(d['station.home.queuedAlert'], { n: w[2000] });
          assert.deepEqual(
            alerts.filter((a) => !others.includes(a)),
            [queued, ...expected],
          );
          if (lang !== 'zh') for (const text of alerts) assert.doesNotMatch(text, /量方|云端|有误|补传|配置/);
          // A state the page has no word for is named as a state, its code kept.
          assert.equal(
            await hub.text('#stRecent .st-recent-row .small'),
            fill(d['station.home.state.unknown'], { state: 'held_back' }),
          );
          assert.deepEqual(hub.pageErrors, []);
        } finally {
          await hub.close();
        }
      }

      const hub = await openStation(
        browser(),
        {
          cmd_dimensioning_history_page: ok({ rows: [historyRow({ state: 'held_back' })], matched: 1 }),
          cmd_dimensioning_calibrate_live: ok({
            calibrated: true,
            max_err_after_mm: 0.8,
            calibration_source: 'simulated',
            scale_persisted: false,
            note: '本次标定由模拟帧解算，scale 未落盘',
          }),
          cmd_dimensioning_pad_calibrate_live: ok({
            calibrated: true,
            pad_height_mm: 40,
            pad_tilt_deg: 0.2,
            pad_persisted: false,
            calibration_source: 'simulated',
            note: '本次垫高由模拟帧解算，未落盘',
          }),
        },
        { storage: { 'quillory-hub-lang': lang } },
      );
      st.after(() => hub.close());
      const { page } = hub;
      await pickPanel(hub, 'records');
      const stateCell = await page.evaluate(() => document.querySelector('#stRecRows tr').children[7].textContent);
      assert.equal(stateCell, fill(d['station.home.state.unknown'], { state: 'held_back' }));
      await pickPanel(hub, 'calibrate');
      await page.fill('#stCalScene', 'box-a');
      for (const [button, box] of [
        ['#stCalRun', '#stCalResult'],
        ['#stPadRun', '#stPadResult'],
      ]) {
        const before = (await hub.calls()).length;
        await page.click(button);
        await hub.waitFor((n) => window.__bridgeStandIn.log.length > n, before);
        await settled(hub);
        assert.notEqual(await hub.text(box), '', box);
      }
      // Neither result calls the simulated result saved.
      assert.equal(
        await hub.text('#stCalResult'),
        [d['station.cal.passed'], fill(d['station.cal.maxErr'], { mm: w[0.8] }), d['station.cal.simulated']].join(
          ' · ',
        ),
      );
      assert.equal(await hub.text('#stPadResult'), fill(d['station.support.calSimulated'], { mm: '40', tilt: w[0.2] }));
      // The program's own note (its words say 落盘) is not added in any language.
      for (const box of ['#stCalResult', '#stPadResult']) assert.doesNotMatch(await hub.text(box), /落盘/);
      assert.deepEqual(hub.pageErrors, []);
    });
  }
});

// A count of one and the numbers of the program's own replies as each panel shows them: the
// singular where the language has one, and the language's decimal sign and grouping.
test("counts of one and the program's numbers in the page's language", async (t) => {
  const { HUB_I18N } = loadDictionary();
  const status = replyOf(t, 'cmd_dimensioning_status');
  const settings = replyOf(t, 'cmd_station_settings');
  const history = replyOf(t, 'cmd_dimensioning_history_page');
  if (!status || !settings || !history) return;
  // The program's measured row: 400×300×250 mm, 30000 cm³, 1200 g, confidence 0.93; its last
  // calibration's largest error 1.2 mm; its history file 775 bytes.
  const measured = history.rows.find((r) => r.state === 'measured');
  assert.deepEqual(
    [
      measured.dim_volume_cm3,
      measured.weight_g,
      measured.confidence,
      status.calibration_log_recent[0].max_err_after_mm,
    ],
    [30000, 1200, 0.93, 1.2],
  );
  assert.equal(settings.storage_total, 775);
  const oneColumn = channelReplies.csv_unknown_column.result.replace(/: .*\)$/, ': box_colour)');
  for (const lang of LANGS) {
    await t.test(lang, async (st) => {
      const d = HUB_I18N[lang];
      const w = WRITTEN[lang];
      const hub = await openStation(
        browser(),
        {
          cmd_dimensioning_status: ok({ ...status, snapshot: { ...status.snapshot, queued_uploads: 1 } }),
          cmd_dimensioning_history_page: ok({ ...history, rows: [measured], matched: 1 }),
          cmd_station_settings: ok(settings),
          cmd_dimensioning_export_csv: ok({ rows: 1, path: '/home/u/one.csv' }),
          cmd_dimensioning_dispatch_test: ok({ channel: 'csv', result: oneColumn }),
          cmd_dimensioning_flush_queue: ok({ sent: 0, dead_lettered: 0, remaining: 1, first_error: 'timeout' }),
          cmd_station_set_retention: ok({ removed_history: 1, removed_calibration: 0 }),
        },
        { storage: { 'quillory-hub-lang': lang } },
      );
      st.after(() => hub.close());
      const { page } = hub;
      const click = async (sel) => {
        const before = (await hub.calls()).length;
        await page.click(sel);
        await hub.waitFor((n) => window.__bridgeStandIn.log.length > n, before);
        await settled(hub);
      };

      assert.ok((await hub.text('#stationBar')).endsWith(' · ' + forOne(d, lang, 'station.bar.queued')));
      const alerts = await page.evaluate(() =>
        [...document.querySelectorAll('#stAlerts [data-alert]')].map((a) => a.textContent),
      );
      assert.equal(alerts[0], forOne(d, lang, 'station.home.queuedAlert'));

      await pickPanel(hub, 'calibrate');
      assert.ok((await hub.text('#stCalHistory')).endsWith(fill(d['station.cal.maxErr'], { mm: w[1.2] })));

      await pickPanel(hub, 'records');
      const cells = await page.evaluate(() =>
        [...document.querySelector('#stRecRows tr').children].slice(2, 7).map((c) => c.textContent),
      );
      assert.deepEqual(cells, ['400×300×250', w[30000], '—', w[1200], w[0.93]]);
      assert.equal(
        await hub.text('#stRecPageInfo'),
        forOne(d, lang, 'station.records.pageInfo', { page: '1', total: '1' }),
      );
      await click('#stRecExport');
      assert.equal(
        await hub.text('#stRecNote'),
        forOne(d, lang, 'station.records.exportDone', { path: '/home/u/one.csv' }),
      );

      await pickPanel(hub, 'output');
      await click('#stCsvTest');
      assert.equal(
        await hub.text('.st-channel[data-channel="csv"] .st-msg'),
        fill(d['station.output.testResult'], {
          r: forOne(d, lang, 'station.outcome.okSkipped', { detail: 'box_colour' }),
        }),
      );
      await click('#stApiFlush');
      assert.equal(await hub.text('#stApiFlushMsg'), forOne(d, lang, 'station.output.flushPartial'));

      await pickPanel(hub, 'settings');
      const bytes = fill(d['size.bytes'], { n: '775' });
      const storage = await page.evaluate(() =>
        [...document.querySelectorAll('#stStorage > div')].map((c) => c.textContent),
      );
      assert.deepEqual(storage, ['dimensioning-history.jsonl', bytes, d['station.settings.storageTotal'], bytes]);
      await page.selectOption('#stRetention', '30');
      await click('#stRetentionSave');
      assert.ok(
        (await toasts(page, 'success')).includes(forOne(d, lang, 'station.settings.retentionSaved')),
        JSON.stringify(await toasts(page, 'success')),
      );
      // No count of one is left in the plural form of a language that has a singular.
      if (lang === 'en')
        assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /\b1 (rows|records|measurements)\b/);
      assert.deepEqual(hub.pageErrors, []);
    });
  }
});
