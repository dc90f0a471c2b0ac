// Update card: the card, its banners (rollback notice, new-version banner, auto-updated notice)
// and the release-notes dialog. Every visibility rule follows the last status snapshot; the
// page-life memories below only bridge a user's close until the next snapshot.
import {
  askConfirm,
  byId,
  clockTime,
  el,
  fmt,
  hubCall,
  hubCallOrNull,
  hubFailureText,
  hubListen,
  pdfEngine,
  registerDialog,
  showToast,
  startPoll,
  str,
} from '../page.js';
import { formatNumber, t, tCount } from '../i18n.js';

const UPDATE_POLL_MS = 3000;
const UPDATE_NOTES_MAX_CHARS = 140;
const UPDATE_NOTES_MAX_LINES = 2;
const UPDATE_BYTES_PER_MB = 1048576;
const UPDATE_UNKNOWN_TOTAL_PCT = 30;
const UPDATE_INSTALL_BUTTONS = ['updInstall', 'updBannerInstall', 'updPostponedInstall', 'updHeadInstall'];

// Why no check can run (the status's checkBlocked codes).
const UPDATE_BLOCKED_KEYS = {
  no_update_key: 'update.blockedNoKey',
  no_update_endpoint: 'update.blockedOther',
  bad_update_endpoint: 'update.blockedOther',
  no_update_channel: 'update.blockedOther',
};

const UPDATE_ORIGIN_KEYS = {
  platform: 'update.remoteOriginPlatform',
  tenant: 'update.remoteOriginTenant',
  system_floor: 'update.remoteOriginSystemFloor',
  hub_local: 'update.remoteOriginHubLocal',
};

const UPDATE_STAGE_KEYS = {
  issued: 'update.remoteStageIssued',
  acked: 'update.remoteStageAcked',
  downloading: 'update.remoteStageDownloading',
  installing: 'update.remoteStageInstalling',
  health_check: 'update.remoteStageHealthCheck',
  succeeded: 'update.remoteStageSucceeded',
  rolled_back: 'update.remoteStageRolledBack',
  failed: 'update.remoteStageFailed',
  expired: 'update.remoteStageExpired',
  cancelled: 'update.remoteStageCancelled',
};

const updateCard = {
  started: false,
  status: null, // the last snapshot drawn
  polls: 0, // polls started, so that an older answer never replaces a newer one
  drawnPoll: 0,
  closedBanner: null, // version whose new-version banner was closed in this page life
  closedNotice: null, // version of the auto-updated notice closed in this page life
  notes: {}, // notes box -> { version, text, open }
  installing: false, // a manual install runs
  printBusy: false,
  announced: null, // the last version announced in the card
  rolledBack: null, // { from, version } of the rollback notice
  checking: false,
  rollingBack: false,
  rollbackReady: false,
  rollbackInfo: null, // the last rollback facts drawn
  blockedSettings: null, // why automatic updates are off in this build, from the settings

  saving: {}, // switch id -> true while its save runs
};

function updHasText(value) {
  return str(value) !== '';
}

function updSnapshot() {
  return updateCard.status || {};
}

function updPending(s) {
  const p = s.pendingInstall;
  return p && typeof p === 'object' ? p : null;
}

// The offered version when the snapshot holds one, whatever the running version.
function updOffered(s) {
  const a = s.availableUpdate;
  return a && typeof a === 'object' && a.available === true && updHasText(a.version) ? String(a.version) : null;
}

// The offered version when it is not the running one.
function updAvailable(s) {
  const v = updOffered(s);
  return v !== null && v !== str(s.currentVersion) ? v : null;
}

function updDismissed(s, version) {
  return version === str(s.dismissedVersion) || version === updateCard.closedBanner;
}

// A code's dictionary text; an unknown code shows as it came, a missing one as `missingKey`.
function updCodeText(keys, code, missingKey) {
  if (!updHasText(code)) return t(missingKey);
  const c = String(code);
  return Object.prototype.hasOwnProperty.call(keys, c) ? t(keys[c]) : c;
}

