// The station view's output panel: where finished measurements go.
import { byId, el, errorText, fmt, hubCall, hubFailureText, str } from '../page.js';
import {
  cardMessage,
  DASH,
  dispatchOutcomeText,
  kvRows,
  nonBlank,
  numOrDash,
  reloadStationStatus,
  station,
} from './station-common.js';
import { t, tCount } from '../i18n.js';

// ---- output panel

const DISPATCH_ERRORS = {
  serialPathRequired: 'station.output.errSerialPath',
  templateEmpty: 'station.output.errTemplate',
  csvColumnsEmpty: 'station.output.errCsvEmpty',
  csvUnknownColumn: 'station.output.errCsvUnknown',
};
// The program's refusals, matched by their start.
const DISPATCH_REFUSALS = [
  ['dispatch_serial_path_required', 'station.output.errSerialPath'],
  ['dispatch_template_empty', 'station.output.errTemplate'],
  ['dispatch_csv_unknown_column', 'station.output.errCsvUnknown'],
  ['dispatch_csv_columns_empty', 'station.output.errCsvEmpty'],
];
export const CHANNEL_SWITCHES = { wedge: 'stWedgeOn', serial: 'stSerialOn', csv: 'stCsvOn' };

function dispatchRefusalText(err) {
  const text = errorText(err);
  for (let i = 0; i < DISPATCH_REFUSALS.length; i++) {
    if (text.indexOf(DISPATCH_REFUSALS[i][0]) === 0) return t(DISPATCH_REFUSALS[i][1]);
  }
  return t('station.output.errGeneric');
}

function currentDispatch() {
  const v = station.dispatch;
  return v && v.dispatch && typeof v.dispatch === 'object' ? v.dispatch : {};
}

function knownColumns() {
  const v = station.dispatch;
  return v && Array.isArray(v.csv_columns_known) ? v.csv_columns_known : [];
}

function channelMessage(channel) {
  return document.querySelector('.st-channel[data-channel="' + channel + '"] .st-msg');
}

export async function loadDispatchView() {
  const problem = byId('stOutputError');
  try {
    const view = await hubCall('cmd_dimensioning_dispatch_config');
    station.dispatch = view && typeof view === 'object' ? view : null;
    problem.hidden = true;
    drawDispatchView();
  } catch (err) {
    problem.textContent = t('status.loadFailPrefix') + hubFailureText(err, 'sys.detailsInLog');
    problem.hidden = false;
  }
}

function drawSwitches() {
  const d = currentDispatch();
  Object.keys(CHANNEL_SWITCHES).forEach(function (c) {
    byId(CHANNEL_SWITCHES[c]).checked = d[c + '_enabled'] === true;
  });
}

function drawDispatchView() {
  const d = currentDispatch();
  drawSwitches();
  byId('stWedgeTpl').value = str(d.wedge_template);
  byId('stWedgeEnter').checked = d.wedge_enter !== false;
  byId('stSerialPath').value = str(d.serial_path);
  byId('stSerialTpl').value = str(d.serial_template);
  byId('stCsvDir').value = str(d.csv_dir);
  const known = knownColumns();
  const stored = Array.isArray(d.csv_columns) ? d.csv_columns : [];
  const ticked = stored.filter(function (c) {
    return known.indexOf(c) >= 0;
  });
  const rest = known.filter(function (c) {
    return ticked.indexOf(c) < 0;
  });
  const box = byId('stCsvCols');
  box.textContent = '';
  ticked.concat(rest).forEach(function (col) {
    const label = el('label', 'small st-column');
    const tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.value = String(col);
    tick.checked = ticked.indexOf(col) >= 0;
    label.appendChild(tick);
    label.appendChild(el('span', '', ' ' + col));
    box.appendChild(label);
  });
  Object.keys(CHANNEL_SWITCHES).forEach(function (c) {
    channelMessage(c).hidden = true;
  });
  drawApiRows();
}

