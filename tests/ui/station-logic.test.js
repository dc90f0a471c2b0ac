// The station panels' pure logic, loaded from the real station-logic.js in a bare context.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');
const path = require('node:path');
const { REPO, uiFile } = require('./harness');

function loadLogic() {
  const context = vm.createContext({});
  vm.runInContext(fs.readFileSync(uiFile('station-logic.js'), 'utf8'), context);
  // One global, and nothing of the page or the bridge is needed to load it.
  assert.deepEqual(Object.keys(context), ['StationLogic']);
  return context.StationLogic;
}

const L = loadLogic();
// Values from the vm context carry its prototypes; compare them as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('every operation accepts a missing argument', () => {
  const ops = [
    'deriveStationStatus',
    'calibrationGate',
    'supportGate',
    'perSideRows',
    'dispatchChannels',
    'historyRowSummary',
    'measureOutcome',
    'rejectKey',
    'resultDimsSource',
    'resultWeight',
    'historyFilterParams',
    'pageInfo',
    'recordDetail',
    'validateDispatchPatch',
    'flushOutcome',
    'dispatchOutcome',
    'deadLetterReason',
    'configWarning',
    'lmPermissionPresentation',
    'lmAccessJustGranted',
  ];
  for (const op of ops) assert.doesNotThrow(() => L[op](), op);
});

test('constants', () => {
  assert.equal(L.REJECT_CODES.length, 17);
  assert.equal(L.REJECT_CODES[0], 'too_few_points');
  assert.equal(L.REJECT_CODES[16], 'support_not_level');
  assert.deepEqual(plain(L.SCENE_TYPE_CODES), ['packing_station', 'dock', 'wrapping']);
  assert.deepEqual(plain(L.RETENTION_CHOICES), [30, 90, 180, 365]);
  assert.equal(L.RECORDS_PAGE_SIZE, 20);
});

test('station status and the calibration and support gates fail closed', () => {
  const status = (snapshot) => ({ snapshot });
  const rows = [
    [status({ calibration_state: 'valid', enabled: true }), 'ready'],
    [status({ calibration_state: 'valid', enabled: false }), 'attention'],
    [status({ calibration_state: 'valid' }), 'attention'],
    [status({ calibration_state: 'due', enabled: true }), 'attention'],
    [{}, 'attention'],
    [null, 'attention'],
  ];
  for (const [s, want] of rows) assert.equal(L.deriveStationStatus(s), want, JSON.stringify(s));

  const gates = [
    [{ calibration_state: 'valid' }, { state: 'valid', blocked: false, warn: false }],
    [{ calibration_state: 'due' }, { state: 'due', blocked: false, warn: true }],
    [{ calibration_state: 'invalid' }, { state: 'invalid', blocked: true, warn: false }],
    [{ calibration_state: 'weird_new_state' }, { state: 'weird_new_state', blocked: true, warn: false }],
    [{ calibration_state: '' }, { state: 'invalid', blocked: true, warn: false }],
    [{}, { state: 'invalid', blocked: true, warn: false }],
    [null, { state: 'invalid', blocked: true, warn: false }],
  ];
  for (const [snap, want] of gates) assert.deepEqual(plain(L.calibrationGate(snap)), want, JSON.stringify(snap));

  const support = [
    [{ support: { mode: 'plane', pad_height_mm: 40 } }, { pad: false, blocked: false, heightMm: null }],
    [{}, { pad: false, blocked: false, heightMm: null }],
    [{ support: { mode: 'pad', pad_height_mm: 42.5 } }, { pad: true, blocked: false, heightMm: 42.5 }],
    [
      { support: { mode: 'pad', pad_height_mm: 42.5, measure_gate_blocked: true } },
      { pad: true, blocked: true, heightMm: 42.5 },
    ],
    [{ support: { mode: 'pad', pad_height_mm: '42' } }, { pad: true, blocked: true, heightMm: null }],
    [{ support: { mode: 'pad' } }, { pad: true, blocked: true, heightMm: null }],
  ];
  for (const [snap, want] of support) assert.deepEqual(plain(L.supportGate(snap)), want, JSON.stringify(snap));
});

test('per-side rows sort the known sizes and name extra sides', () => {
  const rows = L.perSideRows({ err_after_by_side_mm: [1.2, 0.8, 0.3], known_mm: [250, 400, 300] });
  assert.deepEqual(plain(rows), [
    { side: 'L', knownMm: 400, errMm: 1.2 },
    { side: 'W', knownMm: 300, errMm: 0.8 },
    { side: 'H', knownMm: 250, errMm: 0.3 },
  ]);
  const four = L.perSideRows({ err_after_by_side_mm: [1, 2, 3, 4], known_mm: [1, 2, 3] });
  assert.deepEqual(plain(four[3]), { side: 'S4', knownMm: null, errMm: 4 });
  const twoSizes = L.perSideRows({ err_after_by_side_mm: [1, 2, 3], known_mm: [400, 300] });
  assert.deepEqual(
    twoSizes.map((r) => r.knownMm),
    [null, null, null],
  );
  assert.deepEqual(plain(L.perSideRows({ known_mm: [1, 2, 3] })), []);
});

