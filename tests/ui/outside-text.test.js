// Texts from outside the page (program, cloud, devices) are drawn as text.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, openPage, ok, fail } = require('./harness');
const { HOST, lumetraState, usbCamera } = require('./camera-fixtures');
const {
  identity: stationIdentity,
  stationStatus,
  snapshot,
  dispatchView,
  settings: stationSettings,
  historyRow,
} = require('./station-fixtures');

const browser = useBrowser();
const MARKUP = '<img src=x onerror="window.__ran=1"><b>b</b>';

const binding = (extra) => ({
  brand: 'quillory',
  brandShortName: 'Corvane',
  brandAccent: '#0f766e',
  brandLetter: 'C',
  brandIcon: null,
  orgName: 'Org',
  warehouseName: null,
  openUrl: 'https://a.example',
  state: 'online',
  unbindKey: 'k',
  browserSlots: [],
  ...extra,
});
const identity = (extra) => ({
  label: 'L',
  state: 'connected',
  platform: 'Linux',
  version: '1',
  displayName: 'D',
  renameKey: 'k',
  ...extra,
});
const printer = (extra) => ({
  device_id: 'usb:1',
  name: 'P',
  connection: 'usb',
  address: 'A',
  kind: 'label',
  ...extra,
});
const scale = (extra) => ({ device_id: 'scale:1', name: 'S', family: 'hid', port: '1', is_default: true, ...extra });

// The station view opened on a panel, then optional clicks.
const station = (replies, panel, ...clicks) => [
  { cmd_get_identity_view: ok(stationIdentity()), cmd_dimensioning_status: ok(stationStatus()), ...replies },
  async (page) => {
    await page.waitForSelector('#stationEntry', { state: 'visible' });
    await page.click('#stationOpen');
    await page.click(`#stationNav [data-panel="${panel}"]`);
    for (const click of clicks) await page.click(click);
  },
];
const camera = (extra, more = {}) => ({ cmd_get_lumetra_state: ok(lumetraState(extra)), ...more });
const recordsOf = (row) => ({ cmd_dimensioning_history_page: ok({ rows: [historyRow(row)], matched: 1 }) });

