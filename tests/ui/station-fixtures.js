// Replies and steps shared by the station view's page tests.
'use strict';

const { openPage, ok } = require('./harness');

const identity = (line) => ({
  label: 'Desk 3',
  state: 'connected',
  platform: 'Linux',
  version: '0.2.33',
  displayName: 'Desk 3',
  renameKey: 'k',
  dimensioningLine: line === undefined ? { station_code: 'ST-01', enabled: true } : line,
});

const snapshot = (extra) => ({
  calibration_state: 'valid',
  enabled: true,
  calibrated_at: '2025-03-01T07:00:00+00:00',
  station_code: 'ST-01',
  dispatch_enabled: { csv: true, serial: false, wedge: true },
  queued_uploads: 2,
  dead_letter_uploads: 0,
  dead_letter_first_reason: null,
  config_warning: null,
  support: { mode: 'plane', pad_height_mm: null, measure_gate_blocked: false },
  ...extra,
});

const stationStatus = (snap, extra) => ({
  station_label: '一号工位',
  organization_name: 'Org A',
  today: { measured: 12, rejected: 1 },
  total_count: 345,
  recent_history: [
    {
      at: '2025-03-02T08:15:30+00:00',
      subject_code: 'CTN-1',
      length_mm: 400,
      width_mm: 300,
      height_mm: 250,
      weight_g: 1200,
      state: 'measured',
    },
    { at: '2025-03-02T08:20:00+00:00', subject_ref: 'R2', state: 'rejected', reject_reason: 'low_confidence' },
  ],
  calibration_log_recent: [
    { at: '2025-03-01T07:00:00+00:00', route: 'dual', max_err_after_mm: 1.5 },
    { at: '2025-02-28T06:30:00+00:00', route: 'single', reject_reason: 'board_not_found' },
  ],
  snapshot: snapshot(snap),
  ...extra,
});

const dispatchView = (dispatch, api) => ({
  dispatch: {
    wedge_enabled: false,
    wedge_template: '{length}x{width}x{height}',
    wedge_enter: true,
    serial_enabled: false,
    serial_path: '',
    serial_template: '{weight}',
    csv_enabled: true,
    csv_dir: '',
    csv_columns: ['weight_g', 'length_mm'],
    ...dispatch,
  },
  csv_columns_known: ['at', 'length_mm', 'width_mm', 'height_mm', 'weight_g'],
  api: {
    api_base: 'https://api.example',
    device_token_set: true,
    queued_uploads: 2,
    dead_letter_uploads: 0,
    evidence_pending_uploads: 1,
    last_upload_success_at: '2025-03-02T08:00:00Z',
    ...api,
  },
});

const settings = (extra) => ({
  station_label: '一号工位',
  organization_name: 'Org A',
  station_code: 'ST-01',
  scene_type: 'dock',
  retention_days: 180,
  support: { mode: 'plane', pad_height_mm: null, pad_label: null },
  camera_mode: 'single',
  capture_serial_set: true,
  calibration_state: 'valid',
  scales_count: 1,
  printers_count: 2,
  sidecar_found: true,
  storage: [
    { name: 'history', bytes: 2048 },
    { name: 'evidence', bytes: 0 },
    { name: 'calibration', bytes: 500 },
  ],
  storage_total: 2548,
  ...extra,
});

const historyRow = (extra) => ({
  at: '2025-03-02T08:15:30+00:00',
  client_ref: 'c-1',
  subject_code: 'CTN-1',
  subject_ref: 'SO-9',
  subject_type: 'carton',
  length_mm: 400,
  width_mm: 300,
  height_mm: 250,
  dim_volume_cm3: 30000,
  true_volume_cm3: 28000,
  dim_weight_g: 5000,
  weight_g: 1200,
  confidence: 0.93,
  state: 'measured',
  reject_reason: null,
  calibration_state: 'valid',
  simulated: false,
  dispatch: { csv: 'ok', serial: 'off', wedge: 'ok' },
  ...extra,
});

// A page whose identity view carries a dimensioning line, opened on the station view.
async function openStation(browser, replies, options = {}) {
  const hub = await openPage(browser, {
    ...options,
    replies: {
      cmd_get_identity_view: ok(identity()),
      cmd_dimensioning_status: ok(stationStatus()),
      cmd_dimensioning_history_page: ok({ rows: [], matched: 0 }),
      cmd_dimensioning_dispatch_config: ok(dispatchView()),
      cmd_station_settings: ok(settings()),
      ...replies,
    },
  });
  await hub.waitFor(() => !document.getElementById('stationEntry').hidden);
  await hub.page.click('#stationOpen');
  await hub.waitForCall('cmd_dimensioning_status');
  await settled(hub);
  return hub;
}

// Every call made so far answered (held ones excepted); what an answer draws is drawn in that turn.
function settled(hub) {
  return hub.waitFor(() => window.__bridgeStandIn.log.every((e) => e.settled !== null));
}

async function pickPanel(hub, name) {
  await hub.page.click(`#stationNav [data-panel="${name}"]`);
  await settled(hub);
}

function callsOf(hub, cmd) {
  return hub.calls().then((calls) => calls.filter((c) => c.cmd === cmd));
}

function toasts(page, kind) {
  return page.evaluate(
    (k) => [...document.querySelectorAll('.toast' + (k ? '.toast-' + k : ''))].map((e) => e.textContent),
    kind,
  );
}

module.exports = {
  identity,
  snapshot,
  stationStatus,
  dispatchView,
  settings,
  historyRow,
  openStation,
  settled,
  pickPanel,
  callsOf,
  toasts,
};
