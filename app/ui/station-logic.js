// Pure logic of the station panels: what the panels decide from the program's
// records, without the page or the program. Loaded before app.js. Every
// operation accepts missing arguments.
'use strict';

// The script's one global, read by the station panels.
globalThis.StationLogic = (function () {
  const REJECT_CODES = Object.freeze([
    'too_few_points',
    'no_object_above_plane',
    'clustering_failed',
    'fragmented_returns',
    'hollow_footprint',
    'insufficient_surface_returns',
    'low_confidence',
    'sync_failed',
    'calibration_not_valid',
    'alignment_not_valid',
    'no_frames',
    'no_usable_frame',
    'board_not_found',
    'support_plane_drift',
    'support_not_found',
    'support_height_out_of_range',
    'support_not_level',
  ]);
  const SCENE_TYPE_CODES = Object.freeze(['packing_station', 'dock', 'wrapping']);
  const RETENTION_CHOICES = Object.freeze([30, 90, 180, 365]);
  const RECORDS_PAGE_SIZE = 20;
  const DISPATCH_CHANNELS = Object.freeze(['csv', 'serial', 'wedge']);

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function isNum(v) {
    return typeof v === 'number' && isFinite(v);
  }

  function blank(v) {
    return typeof v !== 'string' || v.trim() === '';
  }

  function snapshotOf(status) {
    return isObject(status) && isObject(status.snapshot) ? status.snapshot : null;
  }

  function deriveStationStatus(status) {
    const snap = snapshotOf(status);
    return snap && snap.calibration_state === 'valid' && snap.enabled === true ? 'ready' : 'attention';
  }

  // Fail closed: anything but "valid" or "due" blocks measuring.
  function calibrationGate(snapshot) {
    const raw = isObject(snapshot) ? snapshot.calibration_state : null;
    const state = typeof raw === 'string' && raw !== '' ? raw : 'invalid';
    if (state === 'valid') return { state: state, blocked: false, warn: false };
    if (state === 'due') return { state: state, blocked: false, warn: true };
    return { state: state, blocked: true, warn: false };
  }

  function supportGate(snapshot) {
    const support = isObject(snapshot) && isObject(snapshot.support) ? snapshot.support : null;
    if (!support || support.mode !== 'pad') return { pad: false, blocked: false, heightMm: null };
    const height = isNum(support.pad_height_mm) ? support.pad_height_mm : null;
    return { pad: true, blocked: support.measure_gate_blocked === true || height === null, heightMm: height };
  }

  function perSideRows(result) {
    const errors = isObject(result) && Array.isArray(result.err_after_by_side_mm) ? result.err_after_by_side_mm : [];
    let known = null;
    if (isObject(result) && Array.isArray(result.known_mm) && result.known_mm.length === 3) {
      known = result.known_mm.slice().sort(function (a, b) {
        return b - a;
      });
    }
    return errors.map(function (err, i) {
      return {
        side: i < 3 ? 'LWH'.charAt(i) : 'S' + (i + 1),
        knownMm: known && i < 3 ? known[i] : null,
        errMm: err,
      };
    });
  }

  function dispatchChannels(snapshot) {
    const enabled = isObject(snapshot) && isObject(snapshot.dispatch_enabled) ? snapshot.dispatch_enabled : {};
    return DISPATCH_CHANNELS.filter(function (c) {
      return enabled[c] === true;
    });
  }

  function present(v) {
    return v !== undefined && v !== null && v !== '';
  }

  function subjectOf(row) {
    if (present(row.subject_code)) return row.subject_code;
    if (present(row.subject_ref)) return row.subject_ref;
    if (present(row.subject_type)) return row.subject_type;
    return null;
  }

  function dimsText(row, num) {
    if (!isNum(row.length_mm) || !isNum(row.width_mm) || !isNum(row.height_mm)) return null;
    return num(row.length_mm) + '×' + num(row.width_mm) + '×' + num(row.height_mm);
  }

  // num writes the sizes (the page passes its language's number format); String when left out.
  function historyRowSummary(row, num) {
    const r = isObject(row) ? row : {};
    return {
      time: typeof r.at === 'string' ? r.at : '',
      subject: subjectOf(r),
      dims: dimsText(r, typeof num === 'function' ? num : String),
      weightG: isNum(r.weight_g) ? r.weight_g : null,
      state: typeof r.state === 'string' ? r.state : '',
      rejectReason: present(r.reject_reason) ? r.reject_reason : null,
    };
  }

  function measureOutcome(result) {
    if (!isObject(result)) return { kind: 'error', reason: null };
    if (result.measured === true) {
      if (result.queued === true) return { kind: 'queued', reason: null };
      if (result.cloud_rejected === true) return { kind: 'cloud_rejected', reason: null };
      return { kind: 'ok', reason: null };
    }
    return { kind: 'reject', reason: present(result.reject_reason) ? result.reject_reason : 'unknown' };
  }

  function rejectKey(code) {
    const c = typeof code === 'string' ? code.trim() : '';
    return REJECT_CODES.indexOf(c) >= 0 ? 'station.reject.' + c : 'station.reject.unknown';
  }

  function resultDimsSource(result) {
    if (!isObject(result)) return null;
    if (isObject(result.record)) return result.record;
    if (isObject(result.payload)) return result.payload;
    return null;
  }

  function resultWeight(result) {
    const source = resultDimsSource(result);
    return source && isNum(source.weight_g) ? source.weight_g : null;
  }

  function historyFilterParams(filter) {
    const f = isObject(filter) ? filter : {};
    const out = {};
    ['from_date', 'to_date', 'state'].forEach(function (key) {
      if (!blank(f[key])) out[key] = f[key];
    });
    if (!blank(f.keyword)) out.keyword = f.keyword.trim();
    return out;
  }

  function pageInfo(matched, page, pageSize) {
    const size = isNum(pageSize) && pageSize > 0 ? Math.floor(pageSize) || RECORDS_PAGE_SIZE : RECORDS_PAGE_SIZE;
    const count = isNum(matched) && matched > 0 ? Math.floor(matched) : 0;
    const total = Math.max(1, Math.ceil(count / size));
    let p = isNum(page) ? Math.floor(page) : 1;
    p = Math.min(Math.max(p, 1), total);
    return { page: p, total: total, pageSize: size, hasPrev: p > 1, hasNext: p < total };
  }

  function recordDetail(row) {
    const r = isObject(row) ? row : {};
    const state = r.state;
    const evidence = state === 'measured' ? 'cloud' : state === 'queued' ? 'evidence_queue' : 'none';
    return {
      dimWeightG: isNum(r.dim_weight_g) ? r.dim_weight_g : null,
      evidence: evidence,
      redispatchAllowed: (state === 'measured' || state === 'queued') && !blank(r.client_ref) && !blank(r.at),
      dispatch: r.dispatch === undefined ? null : r.dispatch,
    };
  }

  function has(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key) && obj[key] !== undefined;
  }

  // The first broken rule, in the order the program checks them; null when the
  // patch may be sent.
  function validateDispatchPatch(patch, current, knownColumns) {
    const p = isObject(patch) ? patch : {};
    const c = isObject(current) ? current : {};
    const known = Array.isArray(knownColumns) ? knownColumns : [];
    const serialOn = has(p, 'serial_enabled') ? p.serial_enabled : c.serial_enabled;
    const serialPath = has(p, 'serial_path') ? p.serial_path : c.serial_path;
    if (serialOn === true && blank(serialPath)) return 'serialPathRequired';
    if (
      (has(p, 'serial_template') && blank(p.serial_template)) ||
      (has(p, 'wedge_template') && blank(p.wedge_template))
    ) {
      return 'templateEmpty';
    }
    if (has(p, 'csv_columns')) {
      const cols = p.csv_columns;
      if (!Array.isArray(cols) || cols.length === 0) return 'csvColumnsEmpty';
      for (let i = 0; i < cols.length; i++) if (known.indexOf(cols[i]) < 0) return 'csvUnknownColumn';
    }
    return null;
  }

  // Complete only on a well-formed result that reports nothing left and no error.
  function flushOutcome(result) {
    if (!isObject(result)) return { complete: false, remaining: null, firstError: null };
    const remaining = isNum(result.remaining) ? result.remaining : null;
    const firstError = present(result.first_error) ? result.first_error : null;
    return { complete: remaining === 0 && firstError === null, remaining: remaining, firstError: firstError };
  }

  // The fixed forms of a desk output's outcome text, as the hub writes it: its kind and the
  // detail it carries (a count, a path, an exit code, a signal, a system error's name).
  // "ok" is true for a success, false for a failure, null for a switched-off channel or a text
  // of no known form.
  const DISPATCH_OUTCOME_TEXTS = Object.freeze({
    ok: ['ok', true],
    off: ['off', null],
    timeout: ['timeout', false],
    'error: serial_path not configured': ['noSerialPath', false],
    'error: serial write timed out': ['serialTimeout', false],
    'error: xdotool timed out': ['wedgeTimeout', false],
    'error: driver panicked': ['panicked', false],
  });
  const DISPATCH_OUTCOME_FORMS = Object.freeze([
    [/^ok \(unknown columns skipped: ([^]*)\)$/, 'okSkipped', true],
    [/^error: serial_path not found: ([^]+)$/, 'serialNotFound', false],
    [/^error: xdotool spawn failed: /, 'wedgeStart', false],
    [/^error: xdotool exited signal: (\d+)$/, 'wedgeSignal', false],
    [/^error: xdotool exited exit code: (-?\d+)$/, 'wedgeExit', false],
  ]);
  // The system errors a channel's write meets at a desk, by the name the hub writes after the text.
  const DISPATCH_ERRNO_KINDS = Object.freeze({
    EACCES: 'noPermission',
    EPERM: 'noPermission',
    EBUSY: 'busy',
    ENOSPC: 'diskFull',
    EDQUOT: 'diskFull',
    EROFS: 'readOnly',
    EIO: 'deviceError',
    ENXIO: 'deviceError',
    ENODEV: 'deviceError',
  });

  function dispatchOutcome(text) {
    const v = typeof text === 'string' ? text : '';
    if (Object.prototype.hasOwnProperty.call(DISPATCH_OUTCOME_TEXTS, v)) {
      const known = DISPATCH_OUTCOME_TEXTS[v];
      return { kind: known[0], ok: known[1], n: null, detail: null };
    }
    for (let i = 0; i < DISPATCH_OUTCOME_FORMS.length; i++) {
      const form = DISPATCH_OUTCOME_FORMS[i];
      const m = form[0].exec(v);
      if (!m) continue;
      if (form[1] === 'okSkipped') {
        const columns = m[1].split(',').filter(function (c) {
          return c !== '';
        });
        return { kind: form[1], ok: true, n: columns.length, detail: columns.join(', ') };
      }
      if (form[1] === 'serialNotFound') return { kind: form[1], ok: false, n: null, detail: m[1] };
      return { kind: form[1], ok: false, n: m[1] === undefined ? null : Number(m[1]), detail: null };
    }
    if (v.indexOf('error: ') === 0) {
      const named = /\(([A-Z][A-Z0-9]+)\)$/.exec(v);
      const kind = named && Object.prototype.hasOwnProperty.call(DISPATCH_ERRNO_KINDS, named[1]);
      return { kind: kind ? DISPATCH_ERRNO_KINDS[named[1]] : 'failed', ok: false, n: null, detail: null };
    }
    return { kind: 'unknown', ok: null, n: null, detail: null };
  }

  // The fixed forms of the reason the hub writes beside a measurement it gave up on: a refusal of
  // the cloud (its HTTP status and the cloud's error code) or the queue's overflow (its cap).
  const DEAD_LETTER_FORMS = Object.freeze([
    [/^云端拒收（HTTP (\d{3})[^，]*，([^]*)）$/, 'cloudRefused'],
    [/^量方队列超上限 (\d+) 条/, 'queueFull'],
  ]);

  function deadLetterReason(text) {
    const v = typeof text === 'string' ? text.trim() : '';
    for (let i = 0; i < DEAD_LETTER_FORMS.length; i++) {
      const m = DEAD_LETTER_FORMS[i][0].exec(v);
      if (!m) continue;
      if (DEAD_LETTER_FORMS[i][1] === 'cloudRefused')
        return { kind: 'cloudRefused', status: m[1], code: m[2], n: null };
      return { kind: 'queueFull', status: null, code: null, n: Number(m[1]) };
    }
    return { kind: 'unknown', status: null, code: null, n: null };
  }

  // The hub's refusal of a station's settings names the keys it found wrong and the section that
  // holds them: "量方配置有误：<words and keys>须…，请检查 [<section>] 配置".
  function configWarning(text) {
    const v = typeof text === 'string' ? text.trim() : '';
    const m = /^量方配置有误：([^]*?)(?:须|不得)[^]*请检查 \[([a-z_.]+)\] 配置$/.exec(v);
    const keys = m ? m[1].match(/[a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*/g) : null;
    if (!keys) return { known: false, keys: [], section: null };
    return { known: true, keys: keys, section: m[2] };
  }

  // main: 'request' or 'settings' when the access actions show, else null.
  function lmPermissionPresentation(access, recording) {
    if (recording === true) return { actions: false, main: null };
    if (access === 'not_determined') return { actions: true, main: 'request' };
    if (access === 'denied') return { actions: true, main: 'settings' };
    return { actions: false, main: null };
  }

  function lmAccessJustGranted(previous, current) {
    return (previous === 'not_determined' || previous === 'denied') && current === 'granted';
  }

  return Object.freeze({
    REJECT_CODES: REJECT_CODES,
    SCENE_TYPE_CODES: SCENE_TYPE_CODES,
    RETENTION_CHOICES: RETENTION_CHOICES,
    RECORDS_PAGE_SIZE: RECORDS_PAGE_SIZE,
    DISPATCH_CHANNELS: DISPATCH_CHANNELS,
    deriveStationStatus: deriveStationStatus,
    calibrationGate: calibrationGate,
    supportGate: supportGate,
    perSideRows: perSideRows,
    dispatchChannels: dispatchChannels,
    historyRowSummary: historyRowSummary,
    measureOutcome: measureOutcome,
    rejectKey: rejectKey,
    resultDimsSource: resultDimsSource,
    resultWeight: resultWeight,
    historyFilterParams: historyFilterParams,
    pageInfo: pageInfo,
    recordDetail: recordDetail,
    validateDispatchPatch: validateDispatchPatch,
    flushOutcome: flushOutcome,
    dispatchOutcome: dispatchOutcome,
    deadLetterReason: deadLetterReason,
    configWarning: configWarning,
    lmPermissionPresentation: lmPermissionPresentation,
    lmAccessJustGranted: lmAccessJustGranted,
  });
})();
