// The station view's frame: entry card, status bar, panel switching and the home panel; each
// other panel has its module beside this one.
import { byId, el, hubCall, hubCallOrNull, lateBound, showView, str } from '../page.js';
import {
  calibrateDual,
  calibrateFromFile,
  calibrateLive,
  calibratePad,
  drawCalHistory,
  drawCalSteps,
} from './station-calibration.js';
import { drawLiveGate, loadPreview, measureLive } from './station-live.js';
import {
  CHANNEL_SWITCHES,
  flushFromOutput,
  loadDispatchView,
  saveChannel,
  testChannel,
  toggleChannel,
} from './station-output.js';
import {
  applyRecordFilter,
  exportRecords,
  loadRecords,
  redispatchRecord,
  resetRecordFilter,
  turnRecordPage,
} from './station-records.js';
import {
  changeStationLanguage,
  closeResetArea,
  confirmFactoryReset,
  exportAllData,
  loadStationSettings,
  openResetArea,
  saveRetention,
  saveSceneType,
  saveSupportMode,
} from './station-settings.js';
import {
  configWarningText,
  deadLetterText,
  isNumber,
  nonBlank,
  rowStateText,
  rowSummary,
  station,
  stationSnapshot,
} from './station-common.js';
import { formatNumber, t, tCount } from '../i18n.js';

// ---------------------------------------------------------------------------
// Station view: entry card, status bar and six panels. StationLogic decides;
// these functions call the station commands and draw.

const STATION_PANELS = {
  home: 'stPanelHome',
  live: 'stPanelLive',
  calibrate: 'stPanelCalibrate',
  records: 'stPanelRecords',
  output: 'stPanelOutput',
  settings: 'stPanelSettings',
};

function openStation() {
  showView('station');
  showStationPanel(station.panel);
  // The bar needs the status on every panel.
  if (station.panel !== 'home' && station.panel !== 'calibrate') reloadStationStatus();
}

function showStationPanel(name) {
  if (!STATION_PANELS[name]) return;
  station.panel = name;
  Object.keys(STATION_PANELS).forEach(function (p) {
    byId(STATION_PANELS[p]).hidden = p !== name;
  });
  document.querySelectorAll('#stationNav [data-panel]').forEach(function (b) {
    b.classList.toggle('primary', b.getAttribute('data-panel') === name);
  });
  if (name === 'home' || name === 'calibrate') reloadStationStatus();
  else if (name === 'records') loadRecords();
  else if (name === 'output') loadDispatchView();
  else if (name === 'settings') loadStationSettings();
  else drawLiveGate();
}

function pickStationPanel(name) {
  station.picked = true;
  showStationPanel(name);
}

// Only the newest reload draws, so a slow answer cannot overwrite a newer one. The panels reach it
// through station-common.js.
async function reloadStationStatus() {
  const seq = ++station.statusSeq;
  const status = await hubCallOrNull('cmd_dimensioning_status');
  if (seq !== station.statusSeq) return;
  station.status = status && typeof status === 'object' ? status : null;
  station.forcedBlock = false;
  drawStationBar();
  drawStationHome();
  drawCalHistory();
  drawLiveGate();
}

lateBound.reloadStationStatus = reloadStationStatus;

function drawStationBar() {
  const bar = byId('stationBar');
  const s = station.status;
  byId('stationOrg').textContent = s ? str(s.organization_name) : '';
  if (!s) {
    bar.className = 'station-bar';
    bar.textContent = '';
    bar.hidden = true;
    return;
  }
  const state = StationLogic.deriveStationStatus(s);
  const snap = stationSnapshot() || {};
  const parts = [t('station.bar.' + state)];
  if (nonBlank(s.station_label)) parts.push(s.station_label);
  if (nonBlank(snap.station_code)) parts.push(snap.station_code);
  const channels = StationLogic.dispatchChannels(snap);
  if (channels.length) {
    parts.push(
      t('station.bar.dispatch') +
        ': ' +
        channels
          .map(function (c) {
            return t('station.dispatch.' + c);
          })
          .join('/'),
    );
  }
  if (isNumber(snap.queued_uploads) && snap.queued_uploads > 0)
    parts.push(tCount('station.bar.queued', snap.queued_uploads));
  bar.className = 'station-bar ' + state;
  bar.textContent = parts.join(' · ');
  bar.hidden = false;
}

function monthDayTime(at) {
  return str(at).slice(5, 16).replace('T', ' ');
}