test('enabled channels in a fixed order', () => {
  assert.deepEqual(plain(L.dispatchChannels({ dispatch_enabled: { wedge: true, csv: true, serial: false } })), [
    'csv',
    'wedge',
  ]);
  assert.deepEqual(plain(L.dispatchChannels({ dispatch_enabled: { serial: 'yes' } })), []);
});

test('history row summary', () => {
  const row = {
    at: 'A',
    subject_ref: 'REF',
    subject_type: 'carton',
    length_mm: 300,
    width_mm: 200,
    height_mm: 100,
    weight_g: 1200,
    state: 'measured',
  };
  assert.deepEqual(plain(L.historyRowSummary(row)), {
    time: 'A',
    subject: 'REF',
    dims: '300×200×100',
    weightG: 1200,
    state: 'measured',
    rejectReason: null,
  });
  const partial = L.historyRowSummary({
    subject_code: 'C',
    subject_ref: 'R',
    length_mm: 1,
    width_mm: 2,
    state: 'rejected',
    reject_reason: 'low_confidence',
  });
  // The sizes are written by the caller's number format.
  const fr = new Intl.NumberFormat('fr');
  assert.equal(L.historyRowSummary({ ...row, length_mm: 1250.5 }, (n) => fr.format(n)).dims, '1\u202f250,5×200×100');
  assert.equal(partial.subject, 'C');
  assert.equal(partial.dims, null);
  assert.equal(partial.weightG, null);
  assert.equal(partial.rejectReason, 'low_confidence');
  assert.equal(L.historyRowSummary({ subject_type: 'item' }).subject, 'item');
});

test('measurement outcome, reject keys and result sources', () => {
  const outcomes = [
    [undefined, 'error', null],
    [null, 'error', null],
    [{ measured: true }, 'ok', null],
    [{ measured: true, queued: true, cloud_rejected: true }, 'queued', null],
    [{ measured: true, cloud_rejected: true }, 'cloud_rejected', null],
    [{ measured: false, reject_reason: 'low_confidence' }, 'reject', 'low_confidence'],
    [{ measured: false }, 'reject', 'unknown'],
  ];
  for (const [r, kind, reason] of outcomes)
    assert.deepEqual(plain(L.measureOutcome(r)), { kind, reason }, JSON.stringify(r));

  const keys = [
    ['low_confidence', 'station.reject.low_confidence'],
    [' support_not_level ', 'station.reject.support_not_level'],
    ['too_small', 'station.reject.unknown'],
    ['unknown', 'station.reject.unknown'],
    ['', 'station.reject.unknown'],
    [null, 'station.reject.unknown'],
    [7, 'station.reject.unknown'],
  ];
  for (const [code, key] of keys) assert.equal(L.rejectKey(code), key, String(code));

  const record = { length_mm: 1, weight_g: 5 };
  const payload = { length_mm: 2, weight_g: 6 };
  assert.equal(L.resultDimsSource({ record, payload }), record);
  assert.equal(L.resultDimsSource({ payload }), payload);
  assert.equal(L.resultDimsSource({ queued: true }), null);
  assert.equal(L.resultWeight({ record, payload }), 5);
  assert.equal(L.resultWeight({ payload: { weight_g: null } }), null);
  assert.equal(L.resultWeight({}), null);
});

test('history filter and paging', () => {
  assert.deepEqual(
    plain(L.historyFilterParams({ keyword: ' CTN-1 ', from_date: '2025-03-01', to_date: '', state: 'queued' })),
    {
      from_date: '2025-03-01',
      state: 'queued',
      keyword: 'CTN-1',
    },
  );
  assert.deepEqual(plain(L.historyFilterParams({ keyword: '   ', state: '' })), {});

  const pages = [
    [[25, 99, 10], { page: 3, total: 3, pageSize: 10, hasPrev: true, hasNext: false }],
    [[0, 1, 20], { page: 1, total: 1, pageSize: 20, hasPrev: false, hasNext: false }],
    [[45, 2, 0], { page: 2, total: 3, pageSize: 20, hasPrev: true, hasNext: true }],
    [[45, 0, -5], { page: 1, total: 3, pageSize: 20, hasPrev: false, hasNext: true }],
    [[40, 2, 20], { page: 2, total: 2, pageSize: 20, hasPrev: true, hasNext: false }],
    [[undefined, undefined, undefined], { page: 1, total: 1, pageSize: 20, hasPrev: false, hasNext: false }],
  ];
  for (const [args, want] of pages) assert.deepEqual(plain(L.pageInfo(...args)), want, JSON.stringify(args));
});

