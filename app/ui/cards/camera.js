// The camera card, the add-device dialog's camera pane and the edge computer block.
import {
  askConfirm,
  button,
  byId,
  copyText,
  el,
  fmt,
  hubCall,
  hubCallOrNull,
  hubFailureText,
  pad2,
  pageState,
  showToast,
  startPoll,
  str,
} from '../page.js';
import {
  applyBlockOrder,
  closeAddDevice,
  deviceKinds,
  devices,
  drawDeviceCounts,
  emptyBlockLine,
  openAddDevice,
} from './devices.js';
import { DASH, isNumber } from './station-common.js';
import { formatNumber, formatSize, t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Camera card (the pack camera), its add-device pane, and the edge computer block

const LM_RETENTION = [
  [24, 'lm.ret1d'],
  [72, 'lm.ret3d'],
  [168, 'lm.ret7d'],
  [336, 'lm.ret14d'],
  [720, 'lm.ret30d'],
];
const LM_FPS = [5, 10, 15, 20, 25, 30, 60];
const LM_DEFAULT_CAPTURE = { width: 1280, height: 720, fps: 30 };
const LM_AUTO_RES = 'auto';
const LM_MANUAL = '__manual__';
// Reasons that show the access actions even when the access itself reads fine.
const LM_ACCESS_REASONS = ['camera_permission_denied', 'frames_missing_despite_permission', 'no_frames'];
const GIB = 1073741824;

export const lm = {
  state: null, // the last state drawn
  hidden: false, // a failed state hides the card for the rest of the page's life
  formChanged: false, // the user edited the form since the last save or removal
  lastAccess: null, // only granted, denied and not_determined count
  rows: [],
  pickerDevices: {}, // picker value -> discovered device, as the picker was last filled
  lastPickedId: '', // the camera picked before a switch to manual entry
  pinned: null, // a discovered camera shown in the identity box while it is not in the picker
  saving: false,
  paneMessage: null, // gives the pane's message line in the current language
};

function lmIsScreenCapture(d) {
  if (typeof d.isScreenCapture === 'boolean') return d.isScreenCapture;
  const label = str(d.label).trim().toLowerCase();
  return label.indexOf('capture screen') === 0 || label.indexOf('screen-capture') >= 0 || label === 'screen';
}

// The short number the web application's camera picker shows for a device; null when none.
function lmIdentityTail(d) {
  if (typeof d.identityTail === 'string' && d.identityTail) return d.identityTail;
  if (typeof d.stable_id !== 'string') return null;
  let s = d.stable_id;
  const colon = s.indexOf(':');
  if (colon >= 0) s = s.slice(colon + 1);
  s = s.slice(s.lastIndexOf('#') + 1);
  s = s
    .replace(/[^A-Za-z0-9]/g, '')
    .slice(-6)
    .toUpperCase();
  return s.length < 4 ? null : s;
}

// 1024-based: B, KB and MB with one decimal, GB with two.
export function lmFormatSize(n) {
  if (!isNumber(n) || n < 0) return DASH;
  return formatSize(n);
}

// The days shown: whole from 10 on, one decimal below, at least one.
function lmShownDays(d) {
  if (d < 1) return 1;
  if (Math.round(d * 10) / 10 >= 10) return Math.round(d);
  return Math.round(d * 10) / 10;
}

// A text with {d} days in it, in the number form and plural of the page's language.
function lmDaysText(key, d, values) {
  if (!isNumber(d)) return fmt(t(key), Object.assign({ d: DASH }, values || {}));
  const shown = lmShownDays(d);
  const number = formatNumber(shown, { maximumFractionDigits: 1 });
  return tCount(key, shown, Object.assign({ d: d < 1 ? fmt(t('lm.lessThan'), { n: number }) : number }, values || {}));
}

export function lmLocalDateTime(v) {
  if (v == null || v === '') return DASH;
  const d = new Date(v);
  if (isNaN(d.getTime())) return DASH;
  return (
    d.getFullYear() +
    '-' +
    pad2(d.getMonth() + 1) +
    '-' +
    pad2(d.getDate()) +
    ' ' +
    pad2(d.getHours()) +
    ':' +
    pad2(d.getMinutes())
  );
}

function lmStatusOf(s) {
  return s && s.status && typeof s.status === 'object' ? s.status : {};
}

function lmStorageOf(s) {
  return s && s.storage && typeof s.storage === 'object' ? s.storage : null;
}

// A camera is set up and the recorder is switched on.
function lmRecordingCamera(s) {
  if (!s) return false;
  return (lmConfiguredDevice(s) !== '' || s.cameraLinked === true) && s.enabled === true;
}

function lmDiskUseText(status) {
  return lmFormatSize(status.diskUsedBytes) + ' / ' + lmFormatSize(status.diskCapBytes);
}

function lmConfiguredDevice(s) {
  return str(s.device).trim();
}

// The capture settings of a state, with the defaults where it has none.
function lmCaptureOf(s) {
  const pick = function (v, fallback) {
    return isNumber(v) && v > 0 ? v : fallback;
  };
  return {
    width: pick(s.width, LM_DEFAULT_CAPTURE.width),
    height: pick(s.height, LM_DEFAULT_CAPTURE.height),
    fps: pick(s.fps, LM_DEFAULT_CAPTURE.fps),
  };
}

// Every device found on this PC, screen sources included.
function lmFoundDevices(s) {
  return (Array.isArray(s.discoveredDevices) ? s.discoveredDevices : []).filter(function (d) {
    return d && typeof d === 'object';
  });
}

// The cameras listed and counted: screen sources left out.
function lmDiscovered(s) {
  return lmFoundDevices(s).filter(function (d) {
    return !lmIsScreenCapture(d);
  });
}

// A configured camera that was not discovered counts while the recorder says it runs.
function lmRecorderPresent(s) {
  const state = lmStatusOf(s).state;
  return state === 'recording' || state === 'idle';
}

function lmCameraRows(s) {
  const configured = lmConfiguredDevice(s);
  const isConfigured = function (d) {
    return configured !== '' && (str(d.id) === configured || str(d.label) === configured);
  };
  const rows = lmDiscovered(s).map(function (d) {
    return {
      name: str(d.label) || str(d.id),
      tail: lmIdentityTail(d),
      kind: str(d.kind),
      present: true,
      device: d,
      configured: isConfigured(d),
    };
  });
  // A configured screen source was found too: it gets no row of its own.
  if (configured !== '' && !lmFoundDevices(s).some(isConfigured)) {
    rows.push({
      name: configured,
      tail: null,
      kind: s.sourceType === 'rtsp' ? 'RTSP' : '',
      present: lmRecorderPresent(s),
      device: null,
      configured: true,
    });
  } else if (rows.length === 0 && s.cameraLinked === true) {
    const cloud = s.cloudCamera && typeof s.cloudCamera === 'object' ? str(s.cloudCamera.name) : '';
    rows.push({
      name: cloud || DASH,
      tail: null,
      kind: '',
      present: lmRecorderPresent(s),
      device: null,
      configured: true,
    });
  }
  return rows;
}

// The camera block's counts and pane of the add-device dialog.
deviceKinds.camera = {
  counts: lmCameraCounts,
  open: openCameraPane,
  redraw: redrawCameraPane,
  close: forgetPinnedCamera,
};

function lmCameraCounts() {
  if (lm.hidden) return { n: 0, m: 0 };
  return {
    n: lm.rows.length,
    m: lm.rows.filter(function (r) {
      return r.present;
    }).length,
  };
}

function fillSelect(select, options) {
  select.textContent = '';
  options.forEach(function (o) {
    const option = document.createElement('option');
    option.value = o[0];
    option.textContent = o[1];
    select.appendChild(option);
  });
}

function hasOption(select, value) {
  return Array.prototype.some.call(select.options, function (o) {
    return o.value === value;
  });
}

// The five choices, plus the given hours as a custom choice when they are not one of them.
function setRetention(hours) {
  const select = byId('lmRetention');
  const options = LM_RETENTION.map(function (r) {
    return [String(r[0]), t(r[1])];
  });
  const known = isNumber(hours) && hours > 0;
  if (
    known &&
    !LM_RETENTION.some(function (r) {
      return r[0] === hours;
    })
  ) {
    options.push([String(hours), tCount('lm.retCustom', hours, { h: formatNumber(hours) })]);
  }
  fillSelect(select, options);
  if (known) select.value = String(hours);
}

function optionIs(value) {
  return function (o) {
    return o[0] === value;
  };
}

function fillCaptureChoices(s) {
  const capture = lmCaptureOf(s);
  const sizes = [[LM_AUTO_RES, t('lm.resAuto')]];
  (Array.isArray(s.deviceModes) ? s.deviceModes : []).forEach(function (m) {
    if (!m || !isNumber(m.width) || !isNumber(m.height)) return;
    const value = m.width + 'x' + m.height;
    if (!sizes.some(optionIs(value))) sizes.push([value, m.width + ' × ' + m.height]);
  });
  const configured = capture.width + 'x' + capture.height;
  if (s.captureAuto !== true && !sizes.some(optionIs(configured))) {
    sizes.push([configured, capture.width + ' × ' + capture.height]);
  }
  const resolution = byId('lmResolution');
  fillSelect(resolution, sizes);
  resolution.value = s.captureAuto === true ? LM_AUTO_RES : configured;

  const rates = LM_FPS.slice();
  if (rates.indexOf(capture.fps) < 0) {
    rates.push(capture.fps);
    rates.sort(function (a, b) {
      return a - b;
    });
  }
  const fps = byId('lmFps');
  fillSelect(
    fps,
    rates.map(function (r) {
      return [String(r), String(r)];
    }),
  );
  fps.value = String(capture.fps);
}

// Automatic, each physical camera found here, manual entry; the configured value picks one.
function fillDevicePicker(s) {
  const options = [['', t('lm.devicePickAuto')]];
  lm.pickerDevices = {};
  lmDiscovered(s).forEach(function (d) {
    const id = str(d.id);
    if (id === '' || lm.pickerDevices[id]) return;
    lm.pickerDevices[id] = d;
    const tail = lmIdentityTail(d);
    options.push([id, (str(d.label) || id) + (tail ? ' · #' + tail : '')]);
  });
  options.push([LM_MANUAL, t('lm.devicePickManual')]);
  const picker = byId('lmDevicePick');
  fillSelect(picker, options);
  const configured = lmConfiguredDevice(s);
  if (configured === '') {
    picker.value = '';
  } else if (lm.pickerDevices[configured]) {
    picker.value = configured;
    lm.lastPickedId = configured;
  } else {
    picker.value = LM_MANUAL;
  }
}

function fillLumetraForm(s) {
  byId('lmSourceType').value = s.sourceType === 'rtsp' ? 'rtsp' : 'uvc';
  byId('lmDevice').value = str(s.device);
  const storage = lmStorageOf(s) || {};
  setRetention(storage.ringHours);
  byId('lmCapGb').value = isNumber(storage.diskCapGb) ? String(storage.diskCapGb) : '';
  fillCaptureChoices(s);
  fillDevicePicker(s);
  drawCameraSource();
}

// The camera the identity box is about: a pinned one, else the picked one; none for RTSP.
function lmBoxDevice() {
  if (byId('lmSourceType').value === 'rtsp') return null;
  if (lm.pinned) return lm.pinned;
  const id = byId('lmDevicePick').value;
  if (id === '' || id === LM_MANUAL) return null;
  return lm.pickerDevices[id] || null;
}

function drawIdentityBox() {
  const d = lmBoxDevice();
  byId('lmIdentityBox').hidden = !d;
  if (!d) return;
  const stable = typeof d.stable_id === 'string' ? d.stable_id : '';
  byId('lmIdentityIdRow').hidden = stable === '';
  byId('lmIdentityId').textContent = stable;
  const tail = lmIdentityTail(d);
  let note = t('lm.identityNone');
  if (stable !== '') note = tail ? fmt(t('lm.identityNote'), { tail: tail }) : t('lm.identityNoteNoTail');
  byId('lmIdentityNote').textContent = note;
}

function drawCameraSource() {
  const rtsp = byId('lmSourceType').value === 'rtsp';
  const manual = byId('lmDevicePick').value === LM_MANUAL;
  byId('lmPickerField').hidden = rtsp;
  byId('lmResBlock').hidden = rtsp;
  byId('lmDeviceField').hidden = !(rtsp || manual);
  byId('lmCreds').hidden = !rtsp;
  byId('lmDeviceHint').textContent = t(rtsp ? 'lm.deviceHintRtsp' : 'lm.deviceHintUvc');
  byId('lmFps').disabled = byId('lmResolution').value === LM_AUTO_RES;
  drawIdentityBox();
}

function drawCameraAccess(s) {
  const status = lmStatusOf(s);
  const access = status.cameraAccess;
  const shown = StationLogic.lmPermissionPresentation(access, status.recording);
  if (StationLogic.lmAccessJustGranted(lm.lastAccess, access)) {
    // The system may list the camera only now.
    hubCall('cmd_refresh_camera_discovery').catch(function () {});
  }
  if (access === 'granted' || access === 'denied' || access === 'not_determined') lm.lastAccess = access;
  const asked =
    s.enabled !== false && (LM_ACCESS_REASONS.indexOf(status.reasonCode) >= 0 || access === 'not_determined');
  byId('lmAccessRow').hidden = !(shown.actions || asked);
  const request = byId('lmRequestAccess');
  request.hidden = shown.main === 'settings';
  request.classList.toggle('primary', shown.main === 'request');
  byId('lmOpenPrivacy').classList.toggle('primary', shown.main === 'settings');
}

// The cap field as a number of GB for the warnings; null when it holds none.
function lmCapFieldGb() {
  const text = byId('lmCapGb').value.trim();
  const n = Number(text);
  return text !== '' && isFinite(n) && n > 0 ? n : null;
}

// From the last storage figures and the retention and cap fields as they stand.
function drawLumetraWarnings() {
  const st = lmStorageOf(lm.state);
  const box = byId('lmWarnings');
  box.textContent = '';
  if (!st) {
    box.hidden = true;
    return;
  }
  const h = Number(byId('lmRetention').value);
  const b = st.bytesPerHour;
  const lines = [];
  // Warnings about what recording would need only while a camera records.
  if (!lmRecordingCamera(lm.state)) {
    box.hidden = true;
    return;
  }
  if (st.capNearlyFull === true) lines.push(t('lm.warnFull'));
  const space =
    isNumber(st.freeBytes) &&
    (st.retentionUnreachable === true ||
      (h > 0 && b > 0 && h * b > st.freeBytes) ||
      (b > 0 && isNumber(st.estDaysBySpace) && st.estDaysBySpace < 1));
  if (space) {
    lines.push(lmDaysText('lm.warnSpace', st.estDaysBySpace));
  } else if (st.capNearlyFull !== true) {
    let capGb = lmCapFieldGb();
    if (capGb == null) capGb = st.diskCapGb;
    if (st.retentionUnreachableCap === true || (h > 0 && b > 0 && isNumber(capGb) && h * b > capGb * GIB)) {
      lines.push(lmDaysText('lm.warnCap', st.estDaysByCap));
    }
  }
  lines.forEach(function (line) {
    box.appendChild(el('div', '', line));
  });
  box.hidden = lines.length === 0;
}

// Where recordings go and how long the disk holds them: only about a camera that is there.
function drawLumetraStorage() {
  const st = lm.rows.length > 0 ? lmStorageOf(lm.state) : null;
  byId('lmStorage').hidden = !st;
  if (!st) {
    byId('lmWarnings').textContent = '';
    byId('lmWarnings').hidden = true;
    return;
  }
  byId('lmStorageDir').textContent = str(st.dir);
  const estimate = byId('lmEstimate');
  const recommendRow = byId('lmRecommendRow');
  if (!isNumber(st.freeBytes) || !isNumber(st.estDaysBySpace)) {
    estimate.textContent = DASH;
    recommendRow.hidden = true;
  } else {
    estimate.textContent = fmt(t('lm.estWithBasis'), {
      line: lmDaysText('lm.estLine', st.estDaysBySpace, { free: lmFormatSize(st.freeBytes) }),
      name: t(st.measured === true ? 'lm.estMeasured' : 'lm.estNominal'),
    });
    // A suggestion only for a camera that records, and one that differs from what is kept.
    const hours = st.recommendedRingHours;
    const offer = isNumber(hours) && lmRecordingCamera(lm.state) && hours !== st.ringHours;
    recommendRow.hidden = !offer;
    const days = Math.round(hours / 24);
    byId('lmRecommend').textContent = offer ? tCount('lm.recommend', days, { d: formatNumber(days) }) : '';
  }
  drawLumetraWarnings();
}

function drawCameraRows() {
  const list = byId('cameraList');
  list.textContent = '';
  if (lm.rows.length === 0) {
    emptyBlockLine(list, 'lm.discoveredNone', 'camera');
    return;
  }
  lm.rows.forEach(function (r) {
    const row = el('div', 'dev-row camera-row');
    const dot = el('span', 'dot ' + (r.present ? 'dot-ok' : 'dot-off'));
    dot.title = t(r.present ? 'dev.online' : 'dev.offline');
    row.appendChild(dot);
    row.appendChild(el('span', 'dev-name', r.name));
    if (r.tail) row.appendChild(el('span', 'dev-detail', '#' + r.tail));
    if (r.kind) row.appendChild(el('span', 'tag tag-label', r.kind));
    const actions = el('span', 'dev-actions camera-actions');
    actions.appendChild(
      button('camera.details', 'small', function () {
        openCameraDetails(r);
      }),
    );
    if (r.configured) {
      actions.appendChild(
        button('lm.removeCamera', 'small danger', function () {
          removePackCamera(false);
        }),
      );
    }
    row.appendChild(actions);
    list.appendChild(row);
  });
}

// The edge block's recording lines follow the camera card and its form.
function drawEdgeRecording() {
  const s = lm.state;
  let disk = DASH;
  // Without a camera nothing is recorded: no quota, no retention.
  const camera = lm.rows.length > 0;
  ['edgeDisk', 'edgeDiskLabel', 'edgeRetention', 'edgeRetentionLabel'].forEach(function (id) {
    byId(id).hidden = !camera;
  });
  if (s) {
    const dir = str((lmStorageOf(s) || {}).dir);
    disk = lmDiskUseText(lmStatusOf(s)) + (dir ? ' · ' + dir : '');
  }
  byId('edgeDisk').textContent = disk;
  // The retention kept, not the form's choice before it is saved.
  const kept = s ? (lmStorageOf(s) || {}).ringHours : null;
  const retention = byId('lmRetention');
  const shown = Array.prototype.find.call(retention.options, function (o) {
    return isNumber(kept) && Number(o.value) === kept;
  });
  byId('edgeRetention').textContent = shown
    ? shown.textContent
    : isNumber(kept)
      ? tCount('lm.retCustom', kept, { h: formatNumber(kept) })
      : DASH;
}

function drawLumetraState(s) {
  lm.state = s;
  const status = lmStatusOf(s);
  byId('lmRemove').hidden = !(lmConfiguredDevice(s) !== '' || s.cameraLinked === true);
  drawCameraAccess(s);
  if (!lm.formChanged) fillLumetraForm(s);
  const secret = s.hasRtspSecret === true;
  byId('lmRtspPassSet').hidden = !secret;
  byId('lmRtspClear').hidden = !secret;
  byId('lmLastSegment').textContent = lmLocalDateTime(status.lastSegmentAt);
  lm.rows = lmCameraRows(s);
  byId('lmDiskUse').textContent = lm.rows.length > 0 ? lmDiskUseText(status) : DASH;
  drawLumetraStorage();
  drawCameraRows();
  // Without a camera there is no recording to size: the block's count line says enough.
  const parts = [];
  if (lm.rows.length > 0) parts.push(lmDiskUseText(status));
  if (isNumber(status.pendingSegments) && status.pendingSegments > 0)
    parts.push(tCount('lm.pendingSync', status.pendingSegments));
  byId('camerasSum').textContent = parts.length > 0 ? '· ' + parts.join(' · ') : '';
  drawEdgeRecording();
  drawDeviceCounts();
  applyBlockOrder();
}

function hideCameraCard() {
  lm.hidden = true;
  lm.rows = [];
  byId('camerasBlock').hidden = true;
  drawDeviceCounts();
  applyBlockOrder();
}

// Overlapping loads are allowed: each draws its own answer.
export async function loadLumetraState() {
  if (pageState.yielded || lm.hidden) return;
  let s;
  try {
    s = await hubCall('cmd_get_lumetra_state');
  } catch (err) {
    hideCameraCard();
    return;
  }
  if (lm.hidden || !s || typeof s !== 'object') return;
  drawLumetraState(s);
}

function markCameraFormChanged() {
  lm.formChanged = true;
}

// say(): the message's text, asked again after a language change.
function showCameraPaneMessage(say, isError) {
  lm.paneMessage = say;
  const line = byId('lmPaneMessage');
  line.textContent = say();
  line.className = 'small ' + (isError ? 'st-error' : 'st-ok');
  line.hidden = false;
}

function openCameraPane() {
  lm.paneMessage = null;
  byId('lmPaneMessage').hidden = true;
  drawCameraSource();
  loadLumetraState();
  byId('lmSourceType').focus();
}

// After a language change: the texts of the open pane, with what the user chose kept.
function redrawCameraPane() {
  const retention = byId('lmRetention');
  setRetention(Number(retention.value));
  [
    ['lmResolution', LM_AUTO_RES, 'lm.resAuto'],
    ['lmDevicePick', '', 'lm.devicePickAuto'],
    ['lmDevicePick', LM_MANUAL, 'lm.devicePickManual'],
  ].forEach(function (o) {
    Array.prototype.forEach.call(byId(o[0]).options, function (option) {
      if (option.value === o[1]) option.textContent = t(o[2]);
    });
  });
  drawCameraSource();
  if (lm.paneMessage && !byId('lmPaneMessage').hidden) byId('lmPaneMessage').textContent = lm.paneMessage();
}

function forgetPinnedCamera() {
  lm.pinned = null;
  drawIdentityBox();
}

// A discovered camera opens the pane on itself; the configured and cloud rows on the settings in
// effect, whatever another camera's details left in the form. Either way the form counts as
// changed, so a poll does not refill it under the user.
function openCameraDetails(row) {
  if ((!row.device || row.configured) && lm.state) {
    lm.pinned = null;
    fillLumetraForm(lm.state);
  }
  markCameraFormChanged();
  if (row.device && !row.configured) {
    const id = str(row.device.id);
    const picker = byId('lmDevicePick');
    byId('lmSourceType').value = 'uvc';
    lm.pinned = null;
    if (id !== '' && id !== LM_MANUAL && hasOption(picker, id)) {
      picker.value = id;
      lm.lastPickedId = id;
    } else {
      picker.value = LM_MANUAL;
      byId('lmDevice').value = id;
      lm.pinned = row.device;
    }
  }
  openAddDevice('camera');
}

// Why a save would add no camera: the dictionary key saying what is missing; null when it adds or
// changes one, or when no state has told yet what this computer has.
function lmMissingCamera() {
  const s = lm.state;
  if (!s || lmConfiguredDevice(s) !== '' || s.cameraLinked === true) return null;
  const entered = byId('lmSourceType').value === 'rtsp' || byId('lmDevicePick').value === LM_MANUAL;
  if (entered) return byId('lmDevice').value.trim() === '' ? 'lm.noCameraEntered' : null;
  if (byId('lmDevicePick').value !== '') return null;
  return lmDiscovered(s).length > 0 ? null : 'lm.noCameraFound';
}

async function saveLumetraSettings() {
  if (lm.saving) return;
  const capText = byId('lmCapGb').value.trim();
  if (!/^\d+$/.test(capText) || Number(capText) < 1) {
    showCameraPaneMessage(function () {
      return t('lm.capInvalid');
    }, true);
    showToast(t('lm.capInvalid'), 'error');
    return;
  }
  const missing = lmMissingCamera();
  if (missing) {
    showCameraPaneMessage(function () {
      return t(missing);
    }, true);
    return;
  }
  const rtsp = byId('lmSourceType').value === 'rtsp';
  const picked = byId('lmDevicePick').value;
  const resolution = byId('lmResolution').value;
  const args = {
    // The web application decides about recording; the last state's value goes back unchanged.
    enabled: lm.state ? lm.state.enabled : true,
    sourceType: rtsp ? 'rtsp' : 'uvc',
    device: rtsp || picked === LM_MANUAL ? byId('lmDevice').value : picked,
    ringHours: Number(byId('lmRetention').value),
    diskCapGb: Number(capText),
  };
  if (resolution === LM_AUTO_RES) {
    const last = lmCaptureOf(lm.state || {});
    args.width = last.width;
    args.height = last.height;
    args.fps = last.fps;
    args.captureAuto = true;
  } else {
    const size = resolution.split('x');
    args.width = Number(size[0]);
    args.height = Number(size[1]);
    args.fps = Number(byId('lmFps').value);
    args.captureAuto = false;
  }
  const save = byId('lmSave');
  lm.saving = true;
  save.disabled = true;
  try {
    await hubCall('cmd_save_lumetra_settings', args);
    lm.formChanged = false;
    showCameraPaneMessage(function () {
      return t('lm.saved');
    }, false);
    showToast(t('lm.saved'), 'success');
    if (devices.pane === 'camera') closeAddDevice();
    loadLumetraState();
  } catch (err) {
    showCameraPaneMessage(function () {
      return hubFailureText(err);
    }, true);
    showToast(hubFailureText(err), 'error');
  }
  lm.saving = false;
  save.disabled = false;
}

async function saveRtspSecret() {
  const password = byId('lmRtspPass');
  try {
    await hubCall('cmd_set_lumetra_rtsp_secret', { username: byId('lmRtspUser').value, password: password.value });
    password.value = '';
    byId('lmRtspPassSet').hidden = false;
    loadLumetraState();
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}

async function clearRtspSecret() {
  try {
    await hubCall('cmd_clear_lumetra_rtsp_secret');
    byId('lmRtspUser').value = '';
    byId('lmRtspPass').value = '';
    loadLumetraState();
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}

async function removePackCamera(fromPane) {
  if (!(await askConfirm(t('lm.removeCameraConfirm')))) return;
  try {
    await hubCall('cmd_remove_pack_camera');
    lm.formChanged = false;
    showToast(t('lm.cameraRemoved'), 'success');
    if (fromPane && devices.pane === 'camera') closeAddDevice();
    loadLumetraState();
  } catch (err) {
    showToast(t('lm.removeCameraFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
}

function callShowingFailure(cmd) {
  hubCall(cmd).catch(function (err) {
    showToast(hubFailureText(err), 'error');
  });
}

async function copyCameraId() {
  const d = lmBoxDevice();
  if (!d || typeof d.stable_id !== 'string' || d.stable_id === '') return;
  if (await copyText(d.stable_id)) showToast(t('lm.copiedId'), 'success');
}

// Takes the suggestion and saves it at once, as the save button does, which says so.
function useRecommendedRetention() {
  const st = lmStorageOf(lm.state);
  if (!st || !isNumber(st.recommendedRingHours)) return;
  setRetention(st.recommendedRingHours);
  markCameraFormChanged();
  drawLumetraWarnings();
  saveLumetraSettings();
}

export function wireCameraCard() {
  byId('lmRequestAccess').addEventListener('click', function () {
    callShowingFailure('cmd_request_camera_access');
  });
  byId('lmOpenPrivacy').addEventListener('click', function () {
    callShowingFailure('cmd_open_camera_privacy_settings');
  });
  byId('lmOpenFolder').addEventListener('click', function () {
    callShowingFailure('cmd_open_lumetra_folder');
  });
  byId('lmUseRecommend').addEventListener('click', useRecommendedRetention);
  byId('lmSourceType').addEventListener('change', function () {
    markCameraFormChanged();
    lm.pinned = null;
    drawCameraSource();
  });
  byId('lmDevicePick').addEventListener('change', function (ev) {
    markCameraFormChanged();
    lm.pinned = null;
    const value = ev.target.value;
    if (value === LM_MANUAL) {
      if (lm.lastPickedId) byId('lmDevice').value = lm.lastPickedId;
    } else if (value !== '') {
      lm.lastPickedId = value;
    }
    drawCameraSource();
  });
  byId('lmDevice').addEventListener('input', markCameraFormChanged);
  byId('lmResolution').addEventListener('change', function () {
    markCameraFormChanged();
    drawCameraSource();
  });
  byId('lmFps').addEventListener('change', markCameraFormChanged);
  byId('lmRetention').addEventListener('change', function () {
    markCameraFormChanged();
    drawLumetraWarnings();
    drawEdgeRecording();
  });
  byId('lmCapGb').addEventListener('input', function () {
    markCameraFormChanged();
    drawLumetraWarnings();
  });
  byId('lmCopyId').addEventListener('click', copyCameraId);
  byId('lmRtspSave').addEventListener('click', saveRtspSecret);
  byId('lmRtspClear').addEventListener('click', clearRtspSecret);
  byId('lmRemove').addEventListener('click', function () {
    removePackCamera(true);
  });
  byId('lmPaneClose').addEventListener('click', closeAddDevice);
  byId('lmSave').addEventListener('click', saveLumetraSettings);
  // Defaults until the first state arrives.
  fillLumetraForm({});
}

// Edge computer block: this PC's figures. A failed read keeps the last ones.
async function loadHostInfo() {
  if (pageState.yielded) return;
  const info = await hubCallOrNull('cmd_get_host_info');
  const missing = !info || typeof info !== 'object';
  byId('edgeUnavailable').hidden = !missing;
  if (!missing) drawHostInfo(info);
}

// The computer's name is the identity card's head: said there once.
function drawHostInfo(h) {
  const system = [str(h.os), str(h.os_version)].filter(Boolean).join(' ');
  byId('edgeOs').textContent = system || DASH;
  byId('edgeCpu').textContent = isNumber(h.cpu_percent)
    ? formatNumber(h.cpu_percent / 100, { style: 'percent', maximumFractionDigits: 0 })
    : DASH;
  const memKnown = isNumber(h.mem_used_bytes) || isNumber(h.mem_total_bytes);
  byId('edgeMem').textContent = memKnown
    ? lmFormatSize(h.mem_used_bytes) + ' / ' + lmFormatSize(h.mem_total_bytes)
    : DASH;
  byId('edgeSum').textContent = system ? '· ' + system : '';
}

// The camera state at once and every 5 s, also while the window is hidden.
export function startCameraPoll() {
  loadLumetraState();
  startPoll(loadLumetraState, 5000, {});
}

// The host figures at once and every 5 s, one call at a time, not while hidden.
export function startHostPoll() {
  startPoll(loadHostInfo, 5000, { immediate: true, pauseWhenYielded: true, pauseWhenHidden: true, oneAtATime: true });
}