const cases = [
  [
    'origin',
    {
      cmd_get_pending_browser_grant: ok({ origin: MARKUP, org_name: 'Org', expires_in_secs: 50 }),
      cmd_show_main_window: ok(null),
    },
    null,
    '#grantBody',
  ],
  [
    'organisation (grant)',
    {
      cmd_get_pending_browser_grant: ok({ origin: 'https://a', org_name: MARKUP, expires_in_secs: 50 }),
      cmd_show_main_window: ok(null),
    },
    null,
    '#grantBody',
  ],
  [
    'organisation (site)',
    { cmd_get_bindings_view: ok({ bindings: [binding({ orgName: MARKUP })] }) },
    null,
    '#connectedList',
  ],
  [
    'warehouse and address',
    { cmd_get_bindings_view: ok({ bindings: [binding({ warehouseName: MARKUP, openUrl: MARKUP })] }) },
    null,
    '#connectedList',
  ],
  [
    'brand short name',
    { cmd_get_bindings_view: ok({ bindings: [binding({ brandShortName: MARKUP, brandLetter: MARKUP })] }) },
    null,
    '#connectedList',
  ],
  [
    'slot label',
    { cmd_get_bindings_view: ok({ bindings: [binding({ browserSlots: [{ slotId: 's', label: MARKUP }] })] }) },
    null,
    '#connectedList',
  ],
  [
    'identity label',
    { cmd_get_identity_view: ok(identity({ label: MARKUP, platform: MARKUP })) },
    null,
    '#identityCard',
  ],
  [
    'display name',
    { cmd_get_identity_view: ok(identity({ displayName: MARKUP })) },
    async (page) => page.click('#renameBtn'),
    null,
  ],
  [
    'printer name',
    { cmd_list_configured_printers: ok([printer({ name: MARKUP, address: MARKUP })]) },
    null,
    '#printerList',
  ],
  [
    'printer name (setup)',
    { cmd_discover_printers: ok([printer({ device_id: 'usb:2', name: MARKUP })]) },
    async (page) => page.click('#printersBlock .block-add'),
    '#wizList',
  ],
  [
    'scale name',
    { cmd_list_configured_scales: ok([scale({ name: MARKUP, port: MARKUP })]), cmd_discover_scales: ok([]) },
    null,
    '#scaleList',
  ],
  [
    'port owner name',
    { cmd_get_ws_status: ok({ state: 'port_in_use_other', port_owner: { kind: 'foreign_named', name: MARKUP } }) },
    null,
    '#wsBannerText',
  ],
  ['pairing code', { cmd_get_pairing_code: ok(MARKUP) }, null, '#pairingCode'],
  ['camera label', camera({ discoveredDevices: [usbCamera('/dev/video1', MARKUP, null)] }), null, '#cameraList'],
  [
    'camera label (picker)',
    camera({ discoveredDevices: [usbCamera('/dev/video1', MARKUP, null)] }),
    null,
    '#lmDevicePick',
  ],
  ['camera id', camera({ discoveredDevices: [usbCamera(MARKUP, '', null)] }), null, '#lmDevicePick'],
  [
    'camera stable id',
    camera({ device: '/dev/video1', discoveredDevices: [usbCamera('/dev/video1', 'Cam', MARKUP)] }),
    null,
    '#lmIdentityBox',
  ],
  ['cloud camera name', camera({ cameraLinked: true, cloudCamera: { name: MARKUP } }), null, '#cameraList'],
  ['configured camera', camera({ sourceType: 'rtsp', device: MARKUP }), null, '#cameraList'],
  ['recording folder', camera({ device: '/dev/video1', storage: { dir: MARKUP } }), null, '#lmStorageDir'],
  ['recording folder (edge)', camera({ device: '/dev/video1', storage: { dir: MARKUP } }), null, '#edgeDisk'],
  [
    'host name and system',
    { cmd_get_host_info: ok({ ...HOST, hostname: MARKUP, os: MARKUP, os_version: MARKUP }) },
    null,
    '#edgeBlock',
  ],
  [
    'error (camera)',
    camera({ device: '/dev/video1' }, { cmd_open_lumetra_folder: fail(MARKUP) }),
    async (page) => {
      await page.click('#camerasBlock .block-toggle');
      await page.click('#lmOpenFolder');
      await page.waitForSelector('.toast-error');
    },
    '#toasts',
  ],
  [
    'error (rename)',
    { cmd_get_identity_view: ok(identity()), cmd_rename_hub: fail(MARKUP) },
    async (page) => {
      await page.waitForFunction(() => document.getElementById('identityMeta').textContent !== '');
      await page.click('#renameBtn');
      await page.click('#renameSave');
      await page.waitForFunction(() => !document.getElementById('renameError').hidden);
    },
    '#renameError',
  ],
  [
    'error (toast)',
    { cmd_get_bindings_view: ok({ bindings: [binding()] }), cmd_open_binding_site: fail(MARKUP) },
    async (page) => {
      await page.click('#connectedBlock .block-toggle');
      await page.click('#connectedList button:has-text("打开网站")');
      await page.waitForSelector('.toast-error');
    },
    '#toasts',
  ],
  [
    'station label',
    ...station({ cmd_dimensioning_status: ok(stationStatus({}, { station_label: MARKUP })) }, 'home'),
    '#stationBar',
  ],
  [
    'organisation (station)',
    ...station({ cmd_dimensioning_status: ok(stationStatus({}, { organization_name: MARKUP })) }, 'home'),
    '#stationOrg',
  ],
  [
    'station code',
    ...station({ cmd_dimensioning_status: ok(stationStatus({ station_code: MARKUP })) }, 'home'),
    '#stationBar',
  ],
  [
    'subject code (recent)',
    ...station(
      { cmd_dimensioning_status: ok(stationStatus({}, { recent_history: [historyRow({ subject_code: MARKUP })] })) },
      'home',
    ),
    '#stRecent',
  ],
  [
    'configuration warning',
    ...station({ cmd_dimensioning_status: ok(stationStatus({ config_warning: MARKUP })) }, 'home'),
    '#stAlerts',
  ],
  [
    'dead-letter reason',
    ...station(
      { cmd_dimensioning_status: ok(stationStatus({ dead_letter_uploads: 1, dead_letter_first_reason: MARKUP })) },
      'home',
    ),
    '#stAlerts',
  ],
  [
    'subject reference (records)',
    ...station(recordsOf({ subject_code: null, subject_ref: MARKUP }), 'records'),
    '#stRecRows',
  ],
  ['channel results (records)', ...station(recordsOf({ dispatch: { csv: MARKUP } }), 'records'), '#stRecRows'],
  [
    'subject code (details)',
    ...station(recordsOf({ subject_code: MARKUP }), 'records', '#stRecRows tr'),
    '#stRecDetailBody',
  ],
  [
    'channel results (re-dispatch)',
    ...station(
      { ...recordsOf({}), cmd_dimensioning_redispatch: ok({ results: { wedge: MARKUP } }) },
      'records',
      '#stRecRows tr',
      '#stRecRedispatch',
    ),
    '#stRecRedispatchNote',
  ],
  [
    'export path',
    ...station({ cmd_dimensioning_export_csv: ok({ rows: 1, path: MARKUP }) }, 'records', '#stRecExport'),
    '#stRecNote',
  ],
  [
    'upload address',
    ...station({ cmd_dimensioning_dispatch_config: ok(dispatchView({}, { api_base: MARKUP })) }, 'output'),
    '#stApiRows',
  ],
  [
    'channel test result',
    ...station(
      { cmd_dimensioning_dispatch_config: ok(dispatchView()), cmd_dimensioning_dispatch_test: ok({ result: MARKUP }) },
      'output',
      '#stCsvTest',
    ),
    '.st-channel[data-channel="csv"]',
  ],
  ['error (output)', ...station({ cmd_dimensioning_dispatch_config: fail(MARKUP) }, 'output'), '#stOutputError'],
  [
    'pad label',
    ...station(
      { cmd_station_settings: ok(stationSettings({ support: { mode: 'pad', pad_height_mm: 40, pad_label: MARKUP } })) },
      'settings',
    ),
    '#stSupportInfo',
  ],
  [
    'station label and organisation (settings)',
    ...station(
      { cmd_station_settings: ok(stationSettings({ station_label: MARKUP, organization_name: MARKUP })) },
      'settings',
    ),
    '#stProfile',
  ],
  [
    'pad note',
    ...station(
      { cmd_dimensioning_pad_calibrate_live: ok({ calibrated: true, pad_height_mm: 40, note: MARKUP }) },
      'calibrate',
      '#stPadRun',
    ),
    '#stPadResult',
  ],
  ['error (measure)', ...station({ cmd_dimensioning_measure_live: fail(MARKUP) }, 'live', '#stMeasure'), '#toasts'],
];