// Megabytes in the page's language, with the unit's short name when `unit`.
function updMegabytes(bytes, unit) {
  const options = { minimumFractionDigits: 1, maximumFractionDigits: 1 };
  if (unit) Object.assign(options, { style: 'unit', unit: 'megabyte', unitDisplay: 'short' });
  return formatNumber(bytes / UPDATE_BYTES_PER_MB, options);
}

// Decided on the text itself, never on its laid-out height.
function updNotesNeedClamp(text) {
  const body = text.replace(/\s+$/, '');
  return Array.from(body).length > UPDATE_NOTES_MAX_CHARS || body.split(/\r\n|\r|\n/).length > UPDATE_NOTES_MAX_LINES;
}

// Fills one notes box (`name` + "Notes", its toggle `name` + "NotesToggle") as text; a different
// version collapses it again.
function updDrawNotes(name, version, notes) {
  let memo = updateCard.notes[name];
  const v = str(version);
  if (!memo || memo.version !== v) memo = updateCard.notes[name] = { version: v, text: '', open: false };
  memo.text = str(notes);
  updRedrawNotes(name);
}

function updRedrawNotes(name) {
  const memo = updateCard.notes[name] || { text: '', open: false };
  const box = byId(name + 'Notes');
  const toggle = byId(name + 'NotesToggle');
  const clamp = memo.text !== '' && updNotesNeedClamp(memo.text);
  box.textContent = memo.text;
  box.hidden = memo.text === '';
  box.classList.toggle('clamp-2', clamp && !memo.open);
  toggle.hidden = !clamp;
  toggle.textContent = t(memo.open ? 'update.notesShowLess' : 'update.notesShowMore');
}

function updToggleNotes(name) {
  const memo = updateCard.notes[name];
  if (!memo) return;
  memo.open = !memo.open;
  updRedrawNotes(name);
}

function updHideNotes(name) {
  updDrawNotes(name, null, null);
}

function updSetResult(text) {
  byId('updResult').textContent = text;
}

function updShowProgress(pct, text) {
  byId('updProgress').hidden = false;
  byId('updProgressFill').style.width = Math.max(0, Math.min(100, pct)) + '%';
  byId('updProgressText').textContent = text;
}

function updDrawPending(s, now) {
  const p = updPending(s);
  const phase = p ? p.phase : null;
  byId('updProgress').hidden = phase !== 'downloading';
  byId('updPostponed').hidden = phase !== 'postponed';
  if (phase === 'downloading') {
    const done = typeof p.downloadedBytes === 'number' ? p.downloadedBytes : 0;
    const total = typeof p.totalBytes === 'number' && p.totalBytes > 0 ? p.totalBytes : null;
    let text = t('update.downloading');
    if (total !== null) text += ' ' + updMegabytes(done, false) + ' / ' + updMegabytes(total, true);
    updShowProgress(total !== null ? (done / total) * 100 : UPDATE_UNKNOWN_TOTAL_PCT, text);
  } else if (phase === 'postponed') {
    const reason = p.postponeReason;
    const key =
      reason === 'awaiting_confirm'
        ? 'update.awaitingConfirm'
        : reason === 'user'
          ? 'update.postponedUser'
          : 'update.postponedBusy';
    byId('updPostponedText').textContent = fmt(t('update.postponedVersion'), {
      reason: t(key),
      version: str(p.version),
    });
    let when = '';
    if (typeof p.resumeAt === 'number' && isFinite(p.resumeAt)) {
      const at = p.resumeAt * 1000;
      if (at > now) {
        const mins = Math.max(1, Math.round((at - now) / 60000));
        when = tCount('update.postponedUntil', mins, { mins: formatNumber(mins), time: clockTime(at) });
      } else {
        when = t('update.postponedOverdue');
      }
    }
    byId('updPostponedWhen').textContent = when;
  } else if (phase === 'installing') {
    updSetResult(t('update.installing'));
  }
}

function updAnnounce(s) {
  const a = s.availableUpdate;
  const v = updAvailable(s);
  if (v === null || v === updateCard.announced) return;
  updateCard.announced = v;
  updSetResult(fmt(t('update.newVersion'), { version: v }));
  updDrawNotes('upd', v, a.notes);
  byId('updInstall').hidden = false;
}