function drawApiRows() {
  const api = (station.dispatch && station.dispatch.api) || {};
  kvRows(byId('stApiRows'), [
    [t('station.output.apiBase'), nonBlank(api.api_base) ? api.api_base : DASH],
    ['', t(api.device_token_set === true ? 'station.output.tokenSet' : 'station.output.tokenUnset')],
    [t('station.output.queued'), numOrDash(api.queued_uploads)],
    [t('station.output.dead'), numOrDash(api.dead_letter_uploads)],
    [t('station.output.evidence'), numOrDash(api.evidence_pending_uploads)],
    [t('station.output.lastSuccess'), nonBlank(api.last_upload_success_at) ? api.last_upload_success_at : DASH],
  ]);
}

// Checks the patch, then sends it; true when the program took it.
async function saveDispatchPatch(channel, patch) {
  const msg = channelMessage(channel);
  const broken = StationLogic.validateDispatchPatch(patch, currentDispatch(), knownColumns());
  if (broken) {
    cardMessage(msg, 'bad', t(DISPATCH_ERRORS[broken]));
    return false;
  }
  try {
    const view = await hubCall('cmd_dimensioning_set_dispatch', { params: patch });
    if (view && typeof view === 'object') station.dispatch = view;
    drawSwitches();
    drawApiRows();
    return true;
  } catch (err) {
    cardMessage(msg, 'bad', dispatchRefusalText(err));
    return false;
  }
}

export async function toggleChannel(channel) {
  const box = byId(CHANNEL_SWITCHES[channel]);
  const wanted = box.checked;
  const patch = {};
  patch[channel + '_enabled'] = wanted;
  channelMessage(channel).hidden = true;
  if (!(await saveDispatchPatch(channel, patch))) box.checked = !wanted;
}

function checkedColumns() {
  return Array.prototype.slice
    .call(document.querySelectorAll('#stCsvCols input[type="checkbox"]'))
    .filter(function (b) {
      return b.checked;
    })
    .map(function (b) {
      return b.value;
    });
}

export async function saveChannel(channel) {
  let patch;
  if (channel === 'wedge')
    patch = { wedge_template: byId('stWedgeTpl').value, wedge_enter: byId('stWedgeEnter').checked };
  else if (channel === 'serial')
    patch = { serial_path: byId('stSerialPath').value.trim(), serial_template: byId('stSerialTpl').value };
  else patch = { csv_dir: byId('stCsvDir').value.trim(), csv_columns: checkedColumns() };
  if (await saveDispatchPatch(channel, patch)) cardMessage(channelMessage(channel), 'ok', t('station.output.saved'));
}

export async function testChannel(channel) {
  const msg = channelMessage(channel);
  try {
    const res = (await hubCall('cmd_dimensioning_dispatch_test', { params: { channel: channel } })) || {};
    const kind = StationLogic.dispatchOutcome(res.result).ok === true ? 'ok' : 'bad';
    cardMessage(msg, kind, fmt(t('station.output.testResult'), { r: dispatchOutcomeText(res.result) }));
  } catch (err) {
    cardMessage(msg, 'bad', hubFailureText(err));
  }
}

export async function flushFromOutput() {
  const msg = byId('stApiFlushMsg');
  let outcome = StationLogic.flushOutcome(null);
  try {
    outcome = StationLogic.flushOutcome(await hubCall('cmd_dimensioning_flush_queue'));
  } catch (err) {
    // judged as not complete below
  }
  msg.className = 'small ' + (outcome.complete ? 'st-ok' : 'st-error');
  if (outcome.complete) msg.textContent = t('station.output.flushDone');
  else if (outcome.remaining != null && outcome.remaining > 0)
    msg.textContent = tCount('station.output.flushPartial', outcome.remaining);
  else msg.textContent = t('station.output.flushFailed');
  msg.hidden = false;
  loadDispatchView();
  reloadStationStatus();
}