test('outside text stays text', async (t) => {
  for (const [label, replies, act, selector] of cases) {
    await t.test(label, async (st) => {
      const hub = await openPage(browser(), { replies });
      st.after(() => hub.close());
      const { page } = hub;
      await hub.waitForCall('cmd_mark_app_ready');
      // The optional views come after the cycle.
      await hub.waitForCall('cmd_get_pending_browser_grant');
      // Every call made so far answered; what an answer draws is drawn in the same turn.
      const allAnswered = () => window.__bridgeStandIn.log.every((e) => e.settled !== null);
      await hub.waitFor(allAnswered);
      if (act) {
        await act(page);
        await hub.waitFor(allAnswered);
      }
      if (selector) {
        const drawn = ([s, m]) => (document.querySelector(s)?.textContent || '').includes(m);
        await hub.waitFor(drawn, [selector, MARKUP]).catch(() => {});
        assert.ok((await page.locator(selector).textContent()).includes(MARKUP), label);
      } else assert.equal(await page.inputValue('#renameInput'), MARKUP.slice(0, 40));
      const found = await page.evaluate(() => ({
        injected: document.querySelectorAll('img[src="x"], b').length,
        ran: window.__ran === 1,
      }));
      assert.deepEqual(found, { injected: 0, ran: false }, label);
      assert.deepEqual(hub.pageErrors, []);
    });
  }
});