// Without a previous version the hub's reason is its own sentence (kept for its log): the page says
// it from the facts, and promises no check that cannot run.
function updRollbackNoneText() {
  return t(updCheckBlocked(updSnapshot()) !== null ? 'update.rollbackNoneNoCheck' : 'update.rollbackNone');
}

function updDrawRollbackInfo(info) {
  if (info && typeof info === 'object') updateCard.rollbackInfo = info;
  const known = updateCard.rollbackInfo;
  if (!known) return;
  updateCard.rollbackReady = known.available === true;
  byId('updRollbackInfo').textContent = updateCard.rollbackReady
    ? fmt(t('update.rollbackReady'), { version: str(known.version) })
    : updRollbackNoneText();
  updDrawRollbackButtons();
}

function updDrawRollbackButtons() {
  byId('updRollback').disabled = updateCard.rollingBack || !updateCard.rollbackReady;
  byId('updHealthRollback').disabled = updateCard.rollingBack;
}

// The four install buttons follow the print-busy flag, except while a manual install runs;
// the header one shows only on a collapsed card with something to install.
function updDrawInstallButtons() {
  const s = updSnapshot();
  const p = updPending(s);
  const phase = p ? p.phase : null;
  const blocked = updateCard.installing || updateCard.printBusy;
  UPDATE_INSTALL_BUTTONS.forEach(function (id) {
    byId(id).disabled = blocked;
  });
  const head = byId('updHeadInstall');
  const collapsed = !byId('updateBlock').classList.contains('open');
  const offered = p ? phase === 'postponed' || phase === 'downloading' : updAvailable(s) !== null;
  head.hidden = !(collapsed && offered);
  if (phase === 'downloading') {
    head.disabled = true;
    head.textContent = fmt(t('update.summaryDownloading'), { version: str(p.version) });
  } else {
    head.textContent = t('update.installBtn');
  }
  byId('updBusy').hidden = !updateCard.printBusy;
  byId('updBannerBusy').hidden = !updateCard.printBusy;
}

function updDrawCheckButton() {
  const check = byId('updCheck');
  check.textContent = t(updateCard.checking ? 'update.checking' : 'update.checkBtn');
  check.disabled = updateCard.checking || updateCard.installing;
}

function updDrawBanner(s) {
  const v = updAvailable(s);
  const show = v !== null && !updPending(s) && !updDismissed(s, v);
  byId('updBanner').hidden = !show;
  if (!show) return;
  byId('updBannerTitle').textContent = fmt(t('update.bannerTitle'), { version: v });
  updDrawNotes('updBanner', v, s.availableUpdate.notes);
}

function updDrawRedDot(s) {
  const v = updAvailable(s);
  byId('updRedDot').hidden = !(v !== null && !updPending(s) && updDismissed(s, v));
}

function updDrawHealth(s) {
  const h = s.pendingHealth;
  const box = byId('updHealth');
  box.hidden = !(h && typeof h === 'object');
  if (box.hidden) return;
  const attempts = typeof h.bootAttempts === 'number' && isFinite(h.bootAttempts) ? h.bootAttempts : 0;
  byId('updHealthText').textContent = tCount('update.healthWarning', attempts, {
    version: str(h.version),
    attempts: formatNumber(attempts),
    fromVersion: updHasText(h.fromVersion) ? String(h.fromVersion) : '—',
  });
  const failed = [];
  if (h.wsOk === false) failed.push(t('update.healthWsFail'));
  if (h.cloudOk === false) failed.push(t('update.healthCloudFail'));
  if (h.configOk === false) failed.push(t('update.healthConfigFail'));
  const detail = byId('updHealthDetail');
  detail.textContent = failed.join(' · ');
  detail.hidden = failed.length === 0;
}

function updDrawLastFailure(s) {
  const f = s.lastInstallFailure;
  const box = byId('updLastFailure');
  box.hidden = !(f && typeof f === 'object');
  if (box.hidden) return;
  box.textContent = fmt(t('update.lastFailure'), {
    version: updHasText(f.version) ? String(f.version) : '—',
    code: str(f.code),
    error: str(f.error),
  });
}