test('record detail', () => {
  const base = { client_ref: 'c1', at: '2025-03-02T08:15:30+00:00', dim_weight_g: 900, dispatch: { csv: 'ok' } };
  const rows = [
    [{ ...base, state: 'measured' }, 'cloud', true],
    [{ ...base, state: 'queued' }, 'evidence_queue', true],
    [{ ...base, state: 'rejected' }, 'none', false],
    [{ ...base, state: 'cloud_rejected' }, 'none', false],
    [{ ...base, state: 'measured', client_ref: '' }, 'cloud', false],
    [{ ...base, state: 'queued', at: undefined }, 'evidence_queue', false],
  ];
  for (const [row, evidence, allowed] of rows) {
    const d = L.recordDetail(row);
    assert.equal(d.evidence, evidence, JSON.stringify(row));
    assert.equal(d.redispatchAllowed, allowed, JSON.stringify(row));
  }
  assert.equal(L.recordDetail(base).dimWeightG, 900);
  assert.deepEqual(plain(L.recordDetail(base).dispatch), { csv: 'ok' });
  // Never worked out from the sizes.
  assert.equal(L.recordDetail({ length_mm: 100, width_mm: 100, height_mm: 100 }).dimWeightG, null);
  assert.equal(L.recordDetail({}).dispatch, null);
});

test("dispatch patches are checked in the program's order", () => {
  const current = { serial_enabled: false, serial_path: '', wedge_template: 'x' };
  const known = ['length_mm', 'width_mm'];
  const rows = [
    [{ serial_enabled: true }, current, 'serialPathRequired'],
    [{ serial_enabled: false }, current, null],
    [{ serial_enabled: true, serial_path: ' /dev/ttyUSB0 ' }, current, null],
    [{ serial_template: 'a' }, { serial_enabled: true, serial_path: ' ' }, 'serialPathRequired'],
    [{ serial_path: '' }, { serial_enabled: true, serial_path: '/dev/ttyS0' }, 'serialPathRequired'],
    [{ serial_enabled: true, serial_template: '' }, current, 'serialPathRequired'],
    [{ wedge_template: '  ' }, current, 'templateEmpty'],
    [{ serial_template: '' }, current, 'templateEmpty'],
    [{ wedge_template: ' ', csv_columns: [] }, current, 'templateEmpty'],
    [{ csv_columns: [] }, current, 'csvColumnsEmpty'],
    [{ csv_columns: ['length_mm', 'x'] }, current, 'csvUnknownColumn'],
    [{ csv_columns: ['width_mm', 'length_mm'] }, current, null],
    [{ csv_dir: '' }, current, null],
  ];
  for (const [patch, cur, want] of rows)
    assert.equal(L.validateDispatchPatch(patch, cur, known), want, JSON.stringify(patch));
});

test('a flush is complete only when nothing is left and nothing failed', () => {
  const rows = [
    [
      { sent: 3, remaining: 0, first_error: null },
      { complete: true, remaining: 0, firstError: null },
    ],
    [
      { sent: 3, remaining: 0 },
      { complete: true, remaining: 0, firstError: null },
    ],
    [
      { remaining: 0, first_error: 'timeout' },
      { complete: false, remaining: 0, firstError: 'timeout' },
    ],
    [{ remaining: '0' }, { complete: false, remaining: null, firstError: null }],
    [{ remaining: 2 }, { complete: false, remaining: 2, firstError: null }],
    [{}, { complete: false, remaining: null, firstError: null }],
    [null, { complete: false, remaining: null, firstError: null }],
    ['done', { complete: false, remaining: null, firstError: null }],
  ];
  for (const [r, want] of rows) assert.deepEqual(plain(L.flushOutcome(r)), want, JSON.stringify(r));
});

test('camera access presentation', () => {
  const rows = [
    [['not_determined', false], { actions: true, main: 'request' }],
    [['denied', false], { actions: true, main: 'settings' }],
    [['denied', true], { actions: false, main: null }],
    [['granted', false], { actions: false, main: null }],
    [['restricted', false], { actions: false, main: null }],
  ];
  for (const [args, want] of rows)
    assert.deepEqual(plain(L.lmPermissionPresentation(...args)), want, JSON.stringify(args));
  assert.equal(L.lmAccessJustGranted('not_determined', 'granted'), true);
  assert.equal(L.lmAccessJustGranted('denied', 'granted'), true);
  assert.equal(L.lmAccessJustGranted('granted', 'granted'), false);
  assert.equal(L.lmAccessJustGranted(undefined, 'granted'), false);
  assert.equal(L.lmAccessJustGranted('denied', 'denied'), false);
});