function drawStationHome() {
  const s = station.status;
  const today = (s && s.today) || {};
  const snap = stationSnapshot() || {};
  byId('stTodayMeasured').textContent = isNumber(today.measured) ? formatNumber(today.measured) : '–';
  byId('stTodayRejected').textContent = isNumber(today.rejected) ? formatNumber(today.rejected) : '–';
  byId('stTotal').textContent = s && isNumber(s.total_count) ? formatNumber(s.total_count) : '–';
  let lastCal = '–';
  if (s) lastCal = nonBlank(snap.calibrated_at) ? snap.calibrated_at.slice(0, 10) : t('station.home.never');
  byId('stLastCal').textContent = lastCal;

  const alerts = byId('stAlerts');
  alerts.textContent = '';
  function alert(kind, text) {
    const a = el('div', 'banner ' + (kind === 'error' ? 'banner-err' : 'banner-warn'));
    a.setAttribute('data-alert', kind);
    a.appendChild(el('span', 'banner-text', text));
    alerts.appendChild(a);
  }
  if (s) {
    if (isNumber(snap.queued_uploads) && snap.queued_uploads > 0) {
      alert('warning', tCount('station.home.queuedAlert', snap.queued_uploads));
    }
    if (isNumber(snap.dead_letter_uploads) && snap.dead_letter_uploads > 0) {
      const reason = deadLetterText(snap.dead_letter_first_reason);
      alert('error', tCount('station.home.deadAlert', snap.dead_letter_uploads, { reason: reason }));
    }
    const gate = StationLogic.calibrationGate(snap);
    if (gate.state === 'due') alert('warning', t('station.home.calDue'));
    if (gate.state === 'invalid') alert('error', t('station.home.calInvalid'));
    if (nonBlank(snap.config_warning)) alert('warning', configWarningText(snap.config_warning));
  }

  const list = byId('stRecent');
  list.textContent = '';
  const rows = s && Array.isArray(s.recent_history) ? s.recent_history : [];
  if (!rows.length) {
    list.appendChild(el('div', 'muted small', t('station.home.noRecords')));
    return;
  }
  rows.forEach(function (row) {
    const r = row && typeof row === 'object' ? row : {};
    const sum = rowSummary(r);
    const left = [monthDayTime(sum.time)];
    if (sum.subject != null) left.push(String(sum.subject));
    if (sum.dims != null) left.push(sum.dims);
    if (sum.weightG != null) left.push(formatNumber(sum.weightG) + 'g');
    const line = el('div', 'dev-row st-recent-row');
    line.appendChild(el('span', 'dev-name', left.join(' · ')));
    const rejected = sum.state === 'rejected';
    line.appendChild(el('span', 'small ' + (rejected ? 'st-error' : 'muted'), rowStateText(r)));
    list.appendChild(line);
  });
}

async function flushFromHome() {
  try {
    await hubCall('cmd_dimensioning_flush_queue');
  } catch (e) {
    // the status below shows what is still queued
  }
  await reloadStationStatus();
}

export function wireStation() {
  byId('stationOpen').addEventListener('click', openStation);
  document.querySelectorAll('#stationNav [data-panel]').forEach(function (b) {
    b.addEventListener('click', function () {
      pickStationPanel(b.getAttribute('data-panel'));
    });
  });
  byId('stFlush').addEventListener('click', flushFromHome);
  byId('stRefresh').addEventListener('click', reloadStationStatus);
  byId('stPreviewBtn').addEventListener('click', loadPreview);
  byId('stMeasure').addEventListener('click', measureLive);
  byId('stGotoCal').addEventListener('click', function () {
    pickStationPanel('calibrate');
  });
  byId('stCalRun').addEventListener('click', function () {
    calibrateLive(false);
  });
  byId('stCalCheck').addEventListener('click', function () {
    calibrateLive(true);
  });
  byId('stCalRunFile').addEventListener('click', calibrateFromFile);
  byId('stDualRun').addEventListener('click', calibrateDual);
  byId('stPadRun').addEventListener('click', function () {
    calibratePad(false);
  });
  byId('stPadRunFile').addEventListener('click', function () {
    calibratePad(true);
  });
  byId('stRecApply').addEventListener('click', applyRecordFilter);
  byId('stRecReset').addEventListener('click', resetRecordFilter);
  byId('stRecExport').addEventListener('click', exportRecords);
  byId('stRecPrev').addEventListener('click', function () {
    turnRecordPage(-1);
  });
  byId('stRecNext').addEventListener('click', function () {
    turnRecordPage(1);
  });
  byId('stRecRedispatch').addEventListener('click', redispatchRecord);
  byId('stRecDetailClose').addEventListener('click', function () {
    byId('stRecDetail').hidden = true;
  });
  Object.keys(CHANNEL_SWITCHES).forEach(function (c) {
    byId(CHANNEL_SWITCHES[c]).addEventListener('change', function () {
      toggleChannel(c);
    });
  });
  [
    ['stWedgeSave', 'stWedgeTest', 'wedge'],
    ['stSerialSave', 'stSerialTest', 'serial'],
    ['stCsvSave', 'stCsvTest', 'csv'],
  ].forEach(function (ids) {
    byId(ids[0]).addEventListener('click', function () {
      saveChannel(ids[2]);
    });
    byId(ids[1]).addEventListener('click', function () {
      testChannel(ids[2]);
    });
  });
  byId('stApiFlush').addEventListener('click', flushFromOutput);
  byId('stSceneSave').addEventListener('click', saveSceneType);
  byId('stSupportSave').addEventListener('click', saveSupportMode);
  byId('stSupportCal').addEventListener('click', function () {
    pickStationPanel('calibrate');
  });
  byId('stGotoDevices').addEventListener('click', function () {
    showView('status');
  });
  byId('stRetentionSave').addEventListener('click', saveRetention);
  byId('stExportAll').addEventListener('click', exportAllData);
  byId('stLang').addEventListener('change', changeStationLanguage);
  byId('stResetOpen').addEventListener('click', openResetArea);
  byId('stResetCancel').addEventListener('click', closeResetArea);
  byId('stResetConfirm').addEventListener('click', confirmFactoryReset);
  drawCalSteps();
  drawLiveGate();
}