// The remote upgrade record keeps its own snake_case keys inside the status.
function updDrawRemote(s) {
  const r = s.remoteUpgrade;
  const line = byId('updRemote');
  line.hidden = !(r && typeof r === 'object' && updHasText(r.command_id) && updHasText(r.target_version));
  if (line.hidden) return;
  let text = fmt(t('update.remoteActive'), {
    origin: updCodeText(UPDATE_ORIGIN_KEYS, r.origin, 'update.remoteOriginUnknown'),
    version: String(r.target_version),
    stage: updCodeText(UPDATE_STAGE_KEYS, r.stage, 'update.remoteStageUnknown'),
  });
  if (r.detail === 'macos_manual_install_required') text += t('update.remoteMacManual');
  line.textContent = text;
}

function updDrawAutoNotice(s) {
  const to = updHasText(s.autoUpdatedTo) ? String(s.autoUpdatedTo) : null;
  const show = to !== null && to !== updateCard.closedNotice;
  byId('updAutoNotice').hidden = !show;
  if (!show) return;
  const key = updHasText(s.autoUpdatedOrigin) ? 'update.remoteUpdated' : 'update.autoUpdated';
  byId('updAutoText').textContent = fmt(t(key), { version: to });
  updDrawNotes('updAuto', to, s.autoUpdatedNotes);
}

function updSummary(s) {
  const p = updPending(s);
  const phase = p ? p.phase : null;
  const version = p ? str(p.version) : '';
  if (phase === 'installing') return [fmt(t('update.summaryInstalling'), { version: version }), 'dot-warn'];
  if (phase === 'downloading') return [fmt(t('update.summaryDownloading'), { version: version }), 'dot-warn'];
  if (phase === 'postponed') {
    const key = p.postponeReason === 'awaiting_confirm' ? 'update.summaryPendingConfirm' : 'update.summaryPostponed';
    return [fmt(t(key), { version: version }), 'dot-warn'];
  }
  const v = updAvailable(s);
  if (v !== null) return [fmt(t('update.summaryAvailable'), { version: v }), 'dot-warn'];
  // "Up to date" only after a check of this run found nothing newer.
  if (updCheckBlocked(s)) return [t('update.summaryCannotCheck'), 'dot-off'];
  if (s.lastCheckError === 'check_failed') return [t('update.summaryCheckFailed'), 'dot-warn'];
  if (s.availableUpdate && typeof s.availableUpdate === 'object') return [t('update.summaryUpToDate'), 'dot-ok'];
  return [t('update.summaryNotChecked'), 'dot-off'];
}

// The code of why no check can run in this build, or null.
function updCheckBlocked(s) {
  return updHasText(s.checkBlocked) ? String(s.checkBlocked) : null;
}

// The reason of a code, in the page's language; an unknown code gets the general sentence.
function updBlockedText(code) {
  return t(
    Object.prototype.hasOwnProperty.call(UPDATE_BLOCKED_KEYS, code) ? UPDATE_BLOCKED_KEYS[code] : 'update.blockedOther',
  );
}

function updDrawSummary(s) {
  const sum = byId('updSum');
  const picked = updSummary(s);
  sum.textContent = 'v' + str(s.currentVersion) + ' · ';
  sum.appendChild(el('span', 'dot ' + picked[1]));
  sum.appendChild(el('span', 'upd-sum-text', picked[0]));
  const blocked = updCheckBlocked(s);
  const why = byId('updBlockedWhy');
  why.hidden = blocked === null;
  why.textContent = blocked === null ? '' : updBlockedText(blocked);
  // A check that cannot run is not offered.
  byId('updCheck').hidden = blocked !== null;
}

// The parts that depend on the snapshot and the page-life memories only.
function updDrawBanners(s) {
  updDrawBanner(s);
  updDrawRedDot(s);
}

