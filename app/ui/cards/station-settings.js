// The station view's settings panel.
import { byId, el, errorText, fmt, hubCall, hubFailureText, lateBound, showToast, str } from '../page.js';
import { drawCalSteps } from './station-calibration.js';
import { DASH, isNumber, kvRows, nonBlank, numOrDash, reloadStationStatus, station } from './station-common.js';
import { HUB_LANG_NAMES, HUB_LANGS, formatNumber, formatSize, hubLang, setHubLang, t, tCount } from '../i18n.js';

// ---- settings panel

// The calibration panel reloads it after a calibration.
lateBound.loadStationSettings = loadStationSettings;

export async function loadStationSettings() {
  const problem = byId('stSettingsError');
  try {
    const s = await hubCall('cmd_station_settings');
    station.settings = s && typeof s === 'object' ? s : null;
    problem.hidden = true;
    drawStationSettings();
  } catch (err) {
    problem.textContent = t('status.loadFailPrefix') + hubFailureText(err, 'sys.detailsInLog');
    problem.hidden = false;
  }
}

function stationHasLabel() {
  return !!station.settings && nonBlank(station.settings.station_label);
}

function drawStationSettings() {
  const s = station.settings || {};
  const profile = byId('stProfile');
  kvRows(profile, [
    [t('station.settings.profile'), nonBlank(s.station_label) ? s.station_label : DASH],
    [t('station.settings.org'), nonBlank(s.organization_name) ? s.organization_name : DASH],
    [t('station.settings.code'), nonBlank(s.station_code) ? s.station_code : t('station.settings.codeUnset')],
  ]);
  byId('stSceneType').value = StationLogic.SCENE_TYPE_CODES.indexOf(s.scene_type) >= 0 ? s.scene_type : '';

  const support = s.support && typeof s.support === 'object' ? s.support : {};
  const pad = support.mode === 'pad';
  document.querySelectorAll('input[name="stSupportMode"]').forEach(function (r) {
    r.checked = r.value === (pad ? 'pad' : 'plane');
  });
  const info = byId('stSupportInfo');
  info.textContent = '';
  const height = isNumber(support.pad_height_mm) ? support.pad_height_mm : null;
  if (pad && height != null) {
    info.appendChild(el('span', '', fmt(t('station.support.padHeight'), { mm: formatNumber(height) })));
    if (nonBlank(support.pad_label)) info.appendChild(el('span', 'muted st-right', support.pad_label));
  } else if (pad) {
    info.appendChild(el('span', 'st-error', t('station.support.padNotCalibrated')));
  } else {
    info.appendChild(el('span', 'muted', t('station.support.plane')));
  }
  const padCal = byId('stSupportCal');
  padCal.hidden = !pad;
  padCal.textContent = t(height != null ? 'station.support.recalibrate' : 'station.support.gotoCalibrate');

  kvRows(byId('stDeviceSummary'), [
    [t('station.settings.cameraMode'), str(s.camera_mode) || DASH],
    ['', t(s.capture_serial_set === true ? 'station.settings.serialSet' : 'station.settings.serialUnset')],
    [t('station.settings.calibration'), str(s.calibration_state) || DASH],
    [t('station.settings.scales'), numOrDash(s.scales_count)],
    [t('station.settings.printers'), numOrDash(s.printers_count)],
    [
      t('station.settings.sidecar'),
      t(s.sidecar_found === true ? 'station.settings.sidecarOk' : 'station.settings.sidecarMissing'),
    ],
  ]);

  const retention = byId('stRetention');
  retention.textContent = '';
  StationLogic.RETENTION_CHOICES.forEach(function (days) {
    const o = el('option', '', String(days));
    o.value = String(days);
    retention.appendChild(o);
  });
  retention.value = String(StationLogic.RETENTION_CHOICES.indexOf(s.retention_days) >= 0 ? s.retention_days : 90);

  const storage = [];
  (Array.isArray(s.storage) ? s.storage : []).forEach(function (item) {
    if (item && isNumber(item.bytes) && item.bytes !== 0) storage.push([str(item.name), sizeOrDash(item.bytes)]);
  });
  storage.push([t('station.settings.storageTotal'), sizeOrDash(s.storage_total)]);
  kvRows(byId('stStorage'), storage);

  const lang = byId('stLang');
  lang.textContent = '';
  HUB_LANGS.forEach(function (code) {
    const o = el('option', '', HUB_LANG_NAMES[code]);
    o.value = code;
    lang.appendChild(o);
  });
  lang.value = hubLang;
  drawResetArea();
}

