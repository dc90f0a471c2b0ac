// The station view's live panel: measuring, the preview and the result.
import { byId, el, errorText, fmt, hubCall, hubFailureText, showToast } from '../page.js';
import {
  DASH,
  isNumber,
  numOrDash,
  rejectText,
  reloadStationStatus,
  resultCard,
  station,
  stationSnapshot,
} from './station-common.js';
import { formatNumber, t } from '../i18n.js';

// ---- live panel

export function drawLiveGate() {
  const snap = stationSnapshot();
  const cal = StationLogic.calibrationGate(snap);
  const sup = StationLogic.supportGate(snap);
  const banner = byId('stLiveBanner');
  const measure = byId('stMeasure');
  const gotoBtn = byId('stGotoCal');
  let blockedText = null;
  if (cal.blocked || station.forcedBlock) blockedText = t('station.live.blocked');
  else if (sup.blocked) blockedText = t('station.support.liveBlocked');
  if (blockedText) {
    banner.className = 'banner banner-err';
    banner.textContent = blockedText;
    banner.hidden = false;
    measure.disabled = true;
    gotoBtn.hidden = false;
    return;
  }
  measure.disabled = false;
  gotoBtn.hidden = true;
  let note = null;
  if (cal.warn) note = t('station.live.dueWarn');
  else if (sup.pad && sup.heightMm != null)
    note = fmt(t('station.support.liveBanner'), { mm: numOrDash(sup.heightMm) });
  banner.className = 'banner banner-warn';
  banner.textContent = note || '';
  banner.hidden = !note;
}

// Only a whole number above 0 goes to the program.
function weightInput(text) {
  const v = String(text || '').trim();
  if (!/^[0-9]+$/.test(v)) return null;
  const n = Number(v);
  return n > 0 && Number.isSafeInteger(n) ? n : null;
}

export function optionalText(text) {
  const v = String(text || '').trim();
  return v === '' ? null : v;
}

function isPureBase64(text) {
  return typeof text === 'string' && text.length > 0 && text.length % 4 === 0 && /^[A-Za-z0-9+/]+={0,2}$/.test(text);
}

// The picture element exists only while a preview is shown.
export async function loadPreview() {
  try {
    const res = await hubCall('cmd_dimensioning_preview');
    const b64 = res && res.jpeg_b64;
    let img = byId('stPreviewImg');
    if (img) img.remove();
    if (isPureBase64(b64)) {
      img = el('img', 'st-preview-img');
      img.id = 'stPreviewImg';
      img.alt = '';
      img.src = 'data:image/jpeg;base64,' + b64;
      byId('stPreview').appendChild(img);
    }
    byId('stPreviewEmpty').hidden = !!byId('stPreviewImg');
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}

export async function measureLive() {
  const measure = byId('stMeasure');
  const params = {
    subject_type: byId('stSubjectType').value,
    subject_code: optionalText(byId('stSubjectCode').value),
    weight_g: weightInput(byId('stWeight').value),
    capture_scene: optionalText(byId('stScene').value),
  };
  measure.disabled = true;
  try {
    const result = await hubCall('cmd_dimensioning_measure_live', { params: params });
    drawMeasureResult(result);
    await reloadStationStatus();
  } catch (err) {
    const text = errorText(err);
    if (text.indexOf('STATION_CALIBRATION_BLOCKED') >= 0) {
      station.forcedBlock = true;
      showToast(t('station.live.blocked'), 'error');
    } else {
      showToast(hubFailureText(err), 'error');
    }
  }
  drawLiveGate();
}

function drawMeasureResult(result) {
  const box = byId('stMeasureResult');
  const outcome = StationLogic.measureOutcome(result);
  if (outcome.kind === 'error') return resultCard(box, 'bad', t('station.reject.unknown'));
  if (outcome.kind === 'reject') return resultCard(box, 'bad', rejectText(outcome.reason));
  const src = StationLogic.resultDimsSource(result) || {};
  const volume = isNumber(src.dim_volume_cm3) ? src.dim_volume_cm3 : src.true_volume_cm3;
  const parts = [
    fmt(t('station.live.resultDims'), {
      l: numOrDash(src.length_mm),
      w: numOrDash(src.width_mm),
      h: numOrDash(src.height_mm),
      v: isNumber(volume) ? formatNumber(Math.round(volume)) : DASH,
    }),
  ];
  const weight = StationLogic.resultWeight(result);
  if (weight != null) parts.push(numOrDash(weight) + ' g');
  if (isNumber(result.pad_height_mm))
    parts.push(fmt(t('station.support.padHeight'), { mm: formatNumber(result.pad_height_mm) }));
  if (outcome.kind === 'queued') parts.push(t('station.live.queuedNote'));
  if (outcome.kind === 'cloud_rejected') parts.push(t('station.live.cloudRejectedNote'));
  resultCard(box, 'ok', parts.join(' · '));
}