function updApplySnapshot(s) {
  updateCard.status = s;
  byId('updCurrent').textContent = 'v' + str(s.currentVersion);
  updDrawPending(s, Date.now());
  updAnnounce(s);
  updDrawRollbackInfo(s.rollback);
  updateCard.printBusy = s.printBusy === true;
  updDrawInstallButtons();
  updDrawBanners(s);
  updDrawHealth(s);
  updDrawLastFailure(s);
  updDrawRemote(s);
  updDrawAutoNotice(s);
  updDrawSummary(s);
  updDrawCheckButton();
  updDrawSwitches();
  updDrawReleaseNotesEntry(s);
  // Texts that do not depend on the snapshot follow a language change with it.
  updRedrawNotes('upd');
  updDrawRollbackNotice();
}

// A failed or empty answer changes nothing.
async function pollUpdateStatus() {
  const poll = ++updateCard.polls;
  let s;
  try {
    s = await hubCall('cmd_get_update_status');
  } catch (e) {
    return;
  }
  if (!s || typeof s !== 'object' || Array.isArray(s) || poll < updateCard.drawnPoll) return;
  updateCard.drawnPoll = poll;
  updApplySnapshot(s);
}

// One poll now, for the language change and the updater's events; nothing before the card started.
export function pollUpdateStatusSoon() {
  if (updateCard.started) pollUpdateStatus();
}

async function updLoadRollbackInfo() {
  try {
    updDrawRollbackInfo(await hubCall('cmd_get_rollback_info'));
  } catch (e) {
    // optional data: the status snapshot carries it too
  }
}

async function updCheckNow() {
  if (updateCard.checking) return;
  updateCard.checking = true;
  updDrawCheckButton();
  try {
    const r = (await hubCall('cmd_check_update')) || {};
    if (r.available === true) {
      const v = str(r.version);
      updateCard.announced = v;
      updSetResult(fmt(t('update.newVersion'), { version: v }));
      updDrawNotes('upd', v, r.notes);
      byId('updInstall').hidden = false;
    } else {
      updSetResult(t('update.upToDate'));
      updHideNotes('upd');
      byId('updInstall').hidden = true;
    }
    await updLoadRollbackInfo();
  } catch (err) {
    // The hub's text goes to its log; the page tells why from the status's codes.
    updSetResult('');
    const s = await hubCallOrNull('cmd_get_update_status');
    if (s && typeof s === 'object' && !Array.isArray(s)) updApplySnapshot(s);
    const blocked = s ? updCheckBlocked(s) : null;
    showToast(
      t('update.checkFail') + (blocked !== null ? updBlockedText(blocked) : t('update.checkFailNetwork')),
      'error',
    );
  }
  updateCard.checking = false;
  updDrawCheckButton();
}