function sizeOrDash(bytes) {
  return isNumber(bytes) && bytes >= 0 ? formatSize(bytes) : DASH;
}

function drawResetArea() {
  const withLabel = stationHasLabel();
  byId('stResetArea').hidden = !station.resetOpen;
  byId('stResetLabel').hidden = !withLabel;
  byId('stResetCheckRow').hidden = withLabel;
}

async function settingsSave(cmd, params, onDone) {
  try {
    onDone(await hubCall(cmd, { params: params }));
  } catch (err) {
    showToast(t('station.settings.saveFailed'), 'error');
  }
}

export function saveSceneType() {
  const code = byId('stSceneType').value;
  return settingsSave('cmd_station_set_scene_type', { scene_type: code === '' ? null : code }, function () {
    showToast(t('station.settings.sceneSaved'), 'success');
  });
}

export function saveSupportMode() {
  const picked = document.querySelector('input[name="stSupportMode"]:checked');
  const mode = picked ? picked.value : 'plane';
  return settingsSave('cmd_station_set_support_mode', { mode: mode }, function () {
    showToast(t('station.support.saved'), 'success');
    loadStationSettings();
    reloadStationStatus();
  });
}

export function saveRetention() {
  const days = Number(byId('stRetention').value);
  return settingsSave('cmd_station_set_retention', { days: days }, function (res) {
    const r = res || {};
    const removed =
      (isNumber(r.removed_history) ? r.removed_history : 0) +
      (isNumber(r.removed_calibration) ? r.removed_calibration : 0);
    showToast(tCount('station.settings.retentionSaved', removed), 'success');
    loadStationSettings();
  });
}

export async function exportAllData() {
  try {
    const first = (await hubCall('cmd_dimensioning_export_csv', { params: {} })) || {};
    await hubCall('cmd_dimensioning_export_csv', { params: { kind: 'calibration' } });
    const note = byId('stDataNote');
    note.textContent = fmt(t('station.settings.exportDone'), { path: str(first.path) });
    note.hidden = false;
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}

export function changeStationLanguage() {
  setHubLang(byId('stLang').value);
  drawCalSteps();
  reloadStationStatus();
  loadStationSettings();
}

export function openResetArea() {
  station.resetOpen = true;
  byId('stResetLabel').value = '';
  byId('stResetCheck').checked = false;
  byId('stResetError').hidden = true;
  byId('stResetDone').hidden = true;
  drawResetArea();
  loadStationSettings();
}

export function closeResetArea() {
  station.resetOpen = false;
  drawResetArea();
}

export async function confirmFactoryReset() {
  const problem = byId('stResetError');
  const typed = byId('stResetLabel').value;
  const ticked = byId('stResetCheck').checked;
  if (stationHasLabel() ? typed.trim() === '' : !ticked) {
    problem.textContent = t('station.settings.notConfirmed');
    problem.hidden = false;
    return;
  }
  problem.hidden = true;
  try {
    const res =
      (await hubCall('cmd_station_factory_reset', { params: { confirm_label: typed, confirm_checked: ticked } })) || {};
    closeResetArea();
    const done = byId('stResetDone');
    done.textContent = t('station.settings.resetDone');
    done.hidden = false;
    if (res.cloud_revoked === true) showToast(t('station.settings.resetDone'), 'success');
    else showToast(t('station.settings.unbindDonePending'), 'info');
    reloadStationStatus();
  } catch (err) {
    const text = errorText(err);
    let key = 'station.settings.saveFailed';
    if (text.indexOf('factory_reset_label_mismatch') >= 0) key = 'station.settings.mismatch';
    else if (text.indexOf('factory_reset_not_confirmed') >= 0) key = 'station.settings.notConfirmed';
    showToast(t(key), 'error');
  }
}