test("a desk output's outcome text: its kind and what it carries", () => {
  const rows = [
    ['ok', 'ok', true, null, null],
    ['ok (unknown columns skipped: a,b_c)', 'okSkipped', true, 2, 'a, b_c'],
    ['off', 'off', null, null, null],
    ['timeout', 'timeout', false, null, null],
    ['error: serial_path not configured', 'noSerialPath', false, null, null],
    ['error: serial_path not found: /dev/tty S0', 'serialNotFound', false, null, '/dev/tty S0'],
    ['error: serial write timed out', 'serialTimeout', false, null, null],
    ['error: xdotool spawn failed: No such file or directory', 'wedgeStart', false, null, null],
    ['error: xdotool timed out', 'wedgeTimeout', false, null, null],
    ['error: xdotool exited signal: 9', 'wedgeSignal', false, 9, null],
    ['error: xdotool exited exit code: 1', 'wedgeExit', false, 1, null],
    ['error: driver panicked', 'panicked', false, null, null],
    ['error: Permission denied (EACCES)', 'noPermission', false, null, null],
    ['error: 权限不够 (EPERM)', 'noPermission', false, null, null],
    ['error: Device or resource busy (EBUSY)', 'busy', false, null, null],
    ['error: No space left on device (ENOSPC)', 'diskFull', false, null, null],
    ['error: Read-only file system (EROFS)', 'readOnly', false, null, null],
    ['error: No such device or address (ENXIO)', 'deviceError', false, null, null],
    // A name the page has no word for, and a record written before the hub named its errors.
    ['error: Is a directory (EISDIR)', 'failed', false, null, null],
    ['error: Permission denied', 'failed', false, null, null],
    ['okay', 'unknown', null, null, null],
    ['pending', 'unknown', null, null, null],
    [null, 'unknown', null, null, null],
  ];
  for (const [text, kind, ok, n, detail] of rows)
    assert.deepEqual(plain(L.dispatchOutcome(text)), { kind, ok, n, detail }, String(text));
});

test('why a measurement was given up on: the kind and what it carries', () => {
  const rows = [
    // The cloud's refusals, as the upload writes them (with and without the cloud's error).
    ['云端拒收（HTTP 401 Unauthorized，unknown）', 'cloudRefused', '401', 'unknown', null],
    ['云端拒收（HTTP 400 Bad Request，bad record）', 'cloudRefused', '400', 'bad record', null],
    ['云端拒收（HTTP 499 <unknown status code>，设备未开通）', 'cloudRefused', '499', '设备未开通', null],
    ['量方队列超上限 2000 条，最旧记录未上传即转入死信', 'queueFull', null, null, 2000],
    // Records of another form, and none.
    ['HTTP 401', 'unknown', null, null, null],
    ['上行失败（网络）：timeout', 'unknown', null, null, null],
    ['', 'unknown', null, null, null],
    [null, 'unknown', null, null, null],
  ];
  for (const [text, kind, status, code, n] of rows)
    assert.deepEqual(plain(L.deadLetterReason(text)), { kind, status, code, n }, String(text));
});

test("the hub's refusal of the station's settings: every one it writes names its keys", () => {
  // Every refusal the settings check can return, read from its source, and the keys each names.
  const source = fs.readFileSync(path.join(REPO, 'core/dimensioning/rules/config_check.cpp'), 'utf8');
  const texts = [...source.matchAll(/return "(量方配置有误：[^"]*)"/g)].map((m) => m[1]);
  assert.ok(texts.length >= 15, texts.length);
  const keysOf = (text) => {
    const w = plain(L.configWarning(text));
    assert.equal(w.known, true, text);
    assert.match(w.section, /^dimensioning(\.(support|hiprec))?$/, text);
    for (const key of w.keys) assert.ok(text.includes(key), text);
    return w.keys;
  };
  const named = Object.fromEntries(texts.map((text) => [text, keysOf(text)]));
  const pick = (part) => named[texts.find((text) => text.includes(part))];
  assert.deepEqual(pick('托盘规格'), ['pallet_length_mm', 'pallet_width_mm']);
  assert.deepEqual(pick('hiprec.adapter'), ['hiprec.adapter']);
  assert.deepEqual(pick('valid_days'), ['valid_days']);
  assert.deepEqual(pick('support.mode'), ['support.mode']);
  assert.deepEqual(pick('height_limit_mm'), ['height_limit_mm']);
  for (const other of ['config.toml: unknown key x', '量方配置有误', '', null])
    assert.deepEqual(plain(L.configWarning(other)), { known: false, keys: [], section: null }, String(other));
});