async function updInstallNow() {
  if (updateCard.installing || updateCard.printBusy) return;
  if (!(await askConfirm(t('update.installConfirm')))) return;
  if (updateCard.installing) return;
  updateCard.installing = true;
  updDrawInstallButtons();
  updDrawCheckButton();
  updShowProgress(0, '');
  try {
    // Success restarts the program, and the page with it.
    const result = await hubCall('cmd_download_and_install_update');
    if (result === 'deferred' || result === 'superseded') {
      byId('updProgress').hidden = true;
      updSetResult(t(result === 'deferred' ? 'update.deferredPrinting' : 'update.superseded'));
    }
  } catch (err) {
    byId('updProgress').hidden = true;
    showToast(t('update.installFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
  updateCard.installing = false;
  updDrawInstallButtons();
  updDrawCheckButton();
}

async function updRollbackNow() {
  if (updateCard.rollingBack) return;
  let info;
  try {
    info = (await hubCall('cmd_get_rollback_info')) || {};
  } catch (err) {
    showToast(t('update.rollbackFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
    return;
  }
  if (info.available !== true) {
    showToast(updRollbackNoneText(), 'info');
    return;
  }
  if (!(await askConfirm(fmt(t('update.rollbackConfirm'), { version: str(info.version) })))) return;
  if (updateCard.rollingBack) return;
  updateCard.rollingBack = true;
  updDrawRollbackButtons();
  try {
    // Success ends the program so that the installer can replace it.
    await hubCall('cmd_do_rollback');
  } catch (err) {
    updateCard.rollingBack = false;
    updDrawRollbackButtons();
    showToast(t('update.rollbackFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
}

async function updCloseBanner() {
  const v = updAvailable(updSnapshot());
  if (v === null) return;
  updateCard.closedBanner = v;
  updDrawBanners(updSnapshot());
  try {
    await hubCall('cmd_dismiss_update_banner', { version: v });
  } catch (err) {
    showToast(t('update.dismissFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
}

async function updCloseAutoNotice() {
  const to = str(updSnapshot().autoUpdatedTo);
  if (to === '') return;
  updateCard.closedNotice = to;
  byId('updAutoNotice').hidden = true;
  try {
    await hubCall('cmd_clear_auto_update_notice');
  } catch (err) {
    showToast(t('update.dismissFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
}

// The confirm switch keeps its value but is usable only while full-automatic is on.
function updDrawSwitches() {
  const full = byId('updFullAuto');
  const blocked = updateCard.blockedSettings;
  if (blocked !== null) full.checked = false;
  full.disabled = !!updateCard.saving.updFullAuto || blocked !== null;
  byId('updConfirm').disabled = !!updateCard.saving.updConfirm || !full.checked;
  const why = byId('updFullAutoWhy');
  why.hidden = blocked === null;
  why.textContent =
    blocked === null
      ? ''
      : t(
          updCheckBlocked(updSnapshot()) !== null
            ? 'update.fullAutoBlocked'
            : UPDATE_BLOCKED_KEYS[blocked] || 'update.blockedOther',
        );
}

async function updLoadSettings() {
  const s = await hubCallOrNull('cmd_get_update_settings');
  const ok = s && typeof s === 'object';
  updateCard.blockedSettings = ok && updHasText(s.autoUpdateBlocked) ? String(s.autoUpdateBlocked) : null;
  byId('updFullAuto').checked = ok ? s.autoUpdate !== false : true;
  byId('updConfirm').checked = ok ? s.confirmBeforeInstall === true : false;
  updDrawSwitches();
}

// A failed save puts the switch back, so the page never shows a setting that was not stored.
async function updSaveSwitch(id, cmd, argName) {
  const input = byId(id);
  const wanted = input.checked;
  const args = {};
  args[argName] = wanted;
  updateCard.saving[id] = true;
  updDrawSwitches();
  try {
    await hubCall(cmd, args);
  } catch (err) {
    input.checked = !wanted;
    showToast(t('update.settingsFail') + hubFailureText(err, 'sys.detailsInLog'), 'error');
  }
  delete updateCard.saving[id];
  updDrawSwitches();
}

function updDrawRollbackNotice() {
  const notice = updateCard.rolledBack;
  byId('updRolledBack').hidden = !notice;
  if (notice)
    byId('updRolledBackText').textContent = fmt(t('update.rolledBack'), {
      from: 'v' + notice.from,
      version: 'v' + notice.version,
    });
}

// Once, when the card starts: the version rolled back from, if the last start rolled back.
async function updShowRollbackNotice() {
  try {
    const from = await hubCall('cmd_get_boot_notice');
    if (!updHasText(from)) return;
    const info = (await hubCall('cmd_get_hub_info')) || {};
    updateCard.rolledBack = { from: String(from), version: str(info.version) };
    updDrawRollbackNotice();
  } catch (e) {
    // silent: the notice is a courtesy
  }
}

// The versions with notes the hub recorded, newest first: the one it offers and the one it last
// updated to. Notes come from the hub only: a version without any is not listed.
function updNotedVersions(s) {
  const noted = [];
  const offered = updOffered(s);
  if (offered !== null && updHasText(s.availableUpdate.notes)) noted.push([offered, String(s.availableUpdate.notes)]);
  const updated = str(s.autoUpdatedTo);
  if (updated !== '' && updated !== offered && updHasText(s.autoUpdatedNotes))
    noted.push([updated, String(s.autoUpdatedNotes)]);
  return noted;
}

// The dialog's entry is shown only while there are notes to read.
function updDrawReleaseNotesEntry(s) {
  byId('updRelNotes').hidden = updNotedVersions(s).length === 0;
}

// The versions the open release list marks, for a redraw in another language.
let relShown = { current: null, rollbackTo: null };

function updDrawReleaseList(current, rollbackTo) {
  relShown = { current: current, rollbackTo: rollbackTo };
  const list = byId('relList');
  list.textContent = '';
  updNotedVersions(updSnapshot()).forEach(function (noted) {
    const version = noted[0];
    const row = el('div', 'rel-row');
    row.setAttribute('data-version', version);
    const head = el('div', 'rel-head');
    head.appendChild(el('span', 'rel-version', 'v' + version));
    if (version === current) head.appendChild(el('span', 'tag tag-default rel-current', t('rel.current')));
    if (version === rollbackTo) head.appendChild(el('span', 'tag tag-label rel-rollback', t('rel.canRollback')));
    row.appendChild(head);
    row.appendChild(el('div', 'small rel-notes', noted[1]));
    list.appendChild(row);
  });
}

// The PDF engine line, in the page's language.
function drawEngineLine() {
  const engine = pdfEngine();
  byId('relEngine').textContent = fmt(t('update.pdfEngine'), {
    engine: engine.name + ' ' + engine.version,
    license: engine.license,
  });
}

// The card's texts drawn by script, after a language change.
export function redrawUpdateTexts() {
  drawEngineLine();
  if (!byId('relDialog').hidden) updDrawReleaseList(relShown.current, relShown.rollbackTo);
}

function closeReleaseNotes() {
  byId('relDialog').hidden = true;
}

// A failure of either read only drops its tag.
async function updOpenReleaseNotes() {
  byId('relDialog').hidden = false;
  const running = updHasText(updSnapshot().currentVersion) ? String(updSnapshot().currentVersion) : null;
  updDrawReleaseList(running, null);
  const reads = await Promise.allSettled([hubCall('cmd_get_hub_info'), hubCall('cmd_get_rollback_info')]);
  const info = reads[0].status === 'fulfilled' ? reads[0].value : null;
  const back = reads[1].status === 'fulfilled' ? reads[1].value : null;
  const current = info && updHasText(info.version) ? String(info.version) : null;
  const rollbackTo = back && back.available === true && updHasText(back.version) ? String(back.version) : null;
  updDrawReleaseList(current, rollbackTo);
}

export function wireUpdateCard() {
  byId('updCheck').addEventListener('click', updCheckNow);
  UPDATE_INSTALL_BUTTONS.forEach(function (id) {
    byId(id).addEventListener('click', updInstallNow);
  });
  byId('updRollback').addEventListener('click', updRollbackNow);
  byId('updHealthRollback').addEventListener('click', updRollbackNow);
  byId('updBannerClose').addEventListener('click', updCloseBanner);
  byId('updAutoClose').addEventListener('click', updCloseAutoNotice);
  ['upd', 'updBanner', 'updAuto'].forEach(function (name) {
    byId(name + 'NotesToggle').addEventListener('click', function () {
      updToggleNotes(name);
    });
  });
  byId('updFullAuto').addEventListener('change', function () {
    updSaveSwitch('updFullAuto', 'cmd_set_update_settings', 'autoUpdate');
  });
  byId('updConfirm').addEventListener('change', function () {
    updSaveSwitch('updConfirm', 'cmd_set_confirm_before_install', 'enabled');
  });
  byId('updRelNotes').addEventListener('click', updOpenReleaseNotes);
  byId('relClose').addEventListener('click', closeReleaseNotes);
  registerDialog('relDialog', closeReleaseNotes);
  byId('updateBlock').addEventListener('blocktoggle', updDrawInstallButtons);
  updDrawCheckButton();
}

// After a normal start only.
export function startUpdateCard() {
  if (updateCard.started) return;
  updateCard.started = true;
  drawEngineLine();
  updLoadSettings();
  updLoadRollbackInfo();
  updShowRollbackNotice();
  hubListen('update-progress', pollUpdateStatusSoon);
  hubListen('update-deferred', pollUpdateStatusSoon);
  hubListen('update-install-failed', function (payload) {
    showToast(t('update.installFail') + str(payload.error), 'error');
  });
  startPoll(pollUpdateStatus, UPDATE_POLL_MS, { immediate: true, pauseWhenYielded: true });
}
