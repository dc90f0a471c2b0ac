// The station view's records panel: the filtered history, its pages and a record's detail.
import { button, byId, el, fmt, hubCall, hubFailureText, showToast, str } from '../page.js';
import {
  DASH,
  dispatchOutcomeText,
  isNumber,
  kvRows,
  nonBlank,
  numOrDash,
  rejectText,
  rowStateText,
  rowSummary,
  station,
} from './station-common.js';
import { formatNumber, t, tCount } from '../i18n.js';

// ---- records panel

function readRecordFilter() {
  return {
    from_date: byId('stRecFrom').value,
    to_date: byId('stRecTo').value,
    state: byId('stRecState').value,
    keyword: byId('stRecKeyword').value,
  };
}

function dispatchText(d) {
  if (d === null || d === undefined) return DASH;
  if (typeof d === 'string')
    return d === 'skipped_cloud_rejected' ? t('station.records.skipped') : dispatchOutcomeText(d);
  if (typeof d !== 'object') return dispatchOutcomeText(d);
  const parts = [];
  StationLogic.DISPATCH_CHANNELS.forEach(function (c) {
    const r = d[c];
    if (r === undefined || r === null || r === 'off') return;
    parts.push(t('station.dispatch.' + c) + ': ' + dispatchOutcomeText(r));
  });
  return parts.length ? parts.join(' · ') : DASH;
}

function subjectText(row) {
  const s = rowSummary(row).subject;
  return s == null ? DASH : String(s);
}

export async function loadRecords() {
  const params = StationLogic.historyFilterParams(station.rec.filter);
  params.page = station.rec.page;
  params.page_size = StationLogic.RECORDS_PAGE_SIZE;
  try {
    const res = (await hubCall('cmd_dimensioning_history_page', { params: params })) || {};
    station.rec.rows = Array.isArray(res.rows) ? res.rows : [];
    station.rec.matched = res.matched;
    drawRecords();
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}

function drawRecords() {
  const body = byId('stRecRows');
  body.textContent = '';
  station.rec.rows.forEach(function (row) {
    const r = row && typeof row === 'object' ? row : {};
    const sum = rowSummary(r);
    const volume = isNumber(r.dim_volume_cm3) ? r.dim_volume_cm3 : r.true_volume_cm3;
    const tr = document.createElement('tr');
    [
      str(r.at).replace('T', ' ').slice(0, 19),
      subjectText(r),
      sum.dims == null ? DASH : sum.dims,
      numOrDash(volume),
      numOrDash(r.dim_weight_g),
      numOrDash(r.weight_g),
      numOrDash(r.confidence),
    ].forEach(function (text) {
      tr.appendChild(el('td', '', text));
    });
    tr.appendChild(el('td', r.state === 'rejected' ? 'st-error' : '', rowStateText(r)));
    tr.appendChild(el('td', '', dispatchText(r.dispatch)));
    const cell = el('td');
    cell.appendChild(
      button('station.records.detailTitle', 'small', function (ev) {
        ev.stopPropagation();
        openRecordDetail(r);
      }),
    );
    tr.appendChild(cell);
    tr.addEventListener('click', function () {
      openRecordDetail(r);
    });
    body.appendChild(tr);
  });
  byId('stRecEmpty').hidden = station.rec.rows.length > 0;
  const matched = station.rec.matched;
  const info = StationLogic.pageInfo(matched, station.rec.page, StationLogic.RECORDS_PAGE_SIZE);
  station.rec.page = info.page;
  byId('stRecPageInfo').textContent = tCount('station.records.pageInfo', isNumber(matched) ? matched : 0, {
    page: formatNumber(info.page),
    total: formatNumber(info.total),
  });
  byId('stRecPrev').disabled = !info.hasPrev;
  byId('stRecNext').disabled = !info.hasNext;
}

export function applyRecordFilter() {
  station.rec.filter = readRecordFilter();
  station.rec.page = 1;
  loadRecords();
}

export function resetRecordFilter() {
  ['stRecFrom', 'stRecTo', 'stRecState', 'stRecKeyword'].forEach(function (id) {
    byId(id).value = '';
  });
  station.rec.filter = {};
  station.rec.page = 1;
  loadRecords();
}

export function turnRecordPage(step) {
  const info = StationLogic.pageInfo(station.rec.matched, station.rec.page, StationLogic.RECORDS_PAGE_SIZE);
  if ((step < 0 && !info.hasPrev) || (step > 0 && !info.hasNext)) return;
  station.rec.page = info.page + step;
  loadRecords();
}

function openRecordDetail(row) {
  const d = StationLogic.recordDetail(row);
  station.rec.detail = row;
  const subject = [row.subject_code, row.subject_ref].filter(nonBlank).join(' · ') || str(row.subject_type) || DASH;
  const volumes = [row.true_volume_cm3, row.dim_volume_cm3].filter(isNumber).map(numOrDash).join(' / ') || DASH;
  let calib = str(row.calibration_state) || DASH;
  if (row.simulated === true) calib += ' · ' + t('station.records.simulated');
  const rows = [
    [t('station.records.colTime'), str(row.at).replace('T', ' ').slice(0, 19)],
    [t('station.records.colSubject'), subject],
    [t('station.records.colDims'), rowSummary(row).dims || DASH],
    [t('station.records.colVolume'), volumes],
    [t('station.records.colDimWeight'), numOrDash(d.dimWeightG)],
    [t('station.records.colWeight'), numOrDash(row.weight_g)],
    [t('station.records.colConfidence'), numOrDash(row.confidence)],
    [t('station.records.colState'), rowStateText(row)],
  ];
  if (row.state === 'rejected') rows.push([t('station.records.reject'), rejectText(row.reject_reason)]);
  rows.push([t('station.records.calib'), calib]);
  rows.push([t('station.records.colDispatch'), dispatchText(d.dispatch)]);
  kvRows(byId('stRecDetailBody'), rows);
  const evidenceKey = { cloud: 'station.records.evidenceCloud', evidence_queue: 'station.records.evidenceQueue' }[
    d.evidence
  ];
  byId('stRecEvidence').textContent = t(evidenceKey || 'station.records.evidenceNone');
  byId('stRecRedispatch').hidden = !d.redispatchAllowed;
  byId('stRecRedispatchNote').hidden = true;
  byId('stRecDetail').hidden = false;
}

export async function redispatchRecord() {
  const row = station.rec.detail;
  if (!row || !StationLogic.recordDetail(row).redispatchAllowed) return;
  try {
    const res =
      (await hubCall('cmd_dimensioning_redispatch', { params: { client_ref: row.client_ref, at: row.at } })) || {};
    const note = byId('stRecRedispatchNote');
    note.textContent = fmt(t('station.records.redispatchDone'), { r: dispatchText(res.results) });
    note.hidden = false;
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}

export async function exportRecords() {
  try {
    const res =
      (await hubCall('cmd_dimensioning_export_csv', {
        params: StationLogic.historyFilterParams(station.rec.filter),
      })) || {};
    const note = byId('stRecNote');
    const path = str(res.path);
    note.textContent = isNumber(res.rows)
      ? tCount('station.records.exportDone', res.rows, { path: path })
      : fmt(t('station.records.exportDone'), { n: DASH, path: path });
    note.hidden = false;
  } catch (err) {
    showToast(hubFailureText(err), 'error');
  }
}
