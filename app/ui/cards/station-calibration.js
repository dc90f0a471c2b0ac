// The station view's calibration panel.
import { byId, el, fmt, hubCall, hubFailureText, lateBound, showToast, str } from '../page.js';
import { optionalText } from './station-live.js';
import {
  isNumber,
  nonBlank,
  numOrDash,
  rejectText,
  reloadStationStatus,
  resultCard,
  station,
} from './station-common.js';
import { formatNumber, hubLang, t } from '../i18n.js';

// ---- calibration panel

export function drawCalSteps() {
  byId('stCalSteps').textContent = [
    '① ' + t('station.cal.stepPlace'),
    '② ' + t('station.cal.stepRun'),
    '③ ' + t('station.cal.stepResult'),
  ].join('  →  ');
}

function knownSizes() {
  return ['stCalL', 'stCalW', 'stCalH'].map(function (id) {
    const v = byId(id).value.trim();
    const n = v === '' ? 0 : Number(v);
    return isFinite(n) ? n : 0;
  });
}

function drawCalResult(res) {
  const r = res && typeof res === 'object' ? res : {};
  const box = byId('stCalResult');
  const passed = r.calibrated === true || (r.check_only === true && r.drift_within_tolerance === true);
  if (!passed) {
    let text = t('station.cal.rejected');
    if (nonBlank(r.reject_reason)) text += '：' + rejectText(r.reject_reason);
    return resultCard(box, 'bad', text);
  }
  const parts = [t('station.cal.passed')];
  if (isNumber(r.max_err_after_mm)) parts.push(fmt(t('station.cal.maxErr'), { mm: formatNumber(r.max_err_after_mm) }));
  StationLogic.perSideRows(r).forEach(function (row) {
    parts.push(
      row.side + ' ' + (row.knownMm != null ? numOrDash(row.knownMm) + 'mm ' : '') + '±' + numOrDash(row.errMm) + 'mm',
    );
  });
  if (r.calibration_source === 'simulated') parts.push(t('station.cal.simulated'));
  resultCard(box, 'ok', parts.join(' · '));
}

async function runCalibration(cmd, params, draw) {
  try {
    draw(await hubCall(cmd, { params: params }));
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
  await reloadStationStatus();
}

export function calibrateLive(checkOnly) {
  return runCalibration(
    'cmd_dimensioning_calibrate_live',
    { known_mm: knownSizes(), check_only: checkOnly, capture_scene: optionalText(byId('stCalScene').value) },
    drawCalResult,
  );
}

export function calibrateFromFile() {
  const path = byId('stCalCloud').value.trim();
  if (!path) return showToast(t('station.cal.cloudPh'), 'error');
  return runCalibration(
    'cmd_dimensioning_calibrate',
    { cloud_path: path, known_mm: knownSizes(), check_only: false },
    drawCalResult,
  );
}

// Three "x,y" marks of finite numbers, or null.
function parseMarks(text) {
  const marks = String(text || '').split(';');
  if (marks.length !== 3) return null;
  const out = [];
  for (let i = 0; i < marks.length; i++) {
    const xy = marks[i].split(',');
    if (xy.length !== 2) return null;
    const pair = [];
    for (let j = 0; j < 2; j++) {
      const v = xy[j].trim();
      const n = Number(v);
      if (v === '' || !isFinite(n)) return null;
      pair.push(n);
    }
    out.push(pair);
  }
  return out;
}

function parsePaths(text) {
  const paths = String(text || '')
    .split(',')
    .map(function (p) {
      return p.trim();
    });
  return paths.length === 3 && paths.every(Boolean) ? paths : null;
}

export function calibrateDual() {
  const marks = parseMarks(byId('stDualMarks').value);
  const a = parsePaths(byId('stDualA').value);
  const b = parsePaths(byId('stDualB').value);
  if (!marks || !a || !b) return showToast(t('station.cal.dualIncomplete'), 'error');
  return runCalibration(
    'cmd_dimensioning_calibrate_dual',
    { marks: marks, clouds_a: a, clouds_b: b, known_mm: knownSizes() },
    function (res) {
      const alignment = (res && res.alignment) || {};
      if (alignment.aligned === true) {
        resultCard(
          byId('stCalResult'),
          'ok',
          fmt(t('station.cal.dualPassed'), { mm: numOrDash(alignment.residual_mm) }),
        );
      } else {
        resultCard(byId('stCalResult'), 'bad', t('station.cal.dualRejected'));
      }
    },
  );
}

function drawPadResult(res) {
  const r = res && typeof res === 'object' ? res : {};
  const box = byId('stPadResult');
  if (r.calibrated === true && isNumber(r.pad_height_mm)) {
    // A height from simulated frames is not saved; the result says so rather than "saved".
    const simulated = r.calibration_source === 'simulated';
    let text = fmt(t(simulated ? 'station.support.calSimulated' : 'station.support.calPassed'), {
      mm: formatNumber(r.pad_height_mm),
      tilt: isNumber(r.pad_tilt_deg) ? formatNumber(r.pad_tilt_deg) : '–',
    });
    // Any other note is the hub's own sentence: the Chinese page shows it.
    if (!simulated && nonBlank(r.note) && hubLang === 'zh') text += ' · ' + r.note;
    return resultCard(box, 'ok', text);
  }
  let bad = t('station.support.calRejected');
  if (nonBlank(r.reject_reason)) bad += '：' + rejectText(r.reject_reason);
  resultCard(box, 'bad', bad);
}

export async function calibratePad(fromFile) {
  const label = optionalText(byId('stPadLabel').value);
  let cmd = 'cmd_dimensioning_pad_calibrate_live';
  let params = { pad_label: label, capture_scene: optionalText(byId('stCalScene').value) };
  if (fromFile) {
    const path = byId('stPadCloud').value.trim();
    if (!path) return showToast(t('station.cal.cloudPh'), 'error');
    cmd = 'cmd_dimensioning_pad_calibrate';
    params = { cloud_path: path, pad_label: label };
  }
  try {
    drawPadResult(await hubCall(cmd, { params: params }));
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
  lateBound.loadStationSettings();
  await reloadStationStatus();
}

export function drawCalHistory() {
  const list = byId('stCalHistory');
  list.textContent = '';
  const s = station.status;
  const rows = s && Array.isArray(s.calibration_log_recent) ? s.calibration_log_recent : [];
  if (!rows.length) {
    list.appendChild(el('div', 'muted small', t('station.cal.noHistory')));
    return;
  }
  rows.forEach(function (entry) {
    const e = entry && typeof entry === 'object' ? entry : {};
    const line = el('div', 'dev-row');
    const when = str(e.at).slice(0, 16).replace('T', ' ');
    line.appendChild(
      el(
        'span',
        'dev-name',
        when + ' · ' + t(e.route === 'dual' ? 'station.cal.routeDual' : 'station.cal.routeSingle'),
      ),
    );
    const right = isNumber(e.max_err_after_mm)
      ? fmt(t('station.cal.maxErr'), { mm: formatNumber(e.max_err_after_mm) })
      : rejectText(e.reject_reason);
    line.appendChild(el('span', 'small muted', right));
    list.appendChild(line);
  });
}
