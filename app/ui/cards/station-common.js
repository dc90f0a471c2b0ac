// What the station view's frame (station.js) and its panels share: the view's state, the
// formatting helpers and the reload of the station status that the frame draws.
import { el, fmt, lateBound, str } from '../page.js';
import { formatNumber, hubLang, t, tCount } from '../i18n.js';

export const station = {
  status: null, // last station status; null after a failed load
  statusSeq: 0,
  panel: 'home',
  picked: false,
  forcedBlock: false, // the program refused a measurement as uncalibrated
  rec: { filter: {}, page: 1, rows: [], matched: 0, detail: null },
  dispatch: null, // last dispatch view
  settings: null,
  resetOpen: false,
};

const ROW_STATES = ['measured', 'queued', 'rejected', 'cloud_rejected'];
export const DASH = '—';

export function isNumber(v) {
  return typeof v === 'number' && isFinite(v);
}

// A number in the page's language (its decimal sign and grouping), or a dash.
export function numOrDash(v) {
  return isNumber(v) ? formatNumber(v) : DASH;
}

export function nonBlank(v) {
  return typeof v === 'string' && v.trim() !== '';
}

// A history row's summary with its sizes in the page's language.
export function rowSummary(row) {
  return StationLogic.historyRowSummary(row, formatNumber);
}

export function stationSnapshot() {
  const s = station.status;
  return s && typeof s === 'object' && s.snapshot && typeof s.snapshot === 'object' ? s.snapshot : null;
}

export function rejectText(code) {
  return t(StationLogic.rejectKey(code));
}

export function rowStateText(row) {
  if (row.state === 'rejected') return rejectText(row.reject_reason);
  if (ROW_STATES.indexOf(row.state) >= 0) return t('station.home.state.' + row.state);
  const raw = str(row.state).trim();
  return raw === '' ? DASH : fmt(t('station.home.state.unknown'), { state: raw });
}

// Why the hub gave up on uploading the first dead-lettered measurement, with its HTTP status,
// the cloud's code or the queue's cap; a reason of no known form is the hub's sentence on the
// Chinese page and a pointer to the log on the others.
export function deadLetterText(text) {
  const r = StationLogic.deadLetterReason(text);
  const raw = str(text).trim();
  if (r.kind === 'unknown' && hubLang === 'zh' && raw !== '') return raw;
  const values = { status: r.status || '', code: r.code || '' };
  if (r.n !== null) return tCount('station.home.deadReason.' + r.kind, r.n, values);
  return fmt(t('station.home.deadReason.' + r.kind), values);
}

// The hub's refusal of the station's settings, naming the keys and their section; the Chinese
// page keeps the hub's sentence, which also says what the value must be.
export function configWarningText(text) {
  const raw = str(text).trim();
  if (hubLang === 'zh' && raw !== '') return raw;
  const w = StationLogic.configWarning(raw);
  if (w.known) return fmt(t('station.home.configWarning'), { keys: w.keys.join(', '), section: w.section });
  return t('station.home.configWarningUnknown');
}

// A desk output's outcome in the page's language, with the count, path or code it carries; a
// failure of no known form says so in general words (the Chinese page keeps the hub's sentence).
export function dispatchOutcomeText(text) {
  const o = StationLogic.dispatchOutcome(text);
  const raw = str(text).trim();
  if ((o.kind === 'failed' || o.kind === 'unknown') && hubLang === 'zh' && raw !== '') return raw;
  const values = { path: o.detail || '', detail: o.detail || '' };
  // Only the skipped columns are a count; a signal's or an exit code's number is a code.
  if (o.kind === 'okSkipped') return tCount('station.outcome.okSkipped', o.n, values);
  return fmt(t('station.outcome.' + o.kind), Object.assign({ n: o.n === null ? '' : String(o.n) }, values));
}

// One coloured card line; kind 'ok' or 'bad'.
export function resultCard(box, kind, text) {
  box.textContent = '';
  box.appendChild(el('div', 'result-card ' + kind, text));
}

export function cardMessage(node, kind, text) {
  node.className = 'st-msg small ' + (kind === 'ok' ? 'st-ok' : 'st-error');
  node.textContent = text;
  node.hidden = false;
}

export function kvRows(box, rows) {
  box.textContent = '';
  rows.forEach(function (r) {
    box.appendChild(el('div', 'muted', r[0]));
    box.appendChild(el('div', '', r[1]));
  });
}

// The frame's status reload (station.js): it redraws the bar, the home panel and the panels' gates.
export function reloadStationStatus() {
  return lateBound.reloadStationStatus();
}
